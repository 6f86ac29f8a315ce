/*
 * Exercises the tool and environment lookups, the child process helpers and the temporary files of
 * `norvane_system::paths`. Each test gets a fresh root directory under the system temporary
 * directory, named with a random token, which SetUp makes and TearDown removes together with the
 * tool variables. ScopedVars sets environment variables for one case and puts the earlier values
 * back when the case ends. The child tests run `spawn` both without and with work before exec, so
 * both the posix_spawn start and the fork start face the same checks.
 */
#include "system/process.hpp"
#include "system/files.hpp"
#include "system/random.hpp"
#include "system/tools.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "system/testing.hpp"

namespace norvane_system::paths {
namespace {

namespace fs = std::filesystem;

// The variables the tool lookup reads; cleared before every LocatesTools case and at teardown, so
// a value set by one case or test cannot reach the next.
const std::vector<std::string> kToolVars = {"NORVANE_LOCAL_BIN", "NORVANE_NODE_HELPER",
                                            "NORVANE_RUST_COMPILER_BIN"};

class PathsTest : public ::testing::Test {
 protected:
  // SIGPIPE is ignored for the whole test, so a write to a child that has ended returns EPIPE;
  // WriteToEndedChild and ChildThatReadsNothing rely on this.
  void SetUp() override {
    // As in `norvane` itself: a write to a closed pipe fails instead of killing us.
    ::signal(SIGPIPE, SIG_IGN);
    // The random token keeps concurrent runs of this test from sharing or removing each other's
    // root.
    root_ = fs::temp_directory_path() / ("norvane-paths-test-" + random_token());
    fs::create_directories(root_);
  }
  void TearDown() override {
    // Unset before the root goes, since the variables hold paths inside it.
    for (const auto& name : kToolVars) ::unsetenv(name.c_str());
    fs::remove_all(root_);
  }
  fs::path root_;
};

// Paths in the rows are relative to the test's root; "@" alone means "the root".
TEST_F(PathsTest, LocatesTools) {
  // Relative to the executable A/B/C/norvane: `beside` sits in its own directory, `packaged` under
  // A/norvane-local; the rust pair follows the same two layouts.
  const std::string beside = "A/B/C/norvane-local";
  const std::string packaged = "A/norvane-local/C/norvane-local";
  const std::string rust_beside = "A/B/C/nrx-rust-compile";
  const std::string rust_packaged = "A/nrx-rust-compile/C/nrx-rust-compile";
  // One row per case; `node` and `rust` default to none, so a short row expects neither to be
  // found.
  const struct {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::pair<std::string, std::string>> vars;  // value relative to the root
    std::optional<std::string> local;                       // none: the lookup fails
    std::optional<std::string> node = {};
    std::optional<std::string> rust = {};
  } cases[] = {
      {"beside wins over packaged", {beside, packaged}, {}, beside},
      {"packaged layout", {packaged}, {}, packaged},
      {"nowhere", {}, {}, {}},
      {"variable names a file",
       {beside, "bin/local"},
       {{"NORVANE_LOCAL_BIN", "bin/local"}},
       "bin/local"},
      {"variable names a directory", {beside, "bin/local"}, {{"NORVANE_LOCAL_BIN", "bin"}}, {}},
      {"variable set but empty", {beside}, {{"NORVANE_LOCAL_BIN", ""}}, {}},
      {"node helper from the variable only",
       {beside, "A/B/C/helper.js", "h.js"},
       {{"NORVANE_NODE_HELPER", "h.js"}},
       beside,
       "h.js"},
      {"node helper missing", {beside}, {{"NORVANE_NODE_HELPER", "h.js"}}, beside},
      {"node helper is not trimmed", {beside, "h.js"}, {{"NORVANE_NODE_HELPER", "h.js "}}, beside},
      {"rust compiler from the variable",
       {beside, rust_beside, "rc"},
       {{"NORVANE_RUST_COMPILER_BIN", "rc"}},
       beside,
       {},
       "rc"},
      {"unusable rust variable falls through",
       {beside, rust_beside},
       {{"NORVANE_RUST_COMPILER_BIN", "missing"}},
       beside,
       {},
       rust_beside},
      {"installed helper when the variable is unset",
       {beside, "A/B/lib/norvane/ts/helper.mjs"},
       {},
       beside,
       "A/B/lib/norvane/ts/helper.mjs"},
      {"the variable wins over the installed helper",
       {beside, "A/B/lib/norvane/ts/helper.mjs", "h.js"},
       {{"NORVANE_NODE_HELPER", "h.js"}},
       beside,
       "h.js"},
      {"a set variable naming no file hides the installed helper",
       {beside, "A/B/lib/norvane/ts/helper.mjs"},
       {{"NORVANE_NODE_HELPER", "missing"}},
       beside},
      {"rust compiler in the packaged layout",
       {beside, rust_packaged},
       {},
       beside,
       {},
       rust_packaged},
  };
  // This path is never created; only the files listed in a row exist.
  const fs::path executable = root_ / "A/B/C/norvane";
  for (const auto& c : cases) {
    // remove_all takes the root itself too; create_directories below makes it again, and the
    // "nowhere" row leaves no root at all.
    fs::remove_all(root_);
    for (const auto& file : c.files) {
      fs::create_directories((root_ / file).parent_path());
      std::ofstream(root_ / file) << "x";
    }
    for (const auto& name : kToolVars) ::unsetenv(name.c_str());
    for (const auto& [name, value] : c.vars) {
      ::setenv(name.c_str(), value.empty() ? "" : (root_ / value).c_str(), 1);
    }
    // Maps a returned absolute path back to row form, e.g. root_/A/B/C/norvane-local to
    // "A/B/C/norvane-local".
    const auto relative = [&](const std::optional<fs::path>& p) -> std::optional<std::string> {
      if (!p) return std::nullopt;
      return p->lexically_relative(root_).string();
    };
    const auto tools = tools_for(executable);
    // A row without `local` expects the whole lookup to fail with this message; its other fields
    // are not checked.
    if (!c.local) {
      ASSERT_FALSE(tools.has_value()) << c.name;
      EXPECT_EQ(tools.error(),
                "The local runtime is missing. Reinstall the CLI with `npm install -g norvane`.");
      continue;
    }
    ASSERT_TRUE(tools.has_value()) << c.name;
    EXPECT_EQ(relative(tools->local_runtime), c.local) << c.name;
    EXPECT_EQ(relative(tools->node_helper), c.node) << c.name;
    EXPECT_EQ(relative(tools->rust_compiler), c.rust) << c.name;
  }
  // An empty executable path finds nothing either.
  EXPECT_FALSE(tools_for(fs::path()).has_value());
}

// Sets variables for one scope and puts back what was there before.
class ScopedVars {
 public:
  // Each old value (none when unset) is saved before the new one is set, so the destructor can
  // restore exactly what was there, unset included.
  ScopedVars(std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
      set(name, value);
    }
  }
  ~ScopedVars() {
    for (const auto& [name, value] : saved_) set(name, value);
  }
  // A value, even an empty one, sets the variable; none unsets it. The cases below depend on empty
  // and unset being different.
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// An installed tree gives the compilers what they read unless the user did.
TEST_F(PathsTest, CompilerEnvironment) {
  // root_/lib/norvane is also what installed_root is expected to derive from root_/bin/norvane at
  // the end.
  const fs::path root = root_ / "lib/norvane";
  testing::write_text(root / "nrx-backend", "x");
  testing::write_text(root / "python/nrx_engine/__init__.py", "");
  const std::string backend = "NRX_BACKEND=" + (root / "nrx-backend").string();
  const std::string ours = (root / "python").string();
  const std::string no_bytecode = "PYTHONDONTWRITEBYTECODE=1";
  // `env` is the expected list in order; a user setting of NRX_BACKEND, even empty, drops our
  // entry, a non-empty PYTHONPATH goes before ours, and any PYTHONDONTWRITEBYTECODE drops our
  // entry.
  const struct {
    const char* name;
    std::optional<std::string> backend;
    std::optional<std::string> python_path;
    std::optional<std::string> bytecode;
    std::vector<std::string> env;
  } cases[] = {
      {"all unset", {}, {}, {}, {backend, "PYTHONPATH=" + ours, no_bytecode}},
      {"the user's back end", "mine", {}, {}, {"PYTHONPATH=" + ours, no_bytecode}},
      {"the user's back end, empty", "", {}, {}, {"PYTHONPATH=" + ours, no_bytecode}},
      {"the user's module path first",
       {},
       "a:b",
       {},
       {backend, "PYTHONPATH=a:b:" + ours, no_bytecode}},
      {"an empty module path", {}, "", {}, {backend, "PYTHONPATH=" + ours, no_bytecode}},
      {"the user's bytecode choice", {}, {}, "", {backend, "PYTHONPATH=" + ours}},
  };
  for (const auto& c : cases) {
    // Restored at the end of each iteration, so one row's settings never reach the next row.
    const ScopedVars vars{{"NRX_BACKEND", c.backend},
                          {"PYTHONPATH", c.python_path},
                          {"PYTHONDONTWRITEBYTECODE", c.bytecode}};
    EXPECT_EQ(compiler_env_for(root), c.env) << c.name;
    // Without an installed root no variable is added, whatever the user has set.
    EXPECT_EQ(compiler_env_for(std::nullopt), std::vector<std::string>()) << c.name;
  }
  EXPECT_EQ(installed_root(root_ / "bin/norvane"), root);
  // No tree was made under root_/build/lib, and this executable is expected to give none.
  EXPECT_EQ(installed_root(root_ / "build/bin/norvane"), std::nullopt);
}

// The user's cargo home is seeded from the installed configuration and
// follows it when it changes; a CARGO_HOME of the user's own is left alone.
TEST_F(PathsTest, CargoHome) {
  const fs::path root = root_ / "lib/norvane";
  const fs::path cache = root_ / "cache";
  const fs::path home = cache / "norvane/cargo";
  // The installed configuration that the user's cargo home must end up matching.
  testing::write_text(root / "cargo-home/config.toml", "[net]\noffline = true\n");
  // With CARGO_HOME unset the cargo home goes under the cache; PATH of /nowhere shows in the
  // expected PATH that /usr/bin is put in front of the user's value.
  const ScopedVars vars{{"CARGO_HOME", std::nullopt}, {"PATH", "/nowhere"}};
  // A stale copy already there must be replaced by the installed contents, not kept.
  testing::write_text(home / "config.toml", "stale");
  const Cargo cargo = cargo_for(root, cache);
  EXPECT_EQ(cargo.env,
            (std::vector<std::string>{"CARGO_HOME=" + home.string(), "PATH=/usr/bin:/nowhere"}));
  // Built the same way as the expectation, so the test holds whether or not the host has cargo in
  // /usr/bin.
  EXPECT_EQ(cargo.program, find_program("cargo", "/usr/bin").value_or("cargo"));
  EXPECT_EQ(testing::read_text(home / "config.toml"), "[net]\noffline = true\n");

  // The result when nothing is prepared: the bare program name and no variables.
  const auto plain = [](const Cargo& c) { return c.program == "cargo" && c.env.empty(); };
  // No installed root, a root with no cargo-home configuration, and no cache directory each give
  // the plain result.
  EXPECT_TRUE(plain(cargo_for(std::nullopt, cache)));
  EXPECT_TRUE(plain(cargo_for(root_ / "elsewhere", cache)));
  EXPECT_TRUE(plain(cargo_for(root, std::nullopt)));
  // A CARGO_HOME of the user's own gives the plain result, and the cache directory is not even
  // created.
  ScopedVars::set("CARGO_HOME", (root_ / "own").string());
  EXPECT_TRUE(plain(cargo_for(root, root_ / "other-cache")));
  EXPECT_FALSE(fs::exists(root_ / "other-cache"));
}

TEST_F(PathsTest, UserCacheDir) {
  // XDG_CACHE_HOME counts only when absolute; relative or empty falls back to HOME/.cache, and an
  // empty or unset HOME gives none.
  const struct {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::optional<fs::path> cache;
  } cases[] = {
      {"/x/cache", "/h", fs::path("/x/cache")},
      {"relative", "/h", fs::path("/h/.cache")},
      {"", "/h", fs::path("/h/.cache")},
      {{}, "/h", fs::path("/h/.cache")},
      {{}, "", {}},
      {{}, {}, {}},
  };
  for (const auto& c : cases) {
    const ScopedVars vars{{"XDG_CACHE_HOME", c.xdg}, {"HOME", c.home}};
    // The message names the case by its XDG value, or "(unset)".
    EXPECT_EQ(user_cache_dir(), c.cache) << c.xdg.value_or("(unset)");
  }
}

// A symlink to a regular file is accepted, and the link's own path is returned, not its target.
TEST_F(PathsTest, SymlinkToFileCounts) {
  std::ofstream(root_ / "real") << "x";
  fs::create_symlink(root_ / "real", root_ / "link");
  ::setenv("NORVANE_NODE_HELPER", (root_ / "link").c_str(), 1);
  EXPECT_EQ(optional("NORVANE_NODE_HELPER"), root_ / "link");
}

TEST_F(PathsTest, RunsAChild) {
  // The script copies its input to standard output, writes "err" to standard error and exits with
  // 3.
  const std::vector<std::string> args = {"-c", "cat; printf err >&2; exit 3"};
  const auto output = command_output("sh", args, "in\n");
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->standard_output, "in\n");
  EXPECT_EQ(output->standard_error, "err");
  EXPECT_EQ(output->status.code(), 3);
  EXPECT_FALSE(output->status.success());

