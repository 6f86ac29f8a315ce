/*
 * Tests the Python compiler runner and adapter against a fake nrx_engine package written into a
 * temporary directory and put first on PYTHONPATH. Each install writes a fresh lib directory.
 * SetUp saves PYTHONPATH, and TearDown restores it and deletes the tree. Results are flattened by
 * describe into one pipe-separated line that is compared with expected strings, so a change to any
 * error title, message or detail order shows up here.
 */
#include "adapters/python/compiler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "adapters/python/adapter.hpp"
#include "adapters/registry.hpp"
#include "system/files.hpp"
#include "system/random.hpp"

namespace norvane_adapters::python {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::Eq;
using ::testing::Matcher;
using ::testing::StartsWith;

// Passed as the file in every compile, which is why the expected error strings end in
// File=src/app.py.
constexpr std::string_view kFile = "src/app.py";
// Ends in a newline: the artifact_json check expects the output kept whole, while the hash and
// version are still read from the trimmed text.
constexpr std::string_view kArtifact =
    R"({"envelope":{"artifact_hash":"sha256:ab","frontend_version":"26.10.3"},"program":{}})"
    "\n";
// One effect, key greet, whose lambda yields 'hello'; the expected line for a clean compile is
// built from it.
constexpr std::string_view kProgram =
    "from norvane import effect, program\n"
    "\n"
    "@program\n"
    "async def main():\n"
    "    return await effect(\"greet\", lambda: 'hello')\n";

// A stand-in for the compiler module: a few lines of Python that answer as
// the row needs.
struct Fake {
  // False writes no package at all, so the version script reports missing.
  bool installed = true;
  // A Python expression, not a value: "''" gives an empty string, and "[26]" gives a list, which
  // string_at turns into unknown.
  std::string version = "'26.10.3'";
  // The body of `compile(source, filename)`, indented four spaces.
  std::string compile = "    return ARTIFACT";
  // Module-level lines run at import.
  std::string prelude{};
  // When set, a module `ast` that shadows the real one, so that the effect
  // scripts print what this says and exit 0.
  std::optional<std::string> ast_output{};
};

// Creates the parent directories first; binary mode keeps line ends as given.
void write(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

class PythonTest : public ::testing::Test {
 protected:
  // Ignoring SIGPIPE turns a write to a python3 that has already exited into a failed write,
  // instead of a signal that ends the test binary.
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    // A random token keeps separate runs from sharing a directory.
    root_ = fs::temp_directory_path() / ("norvane-python-test-" + norvane_system::paths::random_token());
    fs::create_directories(root_);
    // Remembered so TearDown can put back exactly what the environment held.
    if (const char* path = std::getenv("PYTHONPATH")) saved_path_ = path;
  }
  void TearDown() override {
    // When PYTHONPATH was unset before the test, it is unset again rather than left set to an
    // empty value.
    if (saved_path_) {
      ::setenv("PYTHONPATH", saved_path_->c_str(), 1);
    } else {
      ::unsetenv("PYTHONPATH");
    }
    fs::remove_all(root_);
  }

  // Puts a fresh module directory holding `fake` first, and alone, on the
  // module path of every python3 started from now on.
  void install(const Fake& fake) {
    // A new directory per install means that files an earlier row wrote, such as ast.py, do not
    // carry over into the next row.
    const fs::path lib = root_ / ("lib" + std::to_string(++installs_));
    fs::create_directories(lib);
    // PACKAGE_VERSION, ARTIFACT, CompileError, compile and artifact_json are the names the version
    // and compile scripts import; kArtifact is embedded as a JSON string literal, which Python
    // also reads as a string.
    if (fake.installed) {
      write(lib / "nrx_engine" / "__init__.py",
            "import json, os, sys\n" + fake.prelude + "\nPACKAGE_VERSION = " + fake.version +
                "\nARTIFACT = " + nlohmann::json(kArtifact).dump() +
                "\n\nclass CompileError(Exception):\n    pass\n\n"
                "def compile(source, filename=None):\n" +
                fake.compile + "\n\ndef artifact_json(artifact):\n    return artifact\n");
      // The values norvane keeps are had through the package's own evaluator,
      // which takes its texts from the package's messages.
      for (const char* file : {"callbacks.py", "messages.py"}) {
        // Reads NORVANE_SOURCE_DIR for the source tree; the copied modules supply kept_values and
        // the error texts the CollectsEffects rows expect.
        fs::copy_file(fs::path(std::getenv("NORVANE_SOURCE_DIR")) / "compilers/python/nrx_engine" / file,
                      lib / "nrx_engine" / file);
      }
    }
    // PYTHONPATH comes before the standard library, so this ast.py is imported in place of the
    // real one.
    if (fake.ast_output) {
      // The output is dumped as a JSON string, which is also a valid Python string literal, so any
      // text reaches stdout unchanged.
      write(lib / "ast.py",
            "import sys\n\ndef parse(*args):\n    sys.stdout.write(" +
                nlohmann::json(*fake.ast_output).dump() + ")\n    raise SystemExit(0)\n");
    }
    ::setenv("PYTHONPATH", lib.c_str(), 1);
  }

  fs::path root_;
  int installs_ = 0;
  // Empty means PYTHONPATH was unset when the test began.
  std::optional<std::string> saved_path_;
};

// Flattens to title | message | label=value for each detail; a missing message leaves an empty
// field, hence the ' |  | ' in the artifact error.
std::string describe(const CliError& error) {
  std::string out = error.title() + " | " + error.message().value_or("");
  for (const auto& detail : error.details()) out += " | " + detail.label + "=" + detail.value;
  return out;
}

// Success flattens to hash, version, then each effect as key=value-as-JSON <source>, with '-' for
// an absent value or source.
std::string describe(const CliResult<Compiled>& compiled) {
  if (!compiled) return describe(compiled.error());
  std::string out = "hash=" + compiled->artifact_hash + " version=" + compiled->frontend_version;
  for (const auto& effect : compiled->effects) {
    out += " " + effect.key + "=" + (effect.value ? effect.value->dump() : "-") + " <" +
           effect.source.value_or("-") + ">";
  }
  return out;
}

const std::string kMissing =
    "Python compiler unavailable | Python compiler support is not installed. | File=src/app.py | "
    "Install=python3 -m pip install norvane";

// Mirrors versions::mismatch for python: the message, then File, Found and Install in that order.
std::string mismatch(std::string_view found) {
  return "Python compiler version mismatch | This CLI requires Python compiler 26.10.3, installed "
         "with the norvane authoring package. | File=src/app.py | Found=" +
         std::string(found) + " | Install=python3 -m pip install norvane";
}

// Compile failures carry only a File detail after the reason.
std::string failed(std::string_view title, std::string_view reason) {
  return std::string(title) + " | " + std::string(reason) + " | File=src/app.py";
}

// What the compiler module answers, and how `compile` reads it.
TEST_F(PythonTest, ReadsTheCompilerAnswers) {
  // The values script gives 'hello' as JSON "hello", and the sources script unparses the lambda
  // back to lambda: 'hello'.
  const std::string hello = "hash=sha256:ab version=26.10.3 greet=\"hello\" <lambda: 'hello'>";
  const struct {
    // Printed beside a failed expectation to say which row failed.
    std::string name;
    // Starts from the defaults, so each row changes only what it tests; e.g. 'import fails
    // otherwise' raises during import, the version script exits non-zero, and compile reports the
    // compiler missing rather than a mismatch.
    Fake fake;
    // 'artifact without envelope' shows the fallbacks: an empty hash, and the required version as
    // frontend version. 'values script prints nothing' gives no effects, since empty output is
    // read as {}.
    Matcher<std::string> expected;
  } rows[] = {
      {"compiled", {}, Eq(hello)},
      {"module missing", {.installed = false}, Eq(kMissing)},
      {"empty version", {.version = "''"}, Eq(mismatch(""))},
      {"other version", {.version = "'26.10.2'"}, Eq(mismatch("26.10.2"))},
      {"version not a string", {.version = "[26]"}, Eq(mismatch("unknown"))},
      {"version answer not JSON", {.prelude = "print('hi')"}, Eq(mismatch("unknown"))},
      {"import fails otherwise", {.prelude = "raise RuntimeError('boom')"}, Eq(kMissing)},
      {"compile error object, exit 2",
       {.compile = "    raise CompileError('src/app.py:4:5: nope')"},
       Eq(failed("Compilation failed", "src/app.py:4:5: nope"))},
      {"message on standard output only",
       {.compile = "    print(json.dumps({'message': 'on stdout'}), flush=True)\n    os._exit(3)"},
       Eq(failed("Compilation failed", "on stdout"))},
      {"nothing printed, exit 1",
       {.compile = "    os._exit(1)"},
       Eq(failed("Compilation failed", "Python compilation failed."))},
      {"an interpreter report",
       {.compile = "    raise RuntimeError('kaput')"},
       AllOf(StartsWith("Compilation failed | Traceback (most recent call last):"),
             EndsWith("RuntimeError: kaput | File=src/app.py"))},
      {"a module of the compiler missing",
       {.compile = "    import nrx_engine_backend_gone"},
       Eq(kMissing)},
      {"no output, exit 0",
       {.compile = "    return ''"},
       Eq("Invalid program artifact |  | File=src/app.py | Reason=The compiler did not return "
          "JSON.")},
      {"artifact without envelope",
       {.compile = "    return '{\"program\": 1}'"},
       Eq("hash= version=26.10.3 greet=\"hello\" <lambda: 'hello'>")},
      {"values script prints nothing", {.ast_output = ""}, Eq("hash=sha256:ab version=26.10.3")},
      {"values script prints no JSON",
       {.ast_output = "not json"},
       Eq("hash=sha256:ab version=26.10.3")},
  };
  // Each row installs its own fake before compiling, so no row depends on the one before it.
  for (const auto& row : rows) {
    install(row.fake);
    EXPECT_THAT(describe(compile(kProgram, kFile)), row.expected) << row.name;
  }
}

// The stored artifact keeps the trailing newline that was trimmed only for parsing.
TEST_F(PythonTest, ArtifactIsTheWholeOutput) {
  install({});
  const auto compiled = compile(kProgram, kFile);
  ASSERT_TRUE(compiled.has_value()) << describe(compiled.error());
  EXPECT_EQ(compiled->artifact_json, kArtifact);
}

// The effect calls the values and sources scripts find, and what their
// callbacks give.
TEST_F(PythonTest, CollectsEffects) {
  // Every row compiles with the default fake. Keys come out in byte order because effects_of walks
  // the values object, and nlohmann::json keeps object keys sorted.
  const struct {
    std::string name;
    std::string source;
    // In the first row, effect(key, ...) has no constant string key and effect('c') has no
    // callback, so both are skipped; a third argument does not stop a call from counting.
    Matcher<std::string> expected;
  } rows[] = {
      {"object value, keys in byte order, calls in functions too",
       "from norvane import effect\n"
       "def helper():\n"
       "    return effect('b', lambda: [1, None])\n"
       "async def main():\n"
       "    await effect('a', lambda: {'ok': 1}, {'x': 2})\n"
       "    await effect(key, lambda: 3)\n"
       "    await effect('c')\n",
       Eq("hash=sha256:ab version=26.10.3 a={\"ok\":1} <lambda: {'ok': 1}> "
          "b=[1,null] <lambda: [1, None]>")},
      {"the last call of a key wins",
       "from norvane import effect\n"
       "x = effect('k', lambda: 1)\n"
       "y = [effect('k', lambda: 2)]\n",
       Eq("hash=sha256:ab version=26.10.3 k=2 <lambda: 2>")},
      {"an alias is an effect call",
       "from norvane import effect as fx, program\nfx('k', lambda: 'v')\n",
       Eq("hash=sha256:ab version=26.10.3 k=\"v\" <lambda: 'v'>")},
      {"a call through the module is none",
       "import norvane\nnorvane.effect('k', lambda: 1)\n",
       Eq("hash=sha256:ab version=26.10.3")},
      {"an import inside a function binds no alias",
       "def f():\n    from norvane import effect\n    effect('k', lambda: 1)\n",
       Eq("hash=sha256:ab version=26.10.3")},
      {"a callback that is not a lambda",
       "from norvane import effect\ndef cb():\n    return 1\neffect('k', cb)\n",
       Eq(failed("Failed to load effect handlers", "effect `k` must use a lambda callback"))},
      {"a callback that calls a built-in",
       "from norvane import effect\neffect('k', lambda: len('ab'))\n",
       Eq(failed("Failed to load effect handlers",
                 "src/app.py:2:13: effect `k`: its callback raised NameError: name 'len' is not defined; "
                 "a callback sees neither the program's names nor Python's built-ins"))},
      {"a callback that reads a program name",
       "from norvane import effect\nGREETING = 'hi'\neffect('k', lambda: GREETING)\n",
       Eq(failed("Failed to load effect handlers",
                 "src/app.py:3:13: effect `k`: its callback raised NameError: name 'GREETING' is not "
                 "defined; a callback sees neither the program's names nor Python's built-ins"))},
      {"a value JSON cannot hold",
       "from norvane import effect\neffect('k', lambda: {1, 2})\n",
       Eq(failed("Failed to load effect handlers",
                 "src/app.py:2:13: effect `k`: its value cannot be written as JSON (Object of type set is "
                 "not JSON serializable)"))},
  };
  // Installed once, since these rows differ only in their source and not in the fake.
  install({});
  for (const auto& row : rows) {
    EXPECT_THAT(describe(compile(row.source, kFile)), row.expected) << row.name;
  }
}

// Whatever the working directory holds, the scripts import the real modules:
// a project file json.py, ast.py or nrx_engine.py is never imported by them.
TEST_F(PythonTest, ProjectFilesDoNotShadowModules) {
  // Each file exits with a message if imported, so any shadowing would fail the compile.
  const fs::path project = root_ / "project";
  for (const char* name : {"json.py", "ast.py", "nrx_engine.py"}) {
    write(project / name, "raise SystemExit('a project file was imported')\n");
  }
  install({});
  const fs::path before = fs::current_path();
  // The compile runs with the project as its working directory; PYTHONSAFEPATH keeps that
  // directory off the module path.
  fs::current_path(project);
  const auto compiled = compile(kProgram, kFile);
  // Restored right after the compile, so later tests run in the usual directory.
  fs::current_path(before);
  EXPECT_EQ(describe(compiled), "hash=sha256:ab version=26.10.3 greet=\"hello\" <lambda: 'hello'>");
}

TEST_F(PythonTest, AdapterVersionIsAskedOnceAndKept) {
  // A fresh adapter has no cached version, so its first call queries python3.
  PythonAdapter adapter;
  install({.installed = false});
  const auto absent = adapter.version();
  ASSERT_FALSE(absent.has_value());
  // Asked once per adapter, so the file is a stand-in.
  EXPECT_THAT(describe(absent.error()), AllOf(StartsWith("Python compiler unavailable"),
                                              ::testing::HasSubstr("File=program.py")));
  // available fails for as long as version does.
  EXPECT_FALSE(adapter.available().has_value());

  // A failure is not kept; a success is, even once the module is gone again.
  install({.version = "''"});
  // An empty version counts as a success and is cached.
  EXPECT_EQ(adapter.version(), "");
  EXPECT_TRUE(adapter.available().has_value());
  // The version rule lets an empty version pass, though every compile refuses it.
  EXPECT_TRUE(adapter::compare_version(adapter, "src/app.py").has_value());
  // With the package gone, the adapter still answers the cached empty version, while a direct
  // installed_version query fails.
  install({.installed = false});
  EXPECT_EQ(adapter.version(), "");
  EXPECT_FALSE(installed_version("src/app.py").has_value());
}

TEST_F(PythonTest, RunEffectAnswersTheStoredValue) {
  PythonAdapter adapter;
  // No python3 could answer: nothing is started.
  install({.installed = false});
  // The stored value is answered whatever key or input is passed.
  const model::Effect stored{.key = "k", .value = nlohmann::json{{"ok", 1}}};
  for (const auto& input : {nlohmann::json::object(), nlohmann::json(5)}) {
    EXPECT_EQ(adapter.run_effect(stored, "other", input), nlohmann::json({{"ok", 1}}));
  }
  // An effect with no stored value gives nullopt, not an error, even when the key matches.
  EXPECT_EQ(adapter.run_effect(model::Effect{.key = "k"}, "k", {}), std::nullopt);
}

TEST_F(PythonTest, RunDecodesAndReportsExit) {
  install({});
  // The script writes an invalid byte, then its file argument, then stdin, and exits 4; run must
  // decode the output, deliver both, and report the exit as failure rather than as an error.
  const auto result = run(
      "import sys\nsys.stdout.buffer.write(b'a\\xffb ' + sys.argv[1].encode() + sys.stdin.buffer.read())"
      "\nsys.stderr.write('e')\nsys.exit(4)",
      "f.py", "in");
  ASSERT_TRUE(result.has_value());
  // The \xff byte becomes U+FFFD; argv[1] and stdin follow in that order.
  EXPECT_EQ(result->standard_output, "a\uFFFDb f.pyin");
  EXPECT_EQ(result->standard_error, "e");
  EXPECT_FALSE(result->success);
}

TEST_F(PythonTest, NoPythonIsTheMissingCompiler) {
  // With PATH set to an empty directory, python_program searches again because PATH changed, no
  // python3 can be started, and run reports the missing compiler.
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", root_.c_str(), 1);
  const auto result = run("pass", kFile, {});
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(describe(result.error()), kMissing);
}

}  // namespace
}  // namespace norvane_adapters::python
