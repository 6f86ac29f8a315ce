/*
 * Runs the `bench` and `verify` commands. `launch` resolves the working directory, the project
 * config and the tool paths, builds the adapter registry and hands over to `launch_with`. That
 * function discovers and compiles the project's programs, selects one by name, reads its input,
 * events and effect source, and packs them with every program's artifact into a BenchRequest for
 * `run`. The summary is printed before the optional report is written and before `verdict_error`
 * turns a failed recovery into an error. The registry's adapters are shut down whichever path
 * `launch_with` leaves by.
 */
#include "verify/launch.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <system_error>

#include "adapters/discovery.hpp"
#include "adapters/registry.hpp"
#include "cli/output.hpp"
#include "system/tools.hpp"
#include "cli/text.hpp"
#include "engine/ir/encode.hpp"
#include "cli/json_input.hpp"
#include "verify/execute.hpp"
#include "verify/measure.hpp"

namespace norvane_verify::bench {

namespace {

using nlohmann::json;
using norvane_adapters::model::Program;

namespace text {
constexpr std::string_view program_not_found = "Program not found";
constexpr std::string_view program_ambiguous = "Program name is ambiguous";
constexpr std::string_view program_label = "Program";
constexpr std::string_view invalid_input = "Invalid input";
constexpr std::string_view invalid_events = "Invalid events";
constexpr std::string_view events_not_object =
    "The events file must be a JSON object of event name to payload or payload array.";
constexpr std::string_view write_failed = "Failed to write {}: {}";
constexpr std::string_view written = "Results written to {}\n";
constexpr std::string_view recovery_failed = "Recovery check failed";
}  // namespace text

// The report text and one line feed, at the path as the user wrote it.
CliResult<> write_report(const std::string& path, std::string_view report) {
  // The report always gets a trailing line feed. A failed write becomes a plain error naming the
  // path as given and the system's message, e.g. "Failed to write missing/report.json: No such
  // file or directory".
  const auto written = norvane_cli::text::write_file(path, std::string(report) + "\n");
  if (!written) {
    return std::unexpected(
        CliError::plain(fmt::format(text::write_failed, path, written.error().message())));
  }
  return {};
}

// Returns false when the artifact cannot be decoded or its entry names no function. An unreadable
// artifact therefore falls back to the default input instead of failing here.
bool entry_takes_no_parameter(std::string_view artifact_json) {
  const auto artifact = nrx_ir::encode::decode_artifact(artifact_json);
  if (!artifact) return false;
  const auto* entry = artifact->function(artifact->program.entry);
  return entry != nullptr && entry->param_count == 0;
}

}  // namespace

CliResult<> launch(bool verify, const std::string& program, const std::optional<std::string>& input,
                   const std::optional<std::string>& effects,
                   const std::optional<std::string>& events,
                   std::optional<norvane_cli::cli::Faults> faults,
                   const std::optional<std::string>& out) {
  // The error-code overload turns a missing working directory into a plain CLI error instead of an
  // exception.
  std::error_code ec;
  const auto dir = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(CliError::plain(ec.message()));
  const auto config = norvane_cli::config::load_config(dir);
  if (!config) return std::unexpected(config.error());
  const auto tools = norvane_system::paths::tools();
  if (!tools) return std::unexpected(CliError::plain(tools.error()));
  // Shared: the live effect source keeps the registry as long as it lives.
  auto registry = std::make_shared<const norvane_adapters::Registry>(*tools);
  // `verify` always crashes at some checkpoints; sampled ones unless told otherwise.
  const LaunchArgs args{
      verify,
      program,
      input,
      effects,
      events,
      verify ? std::optional(faults.value_or(norvane_cli::cli::Faults::Sample)) : std::nullopt,
      out};
  // The summary sink is standard output here; `launch_with` takes it as a parameter so the caller
  // chooses where text goes.
  return launch_with(args, *config, std::move(registry), norvane_cli::output::print);
}

CliResult<> launch_with(const LaunchArgs& args, const norvane_cli::config::ProjectConfig& config,
                        SharedRegistry registry, const Print& print) {
  // Built before anything that can fail, so its destructor shuts the adapters down on each early
  // error return as well as on success.
  const norvane_adapters::ShutdownOnExit shutdown(*registry);
  const auto programs =
      norvane_adapters::compile::discover(config.root, config.programs, *registry);
  if (!programs) return std::unexpected(programs.error());
  const auto selected = select_program(*programs, args.program);
  if (!selected) return std::unexpected(selected.error());
  const Program& program = **selected;
  // `read_input` decodes the artifact only when `--input` is absent, to learn whether the entry
  // takes a parameter.
  auto input = read_input(args.input, program.artifact_json);
  if (!input) return std::unexpected(std::move(input.error()));
  auto events = read_events(args.events);
  if (!events) return std::unexpected(std::move(events.error()));
  // The registry is passed shared because a live effect source keeps it alive for as long as the
  // source lives.
  auto effects = load_effects(args.effects, program, *programs, registry);
  if (!effects) return std::unexpected(std::move(effects.error()));

  // Every discovered program, the selected one included, is keyed by id so that a child invocation
  // can find the artifact it needs.
  std::map<std::string, std::string, std::less<>> children;
  for (const Program& child : *programs) children.emplace(child.id, child.artifact_json);
  // `has_effects` comes from the program's declared effects; `run` refuses such a program when no
  // effect source was chosen.
  auto report = run(BenchRequest{
      .effects = std::move(*effects),
      .program_id = program.id,
      .artifact_json = program.artifact_json,
      .artifact_hash = program.artifact_hash,
      .events = std::move(*events),
      .input = std::move(*input),
      .children = std::move(children),
      .has_effects = !program.effects.empty(),
      .faults = args.faults,
  });
  if (!report) return std::unexpected(std::move(report.error()));

  // The summary comes first, so that a failing write or verdict still shows it.
  print(render(*report, args.verify));
  if (args.out) {
    // A failed `report_text` returns its error without writing anything, after the summary has
    // already been printed.
    const auto text = report_text(*report);
    if (!text) return std::unexpected(text.error());
    if (auto written = write_report(*args.out, *text); !written) return written;
    print(fmt::format(text::written, *args.out));
  }
  // Reached only after any requested report was written. For `bench` there is no fault-injection
  // section, so this is success.
  return verdict_error(*report);
}

// Counts every program `chosen_by` the name instead of stopping at the first one. Exactly one
// match succeeds; zero gives "Program not found" and two or more give "Program name is ambiguous",
// both carrying the name as the Program detail.
CliResult<const Program*> select_program(std::span<const Program> programs, std::string_view name) {
  const Program* found = nullptr;
  std::size_t matches = 0;
  for (const Program& program : programs) {
    if (norvane_adapters::model::chosen_by(program, name)) {
      found = &program;
      ++matches;
    }
  }
  if (matches == 1) return found;
  return std::unexpected(
      CliError(std::string(matches == 0 ? text::program_not_found : text::program_ambiguous))
          .detail(std::string(text::program_label), std::string(name)));
}

CliResult<std::vector<std::pair<std::string, json>>> read_events(
    const std::optional<std::string>& events) {
  std::vector<std::pair<std::string, json>> queued;
  // An absent `--events` yields an empty queue, not an error.
  if (!events) return queued;
  auto value = norvane_cli::commands::read_json(events, false, text::invalid_events);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!value->is_object()) {
    return std::unexpected(
        CliError(std::string(text::invalid_events)).message(std::string(text::events_not_object)));
  }
  // A plain JSON object keeps its members in byte order of their names.
  for (auto& [name, payload] : value->items()) {
    // A payload that is not an array is queued as one event. An array queues each of its elements
    // under the same name, so an empty array queues nothing and an inner array stays one payload.
    // For example, {"paid":[1,2],"Zed":null} queues Zed=null, then paid=1 and paid=2.
    if (!payload.is_array()) {
      queued.emplace_back(name, std::move(payload));
      continue;
    }
    for (auto& element : payload) queued.emplace_back(name, std::move(element));
  }
  return queued;
}

CliResult<json> read_input(const std::optional<std::string>& input,
                           std::string_view artifact_json) {
  // The empty array is spread by `arguments` into zero arguments. In every other case, given text
  // or absent, `read_json` decides the value.
  if (!input && entry_takes_no_parameter(artifact_json)) return json::array();
  return norvane_cli::commands::read_json(input, true, text::invalid_input);
}

CliResult<> verdict_error(const Report& report) {
  // Success when there is no fault-injection section or `recovered` accepts it. Otherwise the
  // error lists all four counts, zeros included.
  if (!report.fault_injection || recovered(*report.fault_injection)) return {};
  const FaultInjection& f = *report.fault_injection;
  return std::unexpected(CliError(std::string(text::recovery_failed))
                             .detail("Failed recoveries", std::to_string(f.failed_recoveries))
                             .detail("Result mismatches", std::to_string(f.result_mismatches))
                             .detail("Duplicate effects", std::to_string(f.duplicate_effects))
                             .detail("Missing effects", std::to_string(f.missing_effects)));
}

}  // namespace norvane_verify::bench
