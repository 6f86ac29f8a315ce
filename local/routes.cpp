#include "routes.hpp"

#include "json_access.hpp"

namespace norvane_local {
namespace {

constexpr std::string_view kProgramsPrefix = "/v1/programs/";
constexpr std::string_view kExecutionsPrefix = "/v1/executions/";
// A prefix and a suffix both fit in a path of this length without overlapping.
constexpr std::size_t kSuffixedMinLength = 22;
constexpr std::string_view kBearer = "Bearer ";

Response answer(std::expected<Json, LocalError> result, std::uint16_t success) {
  if (!result) {
    const std::uint16_t status = result.error().status;
    return {status, std::move(result.error()).body()};
  }
  return {success, std::move(*result)};
}

Response failure(LocalError error) {
  const std::uint16_t status = error.status;
  return {status, std::move(error).body()};
}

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

}  // namespace

Response route_public(LocalRuntime& rt, const Request& request) {
  // A web page in the developer's browser could otherwise drive the API.
  if (request.header("origin") != nullptr) return failure(LocalError::forbidden_origin());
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
  const std::string* value = request.header("authorization");
  if (value == nullptr) return false;
  const std::string_view given = *value;
  if (given.size() != kBearer.size() + token.size()) return false;
  // Every byte is compared, so the time taken tells nothing about the token.
  unsigned char difference = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    const char expected = i < kBearer.size() ? kBearer[i] : token[i - kBearer.size()];
    difference |= static_cast<unsigned char>(given[i] ^ expected);
  }
  return difference == 0;
}

std::expected<std::vector<FileProgram>, LocalError> read_file_programs(const Json& body) {
  std::vector<FileProgram> programs;
  const Json* list = member(body, "programs");
  if (list == nullptr || !list->is_array()) return programs;
  for (const Json& entry : list->array()) {
    FileProgram program{json_string(entry, "id"),
                        json_string(entry, "artifactJson"),
                        json_string(entry, "artifactHash"),
                        json_string(entry, "language"),
                        json_string(entry, "frontendId"),
                        json_string(entry, "frontendVersion"),
                        json_string(entry, "languageSemanticsVersion"),
                        engine_format_version(member(entry, "engineFormatVersion"))};
    if (program.id.empty()) {
      return std::unexpected(LocalError::invalid_input(std::string(message::id_required)));
    }
    programs.push_back(std::move(program));
  }
  return programs;
}

Response route_control(LocalRuntime& rt, const Request& request, std::string_view token) {
  // Checked before the route, so nothing about the API is told without it.
  if (!token_accepted(request, token)) return failure(LocalError::unauthorized());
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

namespace {

template <class Route>
void serve_connection(Socket socket, Route route) {
  auto request = read_request(socket.fd());
  const Response response = request ? route(*request) : failure(std::move(request.error()));
  write_json(socket.fd(), response.status, response.body);
  close_gracefully(std::move(socket));
}

}  // namespace

void handle_public(Socket socket, LocalRuntime& runtime) {
  serve_connection(std::move(socket),
                   [&](const Request& request) { return route_public(runtime, request); });
}

void handle_control(Socket socket, LocalRuntime& runtime, std::string_view token) {
  serve_connection(std::move(socket), [&](const Request& request) {
    return route_control(runtime, request, token);
  });
}

}  // namespace norvane_local
