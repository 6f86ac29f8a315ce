// Which method and path reach which runtime operation, on the public API
// under /v1 and on the token-guarded control API.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "http.hpp"
#include "runtime.hpp"

namespace norvane_local {

struct Response {
  std::uint16_t status;
  Json body;
};

Response route_public(LocalRuntime& runtime, const Request& request);
Response route_control(LocalRuntime& runtime, const Request& request, std::string_view token);

// The "programs" of a control body; an entry without an id refuses them all.
std::expected<std::vector<FileProgram>, LocalError> read_file_programs(const Json& body);

// The first Authorization header is "Bearer " and the token, compared in
// constant time.
bool token_accepted(const Request& request, std::string_view token);

// One connection each: read, answer, close.
void handle_public(Socket socket, LocalRuntime& runtime);
void handle_control(Socket socket, LocalRuntime& runtime, std::string_view token);

}  // namespace norvane_local
