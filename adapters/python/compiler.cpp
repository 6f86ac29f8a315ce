#include "adapters/python/compiler.hpp"

#include <array>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <vector>

#include "adapters/adapter.hpp"
#include "adapters/discovery.hpp"
#include "adapters/registry.hpp"
#include "base/utf8.hpp"
#include "cli/json_access.hpp"
#include "cli/text.hpp"
#include "system/process.hpp"
#include "system/tools.hpp"

namespace norvane_adapters::python {
namespace {

using nlohmann::json;

constexpr std::string_view kPython = "python3";
constexpr std::string_view kLanguage = "python";
constexpr std::string_view kInstall = "python3 -m pip install norvane";
constexpr std::string_view kFailed = "Compilation failed";
constexpr std::string_view kFailedDefault = "Python compilation failed.";
constexpr std::string_view kHandlersFailed = "Failed to load effect handlers";
constexpr std::string_view kHandlersDefault = "Could not evaluate effect callbacks.";

// The scripts run with the project directory as their working directory, and
// `-c` puts that directory first on the module path: a project file named
// json.py or nrx_engine.py would be imported in place of the real module.
// Python 3.11 leaves it off the path when this is set.
constexpr std::string_view kSafePath = "PYTHONSAFEPATH=1";

// python3 as the search path names it, looked up once per value of PATH (so
// once a command): a compile starts it four times a file.
std::string python_program() {
  static std::mutex mutex;
  static std::string searched;
  static std::string found;
  const char* path = std::getenv("PATH");
  const std::string current = path != nullptr ? path : "";
  const std::lock_guard lock(mutex);
  if (found.empty() || current != searched) {
    searched = current;
    found = norvane_system::paths::find_program(std::string(kPython)).value_or("");
  }
  return found.empty() ? std::string(kPython) : found;
}

constexpr std::string_view kVersionScript = R"(
import json, sys
try:
    from nrx_engine import PACKAGE_VERSION
except ModuleNotFoundError:
    json.dump({"status": "missing"}, sys.stdout)
    raise SystemExit(0)
json.dump({"status": "ok", "version": PACKAGE_VERSION}, sys.stdout)
)";
static_assert(kVersionScript.size() == 235);

constexpr std::string_view kCompileScript = R"(
import json, sys
from nrx_engine import CompileError, artifact_json, compile

filename = sys.argv[1]
source = sys.stdin.read()
try:
    artifact = compile(source, filename=filename)
    sys.stdout.write(artifact_json(artifact))
except CompileError as err:
    payload = {"ok": False, "message": str(err), "file": getattr(err, "filename", filename)}
    span = getattr(err, "span", None)
    if span:
        payload["span"] = span
    json.dump(payload, sys.stderr)
    sys.exit(2)
)";
static_assert(kCompileScript.size() == 483);

// The effect calls of the file, found through the names that top-level
// `from norvane import` statements bind (as `nrx_engine.callbacks` finds
// them). A call through the module (`norvane.effect`) is not one.
constexpr std::string_view kEffectCalls = R"(
import ast, json, sys

filename = sys.argv[1]
tree = ast.parse(sys.stdin.read(), filename)
aliases = {}
for node in tree.body:
    if isinstance(node, ast.ImportFrom) and node.module == "norvane":
        for name in node.names:
            aliases[name.asname or name.name] = name.name


def effect_calls():
    calls = []
    for node in ast.walk(tree):
        if (isinstance(node, ast.Call) and isinstance(node.func, ast.Name)
                and aliases.get(node.func.id) == "effect" and len(node.args) >= 2
                and isinstance(node.args[0], ast.Constant)
                and isinstance(node.args[0].value, str)):
            calls.append(node)
    # In source order, so that the last call of a key is the one kept.
    return sorted(calls, key=lambda call: (call.lineno, call.col_offset))

)";

// Each callback is evaluated once more, with no built-ins, for the value kept:
// it sees neither the program's names nor Python's, and runs under the same
// bounds as the compile's own trial of it, in a process group that is ended
// when it is over.
constexpr std::string_view kValuesScript = R"(
import json, sys
from nrx_engine.callbacks import kept_values

json.dump(kept_values(sys.stdin.read(), sys.argv[1]), sys.stdout)
)";

constexpr std::string_view kSourcesTail = R"(
sources = {}
for call in effect_calls():
    sources[call.args[0].value] = ast.unparse(call.args[1])
json.dump(sources, sys.stdout)
)";

const std::string kSourcesScript = std::string(kEffectCalls) + std::string(kSourcesTail);

// The whole text as JSON; a discarded value when it is not JSON.
json parse(std::string_view text) { return json::parse(text, nullptr, false); }

bool is_json(const json& value) { return !value.is_discarded(); }

