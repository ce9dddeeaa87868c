// The search for a progressive scan script that codes one image's DCT
// coefficients in the fewest bytes.
//
// With Huffman tables made for each scan, a scan's bytes (its tables, header
// and entropy-coded data) depend only on the coefficients and on the scan's own
// component, band and bit positions, never on the other scans of the file. So
// every candidate scan is measured once, in a trial file holding a few scans
// that do not overlap, and the best script is put together from those costs.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "crunchwell/records.h"

namespace crunchwell::jpeg_scans {

// One scan of a progressive script: components (indices into the frame),
// spectral band Ss..Se, and successive approximation bits Ah (the bit sent
// before, 0 on a first pass) and Al (the point transform).
struct Scan {
    std::uint8_t components[4] = {0, 0, 0, 0};
    std::uint8_t count = 1;
    std::uint8_t ss = 0, se = 0, ah = 0, al = 0;
    bool operator==(const Scan&) const = default;
};
using Script = std::vector<Scan>;

// The bytes of each scan of a progressive file (its DHT segments, SOS segment
// and entropy-coded data) in file order, or nothing when the file cannot be
// split that way.
std::optional<std::vector<std::uint64_t>> scan_sizes(ByteView jpeg);

// Writes the coefficients with a script (which need not send every bit, but
// sends each component's DC first); the file or the library's message.
using Writer = std::function<std::expected<Bytes, std::string>(std::span<const Scan>)>;

struct Frame {
    int components = 3;
    // True when the library can take every component in one DC scan
    // (at most four components and ten blocks to a unit).
    bool dc_interleavable = true;
};

struct SearchResult {
    Script script;
    Bytes jpeg;
    int trials = 0;
};

// How widely to search. The quick form tries fewer places to cut each band
// and no second cut: about half the trial writes for most of the gain.
enum class Breadth : std::uint8_t { Quick, Full };

// Measures candidate scans through `write` and writes the cheapest script.
std::expected<SearchResult, std::string> search(const Frame& frame, const Writer& write,
                                                Breadth breadth = Breadth::Full);

} // namespace crunchwell::jpeg_scans
