#include "cli/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

#include "cli/env.hpp"

namespace norvane_cli::http {
namespace {

constexpr long kConnectTimeoutSeconds = 30;
constexpr long kMaxRedirects = 5;
constexpr long kFirstErrorStatus = 400;

constexpr std::string_view kAuthorizationHeader = "Authorization: Bearer {}";
constexpr std::string_view kProjectHeader = "X-Norvane-Project-Id: {}";
constexpr std::string_view kJsonContentType = "Content-Type: application/json";
// libcurl adds "Expect: 100-continue" to larger bodies and then waits for an
// interim answer that the local runtime never sends: each such request would
// stall for a second. An empty value removes the header.
constexpr std::string_view kNoExpect = "Expect:";

constexpr std::string_view kRequestFailed = "request failed";
constexpr std::string_view kCloudUnreachable = "Could not reach Norvane Cloud at {}. {}";
constexpr std::string_view kRuntimeUnreachable = "Could not reach the local runtime at {}. {}";

constexpr std::string_view kNotAuthenticated = "Not authenticated";
constexpr std::string_view kTokenRejected = "NORVANE_TOKEN is invalid or no longer active.";
constexpr std::string_view kRequestFailedTitle = "Request failed";
constexpr std::string_view kStepLabel = "Step";
constexpr std::string_view kRuntimeFailedTitle = "Runtime request failed";
constexpr std::string_view kStartDevHint = "Start `norvane dev` and try again.";

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Headers = std::unique_ptr<curl_slist, SlistDeleter>;

// libcurl's global set-up must precede the first handle; a function-local
// static makes it happen once, safely against concurrent first calls.
void global_init() {
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)initialised;
}

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// Appends one header line; false when libcurl could not allocate it.
bool add_header(Headers& headers, const std::string& line) {
  curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
  if (grown == nullptr) return false;
  (void)headers.release();
  headers.reset(grown);
  return true;
}

std::string join_url(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string url(base);
  url += path;
  return url;
}

// The body as JSON; null when it is empty or not JSON.
nlohmann::json parse_body(const std::string& body) {
  nlohmann::json value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  return value.is_discarded() ? nlohmann::json() : value;
}

ApiFailure error_answer(const nlohmann::json& body, long status) {
  ApiFailure failure{std::string(kRequestFailed), std::nullopt, static_cast<std::uint16_t>(status)};
  if (!body.is_object()) return failure;
  const auto error = body.find("error");
  if (error == body.end()) return failure;
  if (error->is_object()) {
    const auto code = error->find("code");
    if (code != error->end() && code->is_string()) failure.code = code->get<std::string>();
    const auto message = error->find("message");
    if (message != error->end() && message->is_string()) {
      failure.message = message->get<std::string>();
    }
  }
  return failure;
}

ApiFailure unreachable(const Endpoint& endpoint, const std::string& url, std::string reason) {
  return ApiFailure{endpoint.cloud ? fmt::format(kCloudUnreachable, url, reason)
                                   : fmt::format(kRuntimeUnreachable, url, reason),
                    std::nullopt, 0};
}

}  // namespace

std::expected<nlohmann::json, ApiFailure> request(const Endpoint& endpoint, std::string_view method,
                                                  std::string_view path,
                                                  const nlohmann::json* body) {
  const std::string url = join_url(endpoint.base_url, path);
  global_init();
  Easy easy(curl_easy_init());
  if (!easy) return std::unexpected(unreachable(endpoint, url, "could not create an HTTP client"));

  Headers headers;
  bool headers_made = true;
  if (endpoint.token) {
    headers_made &= add_header(headers, fmt::format(kAuthorizationHeader,
                                                    *endpoint.token));
  }
  if (endpoint.project_id) {
    headers_made &= add_header(headers, fmt::format(kProjectHeader,
                                                    *endpoint.project_id));
  }
  std::string payload;
  if (body != nullptr) {
    headers_made &= add_header(headers, std::string(kJsonContentType));
    // nlohmann keeps object members sorted by key, so this is the compact,
    // key-ordered form.
    payload = body->dump();
  }
  headers_made &= add_header(headers, std::string(kNoExpect));
  if (!headers_made) return std::unexpected(unreachable(endpoint, url, "out of memory"));

  std::string answer;
  char error_text[CURL_ERROR_SIZE] = {};
  const std::string method_text(method);
  CURL* handle = easy.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  // GET without a body and POST with one are libcurl's own choices; naming
  // them would also pin the method across a redirect that changes it.
  const bool own_method = body != nullptr ? method == "POST" : method == "GET";
  if (!own_method) curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
  if (body != nullptr) {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, payload.data());
  }

  const CURLcode outcome = curl_easy_perform(handle);
  if (outcome != CURLE_OK) {
    const std::string reason = error_text[0] != '\0' ? error_text : curl_easy_strerror(outcome);
    return std::unexpected(unreachable(endpoint, url, reason));
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  nlohmann::json value = parse_body(answer);
  if (status >= kFirstErrorStatus) return std::unexpected(error_answer(value, status));
  return value;
}

CliError cloud_failure(ApiFailure failure, std::string_view step) {
  if (failure.code == "forbidden" || failure.code == "unauthorized") {
    return CliError(std::string(kNotAuthenticated))
        .message(std::string(kTokenRejected))
        .hint(env::token_hint());
  }
  if (failure.status != 0) {
    return CliError(std::string(kRequestFailedTitle))
        .detail(std::string(kStepLabel), std::string(step))
        .message(std::move(failure.message));
  }
  return CliError(std::string(kRequestFailedTitle)).message(std::move(failure.message));
}

CliError runtime_failure(ApiFailure failure) {
  CliError error = CliError(std::string(kRuntimeFailedTitle)).message(std::move(failure.message));
  if (failure.status == 0) return std::move(error).hint(std::string(kStartDevHint));
  return error;
}

std::string encode_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                            byte == '_' || byte == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

}  // namespace norvane_cli::http
