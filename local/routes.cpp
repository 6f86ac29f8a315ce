#include "routes.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "json_access.hpp"
#include "system/digest.hpp"
#include "text.hpp"

namespace norvane_local {
namespace {

constexpr std::string_view kProgramsPrefix = "/v1/programs/";
constexpr std::string_view kExecutionsPrefix = "/v1/executions/";
// A prefix and a suffix both fit in a path of this length without overlapping.
constexpr std::size_t kSuffixedMinLength = 22;
constexpr std::string_view kBearer = "Bearer ";

Response answer(std::expected<Json, LocalError> result, std::uint16_t success) {
  if (!result) {
    const std::uint16_t status = result.error().status();
    return {status, std::move(result.error()).body()};
  }
  return {success, std::move(*result)};
}

Response failure(LocalError error) { return error_response(std::move(error)); }

// Parses the body first; the operation is not called for a body that is not JSON.
template <class Operation>
Response with_body(const Request& request, std::uint16_t success, Operation operation) {
  auto body = parse_body(request.body);
  if (!body) return failure(std::move(body.error()));
  return answer(operation(*body), success);
}

// The decoded id between `prefix` and `suffix`, which may be empty or hold "/".
std::optional<std::string> suffixed_id(std::string_view path, std::string_view prefix,
                                       std::string_view suffix) {
  if (path.size() < kSuffixedMinLength || !path.starts_with(prefix) || !path.ends_with(suffix)) {
    return std::nullopt;
  }
  return decode_component(path.substr(prefix.size(), path.size() - prefix.size() - suffix.size()));
}

// The decoded id after `prefix`: not empty, no "/" before decoding.
std::optional<std::string> plain_id(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = path.substr(prefix.size());
  if (rest.empty() || rest.find('/') != std::string_view::npos) return std::nullopt;
  return decode_component(rest);
}

Json ok_body() { return Json(Json::Object{{"ok", Json(true)}}); }

bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The name in a Host value without its port, an IPv6 address without its
// brackets; empty when the value is not of that form.
std::string_view host_name(std::string_view value) {
  std::string_view name = value;
  std::string_view port;
  if (value.starts_with('[')) {
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos) return {};
    name = value.substr(1, close - 1);
    const std::string_view rest = value.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return {};
    if (!rest.empty()) port = rest.substr(1);
  } else if (const std::size_t colon = value.find(':'); colon != std::string_view::npos) {
    name = value.substr(0, colon);
    port = value.substr(colon + 1);
  }
  return all_digits(port) ? name : std::string_view();
}

bool loopback_address(std::string_view name) {
  const std::string text(name);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

bool host_allowed(std::string_view value, const HostRule& hosts) {
  if (!hosts.loopback_only) return true;
  const std::string_view name = host_name(value);
  if (name.empty()) return false;
  return equals_ignore_ascii_case(name, "localhost") || loopback_address(name) ||
         equals_ignore_ascii_case(name, hosts.configured);
}

std::optional<LocalError> screen_public(const Request& request, const HostRule& hosts) {
  // A web page in the developer's browser could otherwise drive the API.
  if (request.header("origin")) return LocalError::forbidden_origin();
  // A page whose own name was made to point here sends no Origin with its
  // reads, but names itself in Host.
  if (const auto host = request.header("host"); host && !host_allowed(*host, hosts)) {
    return LocalError::forbidden_host(*host);
  }
  return std::nullopt;
}

std::optional<LocalError> screen_control(const Request& request, std::string_view token) {
  // Checked before the route, so nothing about the API is told without it.
  if (!token_accepted(request, token)) return LocalError::unauthorized();
  return std::nullopt;
}

Response route_public(LocalRuntime& rt, const Request& request) {
  const std::string_view method = request.method;
  const std::string_view path = request.path;
  const bool get = method == "GET";
  const bool post = method == "POST";

  if (get) {
    if (path == "/v1/health") return {200, ok_body()};
    if (path == "/v1/projects") return answer(rt.list_projects(), 200);
    if (path == "/v1/programs") return answer(rt.list_programs(), 200);
    if (path == "/v1/executions") return answer(rt.list_executions(), 200);
  }
  if (post) {
    if (path == "/v1/projects") {
      return with_body(request, 201, [&](const Json& body) { return rt.create_project(body); });
    }
    if (path == "/v1/programs/deploy") {
      return with_body(request, 201, [&](const Json& body) { return rt.deploy(body); });
    }
    if (path == "/v1/executions") {
      return with_body(request, 201, [&](const Json& body) { return rt.start(body); });
    }
  }
  // Prefixes and suffixes are matched on the raw path, so an encoded "/"
  // never splits an id.
  if (get) {
    if (auto id = suffixed_id(path, kProgramsPrefix, "/versions")) {
      return answer(rt.list_versions(*id), 200);
    }
    if (auto id = plain_id(path, kProgramsPrefix)) return answer(rt.program_json(*id), 200);
    if (auto id = suffixed_id(path, kExecutionsPrefix, "/result")) {
      return answer(rt.result(*id), 200);
    }
  }
  if (post) {
    if (auto id = suffixed_id(path, kExecutionsPrefix, "/events")) {
      return with_body(request, 200, [&](const Json& body) { return rt.send(*id, body); });
    }
    if (auto id = suffixed_id(path, kExecutionsPrefix, "/cancel")) {
      return answer(rt.cancel(*id), 200);
    }
  }
  if (get) {
    if (auto id = plain_id(path, kExecutionsPrefix)) return answer(rt.get_execution(*id), 200);
  }
  return failure(LocalError::not_found());
}

bool token_accepted(const Request& request, std::string_view token) {
  const auto value = request.header("authorization");
  if (!value) return false;
  // Every byte is compared, so the time taken tells nothing about the token.
  return norvane_system::digest::same_secret(*value, std::string(kBearer) + std::string(token));
}

std::expected<std::vector<FileProgram>, LocalError> read_file_programs(const Json& body) {
  std::vector<FileProgram> programs;
  const Json* list = member(body, "programs");
  if (list == nullptr || !list->is_array()) return programs;
  for (const Json& entry : list->array()) {
    FileProgram program{json_string(entry, "id"),
                        json_string(entry, "artifactJson"),
                        {json_string(entry, "artifactHash"), json_string(entry, "language"),
                         json_string(entry, "frontendId"), json_string(entry, "frontendVersion"),
                         json_string(entry, "languageSemanticsVersion"),
                         engine_format_version(member(entry, "engineFormatVersion"))}};
    if (program.id.empty()) {
      return std::unexpected(LocalError::invalid_input(std::string(message::id_required)));
    }
    programs.push_back(std::move(program));
  }
  return programs;
}

Response route_control(LocalRuntime& rt, const Request& request) {
  if (request.method != "POST" || request.path != "/programs") {
    return failure(LocalError::not_found());
  }
  return with_body(request, 200, [&](const Json& body) -> std::expected<Json, LocalError> {
    auto programs = read_file_programs(body);
    if (!programs) return std::unexpected(std::move(programs.error()));
    rt.replace_files(std::move(*programs));
    return ok_body();
  });
}

}  // namespace norvane_local
