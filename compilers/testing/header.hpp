// A compiler test file read into what it expects and the program it holds;
// the format is described at the top of runner.hpp. Compiled into tests only.
#pragma once

#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nrx_compiler_testing {

// What one run is to give. A run without one gives what the language itself
// gives for the same program and arguments.
struct Expected {
  enum class Kind { value, error, suspended };
  Kind kind = Kind::value;
  nlohmann::json value;  // `value`: the completed run's result
  std::string error;     // `error`: a fragment of the failed run's error
  bool whole = false;    // `error` is the whole of it, not a fragment
  int line = 0;          // the file's line that says it
};

// One run of the program: the entry's arguments and what it is to give.
struct Run {
  nlohmann::json args = nlohmann::json::array();
  std::optional<Expected> expected;
  int line = 0;  // the file's line of its `args:`; 0 for the run without one
};

// A refusal at its place. Expected, `text` is a fragment of the refusal's
// text, or all of it when `whole`; read from a compile, the whole text.
struct Refusal {
  int line = 0;
  int column = 0;
  std::string text;
  bool whole = false;
};

// The event waits of the runs: each answered at once with "ok" (`armed`),
// none answered (`none`), or one payload for the first wait on one name.
struct Events {
  enum class Kind { armed, none, supplied };
  Kind kind = Kind::armed;
  std::string name;
  nlohmann::json payload;
};

struct Header {
  std::vector<Run> runs;
  nlohmann::json effects = nlohmann::json::object();  // effect key to its canned result
  Events events;
  std::map<std::string, std::string> invokes;  // program name to the test file it runs
  std::optional<std::string> file;             // the name given to the compiler
  std::vector<Refusal> refused;
  std::vector<int> refused_lines;  // the file's line of each of `refused`
  bool compiles = false;           // compiled, not run
};

struct TestFile {
  std::string path;    // from the language's tests folder
  Header header;
  std::string source;  // what is compiled: the file after its header
  int offset = 0;      // the lines before `source`, the header and its blank line
};

// A fault of a test file, at its line.
struct FileError {
  int line = 0;
  std::string message;
};

// Reads the text of the test file `path`, whose comments start with `comment`.
std::expected<TestFile, FileError> read_test_file(std::string_view path, std::string_view text,
                                                  std::string_view comment);

// The refusals of a compile's message, each a line `<file>:<line>:<column>:
// <text>`; a line that starts otherwise continues the text above it.
std::vector<Refusal> read_refusals(std::string_view message, std::string_view file);

// `text` with each place `<file>:<line>:<column>` moved `offset` lines down:
// the compiler's places in the lines of the whole test file.
std::string shift_places(std::string_view text, std::string_view file, int offset);

}  // namespace nrx_compiler_testing
