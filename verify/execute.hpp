// One in-process run: a fresh engine store in the temporary directory, a host
// with a trace recorder, an effect source and maybe a crash point, the events
// queued, and the program started with its arguments.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/faults.hpp"
#include "engine/host-sqlite/driver.hpp"
#include "engine/ir/artifact.hpp"
#include "verify/effects.hpp"

namespace norvane_verify::bench {

using nrx_host_sqlite::SqliteHost;
using nrx_host_sqlite::runtime::RunResult;
using nrx_host_sqlite::trace::HostTraceEvent;

// Every run has a file of its own, so one execution id serves them all.
inline constexpr std::string_view kExecutionId = "bench";

// Everything one command run needs; built by `launch`, owned by `run`.
struct BenchRequest {
  EffectSource effects;
  std::string program_id;
  std::string artifact_json;
  std::string artifact_hash;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  nlohmann::json input;
  // What a child may be invoked as: the artifact of each program of the
  // project by its id, as the local service's catalog gives them.
  std::map<std::string, std::string, std::less<>> children;
  bool has_effects = false;
  // Absent for `bench`.
  std::optional<norvane_cli::cli::Faults> faults;
};

// Owns one temporary database: removes it and its write-ahead log and
// shared-memory companions when dropped, ignoring every failure.
class TempDb {
 public:
  explicit TempDb(std::filesystem::path path) : path_(std::move(path)) {}
  TempDb(TempDb&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempDb& operator=(TempDb&&) = delete;
  TempDb(const TempDb&) = delete;
  TempDb& operator=(const TempDb&) = delete;
  ~TempDb();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The host's trace events in arrival order, shared with the recorder.
struct TraceList {
  std::mutex lock;
  std::vector<HostTraceEvent> events;

  std::vector<HostTraceEvent> copy();
};
using SharedTrace = std::shared_ptr<TraceList>;

// User plus system time of this process; zero when it cannot be read.
std::chrono::nanoseconds cpu_time();

// Times a restore of the engine from each checkpoint body as the body
// arrives (decode, a copy of the artifact, resume, discard), so that a run
// holds one body at a time however many checkpoints it makes. What timing
// costs is counted apart, to be taken out of the run's own figures.
class RestoreTimer {
 public:
  // A body is restored with the artifact it is pinned to: the program's, or
  // for a child's checkpoint the child's.
  explicit RestoreTimer(const BenchRequest& request);

  void time(std::string_view body);
  // One time in milliseconds per body, in arrival order, or the first failure
  // (after which nothing more is timed).
  CliResult<std::vector<double>> times() const;
  std::chrono::nanoseconds wall_spent() const { return wall_spent_; }
  std::chrono::nanoseconds cpu_spent() const { return cpu_spent_; }

 private:
  CliResult<> decode_artifacts();
  CliResult<> restore_once(std::string_view body);

  std::vector<std::string> artifact_texts_;  // the program's first
  // Decoded at the first body, by hash: a run without checkpoints decodes nothing.
  std::map<std::string, nrx_ir::Artifact, std::less<>> artifacts_;
  std::string own_hash_;
  std::vector<double> times_;
  std::optional<CliError> failure_;
  std::chrono::nanoseconds wall_spent_{0};
  std::chrono::nanoseconds cpu_spent_{0};
};

// The trace sink `execute` installs: appends each event to the list, after
// handing a checkpoint's body to the restore timer, if any. No body is kept.
class TraceRecorder {
 public:
  TraceRecorder(SharedTrace trace, std::shared_ptr<RestoreTimer> restores)
      : trace_(std::move(trace)), restores_(std::move(restores)) {}
  void operator()(HostTraceEvent event);

 private:
  SharedTrace trace_;
  std::shared_ptr<RestoreTimer> restores_;
};

// A finished or crashed run, its host still open. Members are destroyed in
// reverse order of declaration: the host's connection closes before the
// database files are removed.
struct Stopped {
  TempDb database;
  SharedTrace trace;
  SqliteHost host;
  // Absent after a crash.
  std::optional<RunResult> result;
  // The start call's time, without what timing restores took.
  double elapsed_ms = 0;
  bool crashed = false;
};

// "norvane-bench-{pid}-{nanoseconds}-{counter}.db" in the temporary directory;
// the counter is process-wide, so two runs never share a name.
std::filesystem::path temp_db_path();

// The arguments of the entry function: an array's elements, else the value.
std::vector<Value> arguments(const nlohmann::json& input);

// One run of the request's program with `source`, crashed right after the
// `crash_point`-th checkpoint when one is given; with `restores`, each
// checkpoint's restore is timed as it is made.
CliResult<Stopped> execute(const BenchRequest& request, std::optional<std::uint64_t> crash_point,
                           std::shared_ptr<RestoreTimer> restores, EffectSource source);

CliError host_err(const HostError& error);

// Milliseconds from `start` until now, on the monotonic clock.
double milliseconds_since(std::chrono::steady_clock::time_point start);

}  // namespace norvane_verify::bench