  // The shell kills itself, so a signal is reported and no exit code.
  const std::vector<std::string> killed = {"-c", "kill -9 $$"};
  const auto signalled = command_output("sh", killed, {});
  ASSERT_TRUE(signalled.has_value());
  EXPECT_EQ(signalled->status.signal(), SIGKILL);
  EXPECT_EQ(signalled->status.code(), std::nullopt);

  // A program found nowhere on PATH comes back as an error from the start, not as a child that
  // exits.
  const auto missing = command_output("norvane-no-such-program", {}, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

// A watcher learns how a child ended and leaves it to its owner to reap.
TEST_F(PathsTest, WatchedChildStaysForItsOwner) {
  // Each script with the text its ExitStatus gives; signal names come from sigabbrev_np.
  const struct {
    const char* script;
    std::string text;
  } cases[] = {
      {"exit 3", "exit status 3"},
      {"exit 0", "exit status 0"},
      {"kill -9 $$", "killed by SIGKILL"},
      {"kill -TERM $$", "killed by SIGTERM"},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> args = {"-c", c.script};
    // All three streams go to the null device, so nothing has to be drained here.
    auto child = spawn("sh", args, {.streams = {Stream::null, Stream::null, Stream::null}});
    ASSERT_TRUE(child.has_value());
    // wait_ended waits with WNOWAIT: the child is left unreaped, so process.wait still gets the
    // same status.
    const auto watched = wait_ended(child->process.pid());
    ASSERT_TRUE(watched.has_value()) << c.script;
    EXPECT_EQ(watched->text(), c.text);
    const auto reaped = child->process.wait();
    ASSERT_TRUE(reaped.has_value()) << c.script;
    EXPECT_EQ(reaped->text(), c.text);
    // Once reaped, the pid is no child of ours any more and wait_ended fails.
    EXPECT_FALSE(wait_ended(child->process.pid()).has_value());
  }
}

// Added variables reach the child, replacing inherited ones of the same name,
// and this process's own environment stays as it was; so whether or not the
// child has work to do before exec.
TEST_F(PathsTest, ChildEnvironment) {
  ::setenv("NORVANE_TEST_KEPT", "kept", 1);
  ::setenv("NORVANE_TEST_REPLACED", "old", 1);
  // The value "a=b" contains '=': the name ends at the first '=', so it is added as
  // NORVANE_TEST_ADDED.
  const std::vector<std::string> extra = {"NORVANE_TEST_REPLACED=new", "NORVANE_TEST_ADDED=a=b"};
  // command_output goes through posix_spawn; the spawn below has a before_exec callback, so it
  // goes through fork.
  const auto piped = command_output("env", {}, {}, extra);
  auto forked = spawn("env", {}, {.streams = {Stream::null, Stream::pipe, Stream::null},
                                  .extra_env = extra,
                                  .before_exec = [](pid_t) { return true; }});
  // Read after both starts: the replaced variable must still be "old" in this process.
  const std::string replaced = std::getenv("NORVANE_TEST_REPLACED");
  ::unsetenv("NORVANE_TEST_KEPT");
  ::unsetenv("NORVANE_TEST_REPLACED");
  ASSERT_TRUE(piped.has_value());
  ASSERT_TRUE(forked.has_value());
  EXPECT_EQ(replaced, "old");

  // The environment comes out in no fixed order, so only our lines are kept and sorted before
  // comparing.
  for (const std::string& output :
       {piped->standard_output, read_to_end(forked->output.get()).value_or("")}) {
    std::vector<std::string> ours;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("NORVANE_TEST_")) ours.push_back(line);
    }
    std::ranges::sort(ours);
    EXPECT_EQ(ours, (std::vector<std::string>{"NORVANE_TEST_ADDED=a=b", "NORVANE_TEST_KEPT=kept",
                                              "NORVANE_TEST_REPLACED=new"}));
  }
  // The forked child is reaped here; command_output has already waited for its own.
  EXPECT_TRUE(forked->process.wait().has_value());
}

// Input larger than a pipe holds, while the child writes more than a pipe
// holds to both outputs: nothing may stall.
TEST_F(PathsTest, LargeStreamsBothWays) {
  // 8 MiB of input while the child first writes 3,000,000 bytes to standard error before reading
  // any; writing all input before reading would leave both sides blocked on full pipes.
  const std::string input(8 << 20, 'x');
  const std::vector<std::string> args = {"-c", "head -c 3000000 /dev/zero >&2; cat"};
  const auto output = command_output("sh", args, input);
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->standard_output, input);
  EXPECT_EQ(output->standard_error.size(), 3000000u);
  EXPECT_TRUE(output->status.success());
}

