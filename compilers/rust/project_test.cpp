// A Rust project as a user makes it, through the real programs: `norvane
// init`, discovery with `nrx-rust-compile`, effect harnesses built by
// Debian's cargo (once for the whole file), and the artifacts run
// in-process with their effects answered by the harnesses.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>

#include "adapters/discovery.hpp"
#include "adapters/registry.hpp"
#include "system/process.hpp"
#include "system/files.hpp"
#include "system/random.hpp"
#include "system/tools.hpp"
#include "compilers/rust/test_values.hpp"
#include "engine/host-sqlite/test_support.hpp"

namespace nrx_rust {
namespace {

namespace fs = std::filesystem;
namespace paths = norvane_system::paths;
using norvane_adapters::Registry;
using norvane_adapters::model::Program;
using nrx_host_sqlite::HostError;
using test::Value;
using Programs = norvane_adapters::CliResult<std::vector<Program>>;

// The effect's closure captures `amount` (21), and the effect's result is awaited as `doubled`.
constexpr std::string_view kDouble = R"(use norvane::effect;

pub async fn main() -> Result<f64, String> {
    let amount: f64 = 21.0;
    let doubled: f64 = effect("double", move || amount * 2.0).await?;
    Ok(doubled)
}
)";

fs::path build_dir() {
  const char* dir = std::getenv("NORVANE_BUILD_DIR");
  return dir != nullptr ? fs::path(dir) : fs::path("build");
}

class RustProjectTest : public ::testing::Test {
 protected:
  // The project is created once per suite. `/usr/bin/env -C` runs the init command inside the
  // project directory.
  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_IGN);
    // The suite's state is held in heap-allocated statics and freed in `TearDownTestSuite`.
    scratch_ =
        new fs::path(fs::temp_directory_path() / ("norvane-rust-project-" + paths::random_token()));
    root_ = new fs::path(*scratch_ / "demo");
    fs::create_directories(*root_);
    const std::string args[] = {
        "-C",     root_->string(), (build_dir() / "bin" / "norvane").string(),
        "init",   "--language",    "rust",
        "--name", "demo"};
    const auto init = paths::command_output("/usr/bin/env", args, {});
    // A failed init is stored as an error result rather than stopping setup, so every test then
    // fails in `SetUp` with the reason.
    if (!init || !init->status.success()) {
      const std::string why = init ? init->standard_error : init.error().message();
      programs_ = new Programs(
          std::unexpected(norvane_adapters::CliError("norvane init failed").detail("Reason", why)));
      return;
    }
    // A second source file is added beside the scaffold's `lib.rs`.
    std::ofstream(*root_ / "src" / "double.rs") << kDouble;
    registry_ =
        new Registry(paths::Tools{.local_runtime = {},
                                  .node_helper = std::nullopt,
                                  .rust_compiler = build_dir() / "bin" / "nrx-rust-compile"});
    // Discovery runs once for the suite. It compiles both files and builds the effect harness that
    // the tests then share.
    programs_ = new Programs(discover());
  }
  static void TearDownTestSuite() {
    fs::remove_all(*scratch_);
    delete programs_;
    delete registry_;
    delete root_;
    delete scratch_;
  }
  void SetUp() override {
    // Each test first asserts that discovery succeeded and found exactly two programs.
    ASSERT_TRUE(programs_->has_value())
        << programs_->error().title() << ": " << programs_->error().details().back().value;
    ASSERT_EQ((*programs_)->size(), 2u);
  }

  static Programs discover() {
    const std::vector<std::string> globs = {"src/**/*.rs"};
    return norvane_adapters::compile::discover(*root_, globs, *registry_);
  }
  static const Program& program(std::size_t i) { return (**programs_)[i]; }

  // Runs the program in-process; its effects go to their harness program.
  static std::string run(const Program& program, std::vector<nlohmann::json>* inputs = nullptr) {
    norvane_system::paths::TempDir dir;
    // Each run gets a fresh database in its own temporary directory, under the execution id `e1`.
    auto host = nrx_host_sqlite::test::open_host(dir.file("engine.db"), "e1");
    host.payload_armed = true;
    host.set_effect_provider(
        [&](std::string_view key, const Value& input,
            const nrx_host_sqlite::EffectCaller&) -> std::expected<Value, HostError> {
          // The effect is looked up by key among the program's discovered effects. An unknown key
          // fails with a host error.
          const auto effect =
              std::ranges::find(program.effects, key, &norvane_adapters::model::Effect::key);
          if (effect == program.effects.end()) return std::unexpected(HostError{"no effect"});
          // The input is recorded before the harness runs, so a test can check what the closure
          // captured.
          if (inputs != nullptr) inputs->push_back(test::to_json(input));
          const auto result =
              registry_->run_effect(program.language, *effect, key, test::to_json(input));
          // A failed call and an error returned by the effect both become the same host error.
          if (!result || !*result) return std::unexpected(HostError{"effect failed"});
          return test::from_json(**result);
        });
    return test::outcome(
        nrx_host_sqlite::runtime::start_execution_with_args(host, program.artifact_json, "e1", {}));
  }

  static fs::path* scratch_;
  static fs::path* root_;
  static Registry* registry_;
  static Programs* programs_;
};

