// The harness crate's texts and its build steps, with a scripted `cargo`
// first on PATH that logs its arguments.
#include "adapters/rust/harness.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <functional>
#include <sstream>

#include "system/files.hpp"
#include "system/random.hpp"
#include "system/testing.hpp"

namespace norvane_adapters::rust_harness {
namespace {

namespace fs = std::filesystem;
using norvane_system::testing::read_text;
using norvane_system::testing::write_text;

// CTest names the source tree.
fs::path test_data() {
  // Without NORVANE_SOURCE_DIR the data path is relative to the working directory.
  const char* source = std::getenv("NORVANE_SOURCE_DIR");
  return fs::path(source != nullptr ? source : ".") / "adapters/testdata/rust_harness";
}

// An error as "title | label=value; ... | hint".
std::string describe(const CliError& error) {
  // An error titled "Command failed" with one detail Reason and no hint gives "Command failed |
  // Reason=Not a directory; | ".
  std::string text = error.title() + " |";
  for (const auto& detail : error.details()) text += " " + detail.label + "=" + detail.value + ";";
  return text + " | " + error.hint().value_or("");
}

// Logs its arguments, one run a line, and leaves behind what a real build
// would; fails when its arguments hold FAKE_CARGO_FAIL, printing FAKE_CARGO_OUT
// and FAKE_CARGO_ERR.
constexpr std::string_view kFakeCargo = R"(#!/bin/sh
printf '%s\n' "$*" >> "$FAKE_CARGO_LOG"
case "$*" in *"${FAKE_CARGO_FAIL:-no failure}"*)
  printf '%s' "${FAKE_CARGO_OUT:-}"
  printf '%s' "${FAKE_CARGO_ERR:-}" >&2
  exit 101 ;;
esac
for target; do :; done
case "$*" in
  *wasm32*) [ -n "${FAKE_CARGO_NO_MODULE:-}" ] || {
      mkdir -p "$target/wasm32-unknown-unknown/release"
      printf 'module' > "$target/wasm32-unknown-unknown/release/norvane_effects.wasm"; } ;;
  *) mkdir -p "$target/debug" && : > "$target/debug/norvane-effects" ;;
esac
)";

