// The entry of `norvane`: start-up, dispatch to one command, exit code.
#pragma once

#include <span>
#include <string>

#include "cli/error.hpp"

namespace norvane_app {

using norvane_cli::CliResult;

// Runs one command and returns the process exit code, having written any
// error to standard error.
int main(int argc, char** argv);

// Loads the project environment of the current directory, then dispatches
// the arguments after the program name.
CliResult<> run(std::span<char* const> argv);

// Parses the arguments and runs exactly one command.
CliResult<> dispatch(std::span<const std::string> args);

}  // namespace norvane_app
