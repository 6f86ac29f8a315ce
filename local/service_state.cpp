#include "service_state.hpp"

#include <algorithm>

#include "engine/host-sqlite/store.hpp"
#include "ids.hpp"

namespace norvane_local {

RegisteredProgram to_registered(ProgramRow row) {
  return RegisteredProgram{std::move(row.artifact_json), std::move(row.artifact),
                           std::move(row.version_id),    std::move(row.created_at),
                           std::move(row.updated_at),    row.has_effects};
}

std::optional<RegisteredProgram> Catalog::get(std::string_view id) const {
  if (auto it = files.find(id); it != files.end()) return it->second;
  if (auto it = deployed.find(id); it != deployed.end()) return it->second;
  return std::nullopt;
}

std::vector<std::pair<std::string, RegisteredProgram>> Catalog::list() const {
  std::vector<std::pair<std::string, RegisteredProgram>> entries(files.begin(), files.end());
  for (const auto& [id, program] : deployed) {
    if (!files.contains(id)) entries.emplace_back(id, program);
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return entries;
}

CancelRequests::Asked CancelRequests::ask(std::string_view execution_id) {
  std::lock_guard<std::mutex> held(mutex_);
  ids_.emplace(execution_id);
  count_.fetch_add(1);
  return Asked(*this, std::string(execution_id));
}

bool CancelRequests::asked(std::string_view execution_id) {
  if (count_.load() == 0) return false;
  std::lock_guard<std::mutex> held(mutex_);
  return ids_.contains(execution_id);
}

void CancelRequests::Asked::withdraw() {
  if (requests_ == nullptr) return;
  std::lock_guard<std::mutex> held(requests_->mutex_);
  requests_->ids_.erase(requests_->ids_.find(id_));
  requests_->count_.fetch_sub(1);
  requests_ = nullptr;
}

namespace {

namespace store = nrx_host_sqlite::store;

// Idle connections keep their page caches; a small one bounds what they hold
// while the operating system keeps the file's pages anyway.
constexpr std::string_view kPooledCache = "PRAGMA cache_size = -1024";
// The writer's cache holds every page the commits touch (random keys spread
// them over every index leaf) up to a file of this size, so that nothing is
// read from the file while the write lock is held. It fills only as the file
// grows.
constexpr std::string_view kWriterCache = "PRAGMA cache_size = -65536";

// Settings of every connection the service keeps: its checkpoints are the
// checkpointer's, its cache small.
std::expected<void, LocalError> configure_kept(sqlite3* db, Checkpointer& checkpointer) {
  if (auto set = store::exec_batch(db, kPooledCache); !set) {
    return std::unexpected(store_error(std::move(set.error())));
  }
  checkpointer.watch(db);
  return {};
}

std::expected<Store, LocalError> open_store(const std::string& path, Checkpointer& checkpointer) {
  auto store = Store::open(path);
  if (!store) return std::unexpected(store_error(std::move(store.error())));
  if (auto set = configure_kept(store->conn(), checkpointer); !set) return std::unexpected(std::move(set.error()));
  return std::move(*store);
}

std::expected<ProductDb, LocalError> open_product(const std::string& path, Checkpointer& checkpointer) {
  auto db = ProductDb::open(path);
  if (!db) return std::unexpected(std::move(db.error()));
  if (auto set = configure_kept(db->conn(), checkpointer); !set) return std::unexpected(std::move(set.error()));
  return std::move(*db);
}

// Every commit of the file, the engine's and the product's, runs on one
// connection of its own: the others' page caches are dropped whenever someone
// else commits, and would be read again from the file by each new leader of
// the commit group. The group keeps the writer until its last user, the
// checkpointer, which watches it, is gone.
std::expected<void, LocalError> dedicate_writer(const std::string& path, Checkpointer& checkpointer) {
  auto writer = Store::open_writer(path);
  if (!writer) return std::unexpected(store_error(std::move(writer.error())));
  if (auto set = configure_kept(writer->get(), checkpointer); !set) return std::unexpected(std::move(set.error()));
  if (auto set = store::exec_batch(writer->get(), kWriterCache); !set) {
    return std::unexpected(store_error(std::move(set.error())));
  }
  store::commit_group(writer->get())->dedicate(std::move(*writer));
  return {};
}

}  // namespace

LocalRuntime::LocalRuntime(std::string db_path, std::optional<EffectEndpoint> effect, Emitter emitter,
                           std::unique_ptr<Checkpointer> checkpointer, ProductDb first_product,
                           Store first_store, Catalog catalog)
    : db_path(std::move(db_path)),
      effect(std::move(effect)),
      emitter(std::move(emitter)),
      checkpointer(std::move(checkpointer)),
      product([this] { return open_product(this->db_path, *this->checkpointer); }, kIdleConnections),
      stores([this] { return open_store(this->db_path, *this->checkpointer); }, kIdleConnections),
      catalog(std::move(catalog)),
      drives(DriveLocks{}) {
  product.give_back(std::move(first_product));
  stores.give_back(std::move(first_store));
}

std::expected<std::unique_ptr<LocalRuntime>, LocalError> LocalRuntime::open(
    std::string db_path, std::optional<EffectEndpoint> effect, Emitter emitter) {
  // The engine store creates the file and the engine's tables, the product
  // database its own; both connections then serve requests.
  auto first_store = Store::open(db_path);
  if (!first_store) return std::unexpected(store_error(std::move(first_store.error())));
  auto product = ProductDb::open(db_path);
  if (!product) return std::unexpected(std::move(product.error()));
  auto rows = product->list_programs();
  if (!rows) return std::unexpected(std::move(rows.error()));
  Catalog catalog;
  for (ProgramRow& row : *rows) {
    std::string id = row.id;
    catalog.deployed.insert_or_assign(std::move(id), to_registered(std::move(row)));
  }
  auto checkpointer = Checkpointer::start(db_path, Checkpointer::Bounds{});
  if (!checkpointer) return std::unexpected(std::move(checkpointer.error()));
  for (sqlite3* db : {first_store->conn(), product->conn()}) {
    if (auto set = configure_kept(db, **checkpointer); !set) return std::unexpected(std::move(set.error()));
  }
  if (auto dedicated = dedicate_writer(db_path, **checkpointer); !dedicated) {
    return std::unexpected(std::move(dedicated.error()));
  }
  return std::make_unique<LocalRuntime>(std::move(db_path), std::move(effect), std::move(emitter),
                                        std::move(*checkpointer), std::move(*product), std::move(*first_store),
                                        std::move(catalog));
}

std::expected<std::uint64_t, LocalError> LocalRuntime::restored_waiting() {
  using Rows = std::vector<store::ExecutionRow>;
  auto rows = stores.with([](Store& store) -> std::expected<Rows, LocalError> {
    auto all = store.executions();
    if (!all) return std::unexpected(store_error(std::move(all.error())));
    return std::move(*all);
  });
  if (!rows) return std::unexpected(std::move(rows.error()));
  const std::string_view suspended =
      nrx_state::continuation::to_string(nrx_state::continuation::ExecutionStatus::Suspended);
  return static_cast<std::uint64_t>(std::count_if(
      rows->begin(), rows->end(), [&](const store::ExecutionRow& row) { return row.status == suspended; }));
}

void LocalRuntime::replace_files(std::vector<FileProgram> programs) {
  const std::string time = now();
  ProgramMap files;
  for (FileProgram& program : programs) {
    files.insert_or_assign(std::move(program.id),
                           RegisteredProgram{std::move(program.artifact_json),
                                             std::move(program.artifact), "", time, time, false});
  }
  // The map is built first so that the lock covers only the exchange; the old
  // map is freed after the lock is released.
  catalog.with([&](Catalog& c) { c.files.swap(files); });
  resumer.catalog_changed();
}

}  // namespace norvane_local
