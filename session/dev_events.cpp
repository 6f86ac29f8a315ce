// What the development session shows of the child's event lines, and the
// reload that follows changed files.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <vector>

#include "adapters/discovery.hpp"
#include "base/text.hpp"
#include "cli/json_access.hpp"
#include "session/dev.hpp"
#include "session/dev_support.hpp"

namespace norvane_session::dev {
namespace {

using nlohmann::json;
using norvane_cli::json_access::at_pointer;
using norvane_cli::json_access::member;
using norvane_cli::json_access::string_member;

// A reload runs once no change message came for this long.
constexpr std::chrono::milliseconds kQuiet{100};
// Waiting with nothing pending only repeats the wait.
constexpr std::chrono::seconds kIdle{3600};

constexpr std::string_view kReloaded = "\nPrograms changed. Reloaded {}.\n";
constexpr std::string_view kReloadFailed = "\n✖ Reload failed\n{}\n";
// At most this many lines of each paragraph of a failed reload's reason are
// shown: the first refusals of each failing file, as the compile error lists
// them.
constexpr std::size_t kReasonLines = 5;
constexpr std::string_view kMoreLines = "and {} more lines not shown";

// The console line of each event type: the program id, the execution id,
// then for "waiting" what it waits on and for "effect" the effect's key.
// The lines differ in their count of arguments, so they are formatted at run
// time; the event-line test formats every one of them.
struct EventLine {
  std::string_view type;
  std::string_view format;
};
constexpr EventLine kEventLines[] = {
    {"started", "▶ Started {} {}"},         {"resumed", "▶ {} {} resumed"},
    {"waiting", "⏸ {} {} waiting on {}"}, {"completed", "✔ {} {} completed"},
    {"cancelled", "■ {} {} cancelled"},     {"failed", "✖ {} {} failed"},
    {"effect", "· {} {} effect {}"},
};
// A failed execution's line is followed by its error, indented under it.
constexpr std::string_view kFailedType = "failed";
constexpr std::string_view kErrorLine = "\n  {}";

// A missing member reads as null, and a member that is not a string as
// empty text.
const json& member_or_null(const json& object, std::string_view key) {
  static const json missing;
  const json* found = member(object, key);
  return found != nullptr ? *found : missing;
}

std::string waits_on(const json& execution) {
  const json& wait = member_or_null(execution, "wait");
  const std::string type = string_member(wait, "type");
  if (type == "event") return "event " + string_member(wait, "event");
  if (type == "timer") return "timer";
  if (type == "child") return "child execution";
  return "durable boundary";
}

}  // namespace

std::string reload_failure(const CliError& error) {
  std::string text = error.display();
  // A compile failure's refusals are its message; other failures have a reason.
  const auto reason = error.reason();
  if (!reason) return text;
  const std::vector<std::string_view> lines = nrx_base::text::split_lines(*reason);
  // Paragraphs (the blocks of several failing files) are apart by an empty line.
  for (std::size_t start = 0; start < lines.size();) {
    std::size_t end = start;
    while (end < lines.size() && !lines[end].empty()) ++end;
    for (std::size_t i = start; i < std::min(end, start + kReasonLines); ++i) {
      text += '\n';
      text += lines[i];
    }
    if (end - start > kReasonLines) text += "\n" + fmt::format(kMoreLines, end - start - kReasonLines);
    start = end + 1;
  }
  return text;
}

std::optional<std::string> engine_event_line(const json& event) {
  const std::string type = string_member(event, "type");
  const json& execution = member_or_null(event, "execution");
  for (const EventLine& line : kEventLines) {
    if (line.type != type) continue;
    const std::string program = string_member(execution, "programId");
    const std::string id = string_member(execution, "id");
    if (type == "waiting")
      return fmt::format(fmt::runtime(line.format), program, id, waits_on(execution));
    if (type == "effect") {
      return fmt::format(fmt::runtime(line.format), program, id, string_member(event, "name"));
    }
    std::string text = fmt::format(fmt::runtime(line.format), program, id);
    if (type == kFailedType) {
      const json* message = at_pointer(execution, "/error/message");
      if (message != nullptr && message->is_string() && !message->get_ref<const std::string&>().empty()) {
        text += fmt::format(kErrorLine, message->get_ref<const std::string&>());
      }
    }
    return text;
  }
  return std::nullopt;
}

void print_engine_event(const json& event) {
  const auto line = engine_event_line(event);
  if (!line) return;
  print_block(stdout, *line + "\n");
}

void watch_files(FileWatcher& watcher, const norvane_cli::config::ProjectConfig& config,
                 std::span<const model::Program> programs, const Registry& registry) {
  std::vector<std::filesystem::path> paths = {config.manifest};
  for (const model::Program& program : programs) paths.push_back(config.root / program.file);
  for (auto& extra : registry.watch_paths(config.root, programs)) paths.push_back(std::move(extra));
  for (const auto& path : paths) (void)watcher.watch(path);
}

void reload(const norvane_cli::config::ProjectConfig& config, const Registry& registry,
            ProgramList& programs, FileWatcher& watcher, std::uint16_t control_port,
            const std::string& control_token) {
  // Compiled and registered before the shared list changes: the child and
  // the effect server move to the new programs together, or neither does.
  auto compiled = norvane_adapters::compile::discover(config.root, config.programs, registry);
  CliResult<> registered = compiled ? push_programs(control_port, control_token, *compiled)
                                    : CliResult<>(std::unexpected(compiled.error()));
  if (!registered) {
    print_block(stderr, fmt::format(kReloadFailed, reload_failure(registered.error())));
    return;
  }
  const std::string ids = program_ids(*compiled);
  {
    std::lock_guard lock(programs.lock);
    programs.programs = std::move(*compiled);
    watch_files(watcher, config, programs.programs, registry);
  }
  print_block(stdout, fmt::format(kReloaded, ids));
}

void session_loop(LoopChannel& channel, const norvane_cli::config::ProjectConfig& config,
                  const Registry& registry, ProgramList& programs, FileWatcher& watcher,
                  std::uint16_t control_port, const std::string& control_token) {
  bool pending = false;
  for (;;) {
    const auto received = pending ? channel.receive_for(kQuiet) : channel.receive_for(kIdle);
    if (std::holds_alternative<LoopChannel::Closed>(received)) return;
    if (const bool* stop = std::get_if<bool>(&received)) {
      if (*stop) return;
      // Each change starts the quiet period again.
      pending = true;
      continue;
    }
    if (pending) reload(config, registry, programs, watcher, control_port, control_token);
    pending = false;
  }
}

}  // namespace norvane_session::dev