// A child that reads nothing and ends: the write fails, nothing hangs.
TEST_F(PathsTest, ChildThatReadsNothing) {
  // Each script ends without reading its input; the second also writes 1,000,000 bytes that must
  // be drained so it can finish.
  const std::string input(8 << 20, 'x');
  for (const char* script : {"exit 0", "head -c 1000000 /dev/zero"}) {
    const std::vector<std::string> args = {"-c", script};
    const auto output = command_output("sh", args, input);
    ASSERT_FALSE(output.has_value()) << script;
    // With SIGPIPE ignored, the failed write surfaces as broken_pipe and command_output returns
    // that error instead of a status.
    EXPECT_EQ(output.error(), std::errc::broken_pipe) << script;
  }
}

TEST_F(PathsTest, ConcurrentChildren) {
  // 3 MiB each, from two threads at once. Pipes are made close-on-exec, so neither child holds the
  // other's write end, which would keep the other from ever seeing end of input.
  const std::string first(3 << 20, 'a');
  const std::string second(3 << 20, 'b');
  std::optional<CommandOutput> a;
  std::optional<CommandOutput> b;
  std::thread one([&] {
    const std::vector<std::string> args;
    if (auto out = command_output("cat", args, first)) a = std::move(*out);
  });
  std::thread two([&] {
    const std::vector<std::string> args = {"-c", "cat >&2; echo done"};
    if (auto out = command_output("sh", args, second)) b = std::move(*out);
  });
  one.join();
  two.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->standard_output, first);
  EXPECT_EQ(b->standard_error, second);
  EXPECT_EQ(b->standard_output, "done\n");
}

