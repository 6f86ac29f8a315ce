/*
 * Runs the deploy against the cloud in a fixed order. It checks the triggers against the
 * discovered programs, selects the programs to upload and requires a project id, all before any
 * request. It then POSTs each selected program with its artifact object and effect bundle, and
 * PUTs the whole trigger list of the configuration. It finally prints the uploaded names and the
 * triggers the cloud lists. project_id finds a project's id by listing the projects, so the
 * endpoint has an id to carry. Every failure is returned as a CliError whose detail lines name the
 * trigger, program or project concerned.
 */
#include "session/deploy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "cli/json_access.hpp"
#include "cli/output.hpp"

namespace norvane_session::deploy {
namespace {

using nlohmann::json;
using norvane_cli::CliError;
namespace config = norvane_cli::config;
namespace http = norvane_cli::http;
namespace model = norvane_adapters::model;
using norvane_cli::json_access::at_pointer;
using norvane_cli::json_access::string_member;

constexpr std::string_view kProjectsPath = "/v1/projects";
constexpr std::string_view kDeployPath = "/v1/programs/deploy";
// The `{}` is filled with the project id by fmt::format when the trigger list is sent.
constexpr std::string_view kTriggersPath = "/v1/projects/{}/triggers";
constexpr std::string_view kCloudStep = "Calling Norvane Cloud";
constexpr std::string_view kDeployStep = "Deploying program";
constexpr std::string_view kProjectNotFound = "Project not found";
constexpr std::string_view kProjectLabel = "Project";
constexpr std::string_view kTriggerNotDiscovered = "Trigger program was not discovered";
constexpr std::string_view kProgramNotFound = "Program not found";
constexpr std::string_view kProgramLabel = "Program";
constexpr std::string_view kDeployIncomplete = "Deploy incomplete";
constexpr std::string_view kDeployIncompleteMessage =
    "Programs were uploaded and trigger sync did not finish.";
constexpr std::string_view kProgramsLabel = "Programs";
constexpr std::string_view kUploaded = "Uploaded";
constexpr std::string_view kTriggersLabel = "Triggers";
constexpr std::string_view kNotSynced = "Not synced";
constexpr std::string_view kReasonLabel = "Reason";
// Used as languageSemanticsVersion when the envelope has no string for it.
constexpr std::string_view kUnknownSemantics = "unknown";
// Sent as engineFormatVersion when the envelope value is missing, is not an integer, or is too
// large for a signed 64-bit number.
constexpr std::int64_t kDefaultEngineFormat = 1;

constexpr std::string_view kDeployedHead = "\n✔ Deployed\n\nPrograms\n";
constexpr std::string_view kProgramLine = "  {}  deployed\n";
constexpr std::string_view kTriggersHead = "\nTriggers\n";
constexpr std::string_view kWebhookLine = "  {}  Webhook  {}\n";
// Cron lines show schedule and timezone joined by a middle dot, padded so the kind columns of both
// line forms align.
constexpr std::string_view kCronLine = "  {}  Cron      {} · {}\n";
// Used only when a trigger has no string timezone; an empty string is a string, so `"timezone":""`
// prints empty rather than UTC.
constexpr std::string_view kDefaultZone = "UTC";

// The string at `pointer` in `value`, else `fallback`.
std::string string_or(const json& value, const char* pointer, std::string_view fallback) {
  // at_pointer gives null for a missing path, and any non-string value also yields the fallback;
  // for example `"artifact_hash":5` yields the program's own hash.
  const json* found = at_pointer(value, pointer);
  return found != nullptr && found->is_string() ? found->get<std::string>() : std::string(fallback);
}

// An integer that fits a signed 64-bit number; a JSON float such as 2.0 is
// not an integer.
std::int64_t engine_format(const json* value) {
  // Held as unsigned so that it compares with the unsigned values nlohmann keeps for positive
  // numbers above the signed range.
  constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Floats such as 2.0 and strings such as "2" fail is_number_integer, so both give the default of
  // 1.
  if (value == nullptr || !value->is_number_integer()) return kDefaultEngineFormat;
  // 9223372036854775807 still fits and is returned; 9223372036854775808 is stored unsigned,
  // exceeds kLargest and gives the default.
  if (value->is_number_unsigned() && value->get<std::uint64_t>() > kLargest) {
    return kDefaultEngineFormat;
  }
  // Negative values pass through unchanged: -2 is sent as -2.
  return value->get<std::int64_t>();
}

// Trigger programs are matched by id, although the cloud is sent their slugs.
CliResult<> check_triggers(const config::ProjectConfig& config,
                           std::span<const model::Program> programs) {
  // Built before the loop so that every unmatched trigger adds its own detail line and all of them
  // are reported together.
  CliError error{std::string(kTriggerNotDiscovered)};
  bool missing = false;
  for (const config::Trigger& trigger : config.triggers) {
    // A trigger whose program is the slug "greet-user" does not match the id "greetUser" and is
    // reported.
    const bool found = std::ranges::any_of(
        programs, [&](const model::Program& program) { return program.id == trigger.program; });
    if (found) continue;
    error = std::move(error).detail(trigger.name, trigger.program);
    missing = true;
  }
  // Returning here means no request has been sent yet.
  if (missing) return std::unexpected(std::move(error));
  return {};
}

// Pointers refer into `programs`, so the result is valid only while the caller's span lives.
// Program order is kept.
CliResult<std::vector<const model::Program*>> select(std::span<const model::Program> programs,
                                                     const std::optional<std::string>& selection) {
  std::vector<const model::Program*> selected;
  for (const model::Program& program : programs) {
    // Without a selection every program is taken; with one, chosen_by decides for each program.
    if (!selection || model::chosen_by(program, *selection)) selected.push_back(&program);
  }
  // An empty result is an error only when a selection was given; with no selection and no programs
  // an empty list is returned.
  if (selection && selected.empty()) {
    return std::unexpected(
        CliError(std::string(kProgramNotFound)).detail(std::string(kProgramLabel), *selection));
  }
  return selected;
}

// The bundle for one upload: the adapter's bundle when the program has effects and the adapter
// returns one, else a bundle with no files.
CliResult<json> effect_bundle(const model::Program& program, const config::ProjectConfig& config,
                              const norvane_adapters::Registry& registry) {
  if (!program.effects.empty()) {
    // The result holds an optional: an error is returned, an empty optional falls through to the
    // fileless bundle, and a value is used.
    auto bundle = registry.effect_bundle(program, config.root);
    if (!bundle) return std::unexpected(std::move(bundle.error()));
    if (*bundle) return std::move(**bundle);
  }
  // A program with no effects, or an adapter that returns no bundle, gets its language and an
  // empty file list.
  return json{{"language", program.language}, {"files", json::array()}};
}

// Uploads one program; the name the cloud gave it, else its slug.
CliResult<std::string> upload(const http::Endpoint& endpoint, const model::Program& program,
                              const config::ProjectConfig& config,
                              const norvane_adapters::Registry& registry) {
  // The slug is computed first, so a program with an invalid id fails before its bundle is built
  // or any request is sent.
  auto slug = model::program_slug(program.id);
  if (!slug) return std::unexpected(std::move(slug.error()));
  auto bundle = effect_bundle(program, config, registry);
  if (!bundle) return std::unexpected(std::move(bundle.error()));
  const json body = {{"name", *slug},
                     {"artifact", artifact_object(program)},
                     {"effectBundle", std::move(*bundle)}};
  // Sends one deploy request per program; the endpoint supplies the base URL, token and project
  // id.
  const auto reply = http::request(endpoint, "POST", kDeployPath, &body);
  // Wraps the failure with the "Deploying program" step so the error shows which call failed.
  if (!reply) return std::unexpected(http::cloud_failure(reply.error(), kDeployStep));
  // A reply without a string name falls back to the slug; for example `{"program":{"name":7}}` for
  // program "ship" gives "ship".
  return string_or(*reply, "/program/name", *slug);
}

// Always covers every trigger of the configuration, whatever the selection was. Each program id is
// replaced by its slug, and optional fields are added only when they are set.
CliResult<json> trigger_objects(const config::ProjectConfig& config) {
  json triggers = json::array();
  for (const config::Trigger& trigger : config.triggers) {
    auto slug = model::program_slug(trigger.program);
    // The first trigger whose program has no valid slug ends the whole list with that error.
    if (!slug) return std::unexpected(std::move(slug.error()));
    json object = {{"name", trigger.name}, {"type", trigger.kind}, {"program", std::move(*slug)}};
    if (trigger.schedule) object["schedule"] = *trigger.schedule;
    if (trigger.timezone) object["timezone"] = *trigger.timezone;
    if (trigger.input) object["input"] = *trigger.input;
    triggers.push_back(std::move(object));
  }
  return triggers;
}

}  // namespace

CliResult<> sync_deployment(const http::Endpoint& endpoint, const config::ProjectConfig& config,
                            std::span<const model::Program> programs,
                            const std::optional<std::string>& selection,
                            const norvane_adapters::Registry& registry) {
  // The local checks come in this order (triggers, then selection, then project id), so the first
  // one that fails decides the error.
  if (auto checked = check_triggers(config, programs); !checked) return checked;
  const auto selected = select(programs, selection);
  if (!selected) return std::unexpected(selected.error());
  // Checked after the local checks, so a missing id still reports a bad trigger or selection
  // first. No request is sent in any of these cases.
  if (!endpoint.project_id) {
    return std::unexpected(
        CliError(std::string(kProjectNotFound)).detail(std::string(kProjectLabel), config.name));
  }

  std::vector<std::string> names;
  for (const model::Program* program : *selected) {
    // Uploads run one after another; a failure returns at once, and programs uploaded before it
    // stay uploaded.
    auto name = upload(endpoint, *program, config, registry);
    if (!name) return std::unexpected(std::move(name.error()));
    names.push_back(std::move(*name));
  }

  // Built only after every upload has succeeded, so a trigger slug error leaves the uploaded
  // programs in place.
  auto triggers = trigger_objects(config);
  if (!triggers) return std::unexpected(std::move(triggers.error()));
  const json body = {{"triggers", std::move(*triggers)}};
  const auto reply =
      http::request(endpoint, "PUT", fmt::format(kTriggersPath, *endpoint.project_id), &body);
  // The programs are already uploaded at this point, so the error says the trigger sync did not
  // finish and gives the cloud's reason.
  if (!reply) {
    return std::unexpected(CliError(std::string(kDeployIncomplete))
                               .message(std::string(kDeployIncompleteMessage))
                               .detail(std::string(kProgramsLabel), std::string(kUploaded))
                               .detail(std::string(kTriggersLabel), std::string(kNotSynced))
                               .detail(std::string(kReasonLabel), reply.error().display()));
  }
  // A reply whose triggers are not an array, such as `{"triggers":{"a":1}}`, prints the Triggers
  // heading with no lines under it.
  const json* listed = at_pointer(*reply, "/triggers");
  print_deploy(names, listed != nullptr && listed->is_array() ? *listed : json::array());
  return {};
}

// The blob is always the artifact text as given. Each other field takes the envelope's string when
// there is one, else the program's own value or a fixed default.
json artifact_object(const model::Program& program) {
  // Text that is not JSON parses as a discarded value, which holds no member.
  const json artifact = norvane_cli::json_access::parse_artifact(program.artifact_json);
  // languageSemanticsVersion has no value of its own on the program, so its fallback is the fixed
  // "unknown".
  return {
      {"hash", string_or(artifact, "/envelope/artifact_hash", program.artifact_hash)},
      {"blob", program.artifact_json},
      {"engineFormatVersion",
       engine_format(at_pointer(artifact, "/envelope/engine_format_version"))},
      {"languageSemanticsVersion",
       string_or(artifact, "/envelope/language_semantics_version", kUnknownSemantics)},
      {"frontendId", string_or(artifact, "/envelope/frontend_id", program.frontend_id)},
      {"frontendVersion",
       string_or(artifact, "/envelope/frontend_version", program.frontend_version)},
  };
}

// The Triggers heading is printed even when the list is empty.
void print_deploy(std::span<const std::string> names, const json& triggers) {
  std::string out(kDeployedHead);
  for (const std::string& name : names) out += fmt::format(kProgramLine, name);
  out += kTriggersHead;
  // Elements that are not trigger objects still print a line; for example, a bare number prints a
  // cron line with an empty name and schedule and the UTC timezone.
  for (const json& trigger : triggers) {
    const std::string name = string_member(trigger, "name");
    // The type must equal "webhook" exactly: "WEBHOOK", a missing type and any other value all
    // take the cron branch.
    if (const json* type = at_pointer(trigger, "/type"); type != nullptr && *type == "webhook") {
      out += fmt::format(kWebhookLine, name, string_member(trigger, "url"));
    } else {
      out += fmt::format(kCronLine, name, string_member(trigger, "schedule"),
                         string_or(trigger, "/timezone", kDefaultZone));
    }
  }
  norvane_cli::output::print(out);
}

// The endpoint has no project id yet, so the request lists the projects the token can see.
CliResult<std::string> project_id(const http::Endpoint& endpoint, const std::string& name) {
  auto reply = http::request(endpoint, "GET", kProjectsPath);
  // A failed request is reported with the "Calling Norvane Cloud" step rather than as a missing
  // project.
  if (!reply) return std::unexpected(http::cloud_failure(std::move(reply.error()), kCloudStep));
  const auto projects = reply->find("projects");
  // A reply of any other shape falls through to "Project not found" instead of failing on the
  // wrong type.
  if (reply->is_object() && projects != reply->end() && projects->is_array()) {
    for (const nlohmann::json& project : *projects) {
      const auto project_name = project.find("name");
      // Entries that are not objects, have no name, or have a different name are skipped; the
      // comparison is exact and case-sensitive.
      if (!project.is_object() || project_name == project.end() || *project_name != name) continue;
      // The first project of that name decides, even when its id is unusable.
      const auto id = project.find("id");
      if (id != project.end() && id->is_string()) return id->get<std::string>();
      // Stops the search, so a later entry with the same name and a usable id is never considered.
      break;
    }
  }
  return std::unexpected(
      CliError(std::string(kProjectNotFound)).detail(std::string(kProjectLabel), name));
}

}  // namespace norvane_session::deploy
