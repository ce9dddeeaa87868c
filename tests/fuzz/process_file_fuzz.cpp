// The whole per-file flow on arbitrary bytes behind each kind's signature: the
// file sits on tmpfs and results go into a fresh out-dir. Whatever happens, the
// source is left as it was, nothing but the result is left in the out-dir, and
// a reported result is on disk at the reported size.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "fuzz_input.h"
#include "process.h"
#include "support/temp_dir.h"

using namespace crunchwell;
namespace fs = std::filesystem;

namespace {

constexpr std::array<fuzz::Route, 10> routes = {{
    {ImageKind::Png, std::string_view("\x89PNG\r\n\x1a\n", 8)},
    {ImageKind::Jpeg, std::string_view("\xff\xd8\xff", 3)},
    {ImageKind::Gif, std::string_view("GIF89a", 6)},
    {ImageKind::WebP, std::string_view("RIFF\0\0\0\0WEBP", 12)},
    {ImageKind::Tiff, std::string_view("II*\0", 4)},
    {ImageKind::Tiff, std::string_view("MM\0*", 4)},
    {ImageKind::Ico, std::string_view("\0\0\1\0", 4)},
    {ImageKind::Svg, std::string_view("<svg", 4)},
    {ImageKind::Bmp, std::string_view("BM", 2)},
    {ImageKind::Unknown, std::string_view("", 0)},
}};

// Names by route; the content, not the name, decides the kind.
constexpr std::array<const char*, 10> names = {"in.png", "in.jpg", "in.gif", "in.webp", "in.tif",
                                               "in.tif", "in.ico", "in.svg", "in.bmp",  "in.bin"};

// tmpfs where there is one: the flow's writes then never touch a disk.
fs::path scratch_parent() {
    std::error_code ec;
    return fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
}

Bytes read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const test::TempDir dir(scratch_parent());
    if (size < 1) return 0;
    auto routed = fuzz::route(data, size, routes);
    const std::uint8_t selector = routed.flags;
    const char* name = names[routed.index];
    const Bytes in = std::move(routed.bytes);

    const fs::path source = dir / name;
    const fs::path out_dir = dir / "out";
    std::error_code ec;
    fs::remove_all(out_dir, ec);
    {
        std::ofstream out(source, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(in.data()),
                  static_cast<std::streamsize>(in.size()));
    }

    CompressSettings settings;
    settings.mode = (selector & 0x80) ? CompressionMode::Lossy : CompressionMode::Lossless;
    settings.metadata = (selector & 0x40) ? MetadataPolicy::KeepAll : MetadataPolicy::StripAll;
    settings.output = OutDir{out_dir};

    const FileOutcome outcome = process_file(source, settings);

    if (read_all(source) != in) std::abort();
    if (outcome.original_size != 0 && outcome.original_size != in.size()) std::abort();
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(out_dir, ec)) {
        ++entries;
        if (entry.path().filename() != name) std::abort();
    }
    const bool written = !outcome.failed() && !outcome.unchanged();
    if (written) {
        if (entries != 1) std::abort();
        if (outcome.output_size >= outcome.original_size) std::abort();
        if (fs::file_size(out_dir / name, ec) != outcome.output_size) std::abort();
    } else if (entries != 0) {
        std::abort();
    }
    return 0;
}
