// Cost of the safe write (temporary file, times, permissions, rename; flushes
// when it replaces a file) against a plain overwrite of the same bytes, and of
// detection on its slowest inputs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "crunchwell/format.h"
#include "output.h"

namespace {

namespace fs = std::filesystem;
using crunchwell::Bytes;

// One scratch folder for the whole run, removed at exit.
struct BenchFolder {
    BenchFolder() {
        std::string pattern = (fs::temp_directory_path() / "cw-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path = pattern;
    }
    ~BenchFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

const fs::path& bench_folder() {
    static const BenchFolder folder;
    return folder.path;
}

crunchwell::SourceTimes bench_times() {
    crunchwell::SourceTimes times;
    times.accessed = {1'600'000'000, 0};
    times.modified = {1'600'000'000, 0};
    return times;
}

// A result under a name not taken yet (a suffixed copy, --out-dir): nothing
// is replaced, so nothing is flushed.
void SafeWriteNew(benchmark::State& state) {
    const Bytes bytes(static_cast<std::size_t>(state.range(0)), 0x5A);
    const fs::path dest = bench_folder() / "new.bin";
    const auto times = bench_times();
    for (auto _ : state) {
        if (!crunchwell::write_atomically(dest, bytes, times, 0644u)) state.SkipWithError("write");
        state.PauseTiming();
        ::unlink(dest.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// A result replacing an existing file (in place, or over an older result):
// the new file is flushed before the rename and the folder after it.
void SafeWriteReplacing(benchmark::State& state) {
    const Bytes bytes(static_cast<std::size_t>(state.range(0)), 0x5A);
    const fs::path dest = bench_folder() / "safe.bin";
    const auto times = bench_times();
    for (auto _ : state) {
        if (!crunchwell::write_atomically(dest, bytes, times, 0644u)) state.SkipWithError("write");
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Baseline: truncate and overwrite in place, no temporary, no rename.
void PlainOverwrite(benchmark::State& state) {
    const Bytes bytes(static_cast<std::size_t>(state.range(0)), 0x5A);
    const fs::path dest = bench_folder() / "plain.bin";
    for (auto _ : state) {
        const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            state.SkipWithError("write");
        ::close(fd);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Wall time: a flush mostly waits for the disk, which costs no CPU.
BENCHMARK(SafeWriteNew)->Arg(4 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK(SafeWriteReplacing)->Arg(4 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK(PlainOverwrite)->Arg(4 << 10)->Arg(1 << 20)->UseRealTime();

// A kilobyte of text that starts like markup but never names svg: the whole
// window is scanned.
void DetectSvgWindow(benchmark::State& state) {
    Bytes text(4096, 'a');
    text[0] = '<';
    for (auto _ : state) benchmark::DoNotOptimize(crunchwell::detect_kind(text));
}

// A TIFF directory claiming 60,000 plain entries: 4,096 are walked.
void DetectLongTiffDirectory(benchmark::State& state) {
    Bytes tiff = {'I', 'I', 42, 0, 8, 0, 0, 0, 0x60, 0xEA};
    for (int i = 0; i < 4096; ++i) {
        const std::uint8_t entry[12] = {0x00, 0x01, 3, 0, 1, 0, 0, 0, 100, 0, 0, 0};
        tiff.insert(tiff.end(), entry, entry + 12);
    }
    for (auto _ : state) benchmark::DoNotOptimize(crunchwell::detect_kind(tiff));
}

BENCHMARK(DetectSvgWindow);
BENCHMARK(DetectLongTiffDirectory);

} // namespace
