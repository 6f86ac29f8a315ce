// `norvane init`: its naming and language rules, then the built program run
// in a fresh directory, with redirected streams and under a pseudo-terminal.
#include "cli/init.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "system/process.hpp"
#include "system/files.hpp"
#include "system/random.hpp"
#include "cli/test_terminal.hpp"
#include "system/testing.hpp"

namespace norvane_cli::init {
namespace {

namespace paths = norvane_system::paths;

namespace fs = std::filesystem;
using norvane_system::testing::read_text;

// The expected names follow rules seen in these rows: letters are lowercased, and each space or
// other disallowed character becomes one hyphen, so two spaces give two hyphens. A trailing "!"
// leaves no hyphen. A name that starts with a digit gets the "norvane-" prefix. A name with
// nothing usable left becomes "norvane-app". A given name overrides the directory. The root path,
// and a directory name that is not valid UTF-8, both give "app".
TEST(Init, PackageName) {
  const struct {
    fs::path dir;
    std::optional<std::string> name;
    std::string_view expected;
  } cases[] = {
      {"/work/My Project", std::nullopt, "my-project"},
      {"/work/2024 app", std::nullopt, "norvane-2024-app"},
      {"/work/___", std::nullopt, "norvane-app"},
      {"/work/x", "Hello  World!", "hello--world"},
      {"/work/x", "", "norvane-app"},
      {"/work/x", "caf\xC3\xA9-bar", "caf--bar"},
      {"/", std::nullopt, "app"},
      {"/work/d\xff", std::nullopt, "app"},
  };
  // On failure the message shows the directory and the given name, or "-" when no name was passed.
  for (const auto& c : cases) {
    EXPECT_EQ(package_name(c.dir, c.name), c.expected) << c.dir << " " << c.name.value_or("-");
  }
}

// Languages match without regard to case or surrounding spaces, and accept the aliases ts, py and
// rs. A space inside the word, an empty text or an unsupported language is refused.
TEST(Init, ParseLanguage) {
  const struct {
    std::string_view text;
    std::optional<std::string_view> id;
  } cases[] = {
      {"TS", "typescript"}, {" Py ", "python"}, {"rs", "rust"},        {"Rust", "rust"},
      {"go", std::nullopt}, {"", std::nullopt}, {"t s", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto id = parse_language(c.text);
    if (c.id) {
      EXPECT_EQ(id.value_or("<error>"), *c.id) << c.text;
      continue;
    }
    // ASSERT stops this row here, because error() on a result that holds a value must not be
    // reached.
    ASSERT_FALSE(id.has_value()) << c.text;
    // The refusal carries its reason as the first detail's value, which is the line the CLI prints
    // after "Reason".
    EXPECT_EQ(id.error().details().at(0).value,
              "`--language` must be `typescript`, `python`, or `rust`.");
  }
}

// The path is made absolute because the child process runs in the project directory, where a
// relative "./bin/norvane" would not resolve. Without NORVANE_BUILD_DIR, the binary is looked for
// under the current directory.
fs::path norvane_binary() {
  const char* build = std::getenv("NORVANE_BUILD_DIR");
  return fs::absolute(fs::path(build != nullptr ? build : ".") / "bin" / "norvane");
}

// Each test runs `norvane init` in its own new directory below a fresh one.
class InitProcess : public ::testing::Test {
 protected:
  // A random token in the directory name keeps concurrent or repeated test runs from sharing a
  // base directory.
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("norvane-init-test-" + paths::random_token());
    fs::create_directories(base_);
  }
  // Removes the base directory and every project directory created below it, including files
  // written by the program.
  void TearDown() override { fs::remove_all(base_); }

  // Creates the named directory and returns its path. The directory name matters, because with no
  // --name the package name is derived from it.
  fs::path project(const std::string& name) {
    fs::create_directories(base_ / name);
    return base_ / name;
  }

  // Standard input from /dev/null, both outputs into pipes: not interactive.
  paths::CommandOutput run(const fs::path& dir, const std::vector<std::string>& args) {
    // `env -C dir` changes the working directory before running the binary, so `init` acts on
    // `dir` without changing the test's own working directory.
    std::vector<std::string> argv = {"-C", dir.string(), norvane_binary().string(), "init"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto output = paths::command_output("env", argv, {});
    EXPECT_TRUE(output.has_value());
    // When the command could not be run, an empty CommandOutput comes back, so the caller's checks
    // fail on empty text instead of crashing.
    return output.value_or(paths::CommandOutput{});
  }

  fs::path base_;
};

// The example-program steps, shared by the TypeScript and Python runs. A Rust project's step 2
// names its package instead, as shown by RustNamesItsExampleAfterThePackage.
constexpr std::string_view kExampleSteps =
    "Next steps\n"
    "  1. norvane dev\n"
    "  2. norvane start program\n"
    "  3. norvane send <execution> greeted --payload '\"Vessa\"'\n";

// With standard input not a terminal, no questions are asked. The defaults apply: TypeScript, a
// name derived from "My Project", and the example program.
TEST_F(InitProcess, DefaultsWithoutATerminal) {
  const fs::path dir = project("My Project");
  const auto output = run(dir, {});
  EXPECT_EQ(output.standard_output,
            "\n✔ Project initialized\n\n"
            "Created\n"
            "  norvane.toml\n"
            "  package.json\n"
            "  .env.example\n"
            "  src/program.ts\n"
            "\n" +
                std::string(kExampleSteps));
  EXPECT_EQ(output.standard_error, "");
  EXPECT_EQ(output.status.code(), 0);
  // A TypeScript project's program globs cover .ts, .js and .mjs files under src.
  EXPECT_EQ(read_text(dir / "norvane.toml"),
            "[project]\nname = \"my-project\"\n"
            "programs = [\"src/**/*.ts\", \"src/**/*.js\", \"src/**/*.mjs\"]\n");
}

TEST_F(InitProcess, OptionsAndReruns) {
  const fs::path dir = project("x");
  // The language value " Py" is trimmed and matched without regard to case, as in ParseLanguage.
  auto output = run(dir, {"--language", " Py", "--name", "Hello  World!", "--no-example"});
  EXPECT_EQ(output.standard_output,
            "\n✔ Project initialized\n\n"
            "Created\n  norvane.toml\n  pyproject.toml\n  .env.example\n\n"
            "Next steps\n  1. norvane dev\n  2. Add a program under src/\n");
  EXPECT_EQ(output.status.code(), 0);
  EXPECT_NE(read_text(dir / "pyproject.toml").find("name = \"hello--world\"\n"), std::string::npos);
  // With --no-example no src directory is created at all, and the steps end with adding a program
  // by hand.
  EXPECT_FALSE(fs::exists(dir / "src"));

  // Once written, every file is left alone, unless forced.
  std::ofstream(dir / "norvane.toml") << "mine";
  output = run(dir, {"--language", "py", "--no-example"});
  EXPECT_EQ(output.standard_output,
            "\n✔ Project initialized\n\n"
            "Skipped\n  norvane.toml\n  pyproject.toml\n  .env.example\n\n"
            "Next steps\n  1. norvane dev\n  2. Add a program under src/\n");
  EXPECT_EQ(read_text(dir / "norvane.toml"), "mine");
  // With -f, existing files are listed as Updated and the newly written example as Created, with
  // the Created section printed first.
  output = run(dir, {"--language", "py", "--example", "-f"});
  EXPECT_EQ(output.standard_output,
            "\n✔ Project initialized\n\n"
            "Created\n  src/program.py\n\n"
            "Updated\n  norvane.toml\n  pyproject.toml\n  .env.example\n\n" +
                std::string(kExampleSteps));
  // Without --name the rerun derives the name from directory "x", replacing "hello--world".
  EXPECT_EQ(read_text(dir / "norvane.toml"), "[project]\nname = \"x\"\nprograms = [\"src/**/*.py\"]\n");
}

TEST_F(InitProcess, RustNamesItsExampleAfterThePackage) {
  // The `--language=rs` form is accepted alongside `--language rs`.
  const auto output = run(project("y"), {"--language=rs", "--name", "demo"});
  EXPECT_NE(output.standard_output.find("  2. norvane start demo\n"), std::string::npos)
      << output.standard_output;
  EXPECT_EQ(output.status.code(), 0);
}

TEST_F(InitProcess, Failures) {
  const fs::path dir = project("z");
  // A directory is made where the example program file would go.
  fs::create_directories(dir / "src/program.ts");
  // A scaffold path that is a directory is skipped...
  auto output = run(dir, {});
  EXPECT_NE(output.standard_output.find("Skipped\n  src/program.ts\n"), std::string::npos);
  EXPECT_EQ(output.status.code(), 0);
  // ...and cannot be overwritten.
  output = run(dir, {"--force"});
  // A failed run writes nothing to standard output. The reason text comes from the operating
  // system error.
  EXPECT_EQ(output.standard_output, "");
  EXPECT_EQ(output.standard_error, "\n✖ Command failed\n\n  Reason  Is a directory\n");
  EXPECT_EQ(output.status.code(), 1);

  output = run(dir, {"--language", "go"});
  EXPECT_EQ(output.standard_error,
            "\n✖ Command failed\n\n"
            "  Reason  `--language` must be `typescript`, `python`, or `rust`.\n");
  EXPECT_EQ(output.status.code(), 1);
}

// At a terminal, three questions are asked in order. An empty answer takes the bracketed default,
// and the default name is derived from the directory "Asked i". Answers are trimmed, and "YES" is
// accepted regardless of case.
TEST_F(InitProcess, AsksAtATerminal) {
  const struct {
    std::string language;  // the three answers, as typed
    std::string name;
    std::string example;
    std::string project;  // the name written to norvane.toml
    std::vector<std::string_view> files;
  } cases[] = {
      {"\n",
       "\n",
       "\n",
       "asked-0",
       {"norvane.toml", "package.json", ".env.example", "src/program.ts"}},
      {" rs\n",
       "  Shop Floor \n",
       "YES\n",
       "shop-floor",
       {"norvane.toml", "Cargo.toml", ".env.example", "src/lib.rs"}},
      {"py\n", "\n", "n\n", "asked-2", {"norvane.toml", "pyproject.toml", ".env.example"}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const fs::path dir = project("Asked " + std::to_string(i));
    test::Terminal terminal(norvane_binary(), {"init"}, dir);
    // ASSERT ends the test when a prompt never appears, so answers are not sent to a process that
    // is not waiting for them.
    ASSERT_TRUE(terminal.wait_for("Language (typescript/python/rust) [typescript]: "));
    terminal.send(c.language);
    ASSERT_TRUE(terminal.wait_for("Project name [asked-" + std::to_string(i) + "]: "));
    terminal.send(c.name);
    ASSERT_TRUE(terminal.wait_for("Create an example program? [Y/n]: "));
    terminal.send(c.example);
    EXPECT_EQ(terminal.finish(), 0) << terminal.output();
    std::string created = "Created\n";
    for (const auto& file : c.files) created += "  " + std::string(file) + "\n";
    // The trailing blank line makes the Created list end exactly there, so an extra file would
    // fail the match.
    EXPECT_NE(terminal.output().find(created + "\n"), std::string::npos) << terminal.output();
    EXPECT_NE(read_text(dir / "norvane.toml").find("name = \"" + c.project + "\""), std::string::npos);
  }
}

// A language answer that names no language ends the run; there is no second try.
TEST_F(InitProcess, RefusesAnUnknownAnsweredLanguage) {
  const fs::path dir = project("q");
  test::Terminal terminal(norvane_binary(), {"init"}, dir);
  ASSERT_TRUE(terminal.wait_for("[typescript]: "));
  terminal.send("cobol\n");
  EXPECT_EQ(terminal.finish(), 1);
  EXPECT_NE(terminal.output().find("`--language` must be"), std::string::npos);
  // The empty directory shows the answer is checked before any file is written.
  EXPECT_TRUE(fs::is_empty(dir));
}

}  // namespace
}  // namespace norvane_cli::init
