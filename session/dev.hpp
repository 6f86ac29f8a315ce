// `norvane dev`: the local development session. It compiles the project,
// serves the programs' effects over HTTP, runs `norvane-local` as a child,
// registers the programs on it, prints its event lines and reloads the
// programs when their files change.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "adapters/model.hpp"
#include "adapters/registry.hpp"
#include "cli/config.hpp"
#include "cli/error.hpp"
#include "system/process.hpp"
#include "system/tools.hpp"
#include "session/channel.hpp"
#include "session/watcher.hpp"

namespace norvane_session::dev {

using norvane_cli::CliError;
using norvane_cli::CliResult;
namespace model = norvane_adapters::model;
using norvane_adapters::Registry;

// The session's compiled programs, shared by the main thread and the effect
// server. A reload replaces the list as a whole, so a reader sees either the
// old or the new one. The lock is never held while compiling or running an
// effect.
struct ProgramList {
  std::mutex lock;
  std::vector<model::Program> programs;  // guarded by `lock`
};

// What the child's ready line says.
struct RuntimeReady {
  std::string control_token;
  std::uint64_t restored = 0;
  std::uint16_t port = 0;
  std::uint16_t control_port = 0;
};

// The message of the loop channel: true to stop, false when files changed.
using LoopChannel = Channel<bool>;

// Makes the session's adapters from the located helper programs.
using RegistryFactory =
    std::function<std::shared_ptr<Registry>(const norvane_system::paths::Tools& tools)>;

// --- The session ---

// Runs the session for the project in the current directory until a stop
// signal; host and port default to 127.0.0.1 and 3477.
CliResult<> dev(const std::optional<std::string>& host, std::optional<std::uint16_t> port);
// The same with the adapters that `make_registry` makes.
CliResult<> dev(const std::optional<std::string>& host, std::optional<std::uint16_t> port,
                const RegistryFactory& make_registry);

// The members of a ready line; a missing member or one of another type reads
// as empty or 0, and ports keep their low 16 bits.
RuntimeReady read_ready(const nlohmann::json& line);

// Reads the child's standard output on a thread of its own from now on:
// waits at most 30 seconds for its ready line (failing at once when the
// output ends first) and prints every later event line.
CliResult<RuntimeReady> wait_ready(norvane_system::paths::UniqueFd output);

// The registration body: one object per program, from its compiled fields.
nlohmann::json registration(std::span<const model::Program> programs);
// Registers the programs on the child's control port, replacing what it had.
CliResult<> push_programs(std::uint16_t control_port, const std::string& control_token,
                          std::span<const model::Program> programs);

// The programs' ids joined with ", ", in list order.
std::string program_ids(std::span<const model::Program> programs);

// The summary printed once the child is ready and registered.
std::string ready_summary(std::span<const model::Program> programs, const std::string& host,
                          std::uint16_t port, std::uint64_t restored);
void print_ready(std::span<const model::Program> programs, const std::string& host,
                 std::uint16_t port, std::uint64_t restored);

// Stops the child with SIGTERM unless it has ended, and reaps it.
void terminate(norvane_system::paths::Child& child);

// --- The effect server ---

// Upper bounds of one effect request, and of the requests served at once
// (more wait for a slot).
inline constexpr std::size_t kMaxRequestHead = 64 * 1024;
inline constexpr std::size_t kMaxRequestBody = 64 * 1024 * 1024;
inline constexpr std::ptrdiff_t kMaxEffectRequests = 64;

// How long a client of the effect server may take to send its request: the
// head within `head_time` of being accepted, then the body within
// `transfer_time` and `per_mib` more for each whole MiB it announced. A
// request not read in time is closed unanswered. At most `reading`
// connections are read at once; beyond that the oldest that has not shown
// the secret gives way.
struct EffectLimits {
  std::chrono::milliseconds head_time{10'000};
  std::chrono::milliseconds transfer_time{10'000};
  std::chrono::milliseconds per_mib{1'000};
  std::size_t reading = 256;
};

// Listens on 127.0.0.1 at a port the system picks and returns it. One thread
// reads every request without blocking; a request that showed the secret is
// then answered on a thread of its own, until `stop` is set.
CliResult<std::uint16_t> serve_effects(std::shared_ptr<ProgramList> programs, std::string secret,
                                       std::shared_ptr<const Registry> registry,
                                       std::shared_ptr<std::atomic<bool>> stop,
                                       EffectLimits limits = {});

// Answers one request that showed the secret, with the body read, and closes
// the connection.
void handle_effect(norvane_system::paths::UniqueFd connection, std::string_view body,
                   ProgramList& programs, const Registry& registry);

// Writes one answer with a compact JSON body; false when the write failed.
bool write_json(int connection, int status, const nlohmann::json& body);

// --- Event lines and reload ---

// The console line for one event line of the child (for a failed execution,
// followed by a line with its error); none for types that are not shown.
std::optional<std::string> engine_event_line(const nlohmann::json& event);
void print_engine_event(const nlohmann::json& event);

// Watches the manifest, every program's file and the adapters' extra paths.
// A path that cannot be watched is passed over.
void watch_files(FileWatcher& watcher, const norvane_cli::config::ProjectConfig& config,
                 std::span<const model::Program> programs, const Registry& registry);

// Reloads after 100 ms without change messages, until a stop message.
void session_loop(LoopChannel& channel, const norvane_cli::config::ProjectConfig& config,
                  const Registry& registry, ProgramList& programs, FileWatcher& watcher,
                  std::uint16_t control_port, const std::string& control_token);

// What a failed reload prints under its mark: the error's title, then the
// first lines of its refusals or reason.
std::string reload_failure(const CliError& error);

// Compiles and registers the programs again; on success replaces the shared
// list. A failure is printed and changes nothing.
void reload(const norvane_cli::config::ProjectConfig& config, const Registry& registry,
            ProgramList& programs, FileWatcher& watcher, std::uint16_t control_port,
            const std::string& control_token);

}  // namespace norvane_session::dev
