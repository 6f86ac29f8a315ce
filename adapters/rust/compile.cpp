// The Rust compiler run: `nrx-rust-compile` on a temporary copy of the
// source, then the effect harness of the program's effects.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "adapters/discovery.hpp"
#include "adapters/rust/compile.hpp"
#include "adapters/rust/harness.hpp"
#include "base/utf8.hpp"
#include "cli/json_access.hpp"
#include "cli/text.hpp"
#include "system/files.hpp"
#include "system/process.hpp"

namespace norvane_adapters::compile {
namespace {

namespace fs = std::filesystem;
namespace text = norvane_cli::text;
using nlohmann::json;
using norvane_cli::json_access::string_at;

// The compiler reads this temporary name; the user's project-relative path is passed separately,
// through the file-name option.
constexpr std::string_view kCopyName = "program.rs";
// Spans and refusals name the user's file, not the copy the compiler reads.
constexpr std::string_view kFileNameOption = "--file-name";
constexpr std::string_view kNameKey = "name";

constexpr std::string_view kUnavailable = "Rust compiler unavailable";
constexpr std::string_view kFailed = "Compilation failed";
constexpr std::string_view kFailedSilently = "Rust compilation failed.";

// The package name on the first line of a manifest that starts with "name"
// and gives a value, whatever table it sits in.
std::optional<std::string> manifest_name(std::string_view manifest) {
  while (!manifest.empty()) {
    const std::size_t end = manifest.find('\n');
    // Trimming also drops the carriage return of a CRLF line end.
    std::string_view line = text::trim(manifest.substr(0, end));
    manifest = end == std::string_view::npos ? std::string_view() : manifest.substr(end + 1);
    if (!line.starts_with(kNameKey)) continue;
    // Worked example: the line `name = "rates"` leaves ` = "rates"` after the key. The leading '='
    // and the spaces are dropped, then the quotes, which gives `rates`.
    std::string_view value = text::trim(line.substr(kNameKey.size()));
    while (value.starts_with('=')) value.remove_prefix(1);
    value = text::trim(value);
    while (value.starts_with('"')) value.remove_prefix(1);
    while (value.ends_with('"')) value.remove_suffix(1);
    // A line whose value is empty after stripping, such as `name = ""`, is skipped and the search
    // goes on to later lines.
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

}  // namespace

CliResult<Compiled> compile_rust(std::string_view source, std::string_view file,
                                 std::string_view program_id, const fs::path& root,
                                 const fs::path& compiler) {
  // Scans the source here, then delegates. A caller that already holds a scan calls the other
  // overload, so the compile and the bundle share one scan.
  return compile_rust(source, rust_harness::scan(source), file, program_id, root, compiler);
}

CliResult<Compiled> compile_rust(std::string_view source, const rust_harness::Scan& scan,
                                 std::string_view file, std::string_view program_id,
                                 const fs::path& root, const fs::path& compiler) {
  // Declared before the block so that the result outlives the temporary copy, which is removed
  // when the block ends.
  std::expected<norvane_system::paths::CommandOutput, std::error_code> run;
  {
    auto copy = norvane_system::paths::temp_file(kCopyName, source);
    if (!copy) return std::unexpected(CliError::plain(copy.error().message()));
    const std::string& native = copy->path().native();
    // A temporary path that is not valid UTF-8 is passed as an empty argument instead of an
    // altered one.
    const std::string args[] = {std::string(kFileNameOption), std::string(file),
                                nrx_base::utf8::is_valid(native) ? native : std::string()};
    run = norvane_system::paths::command_output(compiler.string(), args, {});
  }  // the copy is removed here, whatever the compiler did
  // Here the compiler program could not be started at all. That case differs from the compiler
  // running and failing below, and only this error carries the install hint.
  if (!run) {
    return std::unexpected(CliError(std::string(kUnavailable))
                               .detail("File", std::string(file))
                               .detail("Reason", run.error().message())
                               .hint(std::string(adapter::kRustCompilerHint)));
  }
  if (!run->status.success()) {
    std::string reason(text::trim(nrx_base::utf8::lossy(run->standard_error)));
    // A failure that printed nothing on standard error still gets a reason.
    if (reason.empty()) reason = kFailedSilently;
    return std::unexpected(compile_failure(kFailed, file, reason));
  }

  // The trimmed standard output is the artifact itself. Its text is kept exactly as printed for
  // the result, while the parsed copy is used only to read fields.
  std::string artifact(text::trim(nrx_base::utf8::lossy(run->standard_output)));
  const json parsed = norvane_cli::json_access::parse_artifact(artifact);
  if (parsed.is_discarded()) {
    return std::unexpected(artifact_not_json(file));
  }
  std::string version = string_at(parsed, "/envelope/frontend_version");
  // An empty reported version is not checked. Any other version must equal the required one
  // exactly.
  if (!version.empty() && version != kRequiredCompilerVersion) {
    return std::unexpected(versions::mismatch("rust", version, file));
  }

  // The native harness is built only after the artifact has been accepted; `false` asks for no
  // WebAssembly module. A harness error is passed on unchanged.
  auto harness = rust_harness::build_effects(root, program_id, file, scan, false);
  if (!harness) return std::unexpected(std::move(harness.error()));
  return Compiled{
      .artifact_json = std::move(artifact),
      .artifact_hash = string_at(parsed, "/envelope/artifact_hash"),
      .frontend_version = std::move(version),
      .effects = std::move(harness->effects),
  };
}

}  // namespace norvane_adapters::compile

namespace norvane_adapters::adapter {

CliError missing_rust_compiler() {
  return CliError("Rust compiler unavailable")
      .detail("Reason", "The Rust compiler binary was not found.")
      .hint(std::string(kRustCompilerHint));
}

}  // namespace norvane_adapters::adapter

namespace norvane_adapters::compile {

std::string rust_program_id(std::string_view stem, const fs::path& path, const fs::path& root) {
  // Examples: stem "rates" gives "rates". Stem "main" under a Cargo.toml with `name = "my-rates"`
  // gives "my-rates". Stem "main" with no manifest giving a name stays "main".
  if (stem != "main" && stem != "lib") return std::string(stem);
  // Manifests are tried nearest first. One that cannot be read, or that has no name line, passes
  // the search on to the next one up.
  for (const fs::path& manifest : rust_harness::manifests_upward(root, path)) {
    if (const auto text = text::read_utf8_file(manifest)) {
      if (auto name = manifest_name(*text)) return std::move(*name);
    }
  }
  return std::string(stem);
}

CliResult<std::optional<std::vector<std::uint8_t>>> rust_effect_wasm(
    const fs::path& root, const model::Program& program) {
  // Without effects nothing is scanned or built.
  if (program.effects.empty()) return std::nullopt;
  return rust_effect_wasm(root, program, rust_harness::scan(program.source));
}

CliResult<std::optional<std::vector<std::uint8_t>>> rust_effect_wasm(
    const fs::path& root, const model::Program& program, const rust_harness::Scan& scan) {
  if (program.effects.empty()) return std::nullopt;
  auto build = rust_harness::build_effects(root, program.id, program.file, scan, true);
  if (!build) return std::unexpected(std::move(build.error()));
  // The module is present because `true` asked build_effects for the WebAssembly build.
  return std::move(build->wasm);
}

}  // namespace norvane_adapters::compile
