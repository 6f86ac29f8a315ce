// The service's one shared state: the database path, the effect callback
// target, the event-line writer, the WAL checkpointer, the connections to the
// database, the program catalog and the per-execution drive locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "artifact_meta.hpp"
#include "checkpointer.hpp"
#include "engine/host-sqlite/host.hpp"
#include "error.hpp"
#include "output.hpp"
#include "pool.hpp"
#include "product_db.hpp"
#include "resume.hpp"
#include "views.hpp"

namespace norvane_local {

// Where effects are called back: the URL and bearer secret of the options.
struct EffectEndpoint {
  std::string url;
  std::string secret;
};

// One program as the service knows it.
struct RegisteredProgram {
  std::string artifact_json;
  ArtifactMeta artifact;
  std::string version_id;  // empty for a registered program
  std::string created_at;
  std::string updated_at;
  bool has_effects = false;
};

// One program of a registration by the development session.
struct FileProgram {
  std::string id;
  std::string artifact_json;
  ArtifactMeta artifact;
};

// The catalog entry of a deployed program's row.
RegisteredProgram to_registered(ProgramRow row);

using ProgramMap = std::map<std::string, RegisteredProgram, std::less<>>;

// Registered programs (`files`) shadow deployed ones of the same id for every
// reader.
struct Catalog {
  ProgramMap files;     // the last registration only; memory only
  ProgramMap deployed;  // mirrors the table of deployed programs

  std::optional<RegisteredProgram> get(std::string_view id) const;
  // Sorted by id, byte-wise.
  std::vector<std::pair<std::string, RegisteredProgram>> list() const;
};

// A value behind its own mutex; the value is reached only while it is held.
template <class T>
class Locked {
 public:
  explicit Locked(T value) : value_(std::move(value)) {}

  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard<std::mutex> guard(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  std::mutex mutex_;
  T value_;
};

using nrx_host_sqlite::SqliteHost;

// Keyed by the id of the execution at the root of a tree of children: a child
// runs inside its parent's drive, so one lock serves the whole tree.
using DriveLocks = std::map<std::string, std::shared_ptr<std::mutex>, std::less<>>;
// Program id to artifact JSON: what an execution may invoke.
using ChildArtifacts = std::map<std::string, std::string, std::less<>>;

// The cancels asked of executions that a drive may be running: a drive looks
// at every durable boundary, so the look costs one atomic load while none is
// asked.
class CancelRequests {
 public:
  // One ask, withdrawn when dropped or withdrawn earlier.
  class Asked {
   public:
    Asked(CancelRequests& requests, std::string id) : requests_(&requests), id_(std::move(id)) {}
    Asked(Asked&& other) noexcept
        : requests_(std::exchange(other.requests_, nullptr)), id_(std::move(other.id_)) {}
    Asked& operator=(Asked&&) = delete;
    ~Asked() { withdraw(); }
    void withdraw();

   private:
    CancelRequests* requests_;
    std::string id_;
  };

  Asked ask(std::string_view execution_id);
  bool asked(std::string_view execution_id);

 private:
  std::atomic<std::size_t> count_{0};
  std::mutex mutex_;  // guards ids_
  std::multiset<std::string, std::less<>> ids_;
};

// Connections that wait idle for the next request, at most, per pool.
inline constexpr std::size_t kIdleConnections = 64;

// Lock order: the pools' locks, `catalog`, `drives` and `cancels` are never
// held together (the resumer's own lock is taken before `catalog`); an
// execution's drive lock may be held while `catalog`, `cancels`, a pool's
// lock or the output lock is taken, never the other way round. A pool's lock is held only to take or give back a connection, which
// its taker then uses alone.
class LocalRuntime {
 public:
  static std::expected<std::unique_ptr<LocalRuntime>, LocalError> open(
      std::string db_path, std::optional<EffectEndpoint> effect, Emitter emitter);

  // Takes the first connection of each pool, opened by `open`.
  LocalRuntime(std::string db_path, std::optional<EffectEndpoint> effect, Emitter emitter,
               std::unique_ptr<Checkpointer> checkpointer, ProductDb first_product, Store first_store,
               Catalog catalog);
  LocalRuntime(const LocalRuntime&) = delete;
  LocalRuntime& operator=(const LocalRuntime&) = delete;

  // Suspended engine executions, children included; nothing is resumed.
  std::expected<std::uint64_t, LocalError> restored_waiting();
  // Replaces every registered program; the last entry of an id wins.
  void replace_files(std::vector<FileProgram> programs);

  // Projects, programs, versions and deploy.
  std::expected<Json, LocalError> list_projects();
  std::expected<Json, LocalError> create_project(const Json& body);
  std::expected<Json, LocalError> list_programs();
  std::expected<Json, LocalError> program_json(std::string_view id);
  std::expected<Json, LocalError> list_versions(std::string_view id);
  std::expected<Json, LocalError> deploy(const Json& body);

  // Execution views; 404 "execution_not_found" without an execution.
  std::expected<ExecutionShown, LocalError> execution(std::string_view id);
  // The execution object.
  std::expected<Json, LocalError> execution_json(std::string_view id);
  std::expected<Json, LocalError> list_executions();  // newest first
  std::expected<Json, LocalError> get_execution(std::string_view id);
  std::expected<Json, LocalError> result(std::string_view id);
  // Renews the record's update time after a drive.
  std::expected<void, LocalError> touch(std::string_view id);

  // Moving executions: each drives the engine before it answers.
  std::expected<Json, LocalError> start(const Json& body);
  std::expected<Json, LocalError> send(std::string_view id, const Json& body);
  std::expected<Json, LocalError> cancel(std::string_view id);
  // Drives the tree of an execution that a stopped service left mid-drive
  // from its last checkpoint, unless a request moved it meanwhile.
  std::expected<void, LocalError> resume_interrupted(const Interrupted& found);

  // The drive lock of `root_id`, made on first use.
  std::shared_ptr<std::mutex> drive_lock(std::string_view root_id);
  void emit(const Json& event) const { emitter(event); }
  // Prints the closing line of an execution in API status `status`; "waiting"
  // only when allowed.
  void emit_terminal(std::string_view status, const Json& execution, bool waiting_allowed) const;
  ChildArtifacts child_artifacts();
  // Installs the effect callback on the host; nothing without an endpoint.
  // `program_id` is the program of the execution the request drives.
  void install_provider(SqliteHost& host, std::string_view program_id) const;

  const std::string db_path;
  const std::optional<EffectEndpoint> effect;
  const Emitter emitter;
  // Before the pools, so that it outlives every connection reporting to it.
  const std::unique_ptr<Checkpointer> checkpointer;
  // Product tables and engine store, each on connections of its own.
  Pool<ProductDb> product;
  Pool<Store> stores;
  Locked<Catalog> catalog;
  Locked<DriveLocks> drives;
  CancelRequests cancels;
  // Last, so that its thread ends before anything it uses goes.
  Resumer resumer{*this};
};

}  // namespace norvane_local
