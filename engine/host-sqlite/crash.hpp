// Crash hooks: named points where the host or the driver can be made to stop a
// drive as if the process had died there, to test recovery.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace nrx_host_sqlite {

// The points, with who passes them. Only after_persist_effect carries a
// qualifier (the effect key).
namespace crash_point {
// host, persist_checkpoint
inline constexpr std::string_view before_persist_checkpoint = "before_persist_checkpoint";
inline constexpr std::string_view after_persist_checkpoint = "after_persist_checkpoint";
inline constexpr std::string_view after_wait_checkpoint = "after_wait_checkpoint";
// host, persist_effect
inline constexpr std::string_view before_persist_effect = "before_persist_effect";
inline constexpr std::string_view after_persist_effect = "after_persist_effect";
// host, run_effect
inline constexpr std::string_view before_effect_provider = "before_effect_provider";
inline constexpr std::string_view after_effect_provider = "after_effect_provider";
// host, register_timer / register_wait / create_child
inline constexpr std::string_view after_register_timer = "after_register_timer";
inline constexpr std::string_view after_register_wait = "after_register_wait";
inline constexpr std::string_view after_create_child = "after_create_child";
// driver, while delivering to a suspended execution
inline constexpr std::string_view before_event_payload = "before_event_payload";
inline constexpr std::string_view after_event_persist = "after_event_persist";
inline constexpr std::string_view before_timer_fired = "before_timer_fired";
inline constexpr std::string_view before_child_result = "before_child_result";
inline constexpr std::string_view before_cancel = "before_cancel";

inline constexpr std::array all = {
    before_persist_checkpoint, after_persist_checkpoint, after_wait_checkpoint,
    before_persist_effect,     after_persist_effect,     before_effect_provider,
    after_effect_provider,     after_register_timer,     after_register_wait,
    after_create_child,        before_event_payload,     after_event_persist,
    before_timer_fired,        before_child_result,      before_cancel,
};
}  // namespace crash_point

// Counts every pass of every point and, when armed, names the point at which
// the drive must stop. It never clears its own target: the user does.
struct Crash {
  // Passes of each point since the owning host was opened.
  std::map<std::string, std::uint32_t, std::less<>> hits;
  // "point" fires on every pass, "point:N" on the N-th pass (from 1),
  // "point:qualifier" on every pass carrying that qualifier.
  std::optional<std::string> target;
  // When set, a firing point ends the process at once with SIGKILL instead of
  // failing the drive: a real crash, for tests that run in a process of their own.
  bool kill = false;
  // How many passes fired: a drive stopped by the hook stands for a process
  // that died there, after which its caller must write nothing more.
  std::uint32_t fired = 0;

  // Counts the pass; returns the point name when the target matches it.
  std::optional<std::string> hit(std::string_view point,
                                 std::optional<std::string_view> qualifier = std::nullopt);
};

}  // namespace nrx_host_sqlite
