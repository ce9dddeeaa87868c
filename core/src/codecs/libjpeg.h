// Lossless re-coding of a JPEG's DCT coefficients with the libjpeg API, in memory.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "crunchwell/records.h"
#include "crunchwell/resource_limits.h"

namespace crunchwell::libjpeg {

struct TranscodeRequest {
    bool optimized = false;    // sequential, with Huffman tables made for this image
    bool progressive = false;  // the library's standard progressive scan script
    bool searched = false;     // progressive, with a scan script searched for this image
    bool quick_search = false; // the search in its quick form (fewer trial writes)
};

// Each copy keeps every coefficient and carries no markers (as jpegtran -copy none
// -optimize / -progressive). The coefficients are read once for all copies. A copy
// not requested stays an empty error. Errors are the library's message; any warning
// fails the copies at once, so a broken file is never silently re-coded.
struct TranscodeResult {
    std::expected<Bytes, std::string> optimized = std::unexpected(std::string());
    std::expected<Bytes, std::string> progressive = std::unexpected(std::string());
    std::expected<Bytes, std::string> searched = std::unexpected(std::string());
};

// A source whose coefficients would pass limits.jpeg_coefficient_bytes (judged
// from its header) fails before they are read, and so does one with more than
// limits.jpeg_scans scans.
TranscodeResult transcode(ByteView jpeg, TranscodeRequest request,
                          const Limits& limits = default_limits);

} // namespace crunchwell::libjpeg
