// Compiler tests as data. Each file under compilers/<language>/tests/ is one
// program and, in a header at its top, what it expects: comment lines in the
// language's marker (`#` below; `//` in TypeScript and Rust), ended by a
// blank line. Each file is one GoogleTest case; the runner compiles it, runs
// it on the engine and compares.
//
//   # An order's total; an order without a price.
//   # args: [{"price": 3}, 2]
//   # expect: 6
//   # args: [{}, 2]
//   # error: KeyError
//   # args: [{"price": 2.5}, 4]
//
//   from norvane import program
//   ...
//
// A header line is a directive, `# key: value` or a flag `# key` (a lowercase
// key); any other line describes the test (start it with a capital letter).
// The directives:
//
//   args: <JSON array>       the entry's arguments for one run; repeatable, a
//                            run each. Without any, one run with none.
//   expect: <JSON value>     the run above completes with this result (the
//                            engine's undefined reads "<undefined>", its NaN
//                            and infinities "NaN", "Infinity", "-Infinity").
//   error: <text>            the run above fails; its error holds the text,
//                            or is exactly a text written as a JSON string.
//   suspends                 the run above stays suspended.
//                            A run with none of these three gives what the
//                            language itself (python3, node, rustc) gives
//                            for the same program and arguments: a result,
//                            or an error with the same text.
//   effects: <JSON object>   canned results: each effect key answers its
//                            value, in place of what the language's compile
//                            has it answer.
//   event: <JSON object>     {"name": payload}: the first wait on that name
//                            gets the payload, and no other wait anything.
//   event: none              no wait gets a payload. Without `event:`, every
//                            wait gets "ok" at once.
//   invokes: <JSON object>   {"name": "runs/child.py"}: the programs an
//                            invoke may start, test files (from the tests
//                            folder) compiled with this one.
//   file: <name>             the file name the compiler is given, else the
//                            language's own (src/p.py, src/main.ts, …).
//   refused: <line>:<column>: <text>
//                            the compile refuses the program; one line per
//                            refusal, in the order the compile gives them,
//                            each at its place with its text holding <text>,
//                            or being exactly one written as a JSON string.
//                            The compile gives these and no others.
//   compiles                 the program compiles, and is not run.
//
// What is compiled is the file after its header, so that a test's artifact
// is what the same program gives as a file of its own; places count the
// lines of the whole test file (the compiler's are moved down by the
// header's lines), as the reader sees them.
//
// A language plugs in with a `Language`: its tests folder, comment marker and
// file name, a function compiling a list of sources in one batch, and one
// running a list of programs under the language itself in one batch. Its
// test file then holds:
//
//   const Language& python();  // its Language, built once
//   class PythonFile : public nrx_compiler_testing::FileTest<python> {};
//   TEST_P(PythonFile, GivesWhatItsHeaderSays) { check(); }
//   INSTANTIATE_TEST_SUITE_P(Tests, PythonFile, nrx_compiler_testing::files(python()),
//                            nrx_compiler_testing::test_name);
//
// A sharded test process compiles the files of its own share in one batch
// and runs their reference programs in one more, when the suite starts.
//
// Compiled into tests only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compilers/testing/header.hpp"
#include "engine/host-sqlite/test_run.hpp"

