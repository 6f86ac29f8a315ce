// The Rust adapter's operations against compilers and harness programs
// scripted as small shell scripts.
#include "adapters/rust/adapter.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "adapters/registry.hpp"
#include "adapters/rust/compile.hpp"
#include "system/files.hpp"
#include "system/random.hpp"
#include "system/tools.hpp"
#include "system/testing.hpp"

namespace norvane_adapters {
namespace {

namespace fs = std::filesystem;
using norvane_system::testing::read_text;
using norvane_system::testing::write_text;
namespace paths = norvane_system::paths;

// An error as "title | message | label=value; ... | hint".
std::string describe(const CliError& error) {
  // A missing message or hint becomes empty, so an error with only a title and one detail reads "T
  // |  | File=x; | ", with two spaces where the message would be.
  std::string text = error.title() + " | " + error.message().value_or("") + " |";
  // Each detail is written as " label=value;", so the cases' expected texts end their detail lists
  // with a semicolon before the closing " | ".
  for (const auto& detail : error.details()) text += " " + detail.label + "=" + detail.value + ";";
  return text + " | " + error.hint().value_or("");
}

// Scripts write into a scratch directory; TMPDIR points into it too, so the
// compiler's temporary copy can be watched.
class RustAdapterTest : public ::testing::Test {
 protected:
  // Each test gets its own scratch tree, named with a random token. SIGPIPE is ignored so that
  // writing to a script that exits without reading its input yields an error instead of killing
  // the test process.
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    scratch_ = fs::temp_directory_path() / ("norvane-rust-adapter-" + paths::random_token());
    tmp_ = scratch_ / "tmp";
    root_ = scratch_ / "project";
    fs::create_directories(tmp_);
    fs::create_directories(root_);
    // The earlier TMPDIR is kept as an optional so that TearDown can tell an unset variable from
    // one that was set, and restore whichever it was.
    const char* saved = std::getenv("TMPDIR");
    saved_tmpdir_ = saved != nullptr ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    ::setenv("SCRATCH", scratch_.c_str(), 1);
  }
  // Undoes every variable SetUp and adapter_for set, so a later test never sees this test's
  // compiler or temporary directory.
  void TearDown() override {
    if (saved_tmpdir_) {
      ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    ::unsetenv("SCRATCH");
    ::unsetenv("NORVANE_RUST_COMPILER_BIN");
    // Takes the scripts, the project and anything left in tmp with it.
    fs::remove_all(scratch_);
  }

  // An executable shell script named `name` in the scratch directory.
  fs::path script(const std::string& name, std::string_view body) const {
    // Scripts live in scratch/bin, so EffectWasm can put that one directory at the front of PATH
    // to stand in for cargo.
    const fs::path path = scratch_ / "bin" / name;
    write_text(path, "#!/bin/sh\n" + std::string(body));
    // Makes the script executable. CompilerThatCannotStart then takes the execute bit away again.
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // The adapter with the compiler located the way `norvane` locates it.
  RustAdapter adapter_for(const fs::path& compiler) const {
    ::setenv("NORVANE_RUST_COMPILER_BIN", compiler.c_str(), 1);
    // The adapter reads its compiler path from the environment variable just set, as the CLI
    // would.
    return RustAdapter(paths::optional("NORVANE_RUST_COMPILER_BIN"));
  }

  CliResult<Compiled> compile(RustAdapter& adapter, std::string_view source) const {
    // Nothing is written at `path`. CompilerRun checks that the compiler is handed a temporary
    // copy of `source` instead.
    const fs::path path = root_ / "src" / "orders.rs";
    return adapter.compile(CompileRequest{root_, "src/orders.rs", source, "orders", path});
  }

  fs::path scratch_;
  fs::path tmp_;
  fs::path root_;
  std::optional<std::string> saved_tmpdir_;
};

// Every compiler records its arguments in $SCRATCH/args, a line each.
constexpr std::string_view kRecordArgs = "printf '%s\\n' \"$@\" > \"$SCRATCH/args\"\n";

// Each case is a compiler script and the outcome expected from it: an artifact with its hash and
// front-end version, or the error as `describe` prints it.
TEST_F(RustAdapterTest, CompilerRun) {
  const struct {
    const char* name;
    std::string body;  // after the line that records the argument
    std::string source;
    std::string expected;  // "ok artifact | hash | version", or the error described
  } cases[] = {
      {"an artifact with version and hash",
       R"(printf '  {"envelope":{"artifact_hash":"sha256:ab","frontend_version":"26.10.3"}}\n')",
       "pub async fn main() {}",
       R"(ok {"envelope":{"artifact_hash":"sha256:ab","frontend_version":"26.10.3"}} | sha256:ab | 26.10.3)"},
      {"an artifact without a front-end version", R"(printf '{"envelope":{}}')", "",
       R"(ok {"envelope":{}} |  | )"},
      {"a front-end version that is not a string",
       R"(printf '{"envelope":{"frontend_version":3}}')", "",
       R"(ok {"envelope":{"frontend_version":3}} |  | )"},
      {"another front-end version", R"(printf '{"envelope":{"frontend_version":"26.9.0"}}')", "",
       "Rust compiler version mismatch | This CLI requires Rust compiler 26.10.3. | "
       "File=src/orders.rs; Found=26.9.0; | "},
      {"a refusal without a message", "exit 1", "",
       "Compilation failed | Rust compilation failed. | File=src/orders.rs; | "},
      {"a refusal with a message", "printf '\\n src/orders.rs:3:5: no \\n' >&2; printf x; exit 1",
       "", "Compilation failed | src/orders.rs:3:5: no | File=src/orders.rs; | "},
      {"an end by signal", "kill -9 $$", "",
       "Compilation failed | Rust compilation failed. | File=src/orders.rs; | "},
      {"output that is not JSON", "printf 'artifact'", "",
       "Invalid program artifact |  | File=src/orders.rs; "
       "Reason=The compiler did not return JSON.; | "},
      {"an effect extraction error after a good artifact", R"(printf '{}')",
       "use norvane::effect;\nfn main() { effect(\"a\", || 1); effect(\"a\", || 2); }",
       "Effect harness failed to build |  | Reason=src/orders.rs:2:39: the effect key `a` is used "
       "twice: give each effect a key of its own; Program=orders; | "},
  };
  // The args file is deleted first, so the assertions below read what this case's compiler
  // recorded and not a leftover from the previous case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(scratch_ / "args");
    // Rewrites the same script path for each case, with the argument-recording line placed before
    // the case's body.
    RustAdapter adapter = adapter_for(script("compiler", std::string(kRecordArgs) + c.body));
    const auto compiled = compile(adapter, c.source);
    // On success the artifact, hash and version are joined with " | ". A missing hash or version
    // shows as empty text between the separators.
    const std::string got = compiled
                                ? "ok " + compiled->artifact_json + " | " +
                                      compiled->artifact_hash + " | " + compiled->frontend_version
                                : describe(compiled.error());
    EXPECT_EQ(got, c.expected);
    // The compiler got the user's file name and one copy of the source, named
    // for it, which is gone now.
    const std::string args = read_text(scratch_ / "args");
    // The recorded arguments are "--file-name", the user's relative name, then the copy's path,
    // one per line.
    const std::string named = "--file-name\nsrc/orders.rs\n";
    ASSERT_TRUE(args.starts_with(named) && args.ends_with('\n')) << args;
    // Takes what follows the named part, minus the final newline: the path of the temporary copy.
    const fs::path copy = args.substr(named.size(), args.size() - named.size() - 1);
    EXPECT_EQ(copy.parent_path(), tmp_);
    // The name is "norvane-" (8 characters), then 48 characters, then "-program.rs" (11
    // characters), 67 characters in all.
    EXPECT_TRUE(copy.filename().string().starts_with("norvane-") &&
                copy.filename().string().ends_with("-program.rs") &&
                copy.filename().string().size() == 8 + 48 + 11)
        << copy;
    // An empty tmp shows the copy was removed in every case, including failures and the compiler
    // being killed by a signal.
    EXPECT_TRUE(fs::is_empty(tmp_));
  }
}

// With no execute permission the compiler cannot start. The error carries the system's reason and
// the reinstall hint, and no temporary copy is left behind.
TEST_F(RustAdapterTest, CompilerThatCannotStart) {
  const fs::path compiler = script("compiler", "exit 0");
  fs::permissions(compiler, fs::perms::owner_read | fs::perms::owner_write);
  RustAdapter adapter = adapter_for(compiler);
  const auto compiled = compile(adapter, "pub async fn main() {}");
  ASSERT_FALSE(compiled.has_value());
  EXPECT_EQ(describe(compiled.error()),
            "Rust compiler unavailable |  | File=src/orders.rs; Reason=Permission denied; | "
            "Reinstall the CLI with `npm install -g norvane`. The Rust compiler is included.");
  EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_F(RustAdapterTest, NoCompilerLocated) {
  // With no compiler located, `available`, `version` and `compile` all fail with the same error.
  RustAdapter adapter(std::nullopt);
  const std::string missing =
      "Rust compiler unavailable |  | Reason=The Rust compiler binary was not found.; | "
      "Reinstall the CLI with `npm install -g norvane`. The Rust compiler is included.";
  EXPECT_EQ(describe(adapter.available().error()), missing);
  EXPECT_EQ(describe(adapter.version().error()), missing);
  EXPECT_EQ(describe(compile(adapter, "").error()), missing);
  EXPECT_TRUE(fs::is_empty(tmp_));
}

// The version is asked anew on every call; one that cannot be told is empty
// and passes the version rule, and the compile runs as usual.
TEST_F(RustAdapterTest, Version) {
  // Given --version, the script prints the version file and exits with the status stored in the
  // status file. Otherwise it prints an artifact claiming version 26.10.3.
  const fs::path compiler = script("compiler", R"sh(
if [ "$1" = --version ]; then cat "$SCRATCH/version"; exit "$(cat "$SCRATCH/status")"; fi
printf '{"envelope":{"frontend_version":"26.10.3"}}'
)sh");
  RustAdapter adapter = adapter_for(compiler);
  // A nonzero status empties the version even when the right text was printed. The padded " 26.9.0
  // " is trimmed and then fails the version rule.
  const struct {
    std::string printed;
    int status;
    std::string version;
    bool passes;
  } cases[] = {
      {"26.10.3\n", 0, "26.10.3", true},
      {"26.10.3\n", 1, "", true},
      {" 26.9.0 \n", 0, "26.9.0", false},
  };
  for (const auto& c : cases) {
    write_text(scratch_ / "version", c.printed);
    write_text(scratch_ / "status", std::to_string(c.status));
    EXPECT_EQ(adapter.version(), c.version) << c.printed;
    EXPECT_EQ(adapter::compare_version(adapter, "src/orders.rs").has_value(), c.passes);
    // Compiling succeeds in every case, because the artifact's own version always matches.
    EXPECT_TRUE(compile(adapter, "").has_value());
  }
}

// Each case is a harness script's output and exit status, with the result `run_effect` is expected
// to make of it.
TEST_F(RustAdapterTest, RunEffect) {
  const struct {
    const char* name;
    std::string body;
    std::string expected;  // the result as JSON, "none", or the error's reason
    std::string shown = "";  // what the user sees on standard error after a success
  } cases[] = {
      {"a result", R"(printf '{"result":3}\n')", "3"},
      {"a result that is an object", R"(printf '{"result":{"b":[1,"x"]}}')", R"({"b":[1,"x"]})"},
      {"an error", R"(printf '{"error":"x","result":1}')", "error: x"},
      {"an error that is not text", R"(printf '{"error":1,"result":2}')", "2"},
      {"nothing printed", "", "null"},
      {"not JSON", "printf 'hello'", "null"},
      {"no result", R"(printf '{}')", "null"},
      {"a failure on standard output only", "printf '  out \\n'; exit 1", "error: out"},
      {"a failure on both outputs", "printf out; printf ' err ' >&2; exit 3", "error: err"},
      {"a silent failure", "exit 1", "error: Effect `greet` failed."},
      {"printed text beside a result", R"(printf 'printed\n' >&2; printf '{"result":3}')", "3",
       "printed\n"},
  };
  const model::Effect no_harness{.key = "greet"};
  RustAdapter adapter(std::nullopt);
  // An effect without a binary has no harness to run, so the result is an empty optional and not
  // an error.
  EXPECT_EQ(adapter.run_effect(no_harness, "greet", nullptr), std::nullopt);

  // The expected request lists the keys alphabetically, the order in which nlohmann::json's
  // default object type keeps them.
  const nlohmann::json input = {{"name", "ada"}, {"amount", 2.5}, {"tags", {true, nullptr}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The harness saves its standard input to the request file, then runs the case's body.
    const model::Effect effect{
        .key = "greet", .binary = script("harness", "cat > \"$SCRATCH/request\"\n" + c.body)};
    ::testing::internal::CaptureStderr();
    const auto result = adapter.run_effect(effect, "greet", input);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.shown);
    // An error is reduced to the value of its first detail, a returned value to its JSON dump, and
    // an empty optional to "none".
    const std::string got = !result   ? "error: " + result.error().details().at(0).value
                            : *result ? (*result)->dump()
                                      : "none";
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(read_text(scratch_ / "request"),
              R"({"input":{"amount":2.5,"name":"ada","tags":[true,null]},"key":"greet"})");
  }

  // A binary path with no file behind it fails to start, reported as "Command failed" with the
  // system's reason.
  const model::Effect gone{.key = "greet", .binary = scratch_ / "missing"};
  const auto result = adapter.run_effect(gone, "greet", input);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(describe(result.error()), "Command failed |  | Reason=No such file or directory; | ");
}

TEST_F(RustAdapterTest, ProgramId) {
  // This manifest lies above root_. No case ever yields "above", because the search stops at the
  // root.
  write_text(scratch_ / "Cargo.toml", "[package]\nname = \"above\"\n");
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> manifests;  // path below the root, text
    std::string file;
    std::string id;
  } cases[] = {
      {"main.rs beside its manifest",
       {{"Cargo.toml", "[package]\nname = \"orders\"\n"}},
       "main.rs",
       "orders"},
      {"any other stem", {{"Cargo.toml", "name = \"other\"\n"}}, "orders.rs", "orders"},
      {"lib.rs without a manifest below the root", {}, "src/lib.rs", "lib"},
      {"a manifest up the tree",
       {{"Cargo.toml", "[package]\r\nname=\"demo\"\r\n"}},
       "src/bin/main.rs",
       "demo"},
      {"the nearest manifest",
       {{"Cargo.toml", "name = \"outer\"\n"}, {"src/Cargo.toml", "name = \"inner\"\n"}},
       "src/lib.rs",
       "inner"},
      {"an empty name, then another",
       {{"Cargo.toml", "[package]\nname = \"\"\nname = \"x\"\n"}},
       "lib.rs",
       "x"},
      {"a key that begins with name",
       {{"Cargo.toml", "[package]\nnamespace = \"ns\"\nname = \"y\"\n"}},
       "lib.rs",
       "space = \"ns"},
      {"a manifest without a name, then one above it",
       {{"Cargo.toml", "name = \"top\"\n"}, {"src/Cargo.toml", "[package]\nversion = \"1\"\n"}},
       "src/main.rs",
       "top"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The root is rebuilt for each case, so no manifest from an earlier case remains.
    fs::remove_all(root_);
    fs::create_directories(root_);
    for (const auto& [path, text] : c.manifests) write_text(root_ / path, text);
    const fs::path path = root_ / c.file;
    RustAdapter adapter(std::nullopt);
    // Per the cases, main.rs and lib.rs take the name from the nearest manifest that has a
    // nonempty one, or the stem when there is none. Any other stem is kept as it is.
    EXPECT_EQ(adapter.program_id(path.stem().string(), path, root_, "ignored"), c.id);
  }
}

// The WebAssembly module comes from the harness build, with a scripted
// cargo that leaves a module behind.
TEST_F(RustAdapterTest, EffectWasm) {
  // The original PATH is kept so it can be restored once the scripted cargo is no longer needed.
  const char* saved = std::getenv("PATH");
  const std::string path = saved != nullptr ? saved : "";
  // The empty loop leaves the last argument in $target, used here as the target directory. Each
  // run appends to cargo.log and leaves a native program and a module behind.
  script("cargo", R"(for target; do :; done
echo run >> "$SCRATCH/cargo.log"
mkdir -p "$target/wasm32-unknown-unknown/release" "$target/debug"
: > "$target/debug/norvane-effects"
printf 'module' > "$target/wasm32-unknown-unknown/release/norvane_effects.wasm"
)");
  ::setenv("PATH", ((scratch_ / "bin").string() + ":" + path).c_str(), 1);

  model::Program program{.id = "orders",
                         .file = "src/orders.rs",
                         .source = "use norvane::effect;\nfn main() { effect(\"a\", || 1); }\n"};
  // A program without effects builds nothing: cargo never runs and no module is returned.
  const auto none = compile::rust_effect_wasm(root_, program);
  ASSERT_TRUE(none.has_value()) << describe(none.error());
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_FALSE(fs::exists(scratch_ / "cargo.log"));

  // Once the program has an effect, the harness is built and the module's bytes are read back
  // exactly as the script wrote them.
  program.effects.push_back(model::Effect{.key = "a"});
  const auto built = compile::rust_effect_wasm(root_, program);
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(built.has_value()) << describe(built.error());
  EXPECT_EQ(*built, std::vector<std::uint8_t>({'m', 'o', 'd', 'u', 'l', 'e'}));
}

}  // namespace
}  // namespace norvane_adapters