// Each test gets a fresh scratch directory holding bin/cargo, the cargo log and the project root
// "project", and runs with bin first on PATH, so every cargo the harness starts is the scripted
// one.
class RustHarnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    // The project sits one level below the scratch directory, which lets a test put a manifest
    // above the root.
    scratch_ =
        fs::temp_directory_path() / ("norvane-harness-test-" + norvane_system::paths::random_token());
    root_ = scratch_ / "project";
    write_text(scratch_ / "bin" / "cargo", kFakeCargo);
    // owner_all makes the script executable; its #! line runs it with /bin/sh.
    fs::permissions(scratch_ / "bin" / "cargo", fs::perms::owner_all);
    log_ = scratch_ / "cargo.log";
    // An unset PATH is saved as empty, and TearDown restores it that way.
    const char* path = std::getenv("PATH");
    saved_path_ = path != nullptr ? path : "";
    set_path();
    ::setenv("FAKE_CARGO_LOG", log_.c_str(), 1);
    fs::create_directories(root_);
  }
  // PATH and every FAKE_CARGO variable are reset so that a case's setting reaches no later test.
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    for (const char* name : {"FAKE_CARGO_LOG", "FAKE_CARGO_FAIL", "FAKE_CARGO_OUT",
                             "FAKE_CARGO_ERR", "FAKE_CARGO_NO_MODULE"}) {
      ::unsetenv(name);
    }
    fs::remove_all(scratch_);
  }

  // The scripted cargo first, the rest as it was.
  void set_path() const {
    ::setenv("PATH", ((scratch_ / "bin").string() + ":" + saved_path_).c_str(), 1);
  }

  // The runs logged so far, one line each.
  std::vector<std::string> runs() const {
    // One entry per logged cargo run, in the order they ran.
    std::vector<std::string> lines;
    std::istringstream in(read_text(log_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Native by default; the program file is always src/orders.rs below the project root, and only
  // the id changes.
  CliResult<HarnessBuild> build(std::string_view source, bool wasm = false,
                                std::string_view id = "orders") {
    return build_effects(root_, id, "src/orders.rs", source, wasm);
  }

  // The harness crate of the default id "orders", under .norvane/effects in the project root.
  fs::path crate() const { return root_ / ".norvane" / "effects" / "orders"; }

  fs::path scratch_;
  fs::path root_;
  fs::path log_;
  std::string saved_path_;
};

// cargo's places in an effect body are the program's: the body's first line
// starts later in the generated file, the others are copied as written.
TEST(RustHarnessPlaces, CargoPlacesInABodyNameTheProgram) {
  // The body opens mid-line on the program's third line after "|| {", and half, which the body
  // calls, divides by a string on the program's tenth line.
  const std::string program =
      "use norvane::effect;\n"
      "pub async fn main() -> Result<f64, String> {\n"
      "    let v: f64 = effect(\"k\", || { let y: f64 = \"t\";\n"
      "        let x: f64 = \"s\";\n"
      "        x + y + half(1.0)\n"
      "    }).await?;\n"
      "    Ok(v)\n"
      "}\n"
      "fn half(x: f64) -> f64 {\n"
      "    x / \"2\"\n"
      "}\n";
  const auto extraction = norvane_rust_extract::extract(program);
  ASSERT_TRUE(extraction.problems.empty()) << extraction.problems.front().message;
  // An empty manifest text: no dependencies are copied.
  const HarnessFiles files = harness_files(extraction, "");
  const std::string& handlers = files.handlers_rs;
  // The 1-based line of the first occurrence of text in handlers.rs, counted as the newlines
  // before it plus one.
  const auto line_of = [&](std::string_view text) {
    const std::size_t at = handlers.find(text);
    return std::count(handlers.begin(), handlers.begin() + static_cast<std::ptrdiff_t>(at), '\n') +
           1;
  };
  const auto first = line_of("let y: f64");
  const auto second = line_of("let x: f64");
  // The function the body calls is copied too, its lines its own.
  const auto item = line_of("x / \"2\"");
  // Made-up cargo output: the body's first line at column 41, its second at 22, a handlers.rs
  // place outside every segment, a main.rs place, and half's line at 9.
  const std::string output = fmt::format(
      "error[E0308]: mismatched types\n --> src/handlers.rs:{}:41\n --> src/handlers.rs:{}:22\n"
      " --> src/handlers.rs:1:5\n --> src/main.rs:{}:22\n --> src/handlers.rs:{}:9",
      first, second, second, item);
  // The first body line maps to orders 3:48, seven columns on, because that line starts seven
  // columns further right in the program than in handlers.rs; later body lines and half keep their
  // columns, while handlers.rs:1:5 and the main.rs place stay as they were.
  EXPECT_EQ(program_places(output, files.segments, "src/orders.rs"),
            fmt::format("error[E0308]: mismatched types\n --> src/orders.rs:3:48\n"
                        " --> src/orders.rs:4:22\n --> src/handlers.rs:1:5\n --> src/main.rs:{}:22"
                        "\n --> src/orders.rs:10:9",
                        second));
  // With the program's source, its line follows, a caret under the column.
  const std::string finding = fmt::format(
      "src/handlers.rs:{}:41: error[E0308]: mismatched types\nerror: could not compile", first);
  // Given the program source, a finding that begins with a place gets the program's line and a
  // caret under column 48, the quote of "t"; the text after it is kept.
  EXPECT_EQ(program_places(finding, files.segments, "src/orders.rs", program),
            "src/orders.rs:3:48: error[E0308]: mismatched types\n"
            "    3 |     let v: f64 = effect(\"k\", || { let y: f64 = \"t\";\n"
            "      |                                                ^\n"
            "error: could not compile");
}

// The harness builds with the program's imports and dependencies that the
// effects need: a dependency of the manifest that no effect uses stays out,
// so that one not at hand offline breaks nothing; serde's derives and
// futures come with their own lines.
TEST(RustHarnessImports, OnlyWhatTheEffectsNeed) {
  // Only file-level imports count: the indented HashMap line is taken and trimmed, while the
  // commented line and the use statements inside main and inside the closure are not.
  const std::string program =
      "use norvane::{effect, sleep};\n"
      "use futures::future::join_all;\n"
      "use serde_json::{json, Value};\n"
      "  use std::collections::HashMap;\n"
      "use tokio::time;\n"
      "use my_rates::lookup;\n"
      "use crate::helpers;\n"
      "// use std::fmt;\n"
      "pub async fn main() -> Result<f64, String> {\n"
      "    use std::io::Write;\n"
      "    let r: f64 = effect(\"r\", || { use std::fmt::Write; lookup(\"EUR\") }).await?;\n"
      "    let v = join_all(vec![effect(\"a\", || 1.0)]).await?;\n"
      "    Ok(r)\n"
      "}\n";
  const auto extraction = norvane_rust_extract::extract(program);
  // Of the file's imports only these three remain, in source order; the norvane, futures, tokio
  // and crate imports are left out.
  EXPECT_EQ(extraction.imports,
            (std::vector<std::string>{"use serde_json::{json, Value};",
                                      "use std::collections::HashMap;", "use my_rates::lookup;"}));
  // my-rates stays because an effect calls my_rates::lookup; tokio, which no effect uses, does
  // not; serde_json and serde come first as the harness's own.
  const std::string manifest =
      "tokio = { version = \"1\", features = [\"full\"] }\nmy-rates = { path = \"../rates\" }\n";
  const HarnessFiles files = harness_files(extraction, manifest);
  EXPECT_TRUE(files.cargo_toml.ends_with(
      "[dependencies]\nserde_json = \"1\"\nserde = \"1\"\nmy-rates = { path = \"../rates\" }\n"
      "\n[workspace]\n"))
      << files.cargo_toml;

  // A derived struct captured by an effect, and an effect body that calls futures by its full path
  // without an import.
  const auto derives = norvane_rust_extract::extract(
      "use norvane::effect;\n#[derive(Clone)]\nstruct Line { price: f64 }\n"
      "pub async fn main() -> Result<f64, String> {\n"
      "    let l: Line = Line { price: 1.0 };\n"
      "    let v: f64 = effect(\"a\", move || futures::executor::block_on(async { l.price })).await?;\n"
      "    Ok(v)\n}\n");
  const HarnessFiles with_serde = harness_files(derives, "");
  // With no manifest at all, the serde line gains the derive feature and futures is added at 0.3.
  EXPECT_TRUE(with_serde.cargo_toml.ends_with(
      "serde = { version = \"1\", features = [\"derive\"] }\nfutures = \"0.3\"\n\n[workspace]\n"))
      << with_serde.cargo_toml;
  // serde's derives go above the struct's own attributes, so a captured Line can be read from the
  // input.
  EXPECT_NE(with_serde.handlers_rs.find("#[derive(serde::Serialize, serde::Deserialize)]\n"
                                        "#[derive(Clone)]\nstruct Line { price: f64 }\n"),
            std::string::npos);
}

// Each capture is bound from the input with the type it has in the program.
TEST(RustHarnessBinders, TypesAsWritten) {
  using Bound = Capture::Bound;
  // f64, String and serde_json::Value have their own readers; other owned types go through
  // norvane_take with the type as written; a literal's "{integer}" is inferred from a default of
  // 0; a reference is read as the owned type and borrowed, its lifetime dropped; the third field
  // true gives let mut, and a Pattern bound gets no type.
  const struct {
    Capture capture;
    std::string binder;
  } cases[] = {
      {{"amount", "f64"}, "let amount: f64 = norvane_f64(norvane_input, \"amount\")?;"},
      {{"notes", "String", true}, "let mut notes: String = norvane_string(norvane_input, \"notes\")?;"},
      {{"v", "serde_json::Value"}, "let v: serde_json::Value = norvane_value(norvane_input, \"v\")?;"},
      {{"names", "Vec<String>"}, "let names = norvane_take::<Vec<String>>(norvane_input, \"names\")?;"},
      {{"n", "{integer}"}, "let n = norvane_take_like(norvane_input, \"n\", || 0)?;"},
      {{"word", "&str"}, "let word: &str = &norvane_take::<String>(norvane_input, \"word\")?;"},
      {{"xs", "&[f64]"}, "let xs: &[f64] = &norvane_take::<Vec<f64>>(norvane_input, \"xs\")?;"},
      {{"p", "&'a Line"}, "let p: &Line = &norvane_take::<Line>(norvane_input, \"p\")?;"},
      {{"i", "&{integer}", false, Bound::Pattern},
       "let i = &norvane_take_like(norvane_input, \"i\", || 0)?;"},
  };
  for (const auto& c : cases) EXPECT_EQ(binder(c.capture), c.binder);
}

TEST_F(RustHarnessTest, GeneratedTextsForTwoEffects) {
  // program.rs holds the two effects double and greet.
  const std::string program = read_text(test_data() / "program.rs");
  const auto extraction = norvane_rust_extract::extract(program);
  ASSERT_TRUE(extraction.problems.empty()) << extraction.problems.front().message;
  const HarnessFiles files = harness_files(extraction, "");
  EXPECT_EQ(files.cargo_toml, read_text(test_data() / "cargo_toml.golden"));
  // The fixed sources are the real files beside the harness code.
  EXPECT_EQ(files.main_rs, read_text(test_data() / "../../rust/main.rs"));
  EXPECT_EQ(files.lib_rs, read_text(test_data() / "../../rust/lib.rs"));
  // Golden files fix the whole generated text.
  EXPECT_EQ(files.handlers_rs, read_text(test_data() / "handlers_rs.golden"));
  // No copied dependencies: exactly one empty line before [workspace].
  EXPECT_TRUE(files.cargo_toml.ends_with("serde_json = \"1\"\nserde = \"1\"\n\n[workspace]\n"));
}

// A Closure of key, body and captures, made by hand without extraction.
TEST_F(RustHarnessTest, HandlerWithoutCaptures) {
  Extraction extraction;
  extraction.closures.push_back(Closure{"say \"hi\"", "1.0", {}});
  const std::string handlers = harness_files(extraction, "").handlers_rs;
  // With no captures the handler binds nothing from the input: it calls the body as a move closure
  // and turns a reference to the value into the answer.
  EXPECT_NE(handlers.find("fn norvane_effect_0(norvane_input: &serde_json::Value) -> "
                          "Result<serde_json::Value, String> {\n"
                          "    let value = (move || 1.0)();\n"
                          "    (&value).norvane_answer()\n"
                          "}\n"),
            std::string::npos)
      << handlers;
  // The key appears in the dispatch as a Rust string literal, its quotes escaped.
  EXPECT_NE(handlers.find("        \"say \\\"hi\\\"\" => norvane_effect_0(input),\n"), std::string::npos);
}

TEST_F(RustHarnessTest, RustString) {
  // Quote, backslash, newline, carriage return and tab get backslash escapes, while 0x7f and ü
  // pass through unchanged.
  EXPECT_EQ(rust_string("a\"b\\c\nd\re\tf\bg\fh\x01i\x7fj ü"),
            "\"a\\\"b\\\\c\\nd\\re\\tf\\bg\\fh\\u0001i\x7fj ü\"");
}

// Manifests are written at paths relative to the scratch directory; the
// project root is "project" and the program file "project/src/orders.rs".
TEST_F(RustHarnessTest, CopiedDependencies) {
  // In the first case every line naming norvane, nrx-rust-prelude, serde_json, serde or futures is
  // dropped, the carriage return after ryu is cut but its indent kept, and [dev-dependencies] ends
  // the list. In the second the crate lies three levels below the project, so "../shared" becomes
  // "../../../../shared" and "." becomes "../../.."; path= is respaced and an unclosed quote is
  // left as written.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> manifests;
    std::string expected;
  } cases[] = {
      {"own crates, comments and blank lines dropped; the next table ends the list",
       {{"project/Cargo.toml",
         "[package]\nname = \"orders\"\n\n[dependencies]\nnorvane = \"1.0.0\"\n"
         "nrx-rust-prelude = \"1\"\n  serde_json = \"1\"\n# a comment\n\n"
         "serde = { version = \"1\", features = [\"derive\"] }\nfutures=\"0.3\"\n"
         "serde_with = \"2\"\n"
         "itoa = \"1\"\n  ryu = { version = \"1\" }\r\n[dev-dependencies]\nlibc = \"0.2\"\n"}},
       "serde_with = \"2\"\nitoa = \"1\"\n  ryu = { version = \"1\" }\n"},
      {"relative paths rewritten from the crate directory",
       {{"project/Cargo.toml",
         "[dependencies]\nshared = { path = \"../shared\", version = \"1\" }\n"
         "local = {path=\"crates/local\"}\nhere = { path = \".\" }\nbroken = { path = \"x }\n"}},
       "shared = { path = \"../../../../shared\", version = \"1\" }\n"
       "local = {path = \"../../../crates/local\"}\nhere = { path = \"../../..\" }\n"
       "broken = { path = \"x }\n"},
      {"a name starting with path takes its version for a path",
       {{"project/Cargo.toml", "[dependencies]\npathfinder = \"1.0\"\n"}},
       "path = \"../../../1.0\"\n"},
      {"the manifest nearest to the file wins",
       {{"project/Cargo.toml", "[dependencies]\nouter = \"1\"\n"},
        {"project/src/Cargo.toml", "[dependencies]\ninner = \"1\"\n"}},
       "inner = \"1\"\n"},
      {"a manifest above the root is never read",
       {{"Cargo.toml", "[dependencies]\nabove = \"1\"\n"}},
       ""},
      {"no dependencies table", {{"project/Cargo.toml", "[package]\nname = \"x\"\n"}}, ""},
  };
  // Each case's manifests are removed afterwards, so the next case sees only its own.
  for (const auto& c : cases) {
    for (const auto& [path, contents] : c.manifests) write_text(scratch_ / path, contents);
    // The nearest manifest is used alone, not merged with ones above it, and the search stops at
    // the project root.
    EXPECT_EQ(copied_dependencies(root_, "src/orders.rs", crate()), c.expected) << c.name;
    for (const auto& [path, contents] : c.manifests) fs::remove(scratch_ / path);
  }
}

TEST_F(RustHarnessTest, ProgramWithoutEffectsWritesNothing) {
  // wasm is asked for, yet with no effect nothing is generated, no module is read and cargo never
  // starts.
  const auto built = build("use norvane::effect;\npub async fn main() {}\n", true);
  ASSERT_TRUE(built.has_value()) << describe(built.error());
  EXPECT_TRUE(built->effects.empty());
  EXPECT_FALSE(built->wasm.has_value());
  EXPECT_FALSE(fs::exists(root_ / ".norvane"));
  EXPECT_TRUE(runs().empty());
}

// Each step builds natively and counts the cargo runs it caused.
TEST_F(RustHarnessTest, NativeBuildRunsOnlyWhenSomethingChanged) {
  const std::string program = read_text(test_data() / "program.rs");
  // "amount * 2.0" is twelve characters, replaced whole.
  const std::string changed =
      std::string(program).replace(program.find("amount * 2.0"), 12, "amount * 3.0");
  const std::string uses_itoa = std::string(changed).replace(
      changed.find("amount * 3.0"), 12, "amount * itoa::Buffer::new().format(3).len() as f64");
  // cargo is skipped when the generated files match the stamp and the program exists: an unused
  // dependency line changes no generated file and costs no run, an effect using itoa copies that
  // line and rebuilds, and deleting the program forces a run despite an unchanged stamp.
  const struct {
    const char* name;
    std::function<void()> before;
    std::string source;
    std::size_t runs;
  } steps[] = {
      {"first build", [] {}, program, 1},
      {"unchanged", [] {}, program, 0},
      {"a changed body", [] {}, changed, 1},
      {"a dependency line no effect uses",
       [&] { write_text(root_ / "Cargo.toml", "[dependencies]\nitoa = \"1\"\n"); }, changed, 0},
      {"an effect that uses it", [] {}, uses_itoa, 1},
      {"unchanged again", [] {}, uses_itoa, 0},
      {"the program deleted", [&] { fs::remove(crate() / "target/debug/norvane-effects"); },
       uses_itoa, 1},
  };
  for (const auto& step : steps) {
    step.before();
    // Counted before the build, so the difference is this step's runs.
    const std::size_t before = runs().size();
    const auto built = build(step.source);
    ASSERT_TRUE(built.has_value()) << step.name << ": " << describe(built.error());
    EXPECT_EQ(runs().size() - before, step.runs) << step.name;
  }

  const std::string dir = crate().string();
  // The first run built the native binary in debug with short messages, its manifest and target
  // directory inside the crate.
  EXPECT_EQ(runs().front(), "build --quiet --message-format=short --bin norvane-effects --manifest-path " + dir +
                                "/Cargo.toml --target-dir " + dir + "/target");
  // The expected files are produced again from the last source with the copied itoa line, to
  // compare with what is on disk.
  const HarnessFiles files = harness_files(norvane_rust_extract::extract(uses_itoa),
                                          copied_dependencies(root_, "src/orders.rs", crate()));
  EXPECT_NE(files.cargo_toml.find("\nitoa = \"1\"\n"), std::string::npos);
  EXPECT_EQ(read_text(crate() / "Cargo.toml"), files.cargo_toml);
  EXPECT_EQ(read_text(crate() / "src/main.rs"), files.main_rs);
  EXPECT_EQ(read_text(crate() / "src/lib.rs"), files.lib_rs);
  EXPECT_EQ(read_text(crate() / "src/handlers.rs"), files.handlers_rs);
  // The stamp of the files is kept in .built as a 64-character text.
  EXPECT_EQ(read_text(crate() / ".built"), stamp(files));
  EXPECT_EQ(stamp(files).size(), 64u);
}

TEST_F(RustHarnessTest, EffectsNameTheNativeProgram) {
  const auto built = build(read_text(test_data() / "program.rs"));
  ASSERT_TRUE(built.has_value()) << describe(built.error());
  ASSERT_EQ(built->effects.size(), 2u);
  // Both effects name the one native binary; id, value and source stay empty.
  for (const auto& [effect, key] :
       {std::pair{built->effects[0], "double"}, {built->effects[1], "greet"}}) {
    EXPECT_EQ(effect.key, key);
    EXPECT_EQ(effect.binary, crate() / "target/debug/norvane-effects");
    EXPECT_FALSE(effect.id || effect.value || effect.source);
  }
}

// The crate's files are rewritten only when they change, so that cargo finds
// a repeated build up to date.
TEST_F(RustHarnessTest, WasmBuildIsNeverSkipped) {
  const std::string program = read_text(test_data() / "program.rs");
  const std::string files[] = {"Cargo.toml", "src/main.rs", "src/lib.rs", "src/handlers.rs"};
  // An hour before now, distinct from any write this test causes.
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // Round 0 runs cargo twice, native and then WebAssembly; round 1 skips the native build, its
  // stamp unchanged, but builds the module again.
  for (int round = 0; round < 2; ++round) {
    const std::size_t before = runs().size();
    const auto built = build(program, true);
    ASSERT_TRUE(built.has_value()) << describe(built.error());
    // The scripted cargo writes "module" as the module's bytes.
    EXPECT_EQ(built->wasm, std::vector<std::uint8_t>({'m', 'o', 'd', 'u', 'l', 'e'}));
    const std::vector<std::string> logged = runs();
    ASSERT_EQ(logged.size() - before, round == 0 ? 2u : 1u) << "round " << round;
    EXPECT_EQ(logged.back(),
              "build --quiet --lib --release --target wasm32-unknown-unknown --manifest-path " +
                  crate().string() + "/Cargo.toml --target-dir " + crate().string() + "/target");
    for (const std::string& file : files) {
      // Times set back at the end of round 0 still stand in round 1, so no file was rewritten.
      if (round == 1) {
        EXPECT_EQ(fs::last_write_time(crate() / file), long_ago) << file;
      }
      fs::last_write_time(crate() / file, long_ago);
    }
  }
}

// FAKE_CARGO_FAIL matches anywhere in the arguments: "build" fails the first run, the native
// build, while "wasm32" lets that pass and fails only the module build.
TEST_F(RustHarnessTest, Failures) {
  const std::string program = read_text(test_data() / "program.rs");
  const std::string native = "Effect harness failed to build";
  const std::string worker = "Effect worker failed to build";
  const std::string hint = "Install the wasm32-unknown-unknown target with rustup, then retry.";
  // cargo's standard error is trimmed and preferred, standard output is used when it is blank, and
  // a fixed text when both are; a missing module reports the system's message; cargo's
  // unfound-package text becomes the program place where the crate is named, with a Debian package
  // named after it; a cargo that cannot start reports that failure.
  const struct {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    bool wasm;
    std::string expected;
  } cases[] = {
      {"standard error, trimmed",
       {{"FAKE_CARGO_FAIL", "build"},
        {"FAKE_CARGO_OUT", "out"},
        {"FAKE_CARGO_ERR", "\n error: boom \n"}},
       false,
       native + " | Reason=error: boom; Program=orders; | "},
      {"standard output when standard error is blank",
       {{"FAKE_CARGO_FAIL", "build"}, {"FAKE_CARGO_OUT", " out\n"}, {"FAKE_CARGO_ERR", " \n"}},
       false,
       native + " | Reason=out; Program=orders; | "},
      {"a fixed text when both are blank",
       {{"FAKE_CARGO_FAIL", "build"}},
       false,
       native + " | Reason=cargo build failed; Program=orders; | "},
      {"the WebAssembly build has its own title and the hint",
       {{"FAKE_CARGO_FAIL", "wasm32"}, {"FAKE_CARGO_ERR", "no target"}},
       true,
       worker + " | Reason=no target; Program=orders; | " + hint},
      {"the module missing after the WebAssembly build",
       {{"FAKE_CARGO_NO_MODULE", "1"}},
       true,
       worker + " | Reason=No such file or directory; Program=orders; | "},
      {"a crate an effect needs that cargo cannot find offline",
       {{"FAKE_CARGO_FAIL", "build"},
        {"FAKE_CARGO_ERR", "error: no matching package named `fancy-rates` found\nlocation searched: "
                           "registry `crates-io`\nrequired by package `norvane-effects`\n"}},
       false,
       native + " | Reason=src/orders.rs:10:18: the effects need the crate `fancy-rates`, which "
                "cannot be had offline: the effect harness builds with the crates at hand on this "
                "machine only. Install Debian's package of it (`apt install "
                "librust-fancy-rates-dev`) if there is one, or do without it; Program=orders; | "},
      {"cargo cannot be started",
       {{"PATH", "/nonexistent"}},
       false,
       native + " | Reason=No such file or directory; Program=orders; | "},
  };
  // That case's program names the crate in an effect.
  const std::string rates =
      std::string(program).replace(program.find("amount * 2.0"), 12, "amount * fancy_rates::rate()");
  // PATH is restored after each case because one case replaces it, and .norvane is removed so
  // every case builds from nothing.
  for (const auto& c : cases) {
    for (const auto& [name, value] : c.env) ::setenv(name, value, 1);
    // Only the case whose name starts with "a crate" builds the program that calls fancy_rates.
    const bool needs_rates = std::string_view(c.name).starts_with("a crate");
    const auto built = build(needs_rates ? rates : program, c.wasm);
    ASSERT_FALSE(built.has_value()) << c.name;
    EXPECT_EQ(describe(built.error()), c.expected) << c.name;
    for (const auto& [name, value] : c.env) ::unsetenv(name);
    set_path();
    fs::remove_all(root_ / ".norvane");
  }
  // A failed build leaves the stamp unwritten, so the next one runs cargo again.
  ::setenv("FAKE_CARGO_FAIL", "build", 1);
  ASSERT_FALSE(build(program).has_value());
  ::unsetenv("FAKE_CARGO_FAIL");
  const std::size_t before = runs().size();
  ASSERT_TRUE(build(program).has_value());
  // Exactly one cargo run after the failure shows the stamp was not written.
  EXPECT_EQ(runs().size() - before, 1u);
}

// The id becomes a directory name, so an empty id, ".", "..", and ids holding a slash, backslash
// or NUL are refused; a closure with a parameter is refused at 2:25, the opening bar of "|x|". In
// every case nothing is written and cargo never runs.
TEST_F(RustHarnessTest, RefusedBeforeAnythingIsWritten) {
  const std::string program = read_text(test_data() / "program.rs");
  const std::string id_reason =
      "Effect harness failed to build | Reason=The program id cannot name a directory.; Program=";
  const struct {
    std::string id;
    std::string source;
    std::string expected;
  } cases[] = {
      {"", program, id_reason + "; | "},
      {".", program, id_reason + ".; | "},
      {"..", program, id_reason + "..; | "},
      {"../x", program, id_reason + "../x; | "},
      {"a\\b", program, id_reason + "a\\b; | "},
      {std::string("a\0b", 3), program, id_reason + std::string("a\0b", 3) + "; | "},
      {"orders", "use norvane::effect;\nfn main() { effect(\"k\", |x| x); }",
       "Effect harness failed to build | Reason=src/orders.rs:2:25: an effect closure takes no "
       "parameters: it captures the bindings it uses, as in `move || amount * 2.0`; "
       "Program=orders; | "},
  };
  for (const auto& c : cases) {
    const auto built = build(c.source, false, c.id);
    ASSERT_FALSE(built.has_value()) << c.id;
    EXPECT_EQ(describe(built.error()), c.expected);
    EXPECT_FALSE(fs::exists(root_ / ".norvane")) << c.id;
  }
  EXPECT_TRUE(runs().empty());
}

TEST_F(RustHarnessTest, UnwritableCrateIsACommandFailure) {
  // A file at the crate's path makes creating the crate directory fail.
  write_text(crate(), "a file where the crate directory goes");
  const auto built = build(read_text(test_data() / "program.rs"));
  ASSERT_FALSE(built.has_value());
  // A write failure carries the system's message under "Command failed", with no Program detail
  // and no hint.
  EXPECT_EQ(describe(built.error()), "Command failed | Reason=Not a directory; | ");
  EXPECT_TRUE(runs().empty());
}

}  // namespace
}  // namespace norvane_adapters::rust_harness