namespace nrx_compiler_testing {

using nrx_host_sqlite::test::HostSetup;
using nrx_host_sqlite::test::Sync;
using Value = nrx_state::value::Value;

// A program to compile: the file name the compiler is given, and its text.
struct Source {
  std::string file;
  std::string text;
};

// A compile's answer: the artifact, or the refusal as the user sees it (one
// `<file>:<line>:<column>: <text>` line per refusal); and what readies a
// host for the artifact's runs (effects answered as the language answers
// them locally, say).
struct Compiled {
  std::optional<std::string> artifact;
  std::string refusal;
  HostSetup setup;
};

// A program to run under the language itself, with the entry's arguments.
struct ReferenceRun {
  std::string file;
  std::string source;
  nlohmann::json args;
};

struct Language {
  std::filesystem::path tests;          // the folder of test files
  std::vector<std::string> extensions;  // of the test files, ".py"
  std::string comment;                  // the comment marker, "#"
  std::string file;                     // the file name the compiler is given, "src/p.py"
  // One answer per source, in order, from one batch.
  std::function<std::vector<Compiled>(const std::vector<Source>&)> compile;
  // One answer per run, in order, from one batch: {"value": result} or
  // {"error": text}. None: every run needs its expectation.
  std::function<std::vector<nlohmann::json>(const std::vector<ReferenceRun>&)> reference;
  std::string execution_id = "e1";
};

// Engine values and JSON, both ways. Integral numbers become JSON integers;
// undefined becomes "<undefined>", NaN and the infinities their names.
nlohmann::json to_json(const Value& value);
Value to_value(const nlohmann::json& plain);
std::vector<Value> to_values(const nlohmann::json& args);

// How a run ended: "completed" with its result, "failed" with its error, a
// status that ended neither ("suspended"), or "host error" with the drive's.
struct Outcome {
  std::string status;
  nlohmann::json value;
  std::string error;
};

Outcome outcome(const std::expected<nrx_host_sqlite::runtime::RunResult, nrx_host_sqlite::HostError>& result);

// Runs `artifact` to its end, or until it suspends, on a fresh database.
Outcome run(std::string_view artifact, const nlohmann::json& args, const HostSetup& setup, Sync sync = Sync::full,
            std::string_view execution_id = "e1");

// The outcome as the language's reference answers: {"value": result},
// {"error": text}, or {"status": status, "error": text} for any other end.
nlohmann::json answer(const Outcome& outcome);

// "completed <result>", "failed: <error>", "suspended", for messages.
std::string describe(const Outcome& outcome);

// Effects answered with `effects`' values by key.
HostSetup canned(nlohmann::json effects);

// A test file by its path from the tests folder.
struct FileName {
  std::string path;
  friend void PrintTo(const FileName& name, std::ostream* out) { *out << name.path; }
};

// The test files of `language`, in the order of their paths.
::testing::internal::ParamGenerator<FileName> files(const Language& language);

// A test's name: the file's path without its extension, in letters, digits
// and underscores.
std::string test_name(const ::testing::TestParamInfo<FileName>& info);

// The files a test process runs, compiled in one batch and their reference
// runs run in another; then each checked by its own test.
class Batch {
 public:
  explicit Batch(const Language& language);
  void check(const FileName& name) const;

 private:
  struct Entry {
    std::expected<TestFile, FileError> file;
    Compiled compiled;
    std::vector<nlohmann::json> references;  // one per run without an expectation
    bool tested = false;                     // a test of this process, not only a program it invokes
  };

  void read(const std::string& path, bool tested);
  void compile_all();
  void reference_all();
  std::string file_of(const TestFile& file) const;
  std::optional<HostSetup> setup_of(const TestFile& file, const Compiled& compiled, const std::string& where) const;
  void check_refusals(const TestFile& file, const Compiled& compiled, const std::string& where) const;
  void check_runs(const TestFile& file, const Entry& entry, const std::string& where) const;

  const Language& language_;
  std::map<std::string, Entry> entries_;  // the files of this process and those they invoke
};

// The test of each of a language's files; `language` gives its Language.
template <const Language& (*language)()>
class FileTest : public ::testing::TestWithParam<FileName> {
 public:
  static void SetUpTestSuite() { batch_ = std::make_unique<Batch>(language()); }
  static void TearDownTestSuite() { batch_.reset(); }

 protected:
  void check() const { batch_->check(GetParam()); }

 private:
  static inline std::unique_ptr<Batch> batch_;
};

}  // namespace nrx_compiler_testing
