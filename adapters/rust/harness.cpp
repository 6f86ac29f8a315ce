/*
 * Builds the effect harness of a Rust program: a cargo crate under the root's effects directory,
 * named by the program id. Its handlers.rs puts each effect closure found by the scan into a
 * function of its own, beside a dispatch function keyed by effect key. build_effects drives the
 * work: it refuses scan problems and bad ids, then copies the needed dependency lines from the
 * user's nearest Cargo.toml with their paths rewritten for the crate directory. It then assembles
 * the files and runs cargo only when their digest differs from the stored stamp or no binary
 * exists yet. Segments recorded during assembly map cargo's handlers.rs positions back to the
 * user's file and line, and a crate missing offline gets its own message.
 */
#include "adapters/rust/harness.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>

#include "adapters/rust/lib.rs.hpp"
#include "adapters/rust/main.rs.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "cli/text.hpp"
#include "rust_extract/types.hpp"
#include "system/digest.hpp"
#include "system/process.hpp"
#include "system/tools.hpp"

namespace norvane_adapters::rust_harness {
namespace {

namespace fs = std::filesystem;
namespace text = norvane_cli::text;

// Relative to the project root; each program's crate is the directory below this one named by its
// id.
constexpr std::string_view kEffectsDir = ".norvane/effects";
constexpr std::string_view kManifest = "Cargo.toml";
// Holds the digest of the files of the last successful native build. A match with stamp() skips
// cargo altogether.
constexpr std::string_view kStampFile = ".built";
// Where cargo puts the debug binary, given the "target" directory that cargo() always passes.
constexpr std::string_view kNativeProgram = "target/debug/norvane-effects";
// cargo names the library output after the package, with the hyphens turned into underscores.
constexpr std::string_view kWasmModule =
    "target/wasm32-unknown-unknown/release/norvane_effects.wasm";

constexpr std::string_view kHarnessTitle = "Effect harness failed to build";
constexpr std::string_view kWorkerTitle = "Effect worker failed to build";
constexpr std::string_view kWasmHint =
    "Install the wasm32-unknown-unknown target with rustup, then retry.";
constexpr std::string_view kCargoFailed = "cargo build failed";
constexpr std::string_view kBadProgramId = "The program id cannot name a directory.";
// Said before a build that is not cached: nothing else shows meanwhile. Only
// the first build, with nothing compiled yet, takes its half minute.
constexpr std::string_view kBuilding =
    "Building the Rust effects of {} (the first build takes about half a minute)…\n";
// Used when a native binary already exists, so the build is incremental.
constexpr std::string_view kRebuilding = "Building the Rust effects of {}…\n";

// The harness writes its own lines for these crates: the product's, and
// those the Rust subset accepts (serde, serde_json, futures), which Debian
// packages. The user's lines naming them are not copied.
constexpr std::array<std::string_view, 5> kOwnCrates = {"norvane", "nrx-rust-prelude", "serde_json",
                                                        "serde", "futures"};
// serde_json is always a dependency; harness_files chooses between the two serde lines.
constexpr std::string_view kJsonCrateLine = "serde_json = \"1\"\n";
constexpr std::string_view kSerdeLine = "serde = \"1\"\n";
constexpr std::string_view kSerdeDeriveLine =
    "serde = { version = \"1\", features = [\"derive\"] }\n";
// Added only when the program's scan names the futures crate.
constexpr std::string_view kFuturesLine = "futures = \"0.3\"\n";
constexpr std::string_view kFuturesCrate = "futures";

// cargo's words for a crate it could not find or fit, its name between the
// backticks after them.
constexpr std::array<std::string_view, 3> kMissingCrate = {
    "no matching package named `", "failed to select a version for the requirement `",
    "searched package name: `"};
// The arguments in order are the file, the line, the column, the crate as cargo named it, and the
// package name with '_' turned into '-'.
constexpr std::string_view kUnavailableCrate =
    "{}:{}:{}: the effects need the crate `{}`, which cannot be had offline: the effect harness "
    "builds with the crates at hand on this machine only. Install Debian's package of it "
    "(`apt install librust-{}-dev`) if there is one, or do without it";

// One package builds both a cdylib, the WebAssembly module, and a binary, the native harness, from
// the same sources. The release profile is used only for the module. The dependency lines follow
// the final header.
constexpr std::string_view kCargoTomlHead = R"([package]
name = "norvane-effects"
version = "0.0.0"
edition = "2021"
publish = false

[lib]
crate-type = ["cdylib"]
path = "src/lib.rs"

[[bin]]
name = "norvane-effects"
path = "src/main.rs"

[profile.release]
lto = true
opt-level = "s"
panic = "abort"

[dependencies]
)";

// Goes at the top of handlers.rs. The allow list keeps copied items that the bodies never use from
// warning, and the two macros redirect printing for this file only.
constexpr std::string_view kHandlersHead =
    R"(#![allow(dead_code, unused_imports, unused_macros, unused_mut, unused_variables)]
// The program's effects, each closure body in a function of its own, with
// the program's imports and items that the bodies name.

// The harness answers on standard output: what an effect prints goes to
// standard error, so that it never becomes the answer.
macro_rules! print {
    ($($arg:tt)*) => { eprint!($($arg)*) };
}
macro_rules! println {
    ($($arg:tt)*) => { eprintln!($($arg)*) };
}
)";

