/*
 * Tests the environment-file loader, the address helpers and the token helpers against the real
 * process environment. Every case first unsets the variables in kNames and removes both files, so
 * no case sees another's values. In LoadsProjectFiles an empty expected value means the variable
 * must stay unset, which is how skipped lines are checked.
 */
#include "cli/env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "cli/output.hpp"
#include "system/files.hpp"
#include "system/random.hpp"

namespace norvane_cli::env {
namespace {

namespace paths = norvane_system::paths;

namespace fs = std::filesystem;

using Vars = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Every variable the cases touch, cleared before each case.
const std::vector<std::string> kNames = {
    "NV_A", "NV_B", "exportNV_A", "NORVANE_RUNTIME_URL", "NORVANE_API_BASE_URL", "NORVANE_TOKEN"};

void clear_vars() {
  for (const auto& name : kNames) ::unsetenv(name.c_str());
}

class EnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_vars();
    dir_ = fs::temp_directory_path() / ("norvane-env-test-" + paths::random_token());
    fs::create_directories(dir_);
  }
  // Clearing again here keeps anything a test set from reaching later tests in the same process.
  void TearDown() override {
    clear_vars();
    fs::remove_all(dir_);
  }
  // Binary mode writes CRLF line ends and NUL bytes exactly as given.
  void write(const std::string& name, const std::string& contents) {
    std::ofstream(dir_ / name, std::ios::binary) << contents;
  }
  fs::path dir_;
};

