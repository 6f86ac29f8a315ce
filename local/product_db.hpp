// The service's own tables beside the engine's, in the same SQLite file:
// execution records, projects, deployed programs and their versions. The
// engine's tables are the engine store's alone.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "artifact_meta.hpp"
#include "engine/host-sqlite/commit_group.hpp"
#include "error.hpp"

namespace norvane_local {

using nrx_host_sqlite::store::Param;

// The project that ProductDb::open creates, to which every local program belongs.
inline constexpr std::string_view kDefaultProject = "default";

// A failure of the engine store or of this database as the service answers it.
LocalError store_error(nrx_host_sqlite::store::StoreError error);

struct ProgramRow {
  std::string id;
  std::string artifact_json;
  ArtifactMeta artifact;
  bool has_effects = false;
  std::string version_id;
  std::string created_at;
  std::string updated_at;
};

struct ProjectRow {
  std::string id;
  std::string name;
  std::string slug;
  std::string created_at;
};

struct VersionRow {
  std::string id;
  ArtifactMeta artifact;
  std::string created_at;
};

struct RecordRow {
  std::string program_id;
  std::string input_json;
  std::string created_at;
  std::string updated_at;
};

// One connection, used by one thread at a time: the runtime keeps a few in a
// pool and lends each to one request at a time. Every write is durable when
// it returns; writes that must hold together are one operation, committed in
// one transaction.
class ProductDb {
 public:
  // Creates missing directories, the file, the four tables and the built-in
  // project; an existing file keeps its rows.
  static std::expected<ProductDb, LocalError> open(const std::string& path);

  std::expected<void, LocalError> insert_record(std::string_view id, std::string_view program_id,
                                                const Json& input, std::string_view time);
  std::expected<std::vector<ProgramRow>, LocalError> list_programs();
  // Oldest first.
  std::expected<std::vector<ProjectRow>, LocalError> list_projects();
  std::expected<void, LocalError> insert_version(std::string_view program_id, const VersionRow& row);
  // Inserts, or replaces every column but id, name and created_at.
  std::expected<void, LocalError> upsert_program(const ProgramRow& row);
  // Absent also when the query fails.
  std::optional<std::string> program_created_at(std::string_view program_id);
  // True when the name or the slug is in use.
  std::expected<bool, LocalError> project_name_taken(std::string_view name, std::string_view slug);
  // Absent for an execution not started here (a child); a failed read is an
  // error, never a missing record.
  std::expected<std::optional<RecordRow>, LocalError> record(std::string_view execution_id);
  // Oldest first; rows of the same time in the order they were written.
  std::expected<std::vector<VersionRow>, LocalError> versions(std::string_view program_id);

  // A project of the workspace; a taken name or slug fails with SQLite's message.
  std::expected<void, LocalError> insert_project(const ProjectRow& row, std::string_view workspace_id);
  // Renews a record's update time; no record (a child execution) is no error.
  std::expected<void, LocalError> touch_record(std::string_view execution_id, std::string_view time);

  // The check and the insert of a project in one transaction, so that two
  // creations cannot both pass the check; false, inserting nothing, when
  // the name or the slug is taken.
  std::expected<bool, LocalError> create_project(const ProjectRow& row, std::string_view workspace_id);
  // A deploy's program row and version row in one transaction, so that a
  // failed version insert leaves the previous version current. A program
  // deployed before keeps its creation time, which `row` then carries.
  std::expected<void, LocalError> deploy(ProgramRow& row, const VersionRow& version);

  // The connection, for its settings.
  sqlite3* conn() const { return conn_.get(); }

 private:
  using StatementCache = nrx_host_sqlite::store::StatementCache;

  ProductDb(nrx_host_sqlite::store::Connection conn)
      : conn_(std::move(conn)), statements_(conn_.get()) {}

  std::expected<nrx_host_sqlite::store::Query, nrx_host_sqlite::store::StoreError> query(
      std::string_view sql, std::initializer_list<Param> params);
  // One statement, committed on its own.
  std::expected<void, LocalError> write(std::string_view sql, std::initializer_list<Param> params);

  // Declared before the cache so that statements are finalised first.
  nrx_host_sqlite::store::Connection conn_;
  nrx_host_sqlite::store::StatementCache statements_;
};

}  // namespace norvane_local