fs::path* RustProjectTest::scratch_ = nullptr;
fs::path* RustProjectTest::root_ = nullptr;
Registry* RustProjectTest::registry_ = nullptr;
Programs* RustProjectTest::programs_ = nullptr;

TEST_F(RustProjectTest, DiscoveryCompilesBothPrograms) {
  const Program& demo = program(0);
  EXPECT_EQ(demo.id, "demo");  // lib.rs takes the package name
  EXPECT_EQ(demo.file, "src/lib.rs");
  EXPECT_EQ(demo.entry, "main");
  EXPECT_EQ(demo.language, "rust");
  EXPECT_EQ(demo.language_semantics_version, "rust.subset.v1");
  EXPECT_EQ(demo.frontend_version, "26.10.3");
  EXPECT_TRUE(demo.artifact_hash.starts_with("sha256:"));
  ASSERT_EQ(demo.effects.size(), 1u);
  EXPECT_EQ(demo.effects[0].key, "greet");
  // The harness binary is built under the project's hidden effects directory for the `demo`
  // package.
  EXPECT_EQ(demo.effects[0].binary, *root_ / ".norvane/effects/demo/target/debug/norvane-effects");
  EXPECT_EQ(program(1).id, "double");
  EXPECT_EQ(program(1).file, "src/double.rs");
}

TEST_F(RustProjectTest, EffectRunsInItsHarness) {
  const auto result =
      registry_->run_effect("rust", program(0).effects[0], "greet", nlohmann::json::object());
  ASSERT_TRUE(result.has_value()) << result.error().details().back().value;
  EXPECT_EQ(*result, nlohmann::json("hello"));
}

TEST_F(RustProjectTest, ScaffoldRunsToItsGreeting) {
  EXPECT_EQ(run(program(0)), R"(completed "hello")");
}

TEST_F(RustProjectTest, CapturedAmountGoesToTheHarness) {
  std::vector<nlohmann::json> inputs;
  EXPECT_EQ(run(program(1), &inputs), "completed 42");
  // The harness receives the captured variables as an object, and 21 × 2 gives the 42 the run
  // completes with.
  EXPECT_EQ(inputs, std::vector<nlohmann::json>{nlohmann::json::parse(R"({"amount":21})")});
}

// The second discovery compiles every file again: the same artifacts, and the
// harnesses are not built again.
TEST_F(RustProjectTest, CompilingAgainGivesTheSameArtifacts) {
  // The stamp file's write time is unchanged after a second discovery, which shows the harness was
  // not built again.
  const fs::path stamp = *root_ / ".norvane/effects/demo/.built";
  const auto built = fs::last_write_time(stamp);
  const auto again = discover();
  ASSERT_TRUE(again.has_value());
  // Programs are compared index by index, which relies on discovery returning them in the same
  // order.
  for (std::size_t i = 0; i < again->size(); ++i) {
    EXPECT_EQ((*again)[i].artifact_hash, program(i).artifact_hash);
    EXPECT_EQ((*again)[i].artifact_json, program(i).artifact_json);
  }
  EXPECT_EQ(fs::last_write_time(stamp), built);
}

}  // namespace
}  // namespace nrx_rust
