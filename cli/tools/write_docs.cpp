// Writes the manual page and the shell completions into a folder, at build
// time: crunchwell.1, crunchwell.bash, _crunchwell and crunchwell.fish.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "docs.h"

// Stops at the first file that can't be written and returns 1, leaving those already written in
// place; a wrong argument count returns 2.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    const std::pair<const char*, std::string> files[] = {
        {"crunchwell.1", crunchwell::manual_page()},
        {"crunchwell.bash", crunchwell::bash_completion()},
        {"_crunchwell", crunchwell::zsh_completion()},
        {"crunchwell.fish", crunchwell::fish_completion()},
    };
    for (const auto& [name, text] : files) {
        // Binary mode keeps line feeds untranslated on every platform.
        std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
        out << text;
        // Flushing first brings out errors still hidden by buffering; a failed open also ends up
        // here, because the stream stays failed.
        if (!out.flush()) {
            std::fprintf(stderr, "could not write %s\n", (folder / name).c_str());
            return 1;
        }
    }
    return 0;
}
