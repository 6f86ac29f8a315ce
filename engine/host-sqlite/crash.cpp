/*
 * Counts every pass of a named point and, when a target is armed, fires on a match. A firing point
 * is counted in fired, then either kills the process with SIGKILL or returns its name.
 */
#include "engine/host-sqlite/crash.hpp"

#include <signal.h>
#include <unistd.h>

#include <limits>

namespace nrx_host_sqlite {

namespace {

std::string joined(std::string_view point, std::string_view suffix) {
  std::string text(point);
  text += ':';
  text += suffix;
  return text;
}

}  // namespace

std::optional<std::string> Crash::hit(std::string_view point,
                                      std::optional<std::string_view> qualifier) {
  auto found = hits.find(point);
  if (found == hits.end()) found = hits.emplace(std::string(point), 0).first;
  // Saturates rather than wrapping back to pass 0.
  if (found->second < std::numeric_limits<std::uint32_t>::max()) ++found->second;
  const std::uint32_t pass = found->second;

  if (!target) return std::nullopt;
  // Passes are counted even while no target is set, so a target such as "before_cancel:3" fires on
  // that point's third counted pass overall.
  const bool fires = *target == point || *target == joined(point, std::to_string(pass)) ||
                     (qualifier && *target == joined(point, *qualifier));
  if (!fires) return std::nullopt;
  ++fired;
  if (kill) ::kill(::getpid(), SIGKILL);
  return std::string(point);
}

}  // namespace nrx_host_sqlite
