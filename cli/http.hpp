// HTTP requests to the local runtime and to the cloud: one JSON request, one
// JSON answer or one ApiFailure, and the two conversions into CliError.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cli/error.hpp"

namespace norvane_cli::http {

// Where a request goes.
struct Endpoint {
  std::string base_url;  // trailing slashes are ignored
  std::optional<std::string> token = std::nullopt;
  std::optional<std::string> project_id = std::nullopt;
  bool cloud = false;  // chooses the wording of transport errors
};

// A failed request.
struct ApiFailure {
  std::string message;
  std::optional<std::string> code;
  std::uint16_t status = 0;  // 0 when no answer arrived

  const std::string& display() const { return message; }
};
static_assert(nrx_base::DisplayedError<ApiFailure>);

// Sends one request on a client made for this call alone. `path` starts with
// "/" and is appended as it stands: callers encode what needs encoding. An
// answer below 400 is its JSON body, or null when the body is empty or not
// JSON. Up to 5 redirects are followed, but one that would take a request
// carrying a token to another origin fails with the redirect's status.
std::expected<nlohmann::json, ApiFailure> request(const Endpoint& endpoint, std::string_view method,
                                                  std::string_view path,
                                                  const nlohmann::json* body = nullptr);

// A failed cloud call; `step` names the operation in words.
CliError cloud_failure(ApiFailure failure, std::string_view step);
// A failed call to the local runtime.
CliError runtime_failure(ApiFailure failure);

// One URL path segment: bytes other than ASCII letters, digits and "-._~"
// become "%XX" with upper-case hexadecimal digits.
std::string encode_segment(std::string_view text);

}  // namespace norvane_cli::http