// Returns none for an unset variable, so unset and empty can be told apart.
std::optional<std::string> get(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// .env wins because it loads first and later loads never overwrite; a preset empty value also
// counts as set and is kept.
TEST_F(EnvTest, LoadsProjectFiles) {
  const struct {
    const char* name;
    std::optional<std::string> env;
    std::optional<std::string> env_local;
    Vars preset;
    Vars expected;
  } cases[] = {
      {".env wins over .env.local",
       "NV_A=1\n",
       "NV_A=2\nNV_B=3\n",
       {},
       {{"NV_A", "1"}, {"NV_B", "3"}}},
      {"a set variable is kept, even empty",
       "NV_A=1\n",
       "NV_A=2\n",
       {{"NV_A", ""}},
       {{"NV_A", ""}}},
      {"export prefix", "export NV_A=1\nexport  NV_B=2\n", {}, {}, {{"NV_A", "1"}, {"NV_B", "2"}}},
      {"export glued to the name", "exportNV_A=1\n", {}, {}, {{"exportNV_A", "1"}, {"NV_A", {}}}},
      {"single quotes keep inner spaces", "NV_A=' x '\n", {}, {}, {{"NV_A", " x "}}},
      {"double quotes", "NV_A=\"x y\"\n", {}, {}, {{"NV_A", "x y"}}},
      {"unclosed quote stays", "NV_A='x\nNV_B='\n", {}, {}, {{"NV_A", "'x"}, {"NV_B", "'"}}},
      {"empty quotes", "NV_A=''\n", {}, {}, {{"NV_A", ""}}},
      {"mixed quotes stay", "NV_A='x\"\n", {}, {}, {{"NV_A", "'x\""}}},
      {"hash inside a value", "NV_A=x # y\n", {}, {}, {{"NV_A", "x # y"}}},
      {"comment lines", "# NV_A=1\n   # NV_B=2\n", {}, {}, {{"NV_A", {}}, {"NV_B", {}}}},
      {"value holding =", "NV_A=b=c\n", {}, {}, {{"NV_A", "b=c"}}},
      {"lines without a name or = are skipped",
       "=v\nNV_A\nNV_B=2\n",
       {},
       {},
       {{"NV_A", {}}, {"NV_B", "2"}}},
      {"first line of a name wins", "NV_A=1\nNV_A=2\n", {}, {}, {{"NV_A", "1"}}},
      {"CRLF line ends", "NV_A=1\r\nNV_B=2\r\n", {}, {}, {{"NV_A", "1"}, {"NV_B", "2"}}},
      {"last line without line end", "NV_A=1\nNV_B=2", {}, {}, {{"NV_B", "2"}}},
      {"blanks around name and value", " \tNV_A = 1 \n", {}, {}, {{"NV_A", "1"}}},
      {"Unicode white space is trimmed",
       "\u00a0NV_A\u2003=\u30001\u00a0\n",
       {},
       {},
       {{"NV_A", "1"}}},
      {"invalid UTF-8 ignores the whole file",
       "NV_A=1\n\xff\n",
       "NV_B=2\n",
       {},
       {{"NV_A", {}}, {"NV_B", "2"}}},
      {"NUL in a value skips the line",
       std::string("NV_A=x\0y\nNV_B=2\n", 15),
       {},
       {},
       {{"NV_A", {}}, {"NV_B", "2"}}},
      {"missing files", {}, {}, {}, {{"NV_A", {}}}},
  };
  // The cases share one directory and one process environment, hence the reset before each case.
  for (const auto& c : cases) {
    clear_vars();
    fs::remove(dir_ / ".env");
    fs::remove(dir_ / ".env.local");
    if (c.env) write(".env", *c.env);
    if (c.env_local) write(".env.local", *c.env_local);
    // Overwrite is 1 here, so the preset replaces anything left over.
    for (const auto& [name, value] : c.preset) ::setenv(name.c_str(), value->c_str(), 1);
    load_project_env(dir_);
    for (const auto& [name, value] : c.expected)
      EXPECT_EQ(get(name), value) << c.name << ": " << name;
  }
}

// With .env a directory, only .env.local is applied.
TEST_F(EnvTest, DirectoryNamedEnvIsIgnored) {
  fs::create_directories(dir_ / ".env");
  write(".env.local", "NV_A=2\n");
  load_project_env(dir_);
  EXPECT_EQ(get("NV_A"), "2");
}

// The last case's value is not valid UTF-8, so it counts as unset and the default address is used.
TEST_F(EnvTest, Addresses) {
  const struct {
    std::optional<std::string> value;
    std::string runtime;
  } cases[] = {
      {{}, "http://127.0.0.1:3477"},
      {"  http://127.0.0.1:9000//  ", "http://127.0.0.1:9000"},
      {"/", "http://127.0.0.1:3477"},
      {"   ", "http://127.0.0.1:3477"},
      {"http://h:1/\xff", "http://127.0.0.1:3477"},
  };
  for (const auto& c : cases) {
    clear_vars();
    if (c.value) ::setenv("NORVANE_RUNTIME_URL", c.value->c_str(), 1);
    EXPECT_EQ(runtime_url(), c.runtime) << c.value.value_or("(unset)");
  }
  clear_vars();
  EXPECT_EQ(cloud_url(), "https://api.norvane.dev");
  ::setenv("NORVANE_API_BASE_URL", " https://cloud.example/ ", 1);
  // Surrounding blanks and a trailing slash are removed from the cloud address too.
  EXPECT_EQ(cloud_url(), "https://cloud.example");
}

TEST_F(EnvTest, Token) {
  EXPECT_EQ(api_token(), std::nullopt);
  ::setenv("NORVANE_TOKEN", "   ", 1);
  EXPECT_EQ(api_token(), std::nullopt);
  ::setenv("NORVANE_TOKEN", " tok_1 \n", 1);
  EXPECT_EQ(api_token(), "tok_1");
  // The expected text shows how output::error_text lays out the title, the Reason detail and the
  // hint.
  EXPECT_EQ(output::error_text(token_missing("Not authenticated")),
            "\n✖ Not authenticated\n\n  Reason  NORVANE_TOKEN is not set.\n\n"
            "  Set NORVANE_TOKEN. Create a token at https://console.norvane.dev.\n");
}

}  // namespace
}  // namespace norvane_cli::env
