// Which method and path reach which runtime operation, on the public API
// under /v1 and on the token-guarded control API.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http.hpp"
#include "service_state.hpp"

namespace norvane_local {

// The Host names a public listener answers. On a loopback address only
// names that no web page elsewhere can point at it (by DNS rebinding):
// localhost, loopback addresses and the configured host, each with or
// without a port. On other addresses, any.
struct HostRule {
  bool loopback_only;
  std::string configured;
};

// Refusals decided from the head alone, before any body is read: requests
// from web pages on the public API, and a missing or wrong token on the
// control API.
std::optional<LocalError> screen_public(const Request& request, const HostRule& hosts);
std::optional<LocalError> screen_control(const Request& request, std::string_view token);

// The answers of requests that passed their screen.
Response route_public(LocalRuntime& runtime, const Request& request);
Response route_control(LocalRuntime& runtime, const Request& request);

// Whether a Host header value names this machine: localhost or a loopback
// address, with or without a port.
bool host_allowed(std::string_view value, const HostRule& hosts);

// The "programs" of a control body; an entry without an id refuses them all.
std::expected<std::vector<FileProgram>, LocalError> read_file_programs(const Json& body);

// The first Authorization header is "Bearer " and the token, compared in
// constant time.
bool token_accepted(const Request& request, std::string_view token);

}  // namespace norvane_local
