/*
 * Runs the program, execution, result and identity commands against either the local runtime or
 * the cloud, and prints their replies as tables and records. Each command gets an Endpoint from
 * endpoint_for. For the cloud, remote_endpoint checks the current directory, then the token, then
 * norvane.toml, and resolves the project id. The command then calls through call, which turns a
 * failed request into a cloud or runtime error. Reply readers accept odd shapes: a missing or
 * wrongly typed member becomes an empty string, "unknown" or an empty array, never an error.
 * Start, send and cancel all print the moved execution through print_moved.
 */
#include "session/commands.hpp"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <utility>
#include <vector>

#include "cli/config.hpp"
#include "cli/env.hpp"
#include "cli/json_access.hpp"
#include "cli/text.hpp"
#include "session/deploy.hpp"

namespace norvane_session::commands {
namespace {

using nlohmann::json;
using norvane_cli::CliError;
using norvane_cli::http::Endpoint;
namespace env = norvane_cli::env;
namespace http = norvane_cli::http;
namespace output = norvane_cli::output;
using norvane_cli::json_access::at_pointer;
using norvane_cli::json_access::member;
using norvane_cli::json_access::string_at;
using norvane_cli::json_access::string_member;

// The step label attached to every failed cloud request made through call.
constexpr std::string_view kCloudStep = "Calling Norvane Cloud";
constexpr std::string_view kIdentityStep = "Fetching identity";
constexpr std::string_view kNotAuthenticated = "Not authenticated";
constexpr std::string_view kInvalidInput = "Invalid input";
constexpr std::string_view kInvalidPayload = "Invalid payload";
constexpr std::string_view kUnknownLanguage = "unknown";
// Compared exactly. Any other actorType, whatever its case, takes the user branch in whoami.
constexpr std::string_view kTokenActor = "api_token";

constexpr std::string_view kProgramsPath = "/v1/programs";
constexpr std::string_view kExecutionsPath = "/v1/executions";
// The {} placeholders are filled by execution_path with the encoded execution id.
constexpr std::string_view kExecutionPath = "/v1/executions/{}";
constexpr std::string_view kEventsPath = "/v1/executions/{}/events";
constexpr std::string_view kCancelPath = "/v1/executions/{}/cancel";
constexpr std::string_view kResultPath = "/v1/executions/{}/result";
constexpr std::string_view kWhoamiPath = "/v1/whoami";

// A member that is present and not null.
const json* filled_member(const json& value, std::string_view key) {
  // Null counts as absent, so "wait": null prints no wait.
  const json* found = member(value, key);
  return found != nullptr && !found->is_null() ? found : nullptr;
}

// The reply's member `key` when it has one (of any type), else the whole
// reply: the execution of a reply is its "execution", its result "result".
const json& member_or_whole(const json& reply, std::string_view key) {
  // Any type counts as present, even null. {"execution":{...}} gives the inner object, and a bare
  // execution gives itself.
  const json* found = member(reply, key);
  return found != nullptr ? *found : reply;
}

// Appends ("Result", compact JSON for the terminal) when there is a result that is not null,
// then ("Error", the message) when "/error/message" is a string.
void add_outcome(output::Record& record, const json& value) {
  if (const json* result = filled_member(value, "result")) {
    record.push_back({"Result", output::json_text(*result)});
  }
  if (const json* message = at_pointer(value, "/error/message");
      message != nullptr && message->is_string()) {
    record.push_back({"Error", message->get<std::string>()});
  }
}

const json& array_member(const json& reply, std::string_view key) {
  // Static, so the returned reference outlives the call. A missing or non-array member makes the
  // callers' loops run zero times.
  static const json kEmpty = json::array();
  const json* found = member(reply, key);
  return found != nullptr && found->is_array() ? *found : kEmpty;
}

CliResult<Endpoint> endpoint_for(bool remote) {
  // A local endpoint is the runtime URL alone, with no token and no project.
  if (remote) return remote_endpoint();
  return Endpoint{env::runtime_url()};
}

CliResult<json> call(const Endpoint& endpoint, std::string_view method, const std::string& path,
                     const json* body = nullptr) {
  auto reply = http::request(endpoint, method, path, body);
  if (reply) return std::move(*reply);
  // Endpoint::cloud decides the wording: cloud failures get kCloudStep as their step, runtime
  // failures do not.
  if (endpoint.cloud) return std::unexpected(http::cloud_failure(std::move(reply.error()), kCloudStep));
  return std::unexpected(http::runtime_failure(std::move(reply.error())));
}

std::string execution_path(fmt::format_string<std::string> pattern, const std::string& execution) {
  // The id is encoded as one segment, so "e/1" becomes "e%2F1".
  return fmt::format(pattern, encode(execution));
}

void print_execution(const json& execution) {
  output::print(output::execution_record(record_fields(execution)));
}

// The cloud answers a move with the execution itself; the local runtime's
// answer is read back, so that both print the same record.
CliResult<> print_moved(const Endpoint& endpoint, const json& reply, const std::string& execution) {
  if (endpoint.cloud) {
    print_execution(member_or_whole(reply, "execution"));
    return {};
  }
  // Locally, a change is followed by a GET of the execution, so the printed record is the current
  // one.
  const auto current = call(endpoint, "GET", execution_path(kExecutionPath, execution));
  if (!current) return std::unexpected(current.error());
  print_execution(member_or_whole(*current, "execution"));
  return {};
}

// The id of a started execution: "/execution/id", else "id"; empty when the
// one found is not a string.
std::string started_id(const json& reply) {
  // A string at /execution/id is used if present. Only when /execution/id is missing is "id"
  // tried. A non-string found first, such as {"execution":{"id":7}}, yields an empty string.
  const json* id = at_pointer(reply, "/execution/id");
  if (id == nullptr) id = member(reply, "id");
  return id != nullptr && id->is_string() ? id->get<std::string>() : std::string();
}

std::string program_language(const json& item) {
  // "language" wins whenever present, even when not a string.
  // {"language":7,"currentVersion":{"language":"rust"}} therefore yields "unknown".
  const json* language = member(item, "language");
  if (language == nullptr) language = at_pointer(item, "/currentVersion/language");
  return language != nullptr && language->is_string() ? language->get<std::string>()
                                                       : std::string(kUnknownLanguage);
}

}  // namespace

CliResult<> programs(bool remote) {
  const auto endpoint = endpoint_for(remote);
  if (!endpoint) return std::unexpected(endpoint.error());
  const auto reply = call(*endpoint, "GET", std::string(kProgramsPath));
  if (!reply) return std::unexpected(reply.error());
  std::vector<std::pair<std::string, std::string>> rows;
  for (const json& item : array_member(*reply, "programs")) {
    rows.emplace_back(string_member(item, "name"), program_language(item));
  }
  output::print(output::programs_table(rows, remote));
  return {};
}

CliResult<> executions(bool remote) {
  const auto endpoint = endpoint_for(remote);
  if (!endpoint) return std::unexpected(endpoint.error());
  const auto reply = call(*endpoint, "GET", std::string(kExecutionsPath));
  if (!reply) return std::unexpected(reply.error());
  std::vector<std::array<std::string, 4>> rows;
  for (const json& item : array_member(*reply, "executions")) {
    const json* wait = filled_member(item, "wait");
    // Each row is id, program label, status and formatted wait; a null or missing wait is handed
    // over as a null pointer.
    rows.push_back({string_member(item, "id"), program_label(item), string_member(item, "status"),
                    output::format_wait(wait)});
  }
  output::print(output::executions_table(rows));
  return {};
}

CliResult<> inspect(const std::string& execution, bool remote) {
  const auto endpoint = endpoint_for(remote);
  if (!endpoint) return std::unexpected(endpoint.error());
  const auto reply = call(*endpoint, "GET", execution_path(kExecutionPath, execution));
  if (!reply) return std::unexpected(reply.error());
  print_execution(member_or_whole(*reply, "execution"));
  return {};
}

CliResult<> start(const std::string& program, const std::optional<std::string>& input,
                  bool remote) {
  // Without --input the body's input is an empty array. With it, the JSON is parsed before the
  // endpoint is built, so bad input fails with no request.
  json value = json::array();
  if (input) {
    auto read = read_json(input, false, kInvalidInput);
    if (!read) return std::unexpected(read.error());
    value = std::move(*read);
  }
  const auto endpoint = endpoint_for(remote);
  if (!endpoint) return std::unexpected(endpoint.error());
  const json body = {{"input", std::move(value)}, {"programId", program}};
  const auto reply = call(*endpoint, "POST", std::string(kExecutionsPath), &body);
  if (!reply) return std::unexpected(reply.error());
  return print_moved(*endpoint, *reply, started_id(*reply));
}

CliResult<> send(const std::string& execution, const std::string& event,
                 const std::optional<std::string>& payload, bool remote) {
  // Read even when no payload is given. The tests show a send without --payload posting
  // {"payload":{}}.
  auto value = read_json(payload, true, kInvalidPayload);
  if (!value) return std::unexpected(value.error());
  const auto endpoint = endpoint_for(remote);
  if (!endpoint) return std::unexpected(endpoint.error());
  const json body = {{"name", event}, {"payload", std::move(*value)}};
  const auto reply = call(*endpoint, "POST", execution_path(kEventsPath, execution), &body);
  if (!reply) return std::unexpected(reply.error());
  return print_moved(*endpoint, *reply, execution);
}

CliResult<> cancel(const std::string& execution, bool remote) {
  const auto endpoint = endpoint_for(remote);
  if (!endpoint) return std::unexpected(endpoint.error());
  // Cancel posts an empty object, which shows as "{}" in the request log.
  const json body = json::object();
  const auto reply = call(*endpoint, "POST", execution_path(kCancelPath, execution), &body);
  if (!reply) return std::unexpected(reply.error());
  return print_moved(*endpoint, *reply, execution);
}

CliResult<> result(const std::string& execution, bool remote) {
  const auto endpoint = endpoint_for(remote);
  if (!endpoint) return std::unexpected(endpoint.error());
  const auto reply = call(*endpoint, "GET", execution_path(kResultPath, execution));
  if (!reply) return std::unexpected(reply.error());
  // Prints Status first, then Result and Error when present.
  const json& outcome = member_or_whole(*reply, "result");
  output::Record record = {{"Status", string_member(outcome, "status")}};
  add_outcome(record, outcome);
  output::print(output::execution_record(record));
  return {};
}

CliResult<> whoami() {
  // No config and no project lookup, so whoami works outside a project. The token is still checked
  // before any request.
  const std::string base = env::cloud_url();
  const auto token = env::api_token();
  if (!token) return std::unexpected(env::token_missing(std::string(kNotAuthenticated)));
  const Endpoint endpoint{base, *token, std::nullopt, true};
  const auto reply = http::request(endpoint, "GET", kWhoamiPath);
  if (!reply) return std::unexpected(http::cloud_failure(reply.error(), kIdentityStep));
  output::Record record = {{"Workspace", string_at(*reply, "/workspace/slug")}};
  if (string_member(*reply, "actorType") == kTokenActor) {
    record.push_back({"Token", string_at(*reply, "/token/label")});
    record.push_back({"Status", string_at(*reply, "/token/status")});
  } else {
    record.push_back({"User", string_at(*reply, "/user/email")});
    record.push_back({"Role", string_at(*reply, "/workspace/role")});
  }
  output::print(output::execution_record(record));
  return {};
}

CliResult<Endpoint> remote_endpoint() {
  // The token is checked before norvane.toml is loaded, so a missing token wins over a missing
  // config. project_id is called while endpoint.project_id is still unset, so the lookup goes out
  // without a project header.
  std::error_code ec;
  const auto dir = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(CliError::plain(ec.message()));
  auto token = env::api_token();
  if (!token) return std::unexpected(env::token_missing(std::string(kNotAuthenticated)));
  const auto config = norvane_cli::config::load_config(dir);
  if (!config) return std::unexpected(config.error());
  Endpoint endpoint{env::cloud_url(), std::move(token), std::nullopt, true};
  auto project = deploy::project_id(endpoint, config->name);
  if (!project) return std::unexpected(project.error());
  endpoint.project_id = std::move(*project);
  return endpoint;
}

std::string encode(std::string_view text) { return http::encode_segment(text); }

// The field order is ID, Program, Status, Wait if any, Result and Error if any, then Created and
// Updated.
output::Record record_fields(const json& execution) {
  output::Record record = {{"ID", string_member(execution, "id")},
                           {"Program", program_label(execution)},
                           {"Status", string_member(execution, "status")}};
  if (std::string wait = output::format_wait(filled_member(execution, "wait")); !wait.empty()) {
    record.push_back({"Wait", std::move(wait)});
  }
  add_outcome(record, execution);
  record.push_back({"Created", string_member(execution, "createdAt")});
  record.push_back({"Updated", string_member(execution, "updatedAt")});
  return record;
}

std::string program_label(const json& execution) {
  // A non-empty programName is used, else programId. For example, e2 with programName "ship" shows
  // "ship".
  if (std::string name = string_member(execution, "programName"); !name.empty()) return name;
  return string_member(execution, "programId");
}

}  // namespace norvane_session::commands
