// The JPEG XL reader in every way the program uses it: the header probe the
// memory estimate runs, the decode of a conversion source, the rebuild of a
// recompressed JPEG and the compress pipeline. No input may crash or hang
// them, and whatever the pipeline offers must pass its own check again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "codecs/jxl.h"
#include "memory_estimate.h"
#include "pipelines/jxl.h"

using namespace crunchwell;

namespace {

// Small enough that a declared image the decoders take stays quick.
Limits fuzz_limits() {
    Limits limits;
    limits.decoded_bytes = std::uint64_t{16} << 20;
    return limits;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Limits limits = fuzz_limits();
    std::vector<std::uint8_t> in;
    // A bare codestream unless the input already is a container or codestream.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!text.starts_with("\xff\x0a") && !text.starts_with(std::string_view("\0\0\0\x0cJXL ", 8)))
        in.assign({0xFF, 0x0A});
    in.insert(in.end(), data, data + size);
    const ByteView view(in);

    (void)declared_image(view, ImageKind::Jxl);
    (void)estimate_working_bytes(view, ImageKind::Jxl, CompressSettings{}, limits);
    (void)decode_jxl_rgba(view, limits);
    (void)jxl::decode(view, {.all_frames = true, .keep_orientation = true}, limits);
    const auto jpeg = jxl_to_original_jpeg(view, limits);
    auto result = compress_jxl(view, Effort::Normal, limits);
    if (!result) return 0;
    for (const auto& candidate : *result) {
        if (candidate.bytes.size() >= in.size()) std::abort();
        if (candidate.method == "jxl:jpeg-recompressed") {
            auto again = jxl::reconstruct_jpeg(candidate.bytes, limits);
            if (!again || !jpeg || !*jpeg || *again != (*jpeg)->bytes) std::abort();
        }
    }
    return 0;
}
