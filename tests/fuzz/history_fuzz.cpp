// The history reader on arbitrary file contents: never a crash, never a line
// that breaks the invariants the report relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "crunchwell/history.h"
#include "support/temp_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const crunchwell::test::TempDir dir;
    static const std::filesystem::path path = dir / "history.jsonl";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    for (const auto& line : crunchwell::read_history(path)) {
        if (line.v != 1 || line.n == 0 || line.a > line.b) std::abort();
    }
    return 0;
}