// Typed readers of one named input member. Each fails with "missing <name>" when the member is
// absent or of the wrong type. binder() picks the reader from the capture's declared type.
constexpr std::string_view kHelpers = R"(fn norvane_f64(input: &serde_json::Value, name: &str) -> Result<f64, String> {
    input.get(name).and_then(serde_json::Value::as_f64).ok_or_else(|| format!("missing {name}"))
}

fn norvane_bool(input: &serde_json::Value, name: &str) -> Result<bool, String> {
    input.get(name).and_then(serde_json::Value::as_bool).ok_or_else(|| format!("missing {name}"))
}

fn norvane_string(input: &serde_json::Value, name: &str) -> Result<String, String> {
    input
        .get(name)
        .and_then(serde_json::Value::as_str)
        .map(str::to_owned)
        .ok_or_else(|| format!("missing {name}"))
}

fn norvane_value(input: &serde_json::Value, name: &str) -> Result<serde_json::Value, String> {
    input.get(name).cloned().ok_or_else(|| format!("missing {name}"))
}

// Numbers cross as doubles: a whole one becomes an integer, which integer
// types take as well as float ones.
fn norvane_whole(value: serde_json::Value) -> serde_json::Value {
    match value {
        serde_json::Value::Number(n) => match n.as_f64() {
            Some(x) if x.fract() == 0.0 && x.abs() < 9007199254740992.0 && x.to_bits() != (-0.0f64).to_bits() => {
                if x < 0.0 {
                    serde_json::Value::from(x as i64)
                } else {
                    serde_json::Value::from(x as u64)
                }
            }
            _ => serde_json::Value::Number(n),
        },
        serde_json::Value::Array(items) => {
            serde_json::Value::Array(items.into_iter().map(norvane_whole).collect())
        }
        serde_json::Value::Object(members) => serde_json::Value::Object(
            members.into_iter().map(|(key, item)| (key, norvane_whole(item))).collect(),
        ),
        other => other,
    }
}

fn norvane_take<T: serde::de::DeserializeOwned>(input: &serde_json::Value, name: &str) -> Result<T, String> {
    let value = input.get(name).cloned().ok_or_else(|| format!("missing {name}"))?;
    serde_json::from_value(norvane_whole(value)).map_err(|error| format!("{name}: {error}"))
}

// Takes the type of what `like` would make, never making it: a capture
// bound to an integer literal gets the type Rust infers from the body.
fn norvane_take_like<T: serde::de::DeserializeOwned>(
    input: &serde_json::Value,
    name: &str,
    _like: impl FnOnce() -> T,
) -> Result<T, String> {
    norvane_take(input, name)
}

// What the closure gives is the effect's answer; an `Err` it gives fails
// the effect, with the error's text. A `Result` takes the first impl, any
// other value the second, through the reference added to reach it.
trait NorvaneResult {
    fn norvane_answer(&self) -> Result<serde_json::Value, String>;
}

impl<T: serde::Serialize, E: std::fmt::Display> NorvaneResult for Result<T, E> {
    fn norvane_answer(&self) -> Result<serde_json::Value, String> {
        match self {
            Ok(value) => serde_json::to_value(value).map_err(|error| error.to_string()),
            Err(error) => Err(error.to_string()),
        }
    }
}

trait NorvaneValue {
    fn norvane_answer(&self) -> Result<serde_json::Value, String>;
}

impl<T: serde::Serialize> NorvaneValue for &T {
    fn norvane_answer(&self) -> Result<serde_json::Value, String> {
        serde_json::to_value(self).map_err(|error| error.to_string())
    }
}
)";

// The doubled braces are fmt's escape for the literal '{' that opens the function; the {} is the
// closure's index.
constexpr std::string_view kHandlerHead =
    "fn norvane_effect_{}(norvane_input: &serde_json::Value) -> Result<serde_json::Value, String> "
    "{{";
