// Runs the SVG pipeline over files for the benchmark scripts:
//   svgmin_run [--effort-max | --previous-default] OUT_DIR FILE...
// writes OUT_DIR/<basename> (the candidate, or a copy when there is none) and
// prints the CPU seconds spent in compress_svg and the counts. For each file
// left as it is, a line "left FILE: reason" goes to standard error.
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string_view>

#include "pipelines/svg.h"
#include "svg/svgmin.h"

namespace fs = std::filesystem;

static double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

int main(int argc, char** argv) {
    // --effort-max as before; --previous-default is the setting the default
    // had before the deeper rules joined it, for before/after figures.
    crunchwell::svg::Options options = crunchwell::svg_options(crunchwell::Effort::Normal);
    while (argc > 1 && std::string_view(argv[1]).starts_with("--")) {
        const std::string_view flag = argv[1];
        if (flag == "--effort-max")
            options = crunchwell::svg_options(crunchwell::Effort::Max);
        else if (flag == "--previous-default")
            options = crunchwell::svg::Options{.deep = false, .scalable_root = true};
        else {
            std::cerr << "unknown option " << flag << "\n";
            return 2;
        }
        --argc;
        ++argv;
    }
    if (argc < 2) {
        std::cerr << "usage: svgmin_run [--effort-max | --previous-default] OUT_DIR FILE...\n";
        return 2;
    }
    const fs::path out_dir = argv[1];
    fs::create_directories(out_dir);
    double cpu = 0;
    std::size_t files = 0, candidates = 0;
    for (int i = 2; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        crunchwell::Bytes bytes((std::istreambuf_iterator<char>(in)), {});
        const double start = cpu_seconds();
        auto result = crunchwell::compress_svg(bytes, options);
        cpu += cpu_seconds() - start;
        ++files;
        const crunchwell::Bytes* chosen = &bytes;
        if (result && !result->empty() && result->front().bytes.size() < bytes.size()) {
            chosen = &result->front().bytes;
            ++candidates;
        } else if (result && result->empty()) {
            // The simplifier's own reason, or one of the pipeline's checks.
            auto own = crunchwell::svg::svgmin(bytes, options);
            std::cerr << "left " << fs::path(argv[i]).filename().string() << ": "
                      << (own ? std::string("animation, script, media query or not UTF-8")
                              : own.error())
                      << "\n";
        }
        std::ofstream out(out_dir / fs::path(argv[i]).filename(), std::ios::binary);
        out.write(reinterpret_cast<const char*>(chosen->data()),
                  static_cast<std::streamsize>(chosen->size()));
    }
    std::cout << "files " << files << " smaller " << candidates << " cpu_seconds " << cpu << "\n";
}