// A long-lived child keeps its pipes until its owner closes them. A child
// started meanwhile inherits none of them, so closing the first child's input
// still ends it.
TEST_F(PathsTest, LongLivedChild) {
  // Default options pipe all three streams.
  auto cat = spawn("cat", {});
  ASSERT_TRUE(cat.has_value());
  const std::vector<std::string> args = {"60"};
  // Started while cat's pipes are open here; if it inherited cat's input write end, closing ours
  // would not end cat.
  auto later = spawn("sleep", args);
  ASSERT_TRUE(later.has_value());

  // cat echoes each line as it comes, so one read of up to 16 bytes is expected to return it.
  for (const std::string line : {"one\n", "two\n"}) {
    ASSERT_EQ(::write(cat->input.get(), line.data(), line.size()),
              static_cast<ssize_t>(line.size()));
    char buffer[16];
    const ssize_t n = ::read(cat->output.get(), buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), line);
  }
  // Closing our input end gives cat end of input; the read below then returns 0 instead of
  // blocking.
  cat->input.reset();
  char byte;
  EXPECT_EQ(::read(cat->output.get(), &byte, 1), 0);
  const auto status = cat->process.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());
  // `later` is dropped unwaited: killed and reaped, which must not take a minute.
}

// A write to a child that has ended fails with the broken-pipe error instead
// of ending this process.
TEST_F(PathsTest, WriteToEndedChild) {
  // The shell exits at once and is reaped before the write.
  const std::vector<std::string> args = {"-c", "exit 0"};
  auto child = spawn("sh", args);
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->process.wait().has_value());
  // Cleared first so that an EPIPE left by an earlier call cannot make the check pass.
  errno = 0;
  EXPECT_EQ(::write(child->input.get(), "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
}

// The child starts with SIGPIPE at its default and no signal blocked, whatever
// this process and thread have set.
TEST_F(PathsTest, ChildSignalState) {
  // SIGUSR1 is blocked in this thread and SetUp ignores SIGPIPE; both kinds of start must hand the
  // child neither.
  sigset_t block;
  sigset_t previous;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &previous);
  // cat reads its own /proc/self/status, so the masks shown are the child's.
  const std::vector<std::string> args = {"/proc/self/status"};
  const auto piped = command_output("cat", args, {});
  auto forked = spawn("cat", args, {.streams = {Stream::null, Stream::pipe, Stream::inherit},
                                    .before_exec = [](pid_t) { return true; }});
  // Restored before the asserts, so a failure cannot leave SIGUSR1 blocked for later tests.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(piped.has_value());
  ASSERT_TRUE(forked.has_value());

  for (const std::string& text :
       {piped->standard_output, read_to_end(forked->output.get()).value_or("")}) {
    std::istringstream status(text);
    std::string line;
    // Every bit set at the start, so a missing line fails the checks below.
    unsigned long long ignored = ~0ull;
    unsigned long long blocked = ~0ull;
    while (std::getline(status, line)) {
      // substr(7) skips the label; the mask is hex with signal n at bit n-1, e.g. SIGPIPE (13) at
      // 0x1000.
      if (line.starts_with("SigIgn:")) ignored = std::stoull(line.substr(7), nullptr, 16);
      if (line.starts_with("SigBlk:")) blocked = std::stoull(line.substr(7), nullptr, 16);
    }
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
    EXPECT_EQ(blocked, 0u);
  }
}

