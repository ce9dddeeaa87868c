// The main sequence of the compress command once its options are accepted.
#pragma once

#include "options.h"

namespace crunchwell {

// Discovery, the batch, the history append and the summary; returns the exit
// status (0 all good, 1 a file failed or nothing to do, 2 no history location).
int run_compress(const CompressCommand& command);

// The whole program: dispatch to the history command or parse, validate and
// run the compress command. `args` excludes the program name.
int run_program(const std::vector<std::string>& args);

} // namespace crunchwell
