/*
 * Builds each kind of LocalError from its message template, code and HTTP status, and turns an
 * error into the service's JSON error body. The constructor is private, so these factories fix
 * which code goes with which status. Failures from below the service, whether SQLite, the host or
 * the OS, keep their own text and answer 500.
 */
#include "error.hpp"

#include <cstring>

#include <fmt/core.h>

namespace norvane_local {
namespace {

// Codes with their statuses. "invalid_input" serves bad input (400) and
// internal failures (500) alike; clients tell them apart by the status.
namespace error_code {
constexpr std::string_view invalid_input = "invalid_input";
constexpr std::string_view not_found = "not_found";
constexpr std::string_view program_not_found = "program_not_found";
constexpr std::string_view execution_not_found = "execution_not_found";
constexpr std::string_view execution_not_waiting = "execution_not_waiting";
constexpr std::string_view event_mismatch = "event_mismatch";
constexpr std::string_view execution_not_cancellable = "execution_not_cancellable";
constexpr std::string_view conflict = "conflict";
constexpr std::string_view unauthorized = "unauthorized";
constexpr std::string_view forbidden = "forbidden";
constexpr std::string_view unavailable = "unavailable";
}  // namespace error_code

}  // namespace

LocalError LocalError::invalid_input(std::string message) {
  return LocalError(std::move(message), error_code::invalid_input, 400);
}

LocalError LocalError::bad_json() { return invalid_input(std::string(message::bad_json)); }

LocalError LocalError::too_deep(std::string_view what, std::size_t limit) {
  return invalid_input(fmt::format(message::member_too_deep, what, limit));
}

// Answers 413 rather than 400 but keeps the invalid_input code.
LocalError LocalError::body_too_large(std::uint64_t limit) {
  return LocalError(fmt::format(message::body_too_large, limit), error_code::invalid_input, 413);
}

LocalError LocalError::not_found() {
  return LocalError(std::string(message::not_found), error_code::not_found, 404);
}

LocalError LocalError::program_not_found(std::string_view id) {
  return LocalError(fmt::format(message::program_not_found, id), error_code::program_not_found, 404);
}

LocalError LocalError::execution_not_found(std::string_view id) {
  return LocalError(fmt::format(message::execution_not_found, id), error_code::execution_not_found, 404);
}

LocalError LocalError::execution_not_waiting(std::string_view id) {
  return LocalError(fmt::format(message::execution_not_waiting, id), error_code::execution_not_waiting, 409);
}

LocalError LocalError::event_mismatch(std::string_view id, std::string_view event) {
  return LocalError(fmt::format(message::event_mismatch, id, event), error_code::event_mismatch, 409);
}

LocalError LocalError::execution_not_cancellable(std::string_view id, std::string_view status) {
  // status is the execution's current state, which fills the "is already {}" slot.
  return LocalError(fmt::format(message::execution_not_cancellable, id, status), error_code::execution_not_cancellable,
              409);
}

// Takes the project's name, and its message is project_exists.
LocalError LocalError::conflict(std::string_view project_name) {
  return LocalError(fmt::format(message::project_exists, project_name), error_code::conflict, 409);
}

LocalError LocalError::unauthorized() {
  return LocalError(std::string(message::token_rejected), error_code::unauthorized, 401);
}

LocalError LocalError::forbidden_origin() {
  return LocalError(std::string(message::origin_refused), error_code::forbidden, 403);
}

LocalError LocalError::forbidden_host(std::string_view host) {
  return LocalError(fmt::format(message::host_refused, host), error_code::forbidden, 403);
}

// 503 with code unavailable; its message is too_many_bytes.
LocalError LocalError::busy() {
  return LocalError(std::string(message::too_many_bytes), error_code::unavailable, 503);
}

LocalError LocalError::internal(std::string message) {
  return LocalError(std::move(message), error_code::invalid_input, 500);
}

// strerror's text for the errno, answered as 500.
LocalError LocalError::from_os(int errno_value) { return internal(std::strerror(errno_value)); }

// Rvalue-qualified: moves the code and message out, so the error cannot be used afterwards. For
// example, not_found().body() gives {"error":{"code":"not_found","message":"Not found."}}.
Json LocalError::body() && {
  Json::Object inner;
  inner.emplace("code", Json(std::move(code_)));
  inner.emplace("message", Json(std::move(message_)));
  Json::Object outer;
  outer.emplace("error", Json(std::move(inner)));
  return Json(std::move(outer));
}

}  // namespace norvane_local
