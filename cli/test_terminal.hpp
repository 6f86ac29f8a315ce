// For tests: runs a program with a pseudo-terminal as its standard input,
// output and error, so it behaves as it would before a person.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace norvane_cli::test {

struct TerminalSetup {
  // Echo typed input, as a real terminal does (then a program that reads a
  // secret must turn it off itself).
  bool echo = false;
  // Standard output and error go to two pipes, read by `finish`; only
  // standard input is the terminal.
  bool input_only = false;
};

class Terminal {
 public:
  // Starts `program` (a path) with `args` in `dir`. By default the terminal
  // neither echoes input nor turns "\n" into "\r\n", so the output is
  // exactly what the program wrote. Fails the calling test when it cannot
  // start.
  Terminal(const std::filesystem::path& program, const std::vector<std::string>& args,
           const std::filesystem::path& dir, TerminalSetup setup = {});
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  // Kills the program if it is still running.
  ~Terminal();

  // Reads until the output holds `text` after what earlier calls consumed;
  // false when the program closed the terminal first or a minute passed.
  bool wait_for(std::string_view text);
  // Types `text` at the terminal.
  void send(std::string_view text);
  // Whether the terminal echoes input now; the program may change it.
  bool echo() const;
  // Waits until `echo()` is `on`; false after a minute.
  bool wait_for_echo(bool on) const;
  // Sends `number` to the program.
  void signal(int number);
  // Reads until the program closes the terminal, then waits for it; returns
  // its exit code (-1 when a signal ended it).
  int finish();
  // The signal that ended the program, once `finish` returned -1.
  int ending_signal() const { return ending_signal_; }

  // Everything the terminal showed so far.
  const std::string& output() const { return output_; }
  // With `input_only`, what the program wrote on each stream, once finished.
  const std::string& standard_output() const { return standard_output_; }
  const std::string& standard_error() const { return standard_error_; }

 private:
  // Reads what is there within `timeout_ms`; false at end of output.
  bool read_some(int timeout_ms);

  int master_ = -1;
  int out_ = -1;  // with `input_only`, the pipes' read ends
  int err_ = -1;
  pid_t pid_ = -1;
  int ending_signal_ = 0;
  std::string output_;
  std::size_t consumed_ = 0;
  std::string standard_output_;
  std::string standard_error_;
};

}  // namespace norvane_cli::test
