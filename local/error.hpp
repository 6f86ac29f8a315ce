// The service's one error type: a message, a code and the HTTP status that
// answers it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "engine/state/json.hpp"

namespace norvane_local {

using nrx_state::json::Json;

// Every message the service writes on its own, in one place.
namespace message {
// Messages containing {} are fmt templates, filled by the LocalError factories or by their callers
// in argument order.
inline constexpr std::string_view bad_json = "Request body must be valid JSON.";
inline constexpr std::string_view body_too_deep = "Request body must not nest deeper than {} arrays and objects.";
// The first {} is the member name and the second is the depth limit, in the order too_deep passes
// them.
inline constexpr std::string_view member_too_deep = "`{}` must not nest deeper than {} arrays and objects.";
// The {} is the byte limit body_too_large receives.
inline constexpr std::string_view body_too_large = "Request body must not exceed {} bytes.";
inline constexpr std::string_view id_required = "`id` is required.";
inline constexpr std::string_view name_required = "`name` is required.";
inline constexpr std::string_view name_and_artifact_required = "`name` and `artifact` are required.";
inline constexpr std::string_view bundle_language_required = "`effectBundle.language` is required.";
inline constexpr std::string_view program_id_required = "`programId` is required.";
inline constexpr std::string_view effect_bundles_unsupported =
    "Local deploy execution does not support deployed effect bundles yet.";
inline constexpr std::string_view not_found = "Not found.";
inline constexpr std::string_view program_not_found = "Program \"{}\" was not found.";
inline constexpr std::string_view execution_not_found = "Execution \"{}\" was not found.";
inline constexpr std::string_view execution_not_waiting =
    "Execution \"{}\" is not waiting for an event.";
// The first {} is the execution id, and the second is the event argument given to
// LocalError::event_mismatch.
inline constexpr std::string_view event_mismatch = "Execution \"{}\" is waiting for event \"{}\".";
inline constexpr std::string_view execution_not_cancellable = "Execution \"{}\" is already {}.";
inline constexpr std::string_view project_exists = "Project \"{}\" already exists.";
inline constexpr std::string_view token_rejected = "Control token was rejected.";
inline constexpr std::string_view origin_refused =
    "Requests from web pages (with an Origin header) are refused.";
inline constexpr std::string_view host_refused =
    "Requests for host \"{}\" are refused; use localhost or a loopback address.";
inline constexpr std::string_view too_many_bytes =
    "Too many request bytes are in flight; retry shortly.";
inline constexpr std::string_view execution_failed = "Execution failed.";

// The effect callback; each names the whole URL or carries the cause.
inline constexpr std::string_view effect_url_not_http = "effect callback URL must be http: {}";
inline constexpr std::string_view effect_url_without_port = "effect callback URL is missing a port: {}";
inline constexpr std::string_view effect_port_invalid = "effect callback port is invalid: {}";
// The {} is the resolver's error, or strerror of the last connect failure.
inline constexpr std::string_view effect_call_failed = "effect callback failed: {}";
// The {} is the JSON parser's message, such as "unexpected end" or "trailing data".
inline constexpr std::string_view effect_reply_not_json = "effect callback returned invalid JSON: {}";
inline constexpr std::string_view effect_reply_not_utf8 = "effect callback reply is not valid UTF-8";
// The {} is the reply limit, written as a plain number of bytes.
inline constexpr std::string_view effect_reply_too_large = "effect callback reply exceeds {} bytes";

// The command line.
inline constexpr std::string_view usage =
    "norvane-local --db <path> [--host <host>] [--port <port>] [--effect-url <url>] "
    "[--effect-secret <secret>]";
// Printed on standard output with a newline for --version or -V, which end parsing even before an
// unknown argument.
inline constexpr std::string_view version = "norvane-local 1.0.0";
inline constexpr std::string_view host_needs_value = "`--host` needs a value.";
inline constexpr std::string_view port_needs_value = "`--port` needs a value.";
// The {} is the argument exactly as given, even when it is empty.
inline constexpr std::string_view invalid_port = "invalid port `{}`";
// The {} is the whole argument, so "--db=x.db" is named as one piece.
inline constexpr std::string_view unknown_argument = "unknown argument `{}`";
inline constexpr std::string_view db_required = "`--db` is required.";
// Applies to the environment secret too, which counts as --effect-secret.
inline constexpr std::string_view effect_options_paired =
    "`--effect-url` and `--effect-secret` are set together.";
}  // namespace message

// Built only through the static factories, since the constructor is private. Read through display,
// code and status, and turned into a response body by body().
class LocalError {
 public:

  // 400 "invalid_input" with a message of the caller's.
  static LocalError invalid_input(std::string message);
  static LocalError bad_json();
  // `what` names the value: a member of the body.
  static LocalError too_deep(std::string_view what, std::size_t limit);
  static LocalError body_too_large(std::uint64_t limit);
  static LocalError not_found();
  static LocalError program_not_found(std::string_view id);
  static LocalError execution_not_found(std::string_view id);
  static LocalError execution_not_waiting(std::string_view id);
  static LocalError event_mismatch(std::string_view id, std::string_view event);
  static LocalError execution_not_cancellable(std::string_view id, std::string_view status);
  static LocalError conflict(std::string_view project_name);
  static LocalError unauthorized();
  static LocalError forbidden_origin();
  static LocalError forbidden_host(std::string_view host);
  // 503: the bytes of the requests in flight are at their bound.
  static LocalError busy();

  // Failures below the service keep their text and answer 500 "invalid_input".
  static LocalError internal(std::string message);
  // SQLite and host failures both become internal errors: the text is kept, with status 500 and
  // code invalid_input.
  static LocalError from_sqlite(std::string message) { return internal(std::move(message)); }
  static LocalError from_host(std::string message) { return internal(std::move(message)); }
  static LocalError from_os(int errno_value);

  // {"error":{"code":…,"message":…}}
  Json body() &&;

  // The message alone, without the code or the status.
  const std::string& display() const { return message_; }
  const std::string& code() const { return code_; }
  // The HTTP status set by the factory: 400, 401, 403, 404, 409, 413, 500 or 503.
  std::uint16_t status() const { return status_; }

 private:
  LocalError(std::string message, std::string_view code, std::uint16_t status)
      : message_(std::move(message)), code_(code), status_(status) {}

  std::string message_;
  // An owned copy of the code view, so that body() can move it into the JSON.
  std::string code_;
  std::uint16_t status_;
};
// The build fails if LocalError stops satisfying nrx_base::DisplayedError.
static_assert(nrx_base::DisplayedError<LocalError>);

}  // namespace norvane_local
