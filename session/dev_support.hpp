// What the parts of the development session share: threads nobody joins,
// output written in whole blocks, and the system's errors as CliError.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "cli/error.hpp"

namespace norvane_session::dev {

// Starts `body` on a thread of its own; a thread that cannot be started
// ends the program.
template <class F>
void start_detached(F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::system_error&) {
    std::fputs("norvane: failed to spawn thread\n", stderr);
    std::abort();
  }
}

// Writes a block of text at once and flushes it: the reader of the child's
// output and the main thread share standard output, and their lines never
// interleave inside a line.
inline void print_block(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// "Command failed" with the system's text for `error` (an errno value).
inline norvane_cli::CliError system_failure(int error) {
  return norvane_cli::CliError::plain(std::system_category().message(error));
}

}  // namespace norvane_session::dev
