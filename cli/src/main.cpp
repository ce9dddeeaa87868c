#include <csignal>
#include <string>
#include <vector>

#include "driver.h"

int main(int argc, char** argv) {
    // A reader that goes away (`crunchwell dir | head`) must not kill the
    // batch halfway through a write; the lost lines are simply dropped.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return crunchwell::run_program(args);
}
