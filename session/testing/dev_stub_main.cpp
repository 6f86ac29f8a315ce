// `norvane dev` with the stub language of the tests in place of the three
// languages, so that the development session can be run as a process
// without any compiler: norvane-dev-stub [--host HOST] [--port PORT].
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cli/output.hpp"
#include "session/dev.hpp"
#include "session/testing.hpp"

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--host") == 0) host = argv[i + 1];
    if (std::strcmp(argv[i], "--port") == 0)
      port = static_cast<std::uint16_t>(std::stoi(argv[i + 1]));
  }
  const auto outcome = norvane_session::dev::dev(host, port, [](const norvane_system::paths::Tools&) {
    return norvane_session::testing::stub_registry();
  });
  if (outcome) return 0;
  norvane_cli::output::render_error(outcome.error());
  return outcome.error().code();
}