// Work in the child before exec makes the spawner fork; none lets it spawn.
// Both start children alike.
constexpr BeforeExec kStarts[] = {nullptr, [](pid_t) { return true; }};

// Each stream of a child as set up: a pipe is read or written here, the null
// device gives end of input at once, an inherited stream leaves no end here.
TEST_F(PathsTest, ChildStreams) {
  // Prints "in=" and the line read, or "no-input" at end of input, then "err" on standard error.
  const std::vector<std::string> args = {
      "-c", "if read line; then echo \"in=$line\"; else echo no-input; fi; echo err >&2"};
  // An empty `output` or `error` means that stream is not piped, so reading it gives "".
  const struct {
    const char* name;
    StreamSetup setup;
    std::string input;
    std::string output;  // empty: not piped
    std::string error;
  } cases[] = {
      {"all piped", {}, "x\n", "in=x\n", "err\n"},
      {"null input", {Stream::null, Stream::pipe, Stream::pipe}, "", "no-input\n", "err\n"},
      {"error inherited", {Stream::null, Stream::pipe, Stream::inherit}, "", "no-input\n", ""},
      {"output to null", {Stream::pipe, Stream::null, Stream::pipe}, "y\n", "", "err\n"},
  };
  for (const auto& c : cases) {
    for (const BeforeExec before_exec : kStarts) {
      auto child = spawn("sh", args, {.streams = c.setup, .before_exec = before_exec});
      ASSERT_TRUE(child.has_value()) << c.name;
      // A parent-side end exists only for streams set up as pipes.
      EXPECT_EQ(child->input.open(), c.setup.input == Stream::pipe) << c.name;
      EXPECT_EQ(child->output.open(), c.setup.output == Stream::pipe) << c.name;
      EXPECT_EQ(child->error.open(), c.setup.error == Stream::pipe) << c.name;
      if (child->input.open()) {
        ASSERT_EQ(::write(child->input.get(), c.input.data(), c.input.size()),
                  static_cast<ssize_t>(c.input.size()));
        // Closed after writing, so `read` in the script sees end of input after the line.
        child->input.reset();
      }
      // "?" marks a read error, which no expected text contains.
      const auto read_all = [](UniqueFd& fd) {
        return fd.open() ? read_to_end(fd.get()).value_or("?") : std::string();
      };
      EXPECT_EQ(read_all(child->output), c.output) << c.name;
      EXPECT_EQ(read_all(child->error), c.error) << c.name;
      // Reading standard output to its end before standard error does not stall here: "err\n" fits
      // in the pipe.
      const auto status = child->process.wait();
      ASSERT_TRUE(status.has_value()) << c.name;
      EXPECT_TRUE(status->success()) << c.name;
    }
  }
}