// The body stays a closure's, so that its `return` and `?` leave the
// closure, as in the program.
constexpr std::string_view kHandlerValue = "    let value = (move || ";
// Closes the closure and calls it at once, so `value` holds what the body gave.
constexpr std::string_view kHandlerValueEnd = ")();";
constexpr std::string_view kHandlerResult = "    (&value).norvane_answer()";
// One match arm per effect: the key as a Rust string literal leads to the handler with the same
// index.
constexpr std::string_view kArm = "        {} => norvane_effect_{}(input),";
constexpr std::string_view kDispatchHead =
    "pub fn norvane_dispatch(key: &str, input: &serde_json::Value) -> Result<serde_json::Value, "
    "String> {\n    match key {\n";
// A key with no arm fails with the key named in the error.
constexpr std::string_view kDispatchTail =
    "        _ => Err(format!(\"unknown effect {key}\")),\n    }\n}\n";
// The derives a struct of the program gets in the harness, to cross as an
// input or a result.
constexpr std::string_view kDerives = "#[derive({})]\n";

std::string join(const std::vector<std::string>& pieces, std::string_view separator) {
  return fmt::to_string(fmt::join(pieces, separator));
}

// Every harness error carries the reason and the program id as details under the given title.
CliError harness_error(std::string_view title, std::string reason, std::string_view program_id) {
  return CliError(std::string(title))
      .detail("Reason", std::move(reason))
      .detail("Program", std::string(program_id));
}

// The user's manifest nearest to the program file, never outside the root.
std::optional<fs::path> find_manifest(const fs::path& root, std::string_view file) {
  std::error_code ec;
  // manifests_upward lists the nearest directory first, so the first manifest that exists as a
  // regular file wins.
  for (const fs::path& manifest : manifests_upward(root, root / file)) {
    if (fs::is_regular_file(manifest, ec)) return manifest;
  }
  return std::nullopt;
}

// The path of `value` (relative to the manifest's directory) as seen from the
// crate directory, beginning with "./" or "../". Both sides are canonical as
// far as they exist, so the first build (before the crate directory exists)
// writes the same path as every later one.
std::string rewrite_path(const fs::path& crate_dir, const fs::path& manifest_dir,
                         std::string_view value) {
  std::error_code ec;
  fs::path base = fs::weakly_canonical(crate_dir, ec);
  if (ec) base = crate_dir;
  const fs::path joined = manifest_dir / value;
  fs::path target = fs::weakly_canonical(joined, ec);
  if (ec) target = joined;
  std::size_t ups = 0;
  // Worked example: crate /p/.norvane/effects/a, manifest dir /p, value "crates/rates". The target
  // is /p/crates/rates, and three steps up reach /p. The result is "../../../crates/rates".
  while (!lies_within(target, base)) {
    ++ups;
    // At the filesystem root there is no parent left, so the counting stops there.
    if (!base.has_relative_path()) break;
    base = base.parent_path();
  }
  fs::path result;
  for (std::size_t i = 0; i < ups; ++i) result /= "..";
  // When even the last base does not contain the target, only the ".." parts are written.
  const fs::path rest = lies_within(target, base) ? target.lexically_relative(base) : fs::path();
  // A target equal to the base gives ".", which is dropped so that only the ".." parts remain.
  if (rest != ".") result /= rest;
  std::string out = result.generic_string();
  std::replace(out.begin(), out.end(), '\\', '/');
  // A path inside the crate directory, such as "src", becomes "./src"; one that begins with ".."
  // is left as it is.
  if (out.empty() || out.front() != '.') out = "./" + out;
  return out;
}

std::string_view trim_start(std::string_view s) {
  const std::string_view trimmed = text::trim(s);
  // The offset of the trimmed view within `s` gives the cut, so only leading white space goes and
  // trailing white space stays.
  return s.substr(trimmed.data() - s.data());
}

// Every `path = "…"` value of one dependency line rewritten. The four letters
// "path" anywhere start a key and the first "=" after them ends it, so a
// `pathfinder = "1"` line is read as a path too.
std::string rewrite_paths(std::string_view line, const fs::path& crate_dir,
                          const fs::path& manifest_dir) {
  std::string out;
  // Worked example: `rates = { path="../rates" }` keeps `rates = { `, writes `path =
  // "<rewritten>"`, and then goes on with ` }`. The spacing around '=' is normalised on the way.
  for (std::size_t at = line.find("path"); at != std::string_view::npos; at = line.find("path")) {
    out += line.substr(0, at);
    const std::string_view after = line.substr(at + 4);
    const std::size_t equals = after.find('=');
    const std::string_view value = equals == std::string_view::npos
                                       ? std::string_view()
                                       : trim_start(after.substr(equals + 1));
    const std::size_t close = value.starts_with('"') ? value.find('"', 1) : std::string_view::npos;
    // A path key without a quoted value ends the rewriting, and the rest of the line is copied
    // unchanged.
    if (close == std::string_view::npos) return out.append(line.substr(at));
    out += "path = \"" + rewrite_path(crate_dir, manifest_dir, value.substr(1, close - 1)) + "\"";
    line = value.substr(close + 1);
  }
  return out.append(line);
}

