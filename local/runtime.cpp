/*
 * Keeps a catalog of registered programs in two maps: programs loaded from files, and deployed
 * programs read from the product database. Lookups and listings prefer a file program over a
 * deployed one with the same id. Opening the runtime first creates the engine's SQLite store, then
 * opens the product database at the same path and fills the deployed map from it. Replacing the
 * file programs builds a whole new map and swaps it in under the catalog's lock, so readers see
 * either the old set or the new one.
 */
#include "runtime.hpp"

#include <algorithm>

#include "engine/host-sqlite/store.hpp"
#include "ids.hpp"

namespace norvane_local {

// Moves every field except the id out of the row, which leaves the row spent; the id stays the map
// key.
RegisteredProgram to_registered(ProgramRow row) {
  return RegisteredProgram{std::move(row.artifact_json),
                           std::move(row.artifact_hash),
                           std::move(row.language),
                           std::move(row.frontend_id),
                           std::move(row.frontend_version),
                           std::move(row.language_semantics_version),
                           std::move(row.version_id),
                           std::move(row.created_at),
                           std::move(row.updated_at),
                           row.engine_format_version,
                           row.has_effects};
}

std::optional<RegisteredProgram> Catalog::get(std::string_view id) const {
  // Files are searched first, so a file program shadows a deployed program of the same id.
  if (auto it = files.find(id); it != files.end()) return it->second;
  if (auto it = deployed.find(id); it != deployed.end()) return it->second;
  return std::nullopt;
}

std::vector<std::pair<std::string, RegisteredProgram>> Catalog::list() const {
  std::vector<std::pair<std::string, RegisteredProgram>> entries(files.begin(), files.end());
  for (const auto& [id, program] : deployed) {
    // An id present in both maps appears once, with the file's entry.
    if (!files.contains(id)) entries.emplace_back(id, program);
  }
  // Sorting by id gives a fixed order whatever order the two maps yield.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return entries;
}

std::expected<std::unique_ptr<LocalRuntime>, LocalError> LocalRuntime::open(
    std::string db_path, std::optional<EffectEndpoint> effect, Emitter emitter) {
  // Opening the engine store creates the file and the engine's tables; the
  // connection itself is not kept.
  if (auto store = nrx_host_sqlite::store::Store::open(db_path); !store) {
    // Store failures are converted to LocalError here; product-database errors at 49 and 51
    // already have that type.
    return std::unexpected(store_error(std::move(store.error())));
  }
  auto product = ProductDb::open(db_path);
  if (!product) return std::unexpected(std::move(product.error()));
  auto rows = product->list_programs();
  if (!rows) return std::unexpected(std::move(rows.error()));
  Catalog catalog;
  for (ProgramRow& row : *rows) {
    // The id is copied first because the row is moved into to_registered in the same call, and
    // argument evaluation order is unspecified.
    std::string id = row.id;
    catalog.deployed.insert_or_assign(std::move(id), to_registered(std::move(row)));
  }
  return std::make_unique<LocalRuntime>(std::move(db_path), std::move(effect), std::move(emitter),
                                        std::move(*product), std::move(catalog));
}

// Opens a fresh store connection for each call, since open keeps none.
std::expected<std::uint64_t, LocalError> LocalRuntime::restored_waiting() {
  auto store = nrx_host_sqlite::store::Store::open(db_path);
  if (!store) return std::unexpected(store_error(std::move(store.error())));
  auto rows = store->executions();
  if (!rows) return std::unexpected(store_error(std::move(rows.error())));
  // Statuses are stored as text, so the Suspended status is compared in its string form.
  const std::string_view suspended =
      nrx_state::continuation::to_string(nrx_state::continuation::ExecutionStatus::Suspended);
  return static_cast<std::uint64_t>(
      std::count_if(rows->begin(), rows->end(),
                    [&](const nrx_host_sqlite::store::ExecutionRow& row) { return row.status == suspended; }));
}

void LocalRuntime::replace_files(std::vector<FileProgram> programs) {
  // Every program in one replacement gets this single timestamp as both its creation and update
  // time.
  const std::string time = now();
  ProgramMap files;
  for (FileProgram& program : programs) {
    // With duplicate ids, the last program wins; file programs have no version id and are marked
    // without effects.
    files.insert_or_assign(std::move(program.id),
                           RegisteredProgram{std::move(program.artifact_json),
                                             std::move(program.artifact_hash),
                                             std::move(program.language),
                                             std::move(program.frontend_id),
                                             std::move(program.frontend_version),
                                             std::move(program.language_semantics_version),
                                             "",
                                             time,
                                             time,
                                             program.engine_format_version,
                                             false});
  }
  // The map is built first so that the lock covers only the exchange; the old
  // map is freed after the lock is released.
  catalog.with([&](Catalog& c) { c.files.swap(files); });
}

}  // namespace norvane_local
