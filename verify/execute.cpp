#include "verify/execute.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "system/files.hpp"
#include "engine/host-sqlite/crash.hpp"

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

void TraceRecorder::operator()(HostTraceEvent event) {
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
                           bool trace_bodies, EffectSource source) {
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
  host.trace_bodies = trace_bodies;
  host.set_trace(TraceRecorder(trace));
  install(host, std::move(source));
  if (crash_point) {
    host.crash.target =
        fmt::format("{}:{}", nrx_host_sqlite::crash_point::after_persist_checkpoint, *crash_point);
    host.crash.kill = false;
  }
  if (auto queued = queue_events(host, request); !queued) return std::unexpected(queued.error());

  const auto start = Monotonic::now();
  auto run = nrx_host_sqlite::runtime::start_execution_with_args(
      host, request.artifact_json, kExecutionId, arguments(request.input));
  const double elapsed_ms = milliseconds_since(start);

  if (!run && run.error().display().find(kCrashMarker) == std::string::npos) {
    return std::unexpected(host_err(run.error()));
  }
  // The engine's own failure is the command's error; a program that throws
  // makes a failed run like any other result.
  if (run && run->engine_error) return std::unexpected(CliError::plain(run->error.value_or("")));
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
