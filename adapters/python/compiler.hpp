// Python programs are compiled by the `nrx_engine` module: `python3 -c` runs
// one of four scripts carried here, which report the compiler version, compile
// a file, and read the file's effect callbacks (their values and their source).
#pragma once

#include <string>
#include <string_view>

#include "adapters/model.hpp"

namespace norvane_adapters::python {

// What one script printed, each output decoded as UTF-8 with every invalid
// sequence replaced by U+FFFD, and whether it exited normally with status 0.
struct RunResult {
  std::string standard_output;
  std::string standard_error;
  bool success = false;
};

// Runs `python3 -c script file` in the current directory, feeding it `input`.
// A python3 that cannot be started, fed or waited for is the missing-compiler
// error; a non-zero exit is not an error here.
CliResult<RunResult> run(std::string_view script, std::string_view file, std::string_view input);

// The version `nrx_engine` reports: possibly empty, "unknown" when the answer
// holds none. `file` names the program in a missing-compiler error.
CliResult<std::string> installed_version(std::string_view file);

// Compiles one program file and collects its effects, each with the value its
// callback returned at compile time and its source text.
CliResult<Compiled> compile(std::string_view source, std::string_view file);

// The error for a machine without python3 or without `nrx_engine`.
CliError missing(std::string_view file);

}  // namespace norvane_adapters::python
