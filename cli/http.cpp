#include "cli/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <memory>
#include <optional>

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
constexpr std::string_view kRedirectRefused =
    "The request to {} was redirected to {}, another origin. It carries credentials, so it was "
    "not followed.";
constexpr std::string_view kTooManyRedirects = "Maximum ({}) redirects followed";
// A redirect is followed over these alone.
constexpr const char* kRedirectProtocols = "http,https";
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

// One request of a call: the first, or one that follows a redirect.
struct Hop {
  std::string url;
  std::string method;
  bool with_body;
};

struct Answer {
  long status = 0;
  std::string body;
  std::string redirect;  // where a redirect points, absolute; empty for a final answer
};

// Sends one hop without following any redirect; the client's error text when
// no answer arrived.
std::expected<Answer, std::string> send(CURL* handle, const Endpoint& endpoint, const Hop& hop,
                                        const std::string& payload, bool redirected) {
  Headers headers;
  bool headers_made = true;
  if (endpoint.token) {
    headers_made &= add_header(headers, fmt::format(kAuthorizationHeader, *endpoint.token));
  }
  if (endpoint.project_id) {
    headers_made &= add_header(headers, fmt::format(kProjectHeader, *endpoint.project_id));
  }
  if (hop.with_body) headers_made &= add_header(headers, std::string(kJsonContentType));
  headers_made &= add_header(headers, std::string(kNoExpect));
  if (!headers_made) return std::unexpected("out of memory");

  Answer answer;
  char error_text[CURL_ERROR_SIZE] = {};
  // Nothing of the previous hop carries over but the connections.
  curl_easy_reset(handle);
  curl_easy_setopt(handle, CURLOPT_URL, hop.url.c_str());
  if (redirected) curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, kRedirectProtocols);
  // GET without a body and POST with one are libcurl's own choices.
  const bool own_method = hop.with_body ? hop.method == "POST" : hop.method == "GET";
  if (!own_method) curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
  if (hop.with_body) {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, payload.data());
  }

  const CURLcode outcome = curl_easy_perform(handle);
  if (outcome != CURLE_OK) {
    return std::unexpected(
        std::string(error_text[0] != '\0' ? error_text : curl_easy_strerror(outcome)));
  }
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &answer.status);
  // Set only for an answer that a client following redirects would follow.
  const char* redirect = nullptr;
  curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &redirect);
  if (redirect != nullptr) answer.redirect = redirect;
  return answer;
}

// The request that follows a redirect, as clients commonly make it: 303
// turns every method but HEAD into GET, 301 and 302 turn POST into GET, and
// a GET has no body; 307 and 308 repeat the request as it was.
void follow(Hop& hop, long status, std::string target) {
  const bool to_get = (status == 303 && hop.method != "HEAD") ||
                      ((status == 301 || status == 302) && hop.method == "POST");
  hop.url = std::move(target);
  if (to_get) {
    hop.method = "GET";
    hop.with_body = false;
  }
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

// Scheme, host and port of a URL, in lower case, the port made explicit;
// none when the URL cannot be read.
std::optional<std::string> origin(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  std::string origin;
  for (const CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* text = nullptr;
    if (curl_url_get(parsed.get(), part, &text, CURLU_DEFAULT_PORT) != CURLUE_OK) {
      return std::nullopt;
    }
    const std::unique_ptr<char, CurlTextDeleter> owned(text);
    for (const char* c = text; *c != '\0'; ++c) {
      origin += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    }
    origin += '\n';
  }
  return origin;
}

bool same_origin(const std::string& from, const std::string& to) {
  const auto a = origin(from);
  return a && a == origin(to);
}

}  // namespace

std::expected<nlohmann::json, ApiFailure> request(const Endpoint& endpoint, std::string_view method,
                                                  std::string_view path,
                                                  const nlohmann::json* body) {
  const std::string url = join_url(endpoint.base_url, path);
  global_init();
  Easy easy(curl_easy_init());
  if (!easy) return std::unexpected(unreachable(endpoint, url, "could not create an HTTP client"));

  // nlohmann keeps object members sorted by key, so this is the compact,
  // key-ordered form.
  const std::string payload = body != nullptr ? body->dump() : std::string();
  Hop hop{url, std::string(method), body != nullptr};
  for (long followed = 0;; ++followed) {
    auto answer = send(easy.get(), endpoint, hop, payload, followed > 0);
    if (!answer) return std::unexpected(unreachable(endpoint, url, std::move(answer.error())));
    if (answer->redirect.empty()) {
      nlohmann::json value = parse_body(answer->body);
      if (answer->status >= kFirstErrorStatus) {
        return std::unexpected(error_answer(value, answer->status));
      }
      return value;
    }
    // A token, and the body beside it, go to the origin they were meant
    // for and nowhere else.
    if (endpoint.token && !same_origin(hop.url, answer->redirect)) {
      return std::unexpected(ApiFailure{fmt::format(kRedirectRefused, hop.url, answer->redirect),
                                        std::nullopt,
                                        static_cast<std::uint16_t>(answer->status)});
    }
    if (followed == kMaxRedirects) {
      return std::unexpected(
          unreachable(endpoint, url, fmt::format(kTooManyRedirects, kMaxRedirects)));
    }
    follow(hop, answer->status, std::move(answer->redirect));
  }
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