// The string reached through the object members `path`, when there is one.
std::optional<std::string> string_at(const json& document,
                                     std::initializer_list<std::string_view> path) {
  const json* at = &document;
  for (const std::string_view key : path) {
    if (!at->is_object()) return std::nullopt;
    const auto found = at->find(std::string(key));
    if (found == at->end()) return std::nullopt;
    at = &*found;
  }
  if (!at->is_string()) return std::nullopt;
  return at->get<std::string>();
}

// The failure text of a rejected compile: the compile-error object's message,
// else what the interpreter reported.
std::string compile_failure_text(const RunResult& result) {
  const std::string& report =
      result.standard_error.empty() ? result.standard_output : result.standard_error;
  if (auto message = string_at(parse(report), {"message"})) return std::move(*message);
  const std::string_view trimmed = norvane_cli::text::trim(result.standard_error);
  return std::string(trimmed.empty() ? kFailedDefault : trimmed);
}

// One effect per key the values script reported, in key order, with the
// source text the sources script found for the same key.
std::vector<model::Effect> effects_of(const json& values, const json& sources) {
  std::vector<model::Effect> effects;
  if (!values.is_object()) return effects;
  for (const auto& [key, value] : values.items()) {
    model::Effect effect{.key = key, .value = value};
    effect.source = string_at(sources, {key});
    effects.push_back(std::move(effect));
  }
  return effects;
}

}  // namespace

CliError missing(std::string_view file) {
  return CliError("Python compiler unavailable")
      .message("Python compiler support is not installed.")
      .detail("File", std::string(file))
      .detail("Install", std::string(kInstall));
}

CliResult<RunResult> run(std::string_view script, std::string_view file, std::string_view input) {
  const std::vector<std::string> args = {"-c", std::string(script), std::string(file)};
  std::vector<std::string> env = norvane_system::paths::compiler_env();
  env.emplace_back(kSafePath);
  auto output = norvane_system::paths::command_output(python_program(), args, input, env);
  if (!output) return std::unexpected(missing(file));
  return RunResult{nrx_base::utf8::lossy(output->standard_output),
                   nrx_base::utf8::lossy(output->standard_error),
                   output->status.success()};
}

CliResult<std::string> installed_version(std::string_view file) {
  auto result = run(kVersionScript, file, {});
  if (!result) return std::unexpected(result.error());
  const json answer = parse(result->standard_output);
  if (!result->success || string_at(answer, {"status"}) == "missing") {
    return std::unexpected(missing(file));
  }
  return string_at(answer, {"version"}).value_or("unknown");
}

CliResult<Compiled> compile(std::string_view source, std::string_view file) {
  // Asked again at every compile, beside the adapter's cached version; unlike
  // the version rule, an empty version does not pass here.
  const auto version = installed_version(file);
  if (!version) return std::unexpected(version.error());
  if (*version != kRequiredCompilerVersion) {
    return std::unexpected(versions::mismatch(kLanguage, *version, file));
  }

  auto compiled = run(kCompileScript, file, source);
  if (!compiled) return std::unexpected(compiled.error());
  if (!compiled->success) {
    const std::string text = compile_failure_text(*compiled);
    if (text.find("No module named") != std::string::npos &&
        text.find("nrx_engine") != std::string::npos) {
      return std::unexpected(missing(file));
    }
    return std::unexpected(compile::compile_failure(kFailed, file, text));
  }
  const json artifact =
      norvane_cli::json_access::parse_artifact(norvane_cli::text::trim(compiled->standard_output));
  if (!is_json(artifact)) {
    return std::unexpected(compile::artifact_not_json(file));
  }

  const auto values_run = run(kValuesScript, file, source);
  if (!values_run) return std::unexpected(values_run.error());
  if (!values_run->success) {
    const std::string_view reason = norvane_cli::text::trim(values_run->standard_error);
    return std::unexpected(
        compile::compile_failure(kHandlersFailed, file, reason.empty() ? kHandlersDefault : reason));
  }
  const std::string_view values_text = norvane_cli::text::trim(values_run->standard_output);
  json values = parse(values_text.empty() ? "{}" : values_text);
  if (!is_json(values)) values = json::object();

  // The sources only add text to the effects: any failure here leaves them without.
  const auto sources_run = run(kSourcesScript, file, source);
  const json sources = sources_run ? parse(norvane_cli::text::trim(sources_run->standard_output)) : json();

  return Compiled{
      .artifact_json = std::move(compiled->standard_output),
      .artifact_hash = string_at(artifact, {"envelope", "artifact_hash"}).value_or(""),
      .frontend_version = string_at(artifact, {"envelope", "frontend_version"})
                              .value_or(std::string(kRequiredCompilerVersion)),
      .effects = effects_of(values, sources),
  };
}

}  // namespace norvane_adapters::python
