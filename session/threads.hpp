// Threads of the development session that nobody joins.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

namespace norvane_session {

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

}  // namespace norvane_session
