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
#include "system/digest.hpp"
#include "system/process.hpp"
#include "system/tools.hpp"

namespace norvane_adapters::rust_harness {
namespace {

namespace fs = std::filesystem;
namespace text = norvane_cli::text;

constexpr std::string_view kEffectsDir = ".norvane/effects";
constexpr std::string_view kManifest = "Cargo.toml";
constexpr std::string_view kStampFile = ".built";
constexpr std::string_view kNativeProgram = "target/debug/norvane-effects";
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
constexpr std::string_view kRebuilding = "Building the Rust effects of {}…\n";

// The harness's own dependency; the user's lines naming it, or the product's
// own crates, are not copied.
constexpr std::string_view kJsonCrateLine = "serde_json = \"1\"";
constexpr std::array<std::string_view, 3> kOwnCrates = {"norvane", "nrx-rust-prelude",
                                                        "serde_json"};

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

constexpr std::string_view kHandlersHead = R"(use serde_json::Value;

// The harness answers on standard output: what an effect prints goes to
// standard error, so that it never becomes the answer.
#[allow(unused_macros)]
macro_rules! print {
    ($($arg:tt)*) => { eprint!($($arg)*) };
}
#[allow(unused_macros)]
macro_rules! println {
    ($($arg:tt)*) => { eprintln!($($arg)*) };
}

fn require_f64(input: &Value, name: &str) -> Result<f64, String> {
    input.get(name).and_then(Value::as_f64).ok_or_else(|| format!("missing {name}"))
}

fn require_bool(input: &Value, name: &str) -> Result<bool, String> {
    input.get(name).and_then(Value::as_bool).ok_or_else(|| format!("missing {name}"))
}

fn require_string(input: &Value, name: &str) -> Result<String, String> {
    input
        .get(name)
        .and_then(Value::as_str)
        .map(str::to_owned)
        .ok_or_else(|| format!("missing {name}"))
}

)";

constexpr std::string_view kHandlerHead =
    "fn effect_{}(input: &serde_json::Value) -> Result<serde_json::Value, String> {{";
// The body stays a closure's, so that its `return` and `?` leave the
// closure, as in the program.
constexpr std::string_view kHandlerValue = "    let value = (move || {})();";
constexpr std::string_view kHandlerResult =
    "    serde_json::to_value(value).map_err(|error| error.to_string())";
constexpr std::string_view kArm = "        {} => effect_{}(&input),";
constexpr std::string_view kDispatchHead =
    "pub fn dispatch(key: &str, input: &Value) -> Result<Value, String> {\n    match key {\n";
constexpr std::string_view kDispatchTail =
    "        _ => Err(format!(\"unknown effect {key}\")),\n    }\n}\n";

std::string join(const std::vector<std::string>& pieces, std::string_view separator) {
  return fmt::to_string(fmt::join(pieces, separator));
}

CliError harness_error(std::string_view title, std::string reason, std::string_view program_id) {
  return CliError(std::string(title))
      .detail("Reason", std::move(reason))
      .detail("Program", std::string(program_id));
}

// The user's manifest nearest to the program file, never outside the root.
std::optional<fs::path> find_manifest(const fs::path& root, std::string_view file) {
  std::error_code ec;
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
  while (!lies_within(target, base)) {
    ++ups;
    if (!base.has_relative_path()) break;
    base = base.parent_path();
  }
  fs::path result;
  for (std::size_t i = 0; i < ups; ++i) result /= "..";
  const fs::path rest = lies_within(target, base) ? target.lexically_relative(base) : fs::path();
  if (rest != ".") result /= rest;
  std::string out = result.generic_string();
  std::replace(out.begin(), out.end(), '\\', '/');
  if (out.empty() || out.front() != '.') out = "./" + out;
  return out;
}

std::string_view trim_start(std::string_view s) {
  const std::string_view trimmed = text::trim(s);
  return s.substr(trimmed.data() - s.data());
}

// Every `path = "…"` value of one dependency line rewritten. The four letters
// "path" anywhere start a key and the first "=" after them ends it, so a
// `pathfinder = "1"` line is read as a path too.
std::string rewrite_paths(std::string_view line, const fs::path& crate_dir,
                          const fs::path& manifest_dir) {
  std::string out;
  for (std::size_t at = line.find("path"); at != std::string_view::npos; at = line.find("path")) {
    out += line.substr(0, at);
    const std::string_view after = line.substr(at + 4);
    const std::size_t equals = after.find('=');
    const std::string_view value = equals == std::string_view::npos
                                       ? std::string_view()
                                       : trim_start(after.substr(equals + 1));
    const std::size_t close = value.starts_with('"') ? value.find('"', 1) : std::string_view::npos;
    if (close == std::string_view::npos) return out.append(line.substr(at));
    out += "path = \"" + rewrite_path(crate_dir, manifest_dir, value.substr(1, close - 1)) + "\"";
    line = value.substr(close + 1);
  }
  return out.append(line);
}

bool copied(std::string_view line) {
  const std::string_view trimmed = text::trim(line);
  if (trimmed.empty() || trimmed.starts_with('#')) return false;
  const std::string_view start = trim_start(line);
  for (const std::string_view own : kOwnCrates) {
    if (start.starts_with(own)) return false;
  }
  return true;
}

// The lines of a file a user may have written with "\r\n" endings.
std::vector<std::string_view> lines(std::string_view text_in) {
  std::vector<std::string_view> out = nrx_base::text::split_lines(text_in);
  for (std::string_view& line : out) {
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  return out;
}

// A program id names the crate's directory: it must be one plain name.
bool names_directory(std::string_view id) {
  return !id.empty() && id != "." && id != ".." &&
         id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// The program's line `line` (from 1) with a caret under `column`, each on
// a line of its own after a newline; nothing without the source.
std::string line_under(std::string_view source, std::size_t line, std::size_t column) {
  const std::vector<std::string_view> all = lines(source);
  if (line == 0 || line > all.size() || column == 0) return {};
  return fmt::format("\n{:>5} | {}\n      | {}^", line, all[line - 1], std::string(column - 1, ' '));
}

void announce_build(std::string_view program_id, bool first) {
  const std::string line = first ? fmt::format(kBuilding, program_id)
                                 : fmt::format(kRebuilding, program_id);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string rust_string(std::string_view text_in) {
  return nlohmann::json(std::string(text_in))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string binder(const Capture& capture) {
  using Binder = fmt::format_string<const std::string&, std::string>;
  Binder format = "let {}: String = require_string(input, {})?;";
  if (capture.type_name == "f64") format = "let {}: f64 = require_f64(input, {})?;";
  if (capture.type_name == "bool") format = "let {}: bool = require_bool(input, {})?;";
  return fmt::format(format, capture.name, rust_string(capture.name));
}

HarnessSources harness_sources(const std::vector<Closure>& closures,
                               const std::vector<std::string>& imports) {
  HarnessSources sources;
  for (std::size_t i = 0; i < closures.size(); ++i) {
    const Closure& closure = closures[i];
    std::vector<std::string> bindings;
    for (const std::string& line : imports) {
      bindings.push_back("    #[allow(unused_imports)]\n    " + line);
    }
    for (const Capture& capture : closure.captures) bindings.push_back("    " + binder(capture));
    sources.handlers.push_back(
        join({fmt::format(kHandlerHead, i), join(bindings, "\n"),
              fmt::format(kHandlerValue, closure.body), std::string(kHandlerResult), "}"},
             "\n"));
    sources.arms.push_back(fmt::format(kArm, rust_string(closure.key), i));
  }
  return sources;
}

HarnessFiles harness_files(const std::vector<Closure>& closures, std::string_view dependencies,
                           const std::vector<std::string>& imports) {
  const HarnessSources sources = harness_sources(closures, imports);
  HarnessFiles files;
  files.cargo_toml =
      fmt::format("{}{}\n{}\n[workspace]\n", kCargoTomlHead, kJsonCrateLine, dependencies);
  files.main_rs = norvane_embedded::kRustHarnessMain;
  files.lib_rs = norvane_embedded::kRustHarnessLib;
  files.handlers_rs = fmt::format("{}{}\n\n{}{}\n{}", kHandlersHead, join(sources.handlers, "\n\n"),
                                  kDispatchHead, join(sources.arms, "\n"), kDispatchTail);
  return files;
}

std::string copied_dependencies(const fs::path& root, std::string_view file,
                                const fs::path& crate_dir) {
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
  for (++it; it != all.end() && !trim_start(*it).starts_with('['); ++it) {
    if (!copied(*it)) continue;
    out += rewrite_paths(*it, crate_dir, manifest->parent_path());
    out += '\n';
  }
  return out;
}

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
  all.insert(all.end(), {"--manifest-path", (dir / kManifest).string(), "--target-dir",
                         (dir / "target").string()});
  const auto with_hint = [&](CliError error) {
    return hint ? std::move(error).hint(std::string(*hint)) : std::move(error);
  };
  const auto& cargo = norvane_system::paths::cargo();
  const auto run = norvane_system::paths::command_output(cargo.program, all, {}, cargo.env);
  if (!run)
    return std::unexpected(with_hint(harness_error(title, run.error().message(), program_id)));
  if (run->status.success()) return {};
  std::string reason(text::trim(nrx_base::utf8::lossy(run->standard_error)));
  if (reason.empty()) reason = text::trim(nrx_base::utf8::lossy(run->standard_output));
  if (reason.empty()) reason = kCargoFailed;
  if (explain) reason = explain(std::move(reason));
  return std::unexpected(with_hint(harness_error(title, std::move(reason), program_id)));
}

std::vector<std::string> buildable_imports(const std::vector<std::string>& imports,
                                           std::string_view dependencies) {
  // The crates the harness builds with: the standard library's, serde_json
  // and the dependencies copied from the user's manifest (`name = …`, a
  // dash read as an underscore, as Rust names the crate).
  std::vector<std::string> crates = {"std", "core", "alloc", "serde_json"};
  for (const std::string_view line : lines(dependencies)) {
    std::string name(text::trim(line.substr(0, line.find('='))));
    std::ranges::replace(name, '-', '_');
    if (!name.empty()) crates.push_back(std::move(name));
  }
  std::vector<std::string> found;
  for (const std::string& line : imports) {
    std::string_view path = text::trim(line);
    if (path.starts_with("pub ")) path = text::trim(path.substr(4));
    path = text::trim(path.substr(4));  // "use "
    if (path.starts_with("::")) path.remove_prefix(2);
    const std::string root(path.substr(0, path.find_first_of(":{; ")));
    if (std::ranges::find(crates, root) != crates.end()) found.push_back(line);
  }
  return found;
}

std::string program_places(std::string cargo_output, std::string_view handlers_rs,
                           const std::vector<Closure>& closures, std::string_view file,
                           std::string_view source) {
  // The first line of each body, in the order of the closures: the line of
  // its handler's value, where the body follows the value's opening brace.
  const std::string_view value_prefix = "    let value = (move || ";
  std::vector<std::size_t> first_lines;
  const std::vector<std::string_view> lines = nrx_base::text::split_lines(handlers_rs);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with(value_prefix)) first_lines.push_back(i + 1);
  }
  // Each "src/handlers.rs:LINE:COLUMN" of the output.
  const std::string_view name = "src/handlers.rs:";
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
    if (!found_line || at >= cargo_output.size() || cargo_output[at] != ':') continue;
    ++at;
    const auto found_column = digits(at);
    if (!found_column) continue;
    for (std::size_t i = 0; i < closures.size() && i < first_lines.size(); ++i) {
      const auto lines = static_cast<std::size_t>(std::ranges::count(closures[i].body, '\n'));
      const bool first = *found_line == first_lines[i];
      if (*found_line < first_lines[i] || *found_line > first_lines[i] + lines ||
          (first && *found_column <= value_prefix.size())) {
        continue;
      }
      const std::size_t program_line = closures[i].line + *found_line - first_lines[i];
      const std::size_t program_column =
          first ? closures[i].column + *found_column - value_prefix.size() - 1 : *found_column;
      out.append(cargo_output, copied, start - copied);
      out += fmt::format("{}:{}:{}", file, program_line, program_column);
      // The rest of cargo's line, then the program's line it names.
      const std::size_t end = std::min(cargo_output.find('\n', at), cargo_output.size());
      out.append(cargo_output, at, end - at);
      out += line_under(source, program_line, program_column);
      copied = at = end;
      break;
    }
  }
  out.append(cargo_output, copied);
  return out;
}

std::vector<fs::path> manifests_upward(const fs::path& root, const fs::path& file) {
  std::error_code ec;
  const fs::path top = fs::absolute(root, ec).lexically_normal();
  fs::path dir = fs::absolute(file, ec).parent_path().lexically_normal();
  std::vector<fs::path> manifests;
  while (lies_within(dir, top)) {
    manifests.push_back(dir / kManifest);
    if (!dir.has_relative_path()) break;
    dir = dir.parent_path();
  }
  return manifests;
}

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
  return Scan{norvane_rust_extract::extract(source), norvane_rust_extract::imports(source),
              std::string(source)};
}

