// The harness built for real with Debian's cargo, once for the whole file
// (natively and for WebAssembly): the native program and the module answer
// as the cloud's worker and the local effect runs expect.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "adapters/bundles.hpp"
#include "adapters/rust/bundle.hpp"
#include "adapters/bundles_testing.hpp"
#include "adapters/rust/harness.hpp"
#include "system/process.hpp"
#include "system/files.hpp"
#include "system/random.hpp"

namespace norvane_adapters::rust_harness {
namespace {

namespace fs = std::filesystem;
namespace paths = norvane_system::paths;

// CTest names the source tree.
fs::path test_data() {
  // Without NORVANE_SOURCE_DIR the data path is taken relative to the working directory, so the
  // tests then find their files only when run from the source root.
  const char* source = std::getenv("NORVANE_SOURCE_DIR");
  return fs::path(source != nullptr ? source : ".") / "adapters/testdata/rust_harness";
}

// The real cargo build happens once in SetUpTestSuite, and every test reads the same static state;
// the pointers are heap objects that live from suite setup to suite teardown.
class RustHarnessBuildTest : public ::testing::Test {
 protected:
  // SIGPIPE is ignored so that a child that exits before reading all of its standard input makes
  // the write fail instead of killing the test process.
  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_IGN);
    // A random token keeps this suite's directory apart from other runs sharing the temporary
    // directory.
    root_ = new fs::path(fs::temp_directory_path() /
                         ("norvane-harness-build-test-" + paths::random_token()));
    // The program file is named "src/orders.rs" relative to this root, beside the Cargo.toml
    // written next.
    fs::create_directories(*root_ / "src");
    // Dependencies no effect uses, one that Debian does not package: they
    // stay out of the harness build.
    std::ofstream(*root_ / "Cargo.toml")
        << "[package]\nname = \"orders\"\n\n[dependencies]\nnorvane = \"1.0.0\"\n"
           "tokio = { version = \"1\", features = [\"full\"] }\nfutures = \"0.3\"\n";
    // The source is kept in source_ because the bundle test hands the same text to the bundle as
    // the program's source.
    std::ifstream in(test_data() / "program.rs");
    std::stringstream source;
    source << in.rdbuf();
    source_ = new std::string(source.str());
    // Building with wasm true yields both the native program and the module; a failed build is
    // stored rather than asserted here, so that each test's SetUp reports its error.
    build_ = new CliResult<HarnessBuild>(
        build_effects(*root_, "orders", "src/orders.rs", *source_, true));
  }
  // The directory goes first, while root_ still points at its path.
  static void TearDownTestSuite() {
    fs::remove_all(*root_);
    delete build_;
    delete source_;
    delete root_;
  }
  // Every test depends on the shared build, so each stops here with the error's title and first
  // detail when it failed.
  void SetUp() override {
    ASSERT_TRUE(build_->has_value())
        << (*build_).error().title() << ": " << (*build_).error().details().front().value;
  }

  static fs::path* root_;
  static std::string* source_;
  static CliResult<HarnessBuild>* build_;
};

// Null until SetUpTestSuite runs.
fs::path* RustHarnessBuildTest::root_ = nullptr;
std::string* RustHarnessBuildTest::source_ = nullptr;
CliResult<HarnessBuild>* RustHarnessBuildTest::build_ = nullptr;

TEST_F(RustHarnessBuildTest, NativeProgramRunsOneEffectPerStart) {
  const struct {
    std::string request;
    int status;
    std::string output;  // standard output on success, standard error otherwise
  } cases[] = {
      {R"({"key":"double","input":{"amount":2.5}})", 0, "{\"result\":5.0}\n"},
      {R"({"key":"greet","input":{"loud":true,"name":"ada"}})", 0, "{\"result\":\"HELLO ADA\"}\n"},
      {R"({"key":"greet","input":{"loud":false,"name":"ada"}})", 0, "{\"result\":\"hello ada\"}\n"},
      {R"({"key":"k","input":{}})", 1, "unknown effect k\n"},
      {R"({"key":"double","input":{"amount":"2"}})", 1, "missing amount\n"},
      {"not json", 1, "unknown effect \n"},
  };
  // Every effect of a program names the same binary, so the first one's serves all keys; the key
  // in the request chooses the effect.
  const std::string program = (*build_)->effects.front().binary->string();
  for (const auto& c : cases) {
    // No arguments: the request goes to the program on its standard input, one effect per start.
    const auto run = paths::command_output(program, {}, c.request);
    ASSERT_TRUE(run.has_value()) << run.error().message();
    EXPECT_EQ(run->status.code(), c.status) << c.request;
    // A string "2" is not read as a number, so double reports a missing amount; text that is not
    // JSON yields an empty key, hence "unknown effect " with nothing after it.
    EXPECT_EQ(c.status == 0 ? run->standard_output : run->standard_error, c.output) << c.request;
  }
  // What the effect prints is no part of its answer.
  const auto printed = paths::command_output(program, {}, cases[0].request);
  ASSERT_TRUE(printed.has_value());
  EXPECT_EQ(printed->standard_error, "doubling 2.5\n");
}

