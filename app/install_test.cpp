// `norvane` installed into a temporary prefix and run from directories
// outside the repository with an environment of only PATH and HOME: each
// language's example through a development session, `bench` and `verify` on
// the Python scaffold, and a user's own settings kept. One install serves the
// whole file; each test has a HOME of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "session/testing.hpp"
#include "system/files.hpp"

namespace norvane_app {
namespace {

namespace fs = std::filesystem;
namespace testing = norvane_session::testing;
using ::testing::HasSubstr;

constexpr const char* kReady =
    "Stop it and run `norvane dev` again to resume waiting executions.\n";

// Installs the build tree into `prefix` as `cmake --install` does.
void install_into(const fs::path& prefix) {
  const char* build = std::getenv("NORVANE_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  const std::vector<std::string> args = {"--install", build, "--prefix", prefix.string()};
  const auto installed = norvane_system::paths::command_output("cmake", args, {});
  ASSERT_TRUE(installed.has_value());
  ASSERT_TRUE(installed->status.success()) << installed->standard_output << installed->standard_error;
}

// The one install of this file, into a temporary prefix.
class Install : public ::testing::Environment {
 public:
  void SetUp() override {
    prefix_ = std::make_unique<norvane_system::paths::TempDir>("install-test");
    install_into(prefix());
  }
  void TearDown() override { prefix_.reset(); }

  static const fs::path& prefix() { return prefix_->path(); }

 private:
  static inline std::unique_ptr<norvane_system::paths::TempDir> prefix_;
};

[[maybe_unused]] const auto* const kInstall = ::testing::AddGlobalTestEnvironment(new Install);

class InstalledTest : public ::testing::Test {
 protected:
  // `env -i` in `dir`: only PATH (the prefix's bin, then the system's), HOME
  // and `vars`, then norvane and its arguments.
  std::vector<std::string> clean_env(const fs::path& dir, const testing::Vars& vars,
                                     const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"-C", dir.string(), "-i", "PATH=" + search_path_,
                                     "HOME=" + home_.path().string()};
    for (const auto& [name, value] : vars) argv.push_back(name + "=" + value);
    argv.push_back("norvane");
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  testing::Ran norvane(const fs::path& dir, const std::vector<std::string>& args,
                       const testing::Vars& vars = {}) const {
    const auto output =
        norvane_system::paths::command_output("env", clean_env(dir, vars, args), {});
    if (!output) {
      ADD_FAILURE() << "cannot run env: " << output.error().message();
      return {};
    }
    return {output->status.code().value_or(-1), output->standard_output, output->standard_error};
  }

  std::unique_ptr<testing::Background> dev(const fs::path& dir, std::uint16_t port) const {
    return std::make_unique<testing::Background>(
        dir, testing::Vars{}, "env", clean_env(dir, {}, {"dev", "--port", std::to_string(port)}));
  }

  // A project made by `norvane init` with the example; with a port, its
  // commands reach a session there through the project's .env.
  std::unique_ptr<testing::TempProject> project(const std::string& language,
                                                std::uint16_t port = 0) const {
    auto dir = std::make_unique<testing::TempProject>();
    const auto init =
        norvane(dir->path(), {"init", "--language", language, "--name", "hello", "--example"});
    EXPECT_EQ(init.code, 0) << init.out << init.err;
    if (port != 0) {
      std::ofstream(dir->path() / ".env")
          << "NORVANE_RUNTIME_URL=http://127.0.0.1:" << port << "\n";
    }
    return dir;
  }

  norvane_system::paths::TempDir home_{"install-home"};
  std::string search_path_ = (Install::prefix() / "bin").string() + ":/usr/bin:/bin";
};

struct Language {
  std::string id;
  std::string program;  // the example's program id in a project named "hello"
  std::string result;   // its result after the event "greeted" with "Vessa"
};

void PrintTo(const Language& language, std::ostream* out) { *out << language.id; }

class InstalledLanguageTest : public InstalledTest,
                              public ::testing::WithParamInterface<Language> {};

TEST_P(InstalledLanguageTest, InitDevStartSendResult) {
  const Language& language = GetParam();
  const std::uint16_t port = testing::free_port();
  const auto dir = project(language.id, port);
  const auto session = dev(dir->path(), port);
  ASSERT_TRUE(session->wait_out(kReady)) << session->out() << session->err();

  const auto started = norvane(dir->path(), {"start", language.program});
  EXPECT_EQ(started.code, 0) << started.err;
  EXPECT_THAT(started.out, HasSubstr("\n  Status   waiting\n  Wait     event:greeted\n"));
  const std::string id = testing::execution_id(started.out);
  ASSERT_FALSE(id.empty()) << started.out;
  const auto sent = norvane(dir->path(), {"send", id, "greeted", "--payload", "\"Vessa\""});
  EXPECT_EQ(sent.code, 0) << sent.err;
  EXPECT_THAT(sent.out, HasSubstr("\n  Status   completed\n"));
  EXPECT_EQ(norvane(dir->path(), {"result", id}).out,
            "\n  Status  completed\n  Result  " + language.result + "\n");

  session->signal(SIGINT);
  EXPECT_EQ(session->wait(), 0);
  EXPECT_TRUE(session->out().ends_with("\nStopped\n")) << session->out();
  // Rust effects are built with the user's own cargo home, seeded from the prefix.
  EXPECT_EQ(fs::exists(home_.path() / ".cache/norvane/cargo/config.toml"), language.id == "rust");
}

INSTANTIATE_TEST_SUITE_P(
    Languages, InstalledLanguageTest,
    ::testing::Values(Language{"typescript", "program", R"({"from":"Vessa","greeting":"hello"})"},
                      Language{"python", "program", R"({"from":"Vessa","greeting":"hello"})"},
                      Language{"rust", "hello", R"("hello")"}),
    [](const auto& info) { return info.param.id; });

TEST_F(InstalledTest, BenchAndVerifyOnThePythonScaffold) {
  const auto dir = project("python");
  const auto bench = norvane(dir->path(), {"bench", "program", "--effects", "live"});
  EXPECT_EQ(bench.code, 0) << bench.out << bench.err;
  EXPECT_TRUE(bench.out.starts_with("Norvane benchmark — program\n")) << bench.out;
  const auto verify =
      norvane(dir->path(), {"verify", "program", "--effects", "live", "--faults", "all"});
  EXPECT_EQ(verify.code, 0) << verify.out << verify.err;
  EXPECT_THAT(verify.out, HasSubstr("\n✔ Recovery verified at every checkpoint\n"));
}

// A user's NORVANE_NODE_HELPER, PYTHONPATH and CARGO_HOME win over the
// installed tree's: the user's own module comes first on the module path,
// the installed package after it.
TEST_F(InstalledTest, TheUsersOwnSettingsAreKept) {
  const fs::path own = home_.path() / "own";
  norvane_system::testing::write_text(own / "python/nrx_engine/__init__.py",
                                      "PACKAGE_VERSION = \"0.0.1\"\n");
  fs::create_directories(own / "empty");
  const auto typescript = project("typescript");
  const auto python = project("python");
  const struct {
    const char* name;
    const testing::TempProject* dir;
    testing::Vars vars;
    int code;
    std::string text;  // in what `bench` writes
  } cases[] = {
      {"the user's helper",
       typescript.get(),
       {{"NORVANE_NODE_HELPER", (own / "helper.mjs").string()}},
       1,
       "The TypeScript compiler is missing."},
      {"the user's module first",
       python.get(),
       {{"PYTHONPATH", (own / "python").string()}},
       1,
       "Python compiler version mismatch"},
      {"the installed package after the user's",
       python.get(),
       {{"PYTHONPATH", (own / "empty").string()}},
       0,
       "Norvane benchmark — program\n"},
  };
  for (const auto& c : cases) {
    const auto bench = norvane(c.dir->path(), {"bench", "program", "--effects", "live"}, c.vars);
    EXPECT_EQ(bench.code, c.code) << c.name << "\n" << bench.out << bench.err;
    EXPECT_THAT(bench.out + bench.err, HasSubstr(c.text)) << c.name;
  }

  // cargo builds in the user's own home (given the offline configuration),
  // and no cargo home of norvane's is made.
  const fs::path cargo_home = own / "cargo";
  fs::create_directories(cargo_home);
  fs::copy_file(Install::prefix() / "lib/norvane/cargo-home/config.toml",
                cargo_home / "config.toml");
  const auto rust = project("rust");
  const auto bench = norvane(rust->path(), {"bench", "hello", "--effects", "live"},
                             {{"CARGO_HOME", cargo_home.string()}});
  EXPECT_EQ(bench.code, 0) << bench.out << bench.err;
  EXPECT_FALSE(fs::exists(home_.path() / ".cache/norvane/cargo"));
  EXPECT_TRUE(fs::exists(cargo_home / ".package-cache"));
}

// A link to the installed norvane elsewhere on PATH finds the same tree.
TEST_F(InstalledTest, ThroughASymbolicLink) {
  const auto dir = project("python");
  fs::create_directories(home_.path() / "bin");
  fs::create_symlink(Install::prefix() / "bin/norvane", home_.path() / "bin/norvane");
  search_path_ = (home_.path() / "bin").string() + ":/usr/bin:/bin";
  const auto bench = norvane(dir->path(), {"bench", "program", "--effects", "live"});
  EXPECT_EQ(bench.code, 0) << bench.out << bench.err;
}

// The README's uninstall, after a run from the prefix, leaves nothing of the
// install: no file (running writes none there) and no directory of lib/norvane.
TEST_F(InstalledTest, UninstallLeavesNothing) {
  const norvane_system::paths::TempDir prefix("uninstall-test");
  install_into(prefix.path());
  search_path_ = (prefix.path() / "bin").string() + ":/usr/bin:/bin";
  const auto dir = project("python");
  EXPECT_EQ(norvane(dir->path(), {"bench", "program", "--effects", "live"}).code, 0);

  const fs::path manifest = prefix.path() / "lib/norvane/install_manifest.txt";
  const std::vector<std::string> args = {"-c", "xargs -d '\\n' rm -df -- < \"$1\"", "sh", manifest.string()};
  const auto removed = norvane_system::paths::command_output("sh", args, {});
  ASSERT_TRUE(removed.has_value());
  EXPECT_TRUE(removed->status.success()) << removed->standard_error;
  EXPECT_FALSE(fs::exists(prefix.path() / "lib/norvane"));
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(prefix.path())) {
    if (!entry.is_directory()) left.push_back(entry.path().string());
  }
  EXPECT_THAT(left, ::testing::IsEmpty());
}

}  // namespace
}  // namespace norvane_app