CliResult<HarnessBuild> build_effects(const fs::path& root, std::string_view program_id,
                                      std::string_view file, std::string_view source, bool wasm) {
  return build_effects(root, program_id, file, scan(source), wasm);
}

CliResult<HarnessBuild> build_effects(const fs::path& root, std::string_view program_id,
                                      std::string_view file, const Scan& scan, bool wasm) {
  const auto& closures = scan.closures;
  if (!closures) return std::unexpected(harness_error(kHarnessTitle, closures.error(), program_id));
  HarnessBuild build;
  if (closures->empty()) return build;
  // The id comes from the user's manifest; it must not lead out of the
  // effects directory.
  if (!names_directory(program_id)) {
    return std::unexpected(harness_error(kHarnessTitle, std::string(kBadProgramId), program_id));
  }

  const fs::path dir = root / kEffectsDir / program_id;
  const fs::path program = dir / kNativeProgram;
  const std::string dependencies = copied_dependencies(root, file, dir);
  const HarnessFiles files =
      harness_files(*closures, dependencies, buildable_imports(scan.imports, dependencies));
  const std::string digest = stamp(files);
  std::error_code ec;
  const bool first = !fs::is_regular_file(program, ec);
  if (first || text::read_file(dir / kStampFile) != digest) {
    if (auto written = write_harness(dir, files); !written) return std::unexpected(written.error());
    announce_build(program_id, first);
    // One line per finding, which names the program's place and shows its
    // line rather than the generated one.
    const std::string args[] = {"build", "--quiet", "--message-format=short", "--bin",
                                "norvane-effects"};
    const auto explain = [&](std::string output) {
      return program_places(std::move(output), files.handlers_rs, *closures, file, scan.source);
    };
    if (auto built = cargo(dir, args, kHarnessTitle, program_id, std::nullopt, explain); !built) {
      return std::unexpected(built.error());
    }
    (void)text::write_file(dir / kStampFile, digest);  // without it the next compile builds again
  }

  if (wasm) {
    if (auto written = write_harness(dir, files); !written) return std::unexpected(written.error());
    const std::string args[] = {"build",     "--quiet",  "--lib",
                                "--release", "--target", "wasm32-unknown-unknown"};
    if (auto built = cargo(dir, args, kWorkerTitle, program_id, kWasmHint); !built) {
      return std::unexpected(built.error());
    }
    auto module = text::read_file(dir / kWasmModule);
    if (!module) {
      return std::unexpected(harness_error(kWorkerTitle, module.error().message(), program_id));
    }
    build.wasm = std::vector<std::uint8_t>(module->begin(), module->end());
  }

  for (const Closure& closure : *closures) {
    build.effects.push_back(
        model::Effect{closure.key, std::nullopt, std::nullopt, std::nullopt, program});
  }
  return build;
}

}  // namespace norvane_adapters::rust_harness
