// For tests: runs a program with a pseudo-terminal as its standard input,
// output and error, so it behaves as it would before a person.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace norvane_cli::test {

class Terminal {
 public:
  // Starts `program` (a path) with `args` in `dir`. The terminal neither
  // echoes input nor turns "\n" into "\r\n", so the output is exactly what
  // the program wrote. Fails the calling test when it cannot start.
  Terminal(const std::filesystem::path& program, const std::vector<std::string>& args,
           const std::filesystem::path& dir);
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  // Kills the program if it is still running.
  ~Terminal();

  // Reads until the output holds `text` after what earlier calls consumed;
  // false when the program closed the terminal first or a minute passed.
  bool wait_for(std::string_view text);
  // Types `text` at the terminal.
  void send(std::string_view text);
  // Reads until the program closes the terminal, then waits for it; returns
  // its exit code (-1 when a signal ended it).
  int finish();

  // Everything the program wrote so far.
  const std::string& output() const { return output_; }

 private:
  // Reads what is there within `timeout_ms`; false at end of output.
  bool read_some(int timeout_ms);

  int master_ = -1;
  pid_t pid_ = -1;
  std::string output_;
  std::size_t consumed_ = 0;
};

}  // namespace norvane_cli::test
