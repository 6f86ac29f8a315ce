#include "verify/execute.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "engine/core/engine.hpp"
#include "engine/host-sqlite/crash.hpp"
#include "engine/ir/caps.hpp"
#include "engine/ir/encode.hpp"
#include "engine/state/encode.hpp"
#include "system/files.hpp"

namespace norvane_verify::bench {

namespace {

namespace fs = std::filesystem;
using Monotonic = std::chrono::steady_clock;

constexpr std::string_view kDbNameTemplate = "norvane-bench-{}-{}-{}.db";
// Companions SQLite keeps beside a database in write-ahead-log mode.
constexpr std::string_view kCompanions[] = {"-wal", "-shm"};
// What a crash hook's host error says, wherever it stands in the text: an
// effect callback may wrap it in a message of its own.
constexpr std::string_view kCrashMarker = "crashed at ";

// Shared by every run of the process: the clock alone may repeat within a tick.
std::atomic<std::uint64_t> run_counter{0};

// The database file is made here, before SQLite opens it: readable by this
// user only (the store holds effect inputs and results, and SQLite gives its
// companions the same mode), and never an entry that already existed.
std::expected<void, std::error_code> create_private(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(ec);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  ::close(fd);
  return {};
}

void install(SqliteHost& host, EffectSource source) {
  if (auto* fixtures = std::get_if<Fixtures>(&source.kind)) {
    host.canned_results = std::move(*fixtures);
  } else if (auto* provider = std::get_if<EffectProvider>(&source.kind)) {
    host.set_effect_provider(std::move(*provider));
  }
}

CliResult<> queue_events(SqliteHost& host, const BenchRequest& request) {
  for (const auto& [name, payload] : request.events) {
    auto text = canonical(json_to_value(payload));
    if (!text) return std::unexpected(host_err(text.error()));
    if (auto queued = host.store.enqueue_event(kExecutionId, name, *text); !queued) {
      return std::unexpected(CliError::plain(queued.error().display()));
    }
  }
  return {};
}

}  // namespace

TempDb::~TempDb() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove(path_, ignored);
  for (std::string_view suffix : kCompanions) {
    fs::remove(fs::path(path_.native() + std::string(suffix)), ignored);
  }
}

std::vector<HostTraceEvent> TraceList::copy() {
  std::lock_guard guard(lock);
  return events;
}

std::chrono::nanoseconds cpu_time() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return {};
  const auto part = [](const timeval& t) {
    return std::chrono::seconds(std::max<long>(t.tv_sec, 0)) +
           std::chrono::microseconds(std::max<long>(t.tv_usec, 0));
  };
  return part(usage.ru_utime) + part(usage.ru_stime);
}

RestoreTimer::RestoreTimer(const BenchRequest& request) {
  artifact_texts_.push_back(request.artifact_json);
  // The program is one of the project's programs too: it is decoded once.
  for (const auto& [id, text] : request.children) {
    if (text != request.artifact_json) artifact_texts_.push_back(text);
  }
}

CliResult<> RestoreTimer::decode_artifacts() {
  for (const std::string& text : artifact_texts_) {
    auto artifact = nrx_ir::encode::decode_artifact(text);
    if (!artifact) return std::unexpected(CliError::plain(artifact.error().display()));
    if (own_hash_.empty()) own_hash_ = artifact->envelope.artifact_hash;
    std::string hash = artifact->envelope.artifact_hash;
    artifacts_.emplace(std::move(hash), std::move(*artifact));
  }
  return {};
}

CliResult<> RestoreTimer::restore_once(std::string_view body) {
  auto continuation = nrx_state::encode::decode_continuation(body);
  if (!continuation) return std::unexpected(CliError::plain(continuation.error().display()));
  auto pinned = artifacts_.find(continuation->artifact_hash);
  // None pinned: the program's own, whose refusal is the engine's to give.
  if (pinned == artifacts_.end()) pinned = artifacts_.find(own_hash_);
  const nrx_ir::Artifact& artifact = pinned->second;
  // Each restore pays for its own copy of the artifact, as a real resume does.
  auto engine = nrx_core::engine::Engine::resume(artifact, std::move(*continuation),
                                                 nrx_ir::EngineCaps::current());
  if (!engine) return std::unexpected(CliError::plain(engine.error().display()));
  return {};
}

