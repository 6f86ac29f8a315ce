// The nrx-rust-compile program as norvane runs it: its command line, its
// output and refusals, and the compile run of the Rust adapter around it.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>

#include "adapters/rust/compile.hpp"
#include "system/process.hpp"
#include "system/files.hpp"
#include "system/random.hpp"

namespace nrx_rust {
namespace {

namespace fs = std::filesystem;
namespace paths = norvane_system::paths;

constexpr std::string_view kProgram = R"(use norvane::sleep;

pub async fn main(n: f64) -> Result<f64, String> {
    sleep(1000.0).await;
    Ok(n * 2.0)
}
)";
constexpr std::string_view kRefused =
    "pub async fn main() -> Result<f64, String> {\n    let n: f32 = 1.0;\n}\n";

fs::path compiler() {
  // The compiler binary is found under the build directory from the environment, or under a
  // relative `build` directory.
  const char* dir = std::getenv("NORVANE_BUILD_DIR");
  return (dir != nullptr ? fs::path(dir) : fs::path("build")) / "bin" / "nrx-rust-compile";
}

class RustCompilerProgramTest : public ::testing::Test {
 protected:
  // Writing to a pipe whose reader has exited raises SIGPIPE, which would otherwise end the test
  // process.
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    // A random directory name keeps concurrent test runs apart.
    dir_ = fs::temp_directory_path() / ("norvane-rust-compiler-" + paths::random_token());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  paths::CommandOutput run(const std::vector<std::string>& args) const {
    auto ran = paths::command_output(compiler().string(), args, {});
    // If the program fails to start, the test is marked failed but gets an empty output, so the
    // case checks still run.
    EXPECT_TRUE(ran.has_value());
    return ran ? std::move(*ran) : paths::CommandOutput{};
  }

  fs::path write(const std::string& name, std::string_view text) const {
    // The temporary stream is flushed and closed at the end of the statement, before the path is
    // returned.
    std::ofstream(dir_ / name) << text;
    return dir_ / name;
  }

  fs::path dir_;
};

TEST_F(RustCompilerProgramTest, CommandLine) {
  const std::string kUsage =
      "usage: nrx-rust-compile [--file-name NAME] FILE.rs\n       nrx-rust-compile --version\n";
  const fs::path orders = write("orders.rs", kProgram);
  const fs::path refused = write("refused.rs", kRefused);
  std::string chain = "pub async fn main(x: f64) -> Result<f64, String> {\n    Ok(x";
  // This builds a single expression of 9999 multiplications, too deep to compile. The error
  // reports the column where the depth limit is reached.
  for (int i = 1; i < 10000; ++i) chain += " * x";
  const fs::path flat = write("flat.rs", chain + ")\n}\n");
  // Exit status 0 means an artifact was produced, 1 means a refusal or an unreadable file, and 2
  // means a bad command line.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;  // a prefix of standard output
    std::string err;
  } cases[] = {
      {{"--version"}, 0, "26.10.3\n", ""},
      {{orders.string()}, 0, R"({"envelope":{"artifact_hash":"sha256:)", ""},
      {{refused.string()},
       1,
       "",
       refused.string() + ":2:12: `f32` is not supported: numbers are f64\n"},
      {{"--file-name", "src/refused.rs", refused.string()},
       1,
       "",
       "src/refused.rs:2:12: `f32` is not supported: numbers are f64\n"},
      {{flat.string()}, 1, "", flat.string() + ":2:798: the program nests too deeply to compile\n"},
      {{(dir_ / "missing.rs").string()},
       1,
       "",
       (dir_ / "missing.rs").string() + ": cannot read: No such file or directory\n"},
      {{}, 2, "", kUsage},
      {{"--file-name", refused.string()}, 2, "", kUsage},
  };
  for (const auto& c : cases) {
    const auto ran = run(c.args);
    EXPECT_EQ(ran.status.code(), c.status);
    // Only a prefix of standard output is checked, since the artifact hash that follows it varies
    // with the program.
    EXPECT_TRUE(ran.standard_output.starts_with(c.out)) << ran.standard_output;
    EXPECT_EQ(ran.standard_error, c.err);
  }
}

// norvane hands over a copy with a random name: the artifact and the
// refusals name the user's file, so one source there gives one artifact.
TEST_F(RustCompilerProgramTest, CompileRunsGiveOneArtifactPerSource) {
  // The same source under the same file name is compiled twice. Equal hashes and JSON show the
  // temporary copy's name does not leak into the artifact.
  const auto first = norvane_adapters::compile::compile_rust(kProgram, "src/orders.rs", "orders",
                                                             dir_, compiler());
  const auto second = norvane_adapters::compile::compile_rust(kProgram, "src/orders.rs", "orders",
                                                              dir_, compiler());
  ASSERT_TRUE(first.has_value()) << first.error().details().back().value;
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->artifact_hash, second->artifact_hash);
  EXPECT_EQ(first->artifact_json, second->artifact_json);
  EXPECT_EQ(first->frontend_version, "26.10.3");
  EXPECT_NE(first->artifact_json.find(R"("file":"src/orders.rs")"), std::string::npos);

  const auto refused = norvane_adapters::compile::compile_rust(kRefused, "src/refused.rs",
                                                               "refused", dir_, compiler());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().title(), "Compilation failed");
  // Unlike standard error, the message carries no trailing newline.
  EXPECT_EQ(refused.error().message(),
            "src/refused.rs:2:12: `f32` is not supported: numbers are f64");
}

}  // namespace
}  // namespace nrx_rust