// The crate a dependency line names, as Rust writes it (`my_rates` for
// `my-rates = …`).
std::string crate_of(std::string_view line) {
  // Everything before the first '=', trimmed. A line with no '=' gives the whole trimmed line.
  std::string name(text::trim(line.substr(0, line.find('='))));
  std::ranges::replace(name, '-', '_');
  return name;
}

bool copied(std::string_view line) {
  const std::string_view trimmed = text::trim(line);
  // Blank lines and comment lines are never copied.
  if (trimmed.empty() || trimmed.starts_with('#')) return false;
  const std::string name = crate_of(line);
  // Both sides are compared in the underscore form, so `serde-json = …` is also recognised as one
  // of the harness's own crates.
  return std::ranges::none_of(kOwnCrates, [&](std::string_view own) {
    std::string crate(own);
    std::ranges::replace(crate, '-', '_');
    return crate == name;
  });
}

// The lines of a file a user may have written with "\r\n" endings.
std::vector<std::string_view> lines(std::string_view text_in) {
  // Each trailing '\r' is removed after the split.
  std::vector<std::string_view> out = nrx_base::text::split_lines(text_in);
  for (std::string_view& line : out) {
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  return out;
}

// A program id names the crate's directory: it must be one plain name.
bool names_directory(std::string_view id) {
  // Anything else would not make the effects directory joined with the id name exactly one
  // directory below it.
  return !id.empty() && id != "." && id != ".." &&
         id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// The program's line `line` (from 1) with a caret under `column`, each on
// a line of its own after a newline; nothing without the source.
std::string line_under(std::string_view source, std::size_t line, std::size_t column) {
  const std::vector<std::string_view> all = lines(source);
  // A line out of range or a column of zero gives the empty string, so no source line is shown.
  if (line == 0 || line > all.size() || column == 0) return {};
  return fmt::format("\n{:>5} | {}\n      | {}^", line, all[line - 1], std::string(column - 1, ' '));
}

// Written to standard error and flushed at once, so the message shows before cargo's long silence.
void announce_build(std::string_view program_id, bool first) {
  const std::string line = first ? fmt::format(kBuilding, program_id)
                                 : fmt::format(kRebuilding, program_id);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string rust_string(std::string_view text_in) {
  // Quotes the text as a JSON string without escaping non-ASCII. Quotes and backslashes are
  // escaped, and invalid UTF-8 is replaced instead of throwing.
  return nlohmann::json(std::string(text_in))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Worked example: a mutable capture `rate` of type f64 becomes `let mut rate: f64 =
// norvane_f64(norvane_input, "rate")?;`. The `?` ends the handler with the reader's error.
std::string binder(const Capture& capture) {
  const std::string mut = capture.is_mut ? "mut " : "";
  const std::string name = rust_string(capture.name);
  const std::string& type = capture.type_name;
  const auto typed = [&](std::string_view take, std::string_view as) {
    return fmt::format("let {}{}: {} = {}(norvane_input, {})?;", mut, capture.name, as, take, name);
  };
  if (type == "f64") return typed("norvane_f64", "f64");
  if (type == "bool") return typed("norvane_bool", "bool");
  if (type == "String" || type == "std::string::String") return typed("norvane_string", "String");
  // The Value type is written as it was declared, so either spelling resolves through the copied
  // imports.
  if (type == "Value" || type == "serde_json::Value") return typed("norvane_value", type);
  namespace types = norvane_rust_extract::types;
  // A borrow takes what it refers to; the value lives as long as the handler.
  const auto referent = types::referent(type);
  // For a borrowed capture, `owned` is the type it refers to, which is what gets read from the
  // input.
  const std::string owned = referent.value_or(type);
  std::string take;
  // A type that contains kInteger is read through norvane_take_like with a witness closure. That
  // way the type comes from inference instead of being written.
  if (owned.find(types::kInteger) != std::string::npos) {
    take = fmt::format("norvane_take_like(norvane_input, {}, || {})?", name, types::witness(owned));
  } else {
    std::string from = owned;
    // A `str` is read into an owned String.
    if (owned == "str") from = "String";
    // A slice type without a length is read as a Vec of its element, with `_` when no element can
    // be found. An array with a length keeps its own type.
    if (owned.starts_with('[') && owned.find(';') == std::string::npos) {
      from = fmt::format("Vec<{}>", types::element(owned).value_or("_"));
    }
    take = fmt::format("norvane_take::<{}>(norvane_input, {})?", from, name);
  }
  // A borrow is bound to a reference to the value read, as in `let x: &T =
  // &norvane_take::<T>(…)?;`. The type is left out when inference must choose it.
  if (referent) {
    const bool written = owned.find(types::kInteger) == std::string::npos;
    return fmt::format("let {}{}{} = &{};", mut, capture.name,
                       written ? fmt::format(": &{}", owned) : "", take);
  }
  return fmt::format("let {}{} = {};", mut, capture.name, take);
}

namespace {

// handlers.rs as it is assembled: its text, and where the program's text
// sits in it.
struct Assembly {
  // The generated handlers.rs so far.
  std::string text;
  // One entry per span of copied program text, in the order written; program_places searches them
  // in this order.
  std::vector<Segment> segments;
  // Counted from 1, like the line numbers cargo reports.
  std::size_t line = 1;  // the line being written

  void add(std::string_view piece) {
    // Every newline in a piece advances the line counter, which keeps the segments' line numbers
    // true.
    text += piece;
    line += static_cast<std::size_t>(std::ranges::count(piece, '\n'));
  }
  // `copy` of the program, which starts there at `program_line`:
  // `program_column`, at `column` of the line being written.
  void add_copy(std::string_view copy, std::size_t program_line, std::size_t program_column,
                std::size_t column) {
    // A segment covers its start line and the `lines` lines that follow it, so a three-line copy
    // has lines = 2.
    const std::size_t lines = static_cast<std::size_t>(std::ranges::count(copy, '\n'));
    // The segment is recorded before the text is added, so it gets the line on which the copy
    // starts.
    segments.push_back(Segment{line, column, program_line, program_column, lines});
    add(copy);
  }
};

// True when the effects' text names serde's derives.
bool derives_serde(const Extraction& extraction) {
  const auto names = [](std::string_view text_in) {
    return text_in.find("Serialize") != std::string_view::npos ||
           text_in.find("Deserialize") != std::string_view::npos;
  };
  // An item that needs derives counts as well, since those derives are written as
  // `serde::Serialize` and the like, which need serde's derive feature.
  return std::ranges::any_of(extraction.items, [&](const auto& item) {
           return !item.missing_derives.empty() || names(item.text);
         }) ||
         std::ranges::any_of(extraction.imports, names) ||
         std::ranges::any_of(extraction.closures, [&](const Closure& c) { return names(c.body); });
}

bool names_crate(const Extraction& extraction, std::string_view crate) {
  // The match is on the exact name the scan recorded, so callers pass dependency names in the
  // underscore form of crate_of.
  return std::ranges::any_of(extraction.crates, [&](const auto& use) { return use.name == crate; });
}

}  // namespace

HarnessFiles harness_files(const Extraction& extraction, std::string_view dependencies) {
  HarnessFiles files;
  std::string deps(kJsonCrateLine);
  deps += derives_serde(extraction) ? kSerdeDeriveLine : kSerdeLine;
  if (names_crate(extraction, kFuturesCrate)) deps += kFuturesLine;
  // Only dependency lines for crates the effects use are kept, so a dependency the effects never
  // name is left out of the harness build.
  for (const std::string_view line : lines(dependencies)) {
    if (names_crate(extraction, crate_of(line))) deps += std::string(line) + "\n";
  }
  // The empty workspace table makes the crate its own workspace root, outside any workspace of the
  // user's.
  files.cargo_toml = fmt::format("{}{}\n[workspace]\n", kCargoTomlHead, deps);
  files.main_rs = norvane_embedded::kRustHarnessMain;
  files.lib_rs = norvane_embedded::kRustHarnessLib;

  Assembly out;
  out.add(kHandlersHead);
  out.add("\n");
  for (const std::string& line : extraction.imports) out.add(line + "\n");
  if (!extraction.imports.empty()) out.add("\n");
  for (const auto& item : extraction.items) {
    if (!item.missing_derives.empty()) {
      std::vector<std::string> derives;
      for (const std::string& derive : item.missing_derives) derives.push_back("serde::" + derive);
      out.add(fmt::format(kDerives, join(derives, ", ")));
    }
    // An item starts at the beginning of a line, column 1.
    out.add_copy(item.text, item.line, item.column, 1);
    out.add("\n\n");
  }
  out.add(kHelpers);
  const std::vector<Closure>& closures = extraction.closures;
  // The index names both the handler and its dispatch arm, so both loops must go through the
  // closures in the same order.
  for (std::size_t i = 0; i < closures.size(); ++i) {
    const Closure& closure = closures[i];
    out.add("\n" + fmt::format(kHandlerHead, i) + "\n");
    for (const Capture& capture : closure.captures) out.add("    " + binder(capture) + "\n");
    out.add(kHandlerValue);
    // The body starts right after the "    let value = (move || " prefix, which is why its 1-based
    // column is the prefix length plus one.
    out.add_copy(closure.body, closure.line, closure.column, kHandlerValue.size() + 1);
    // The doubled closing brace is fmt's escape: it closes the handler function.
    out.add(fmt::format("{}\n{}\n}}\n", kHandlerValueEnd, kHandlerResult));
  }
  out.add("\n");
  out.add(kDispatchHead);
  for (std::size_t i = 0; i < closures.size(); ++i) {
    out.add(fmt::format(kArm, rust_string(closures[i].key), i) + "\n");
  }
  out.add(kDispatchTail);
  files.handlers_rs = std::move(out.text);
  files.segments = std::move(out.segments);
  return files;
}

std::string copied_dependencies(const fs::path& root, std::string_view file,
                                const fs::path& crate_dir) {
  // With no manifest, an unreadable one, or one without a [dependencies] table, nothing is copied
  // and the harness uses only its own crates.
  const auto manifest = find_manifest(root, file);
  if (!manifest) return {};
  const auto contents = text::read_utf8_file(*manifest);
  if (!contents) return {};
  const std::vector<std::string_view> all = lines(*contents);
  auto it = std::find_if(all.begin(), all.end(), [](std::string_view line) {
    return text::trim(line) == "[dependencies]";
  });
  if (it == all.end()) return {};
  std::string out;
  // The table ends at the next line that starts with '['.
  for (++it; it != all.end() && !trim_start(*it).starts_with('['); ++it) {
    if (!copied(*it)) continue;
    out += rewrite_paths(*it, crate_dir, manifest->parent_path());
    out += '\n';
  }
  return out;
}

// The files are joined with no separator; a change in any of them changes the digest.
std::string stamp(const HarnessFiles& files) {
  // The four files one after the other: the same digest a stored stamp holds.
  return norvane_system::digest::sha256_hex(files.cargo_toml + files.main_rs + files.lib_rs +
                                            files.handlers_rs);
}

CliResult<> write_harness(const fs::path& dir, const HarnessFiles& files) {
  std::error_code ec;
  fs::create_directories(dir / "src", ec);
  if (ec) return std::unexpected(CliError::plain(ec.message()));
  const std::pair<std::string_view, const std::string*> outputs[] = {
      {kManifest, &files.cargo_toml},
      {"src/main.rs", &files.main_rs},
      {"src/lib.rs", &files.lib_rs},
      {"src/handlers.rs", &files.handlers_rs}};
  // Written in a fixed order; the first write that fails stops the rest and is returned.
  for (const auto& [name, contents] : outputs) {
    // A file rewritten unchanged looks newer to cargo, which would then build
    // the crate again for nothing.
    if (text::read_file(dir / name) == *contents) continue;
    if (auto written = text::write_file(dir / name, *contents); !written) {
      return std::unexpected(CliError::plain(written.error().message()));
    }
  }
  return {};
}

CliResult<> cargo(const fs::path& dir, std::span<const std::string> args, std::string_view title,
                  std::string_view program_id, std::optional<std::string_view> hint,
                  const std::function<std::string(std::string)>& explain) {
  std::vector<std::string> all(args.begin(), args.end());
  // Every build of one crate shares the same manifest and target directory, whatever the working
  // directory.
  all.insert(all.end(), {"--manifest-path", (dir / kManifest).string(), "--target-dir",
                         (dir / "target").string()});
  const auto with_hint = [&](CliError error) {
    // The hint is added only when one is given; the native build passes none.
    return hint ? std::move(error).hint(std::string(*hint)) : std::move(error);
  };
  // cargo's located program and its environment come from one shared lookup.
  const auto& cargo = norvane_system::paths::cargo();
  const auto run = norvane_system::paths::command_output(cargo.program, all, {}, cargo.env);
  if (!run)
    return std::unexpected(with_hint(harness_error(title, run.error().message(), program_id)));
  if (run->status.success()) return {};
  std::string reason(text::trim(nrx_base::utf8::lossy(run->standard_error)));
  // The reason falls back from standard error to standard output, then to a fixed text.
  if (reason.empty()) reason = text::trim(nrx_base::utf8::lossy(run->standard_output));
  if (reason.empty()) reason = kCargoFailed;
  // explain may rewrite the reason: program_places maps positions and unavailable_crate swaps in
  // its own message.
  if (explain) reason = explain(std::move(reason));
  return std::unexpected(with_hint(harness_error(title, std::move(reason), program_id)));
}

std::string program_places(std::string cargo_output, const std::vector<Segment>& segments,
                           std::string_view file, std::string_view source) {
  // Each "src/handlers.rs:LINE:COLUMN" of the output.
  const std::string_view name = "src/handlers.rs:";
  // Reads a run of decimal digits at `at` and moves past them. It gives no value when there is no
  // digit there.
  const auto digits = [&](std::size_t& at) {
    std::size_t value = 0;
    const std::size_t from = at;
    for (; at < cargo_output.size() && cargo_output[at] >= '0' && cargo_output[at] <= '9'; ++at) {
      value = value * 10 + static_cast<std::size_t>(cargo_output[at] - '0');
    }
    return at > from ? std::optional(value) : std::nullopt;
  };
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = cargo_output.find(name); at != std::string::npos;
       at = cargo_output.find(name, at)) {
    const std::size_t start = at;
    at += name.size();
    const auto found_line = digits(at);
    // A malformed mention is skipped. `at` has already moved past it, so the search goes on after
    // it.
    if (!found_line || at >= cargo_output.size() || cargo_output[at] != ':') continue;
    ++at;
    const auto found_column = digits(at);
    if (!found_column) continue;
    for (const Segment& segment : segments) {
      const bool first = *found_line == segment.line;
      // A position on a segment's first line before its start column lies in generated text. A
      // position that no segment covers is left as cargo wrote it.
      if (*found_line < segment.line || *found_line > segment.line + segment.lines ||
          (first && *found_column < segment.column)) {
        continue;
      }
      const std::size_t program_line = segment.program_line + *found_line - segment.line;
      const std::size_t program_column =
          first ? segment.program_column + *found_column - segment.column : *found_column;
      // Copies the untouched output between the end of the last rewrite and this mention.
      out.append(cargo_output, copied, start - copied);
      out += fmt::format("{}:{}:{}", file, program_line, program_column);
      // The rest of cargo's line, then the program's line it names.
      const std::size_t end = std::min(cargo_output.find('\n', at), cargo_output.size());
      out.append(cargo_output, at, end - at);
      out += line_under(source, program_line, program_column);
      // Both cursors move to the end of cargo's line, so the next search starts after the inserted
      // source line.
      copied = at = end;
      break;
    }
  }
  // Whatever follows the last rewrite is kept unchanged; with no rewrite this is the whole output.
  out.append(cargo_output, copied);
  return out;
}

std::optional<std::string> unavailable_crate(std::string_view cargo_output,
                                             const Extraction& extraction, std::string_view file) {
  // The phrases are tried in array order, and the first one found decides the crate.
  for (const std::string_view words : kMissingCrate) {
    const std::size_t at = cargo_output.find(words);
    if (at == std::string_view::npos) continue;
    const std::size_t from = at + words.size();
    // The crate name ends at a backtick or a space.
    const std::size_t end = cargo_output.find_first_of("` ", from);
    if (end == std::string_view::npos) continue;
    std::string crate(cargo_output.substr(from, end - from));
    std::string rust_name = crate;
    // Compared in the underscore form the scan records. The place shown is the last recorded use
    // of that crate, or 1:1 when the crate was never recorded.
    std::ranges::replace(rust_name, '-', '_');
    std::size_t line = 1;
    std::size_t column = 1;
    for (const auto& use : extraction.crates) {
      if (use.name == rust_name) {
        line = use.line;
        column = use.column;
      }
    }
    std::string package = crate;
    // The package name uses hyphens where the crate name has underscores.
    std::ranges::replace(package, '_', '-');
    return fmt::format(kUnavailableCrate, file, line, column, crate, package);
  }
  return std::nullopt;
}

// Example: root /p and file /p/a/b/main.rs give /p/a/b/Cargo.toml, /p/a/Cargo.toml and
// /p/Cargo.toml. The work is lexical only: symbolic links are not followed. A file outside the
// root gives an empty list.
std::vector<fs::path> manifests_upward(const fs::path& root, const fs::path& file) {
  std::error_code ec;
  const fs::path top = fs::absolute(root, ec).lexically_normal();
  fs::path dir = fs::absolute(file, ec).parent_path().lexically_normal();
  std::vector<fs::path> manifests;
  while (lies_within(dir, top)) {
    manifests.push_back(dir / kManifest);
    // At the filesystem root there is no parent to go to.
    if (!dir.has_relative_path()) break;
    dir = dir.parent_path();
  }
  return manifests;
}

// Compares whole components as a prefix, so /p/ab does not lie within /p/a, and a path equal to
// the base does lie within it.
bool lies_within(const fs::path& path, const fs::path& base) {
  auto it = path.begin();
  for (const fs::path& part : base) {
    if (part.empty()) continue;  // the trailing separator of "a/b/"
    if (it == path.end() || *it != part) return false;
    ++it;
  }
  return true;
}

Scan scan(std::string_view source) {
  // The source is kept with the extraction, so line_under can later show the program's own lines.
  return Scan{norvane_rust_extract::extract(source), std::string(source)};
}

CliResult<HarnessBuild> build_effects(const fs::path& root, std::string_view program_id,
                                      std::string_view file, std::string_view source, bool wasm) {
  return build_effects(root, program_id, file, scan(source), wasm);
}

CliResult<HarnessBuild> build_effects(const fs::path& root, std::string_view program_id,
                                      std::string_view file, const Scan& scan, bool wasm) {
  const Extraction& extraction = scan.extraction;
  const std::vector<Closure>& closures = extraction.closures;
  // All scan problems are reported together, each as file:line:column, before any file is written
  // or cargo is run.
  if (!extraction.problems.empty()) {
    std::vector<std::string> reasons;
    for (const auto& problem : extraction.problems) {
      reasons.push_back(fmt::format("{}:{}:{}: {}", file, problem.line, problem.column, problem.message));
    }
    return std::unexpected(harness_error(kHarnessTitle, join(reasons, "\n"), program_id));
  }
  HarnessBuild build;
  // A program with no effect closures needs no crate: the build is empty and cargo never runs.
  if (closures.empty()) return build;
  // The id comes from the user's manifest; it must not lead out of the
  // effects directory.
  if (!names_directory(program_id)) {
    return std::unexpected(harness_error(kHarnessTitle, std::string(kBadProgramId), program_id));
  }

  // The id has passed names_directory, so this is exactly one directory below the effects
  // directory.
  const fs::path dir = root / kEffectsDir / program_id;
  const fs::path program = dir / kNativeProgram;
  const std::string dependencies = copied_dependencies(root, file, dir);
  const HarnessFiles files = harness_files(extraction, dependencies);
  const std::string digest = stamp(files);
  std::error_code ec;
  // No native binary yet. This forces a build even when the stamp matches, and it picks the longer
  // message.
  const bool first = !fs::is_regular_file(program, ec);
  // A crate that cannot be had offline replaces the whole output with its own message; otherwise
  // the handlers.rs positions are mapped to the program's.
  const auto explain = [&](std::string output) {
    if (auto missing = unavailable_crate(output, extraction, file)) return std::move(*missing);
    return program_places(std::move(output), files.segments, file, scan.source);
  };
  // The stamp is written only after a successful build, so a failed build is tried again on the
  // next compile.
  if (first || text::read_file(dir / kStampFile) != digest) {
    if (auto written = write_harness(dir, files); !written) return std::unexpected(written.error());
    announce_build(program_id, first);
    // One line per finding, which names the program's place and shows its
    // line rather than the generated one.
    const std::string args[] = {"build", "--quiet", "--message-format=short", "--bin",
                                "norvane-effects"};
    if (auto built = cargo(dir, args, kHarnessTitle, program_id, std::nullopt, explain); !built) {
      return std::unexpected(built.error());
    }
    (void)text::write_file(dir / kStampFile, digest);  // without it the next compile builds again
  }

  if (wasm) {
    // write_harness leaves identical files alone, so this rewrites only files that differ from the
    // assembled ones before the release build.
    if (auto written = write_harness(dir, files); !written) return std::unexpected(written.error());
    const std::string args[] = {"build",     "--quiet",  "--lib",
                                "--release", "--target", "wasm32-unknown-unknown"};
    // This build passes the hint about installing the WebAssembly target.
    if (auto built = cargo(dir, args, kWorkerTitle, program_id, kWasmHint, explain); !built) {
      return std::unexpected(built.error());
    }
    auto module = text::read_file(dir / kWasmModule);
    if (!module) {
      return std::unexpected(harness_error(kWorkerTitle, module.error().message(), program_id));
    }
    // The module's bytes are copied as read, for base64 encoding in the bundle.
    build.wasm = std::vector<std::uint8_t>(module->begin(), module->end());
  }

  for (const Closure& closure : closures) {
    // Each effect gets its key and the native program's path, in the order of the closures and
    // with the other fields empty.
    build.effects.push_back(
        model::Effect{closure.key, std::nullopt, std::nullopt, std::nullopt, program});
  }
  return build;
}

}  // namespace norvane_adapters::rust_harness