void RestoreTimer::time(std::string_view body) {
  if (failure_) return;
  const auto cpu_before = cpu_time();
  const auto start = Monotonic::now();
  // The artifacts are decoded before the first restore's own clock starts:
  // a restore's time is that of one resume, and a resume finds its artifact
  // decoded.
  auto restored = artifacts_.empty() ? decode_artifacts() : CliResult<>{};
  const auto restore_start = Monotonic::now();
  if (restored) restored = restore_once(body);
  const auto end = Monotonic::now();
  wall_spent_ += end - start;
  cpu_spent_ += cpu_time() - cpu_before;
  if (!restored) {
    failure_ = std::move(restored.error());
    return;
  }
  times_.push_back(std::chrono::duration<double, std::milli>(end - restore_start).count());
}

CliResult<std::vector<double>> RestoreTimer::times() const {
  if (failure_) return std::unexpected(*failure_);
  return times_;
}

void TraceRecorder::operator()(HostTraceEvent event) {
  if (event.body) {
    if (restores_ && event.kind == nrx_host_sqlite::trace::Kind::Checkpoint) {
      restores_->time(*event.body);
    }
    event.body.reset();
  }
  std::lock_guard guard(trace_->lock);
  trace_->events.push_back(std::move(event));
}

fs::path temp_db_path() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanoseconds = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  return norvane_system::paths::temp_dir() /
         fmt::format(kDbNameTemplate, ::getpid(), nanoseconds, run_counter++);
}

std::vector<Value> arguments(const nlohmann::json& input) {
  if (!input.is_array()) return {json_to_value(input)};
  std::vector<Value> args;
  args.reserve(input.size());
  for (const auto& element : input) args.push_back(json_to_value(element));
  return args;
}

CliResult<Stopped> execute(const BenchRequest& request, std::optional<std::uint64_t> crash_point,
                           std::shared_ptr<RestoreTimer> restores, EffectSource source) {
  const fs::path path = temp_db_path();
  if (auto created = create_private(path); !created) {
    return std::unexpected(CliError::plain(created.error().message()));
  }
  TempDb database(path);
  auto trace = std::make_shared<TraceList>();

  auto opened = SqliteHost::open(path.string(), kExecutionId);
  if (!opened) return std::unexpected(host_err(opened.error()));
  SqliteHost& host = *opened;
  host.payload_armed = true;
  host.trace_bodies = restores != nullptr;
  host.set_trace(TraceRecorder(trace, restores));
  install(host, std::move(source));
  host.child_programs = request.children;
  if (crash_point) {
    host.crash.target =
        fmt::format("{}:{}", nrx_host_sqlite::crash_point::after_persist_checkpoint, *crash_point);
    host.crash.kill = false;
  }
  if (auto queued = queue_events(host, request); !queued) return std::unexpected(queued.error());

  const auto start = Monotonic::now();
  auto run = nrx_host_sqlite::runtime::start_execution_with_args(
      host, request.artifact_json, kExecutionId, arguments(request.input));
  const auto timing = restores ? restores->wall_spent() : std::chrono::nanoseconds(0);
  const double elapsed_ms = std::max(
      0.0, milliseconds_since(start) - std::chrono::duration<double, std::milli>(timing).count());

  if (!run && run.error().display().find(kCrashMarker) == std::string::npos) {
    return std::unexpected(host_err(run.error()));
  }
  // The engine's own failure is the command's error, a child's as much as the
  // program's: nothing would move a parent left waiting on that child. A
  // program that throws makes a failed run like any other result.
  if (run && run->engine_error) return std::unexpected(CliError::plain(run->error.value_or("")));
  if (run && run->child_engine_error) return std::unexpected(CliError::plain(*run->child_engine_error));
  std::optional<RunResult> result;
  if (run) result = std::move(*run);
  const bool crashed = !result;
  return Stopped{std::move(database), std::move(trace), std::move(host),
                 std::move(result),   elapsed_ms,       crashed};
}

CliError host_err(const HostError& error) { return CliError::plain(error.display()); }

double milliseconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace norvane_verify::bench