TEST_F(RustHarnessBuildTest, WasmModuleAnswersThroughItsMemoryInterface) {
  // The module lies in the harness crate's target directory under the project root, built in
  // release for wasm32-unknown-unknown.
  const fs::path module =
      *root_ / ".norvane/effects/orders/target/wasm32-unknown-unknown/release/norvane_effects.wasm";
  std::ifstream in(module, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  // The build's wasm bytes must equal the module file as cargo wrote it.
  EXPECT_EQ((*build_)->wasm, bytes);

  // The module ignores secretEnv in its answer, refuses a request lacking key or input with one
  // message, and passes the JSON parser's own text through for input that is not JSON.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"key":"double","input":{"amount":1.5},"secretEnv":{"TOKEN":"t","N":1}})",
       R"({"result":3.0})"},
      {R"({"key":"greet","input":{"loud":true,"name":"bo"},"secretEnv":{}})",
       R"({"result":"HELLO BO"})"},
      {R"({"key":"double"})", R"({"error":"effect request requires key and input"})"},
      {R"({"input":{}})", R"({"error":"effect request requires key and input"})"},
      {R"({"key":"nope","input":{}})", R"({"error":"unknown effect nope"})"},
      {"not json", R"({"error":"expected ident at line 1 column 2"})"},
  };
  // The script takes the module's path, then one request per argument; the expected answers are
  // joined in the same order, one line each.
  std::vector<std::string> args = {(test_data() / "call_wasm.mjs").string(), module.string()};
  std::string expected;
  for (const auto& [request, answer] : cases) {
    args.push_back(request);
    expected += answer + "\n";
  }
  // Nothing on standard input; any output on standard error fails the test.
  const auto run = paths::command_output("node", args, {});
  ASSERT_TRUE(run.has_value()) << run.error().message();
  EXPECT_EQ(run->standard_error, "");
  EXPECT_EQ(run->standard_output, expected);
}

// The deployed bundle: its fixed worker drives the module, loaded the way the
// cloud loads it. The worker refuses a request without "input" itself and
// hands the module one whose "input" is null.
TEST_F(RustHarnessBuildTest, BundleWorkerDrivesTheModule) {
  // The program carries the effects of the shared build, so the bundle names the same keys and
  // module.
  const model::Program program = {.id = "orders",
                                  .file = "src/orders.rs",
                                  .language = "rust",
                                  .source = *source_,
                                  .effects = (*build_)->effects};
  const auto bundle = bundles::rust_effect_bundle(*root_, program);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().title();
  const nlohmann::json& files = bundle->at("files");
  // The second file carries the module as base64 and the third the effect keys in the program's
  // order.
  EXPECT_EQ(files[1]["contents"], bundles::base64(*(*build_)->wasm));
  EXPECT_EQ(files[2]["contents"], R"({"keys":["double","greet"]})");

  const fs::path dir = *root_ / "bundle";
  ::unsetenv("TOKEN");
  bundles::test::write_bundle(dir, *bundle);
  // Two batches: each request yields a status and body line, and each batch ends with the worker's
  // TOKEN line.
  const std::string out = bundles::test::run_worker(
      dir, {nlohmann::json::array({R"({"key":"double","input":{"amount":1.5},"secretEnv":null})",
                                   R"({"key":"greet","input":{"loud":true,"name":"bo"}})"}),
            nlohmann::json::array({R"({"key":"double"})", R"({"key":7,"input":{}})", "not json",
                                   R"({"key":"double","input":null})",
                                   R"({"key":"nope","input":{}})"})});
  // The missing input, the key 7 that is not a string and the text that is not JSON are each
  // refused with this line; an input of null passes the worker, and the module answers "missing
  // amount".
  const std::string refused = R"(400 {"error":"effect request requires key and input"})";
  // The worker's body shows 3 where the module wrote 3.0.
  const std::vector<std::string> lines = {
      R"(200 {"result":3})", R"(200 {"result":"HELLO BO"})", "TOKEN=(unset)", refused, refused,
      refused, R"(400 {"error":"missing amount"})", R"(400 {"error":"unknown effect nope"})",
      "TOKEN=(unset)"};
  std::string expected;
  for (const std::string& line : lines) expected += line + "\n";
  EXPECT_EQ(out, expected);
}

