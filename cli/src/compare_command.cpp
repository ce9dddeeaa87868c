/*
 * Reads two image files named on the command line whole into memory and hands their bytes to
 * compare_images, which yields three numbers or an error text. The numbers go to standard output
 * as text or one JSON object, errors to standard error. The exit status is 0 after a result or the
 * help, 2 after an error.
 */
#include "compare_command.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "console.h"
#include "crunchwell/compare.h"

namespace crunchwell {

const std::string_view compare_description =
    "Prints how far CANDIDATE is from REFERENCE as pictures: the Butteraugli distance (3-norm, "
    "which --target-distance bounds, and max-norm; about 1.0 is where a difference starts to be "
    "visible at normal viewing distance) and the PSNR. Both images must have the same size, in "
    "any format crunchwell reads; --json prints the three numbers as one JSON object.";

namespace {

const std::string usage = "Usage: crunchwell compare [--json] REFERENCE CANDIDATE\n\n" +
                          std::string(compare_description) + "\n";

// Identical pictures have an infinite PSNR, printed as inf; a finite 41.237 becomes 41.24.
std::string psnr_text(double psnr) {
    return std::isinf(psnr) ? std::string("inf") : fmt::format("{:.2f}", psnr);
}

} // namespace

int run_compare_command(const std::vector<std::string>& args) {
    bool json = false;
    std::vector<std::string> files;
    bool options_done = false;
    for (const auto& arg : args) {
        // Acts as soon as it is met: `a b c --help` prints the help, since files are counted after
        // the loop, but `--bogus --help` stops at the unknown option.
        if (!options_done && (arg == "-h" || arg == "--help")) {
            write_stdout(usage);
            return 0;
        }
        if (!options_done && arg == "--json") {
            json = true;
        } else if (!options_done && arg == "--") {
            // From here on every argument is a file, so a name such as -a.png can be given; a
            // second `--` is a file name too.
            options_done = true;
        } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
            write_stderr("error: compare: unknown option " + arg + "\n" + usage);
            return 2;
        } else {
            files.push_back(arg);
        }
    }
    if (files.size() != 2) {
        write_stderr("error: compare takes two image files\n" + usage);
        return 2;
    }
    Bytes contents[2];
    for (int i = 0; i < 2; ++i) {
        std::ifstream in(files[i], std::ios::binary);
        if (!in) {
            write_stderr("error: could not read " + files[i] + ": " + std::strerror(errno) + "\n");
            return 2;
        }
        contents[i].assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) {
            write_stderr("error: could not read " + files[i] + "\n");
            return 2;
        }
    }
    auto d = compare_images(contents[0], contents[1]);
    if (!d) {
        write_stderr("error: " + d.error() + "\n");
        return 2;
    }
    if (json) {
        // JSON has no infinity, so that case is written as null.
        write_stdout(fmt::format(
            "{{\"butteraugli\":{:.4f},\"butteraugli_max\":{:.4f},\"psnr\":{}}}\n", d->butteraugli,
            d->butteraugli_max, std::isinf(d->psnr) ? std::string("null") : psnr_text(d->psnr)));
    } else {
        write_stdout(
            fmt::format("butteraugli 3-norm: {:.4f}\nbutteraugli max-norm: {:.4f}\nPSNR: {} dB\n",
                        d->butteraugli, d->butteraugli_max, psnr_text(d->psnr)));
    }
    return 0;
}

} // namespace crunchwell
