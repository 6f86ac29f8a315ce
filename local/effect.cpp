/*
 * Makes the HTTP call for each effect a drive runs. It parses the configured callback URL into
 * host, port and path, and builds a fixed POST request with a bearer secret and a JSON body. It
 * connects to the first resolved address that accepts, sends the request, reads until the server
 * closes, and turns the reply body into a Value. HttpEffectProvider runs these steps on each call
 * and writes the effect line before anything can fail. LocalRuntime installs a provider only when
 * an effect endpoint is configured. Each failure comes back as a HostError whose text comes from
 * the message namespace or strerror.
 */
#include "effect.hpp"

#include <fmt/core.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "base/utf8.hpp"
#include "http.hpp"
#include "json_access.hpp"
#include "text.hpp"
#include "views.hpp"

namespace norvane_local {
namespace {

constexpr std::string_view kScheme = "http://";
constexpr std::string_view kReplyBodyStart = "\r\n\r\n";
// Connection: close makes the server end its reply by closing, which read_to_end depends on to
// stop. Content-Length is filled with the body's byte count, not its character count.
constexpr std::string_view kRequestFormat =
    "POST {} HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\nContent-Type: application/json\r\n"
    "Content-Length: {}\r\nConnection: close\r\n\r\n{}";

// Formats a message template with its arguments into a HostError; fmt::format_string checks the
// argument count against the template at compile time.
template <class... Args>
HostError failure(fmt::format_string<Args...> format, Args&&... args) {
  return HostError{fmt::format(format, std::forward<Args>(args)...)};
}

// The strerror text for the errno a socket call left behind.
HostError os_failure(int errno_value) { return HostError{std::strerror(errno_value)}; }

// The name to resolve: an IPv6 literal loses its brackets.
std::string resolvable(std::string_view host) {
  // Strips only a matching pair: "[::1]" resolves as "::1", while "[::1" or an empty host pass
  // through unchanged.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

// A connection to the first of the target's addresses that accepts one.
std::expected<UniqueFd, HostError> connect_to(const EffectTarget& target) {
  const auto addresses = resolve_stream(resolvable(target.host), target.port);
  if (!addresses) return std::unexpected(failure(message::effect_call_failed, addresses.error()));
  // Stays the reported cause when the resolved list has no address to try.
  int last_errno = ECONNREFUSED;
  for (const addrinfo* a = addresses->get(); a != nullptr; a = a->ai_next) {
    UniqueFd socket(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!socket.open()) {
      last_errno = errno;
      continue;
    }
    int rc_connect;
    // A connect interrupted by a signal is retried on the same socket; any other failure moves on
    // to the next address and keeps its errno.
    do {
      rc_connect = ::connect(socket.get(), a->ai_addr, a->ai_addrlen);
    } while (rc_connect != 0 && errno == EINTR);
    if (rc_connect == 0) return socket;
    last_errno = errno;
  }
  // Only the last address's error is named, even if earlier addresses failed for other reasons.
  return std::unexpected(failure(message::effect_call_failed, std::strerror(last_errno)));
}

std::expected<std::string, HostError> read_to_end(const UniqueFd& socket) {
  std::string reply;
  // Reads until end of stream (n == 0). The size check runs after each read, so the buffer may
  // pass the limit by up to one read before the call fails.
  for (;;) {
    const ssize_t n = receive_some(socket.get(), reply);
    if (n == 0) break;
    if (n < 0) return std::unexpected(os_failure(errno));
    if (reply.size() > kEffectReplyLimit) {
      return std::unexpected(failure(message::effect_reply_too_large, kEffectReplyLimit));
    }
  }
  // The whole reply, status line and headers included, must be valid UTF-8, not just the body.
  if (!nrx_base::utf8::is_valid(reply)) return std::unexpected(HostError{std::string(message::effect_reply_not_utf8)});
  return reply;
}

// The four members of the POST body; the engine Value of the input is converted to plain JSON
// first.
Json request_body(std::string_view execution_id, std::string_view program_id, std::string_view key,
                  const Value& input) {
  Json::Object body;
  body.emplace("executionId", Json(execution_id));
  body.emplace("input", value_to_plain(input));
  body.emplace("key", Json(key));
  body.emplace("programId", Json(program_id));
  return Json(std::move(body));
}

}  // namespace

std::expected<EffectTarget, HostError> parse_effect_url(std::string_view url) {
  if (!url.starts_with(kScheme)) return std::unexpected(failure(message::effect_url_not_http, url));
  const std::string_view rest = url.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? "/" : rest.substr(slash);
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(failure(message::effect_url_without_port, url));
  }
  const auto port = parse_port(authority.substr(colon + 1));
  if (!port) return std::unexpected(failure(message::effect_port_invalid, url));
  return EffectTarget{std::string(authority.substr(0, colon)), std::to_string(*port), std::string(path)};
}

std::string effect_request(const EffectTarget& target, std::string_view secret, std::string_view body) {
  return fmt::format(kRequestFormat, target.path, target.host, secret, body.size(), body);
}

// The read timeout is set before sending, so a server that never answers fails a read after
// kEffectReadTimeout instead of blocking the drive.
std::expected<std::string, HostError> call_effect(const EffectTarget& target, std::string_view request) {
  auto socket = connect_to(target);
  if (!socket) return std::unexpected(std::move(socket.error()));
  if (!set_read_timeout(socket->get(), kEffectReadTimeout)) return std::unexpected(os_failure(errno));
  if (!send_all(socket->get(), request)) return std::unexpected(os_failure(errno));
  return read_to_end(*socket);
}

std::expected<Value, HostError> effect_reply_value(std::string_view reply) {
  // The body starts after the first blank line. Without one the body is empty and parsing fails
  // with the parser's own message. The status code is never consulted, so a 500 with a value still
  // succeeds.
  const std::size_t start = reply.find(kReplyBodyStart);
  const std::string_view body = start == std::string_view::npos
                                    ? std::string_view()
                                    : trim_space(reply.substr(start + kReplyBodyStart.size()));
  auto parsed = parse_json(body);
  if (!parsed) return std::unexpected(failure(message::effect_reply_not_json, parsed.error()));
  // Only a string "error" fails the effect, even an empty one; a non-string "error" is ignored and
  // "value" is used.
  if (const Json* error = member(*parsed, "error"); error != nullptr && error->is_string()) {
    return std::unexpected(HostError{error->string()});
  }
  const Json* value = member(*parsed, "value");
  // A missing "value" becomes JSON null and so a null Value.
  return plain_to_value(value != nullptr ? *value : Json());
}

std::expected<Value, HostError> HttpEffectProvider::operator()(std::string_view key, const Value& input,
                                                               const nrx_host_sqlite::EffectCaller& caller) {
  // A child run's invoked_as program replaces the drive's own program id in both the line and the
  // request.
  const std::string_view program_id = caller.invoked_as.value_or(program_id_);
  // Announced first, whatever becomes of the call.
  emitter_.text(effect_line_text(caller.execution_id, program_id, key));
  const std::string body = to_text(request_body(caller.execution_id, program_id, key, input));
  // The URL is parsed on every call, so a bad URL fails each effect only after its line has been
  // written.
  auto target = parse_effect_url(endpoint_.url);
  if (!target) return std::unexpected(std::move(target.error()));
  auto reply = call_effect(*target, effect_request(*target, endpoint_.secret, body));
  if (!reply) return std::unexpected(std::move(reply.error()));
  return effect_reply_value(*reply);
}

void LocalRuntime::install_provider(SqliteHost& host, std::string_view program_id) const {
  // Without an endpoint the host's provider is left as it was.
  if (!effect) return;
  host.set_effect_provider(HttpEffectProvider(std::string(program_id), *effect, emitter));
}

}  // namespace norvane_local