TEST_F(PathsTest, ChildFailures) {
  // Written by ofstream, the file has no execute bit, so starting it fails with permission denied.
  std::ofstream(root_ / "not-executable") << "#!/bin/sh\n";
  for (const BeforeExec before_exec : kStarts) {
    // On the fork path the program is looked up before fork, so a missing one fails before any
    // child exists.
    const auto missing = spawn("norvane-no-such-program", {}, {.before_exec = before_exec});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

    const auto denied =
        spawn((root_ / "not-executable").string(), {}, {.before_exec = before_exec});
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error(), std::errc::permission_denied);
  }

  // A callback that refuses makes the child report ECANCELED through the exec status pipe; the
  // failed child is reaped before the error is returned.
  const auto refused = spawn("true", {}, {.before_exec = [](pid_t) { return false; }});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), std::errc::operation_canceled);
}

// A child started with die_with_parent gets SIGTERM when its parent dies,
// even when the parent neither kills nor reaps it.
TEST_F(PathsTest, ForkedChildDiesWithParent) {
  // The intermediate process sends the grandchild's pid back through this pipe.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  // The intermediate process: it starts sh with die_with_parent, waits for "started", reports the
  // pid and exits; _exit skips test teardown in this copy.
  if (parent == 0) {
    ::close(report[0]);
    const std::vector<std::string> args = {"-c", "echo started; exec sleep 60"};
    auto child = spawn("sh", args, {.streams = {Stream::null, Stream::pipe, Stream::null},
                                    .before_exec = die_with_parent});
    if (!child) ::_exit(1);
    char line[16];
    if (::read(child->output.get(), line, sizeof line) <= 0) ::_exit(1);
    const pid_t pid = child->process.pid();
    if (::write(report[1], &pid, sizeof pid) != sizeof pid) ::_exit(1);
    ::_exit(0);  // without reaping or killing the child
  }
  ::close(report[1]);
  pid_t grandchild = 0;
  ASSERT_EQ(::read(report[0], &grandchild, sizeof grandchild),
            static_cast<ssize_t>(sizeof grandchild));
  ::close(report[0]);
  int status = 0;
  // The intermediate process must have exited normally, so any failure seen later belongs to the
  // grandchild.
  ASSERT_EQ(::waitpid(parent, &status, 0), parent);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Reparented, it is reaped by someone else: gone, or a zombie until then.
  for (int i = 0; i < 6000 && testing::running(grandchild); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Polled every 10 ms, up to 6000 times (60 s); the grandchild is expected to be gone, having got
  // SIGTERM when its parent exited.
  EXPECT_FALSE(testing::running(grandchild));
}

TEST_F(PathsTest, TempFiles) {
  ::setenv("TMPDIR", root_.c_str(), 1);
  auto first = temp_file("program.rs", "fn main() {}");
  auto second = temp_file("program.rs", "");
  ::unsetenv("TMPDIR");
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  // Two files with the same name still get different paths, told apart by their tokens.
  EXPECT_NE(first->path(), second->path());
  EXPECT_EQ(first->path().parent_path(), root_);
  // The token is 48 lowercase hex characters, between the fixed prefix and the given name.
  EXPECT_TRUE(std::regex_match(first->path().filename().string(),
                               std::regex("norvane-[0-9a-f]{48}-program\\.rs")));
  std::ifstream in(first->path());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "fn main() {}");
  struct stat info {};
  ASSERT_EQ(::stat(first->path().c_str(), &info), 0);
  // Only the owner may read or write it.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const fs::path path = first->path();
  { TempFile dropped = std::move(*first); }
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(PathsTest, RandomToken) {
  // 48 lowercase hex characters, and a second call gives a different token.
  const std::string token = random_token();
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{48}"))) << token;
  EXPECT_NE(token, random_token());
}

}  // namespace
}  // namespace norvane_system::paths