// What rustc accepts in a closure builds: an early `return` leaves the
// closure, and a `use` in each of two bodies is each body's own. What it
// refuses is shown at the program's line.
TEST(RustHarnessBuild, BuildsWhatRustcAcceptsAndShowsThePlaceOfWhatItRefuses) {
  ::signal(SIGPIPE, SIG_IGN);
  // This test has no fixture, so it ignores SIGPIPE, makes its own scratch root and removes it
  // itself.
  const fs::path root =
      fs::temp_directory_path() / ("norvane-harness-closures-" + paths::random_token());
  fs::create_directories(root / "src");
  // Closure a returns early when n exceeds 2.0, and both closures bring std::io::Write into scope
  // inside their own bodies.
  const std::string accepted =
      "use norvane::effect;\n"
      "pub async fn main() -> Result<f64, String> {\n"
      "    let n: f64 = 3.0;\n"
      "    let a: f64 = effect(\"a\", move || {\n"
      "        use std::io::Write;\n"
      "        if n > 2.0 { return n * 2.0; }\n"
      "        std::io::stderr().flush().ok();\n"
      "        n\n"
      "    }).await?;\n"
      "    let b: String = effect(\"b\", move || { use std::io::Write; let mut out = Vec::new(); "
      "write!(out, \"{}\", n).unwrap(); String::from_utf8(out).unwrap() }).await?;\n"
      "    Ok(a)\n"
      "}\n";
  // Native only: the places in rustc's refusals are what this test checks, not the module.
  const auto built = build_effects(root, "closures", "src/closures.rs", accepted, false);
  ASSERT_TRUE(built.has_value()) << built.error().details().front().value;
  const std::string program = built->effects.front().binary->string();
  // With n 3 the early return gives 3 * 2.0 = 6.0; with n 1 the closure falls through to n, 1.0;
  // effect b formats 2.5 as the string "2.5".
  for (const auto& [request, answer] :
       {std::pair{R"({"key":"a","input":{"n":3}})", "{\"result\":6.0}\n"},
        std::pair{R"({"key":"a","input":{"n":1}})", "{\"result\":1.0}\n"},
        std::pair{R"({"key":"b","input":{"n":2.5}})", "{\"result\":\"2.5\"}\n"}}) {
    const auto run = paths::command_output(program, {}, request);
    ASSERT_TRUE(run.has_value()) << run.error().message();
    EXPECT_EQ(run->standard_output, answer) << request << run->standard_error;
  }

  // The fourth line of this program binds a string to an f64, which rustc refuses.
  const std::string refused =
      "use norvane::effect;\n"
      "pub async fn main() -> Result<f64, String> {\n"
      "    let a: f64 = effect(\"a\", || {\n"
      "        let x: f64 = \"text\";\n"
      "        x\n"
      "    }).await?;\n"
      "    Ok(a)\n"
      "}\n";
  // Same root and id as the accepted build, so the crate is rewritten with the refused program.
  const auto failed = build_effects(root, "closures", "src/closures.rs", refused, false);
  ASSERT_FALSE(failed.has_value());
  const std::string reason = failed.error().details().front().value;
  // The place is the program file's, not the generated crate's: its fourth line, column 22, where
  // the string literal starts after eight spaces and "let x: f64 = ".
  EXPECT_TRUE(reason.starts_with("src/closures.rs:4:22: error[E0308]: mismatched types")) << reason;
  // The program's line follows, with a caret under that column.
  EXPECT_NE(reason.find("\n    4 |         let x: f64 = \"text\";\n"
                        "      |                      ^\n"),
            std::string::npos)
      << reason;
  fs::remove_all(root);
}

}  // namespace
}  // namespace norvane_adapters::rust_harness
