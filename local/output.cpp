/*
 * Writes newline-terminated JSON event lines to a file descriptor under the sink's mutex, and
 * builds the event objects. An event line wraps an execution object with its type, and the effect
 * line adds the effect key as "name".
 */
#include "output.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "json_access.hpp"

namespace norvane_local {

namespace {

std::string line_of(const Json& value) {
  std::string line = to_text(value);
  line.push_back('\n');
  return line;
}

}  // namespace

void OutputSink::Lock::write_line(const Json& value) { write_text(line_of(value)); }

// line_of runs before lock() is taken, so the JSON is written out as text outside the mutex.
void Emitter::operator()(const Json& value) const { text(line_of(value)); }

void OutputSink::Lock::write_text(std::string_view line) {
  // write(2) has no buffer of its own, so the line is flushed when it returns.
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(sink_.fd_, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte or failed write drops the rest of the line, while a partial write continues from
    // where it stopped.
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

Json event_line(std::string_view type, Json execution) {
  Json::Object line;
  line.emplace("execution", std::move(execution));
  line.emplace("type", Json(type));
  return Json(std::move(line));
}

Json effect_line(std::string_view execution_id, std::string_view program_id, std::string_view key) {
  Json line = event_line(event_type::effect, running_execution(execution_id, program_id));
  line.object().emplace("name", Json(key));
  return line;
}

std::string effect_line_text(std::string_view execution_id, std::string_view program_id,
                             std::string_view key) {
  // Keys in sorted order, as the tree's writer puts them.
  std::string line = R"({"execution":{"id":)";
  nrx_state::json::write_string(line, execution_id);
  line += R"(,"programId":)";
  nrx_state::json::write_string(line, program_id);
  line += R"(,"status":)";
  nrx_state::json::write_string(line, api_status::running);
  line += R"(},"name":)";
  nrx_state::json::write_string(line, key);
  line += R"(,"type":)";
  nrx_state::json::write_string(line, event_type::effect);
  line += "}\n";
  return line;
}

Json running_execution(std::string_view execution_id, std::string_view program_id) {
  Json::Object execution;
  execution.emplace("id", Json(execution_id));
  execution.emplace("programId", Json(program_id));
  execution.emplace("status", Json(api_status::running));
  return Json(std::move(execution));
}

}  // namespace norvane_local
