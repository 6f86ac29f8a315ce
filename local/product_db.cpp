#include "product_db.hpp"

#include <type_traits>

#include "ids.hpp"
#include "json_access.hpp"

namespace norvane_local {
namespace {

namespace store = nrx_host_sqlite::store;

namespace sql {
// The busy timeout first: setting the journal mode may meet a writer's lock.
constexpr const char* pragmas = "PRAGMA busy_timeout = '5000'; PRAGMA journal_mode = 'WAL';";
// IF NOT EXISTS lets every open run this batch on an existing file, leaving its rows in place.
constexpr const char* schema = R"(
CREATE TABLE IF NOT EXISTS norvane_records (
  id TEXT PRIMARY KEY,
  program_id TEXT NOT NULL,
  input_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS norvane_projects (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  name TEXT NOT NULL UNIQUE,
  slug TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS norvane_programs (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  artifact_json TEXT NOT NULL,
  artifact_hash TEXT NOT NULL,
  language TEXT NOT NULL,
  frontend_id TEXT NOT NULL,
  frontend_version TEXT NOT NULL,
  language_semantics_version TEXT NOT NULL,
  engine_format_version INTEGER NOT NULL,
  has_effects INTEGER NOT NULL,
  version_id TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS norvane_program_versions (
  id TEXT PRIMARY KEY,
  program_id TEXT NOT NULL,
  artifact_hash TEXT NOT NULL,
  language TEXT NOT NULL,
  frontend_id TEXT NOT NULL,
  frontend_version TEXT NOT NULL,
  language_semantics_version TEXT NOT NULL,
  engine_format_version INTEGER NOT NULL,
  created_at TEXT NOT NULL
);
)";
constexpr std::string_view find_default_project = "SELECT id FROM norvane_projects WHERE id = 'default'";
constexpr std::string_view insert_default_project =
    "INSERT INTO norvane_projects(id, workspace_id, name, slug, created_at) "
    "VALUES ('default', 'local', 'default', 'default', ?1)";
// ?4 is bound once and fills both time columns, so a new record's update time equals its creation
// time.
constexpr std::string_view insert_record =
    "INSERT INTO norvane_records(id, program_id, input_json, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?4)";
// The columns follow the order read_program takes them in: id and artifact_json, then the six
// artifact columns at 2 to 7, has_effects at 8, then version_id and the two times.
constexpr std::string_view list_programs =
    "SELECT id, artifact_json, artifact_hash, language, frontend_id, frontend_version, "
    "language_semantics_version, engine_format_version, has_effects, version_id, created_at, "
    "updated_at FROM norvane_programs";
// rowid keeps rows of the same millisecond in the order they were written.
constexpr std::string_view list_projects =
    "SELECT id, name, slug, created_at FROM norvane_projects ORDER BY created_at, rowid";
constexpr std::string_view insert_project =
    "INSERT INTO norvane_projects(id, workspace_id, name, slug, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view touch_record = "UPDATE norvane_records SET updated_at = ?1 WHERE id = ?2";
constexpr std::string_view insert_version =
    "INSERT INTO norvane_program_versions(id, program_id, artifact_hash, language, frontend_id, "
    "frontend_version, language_semantics_version, engine_format_version, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
// ?1 fills both id and name. On conflict the update list leaves out id, name and created_at, so a
// redeploy keeps the first creation time, and ?11 only takes effect for a new row.
constexpr std::string_view upsert_program =
    "INSERT INTO norvane_programs(id, name, artifact_json, artifact_hash, language, frontend_id, "
    "frontend_version, language_semantics_version, engine_format_version, has_effects, "
    "version_id, created_at, updated_at) "
    "VALUES (?1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) "
    "ON CONFLICT(id) DO UPDATE SET artifact_json = excluded.artifact_json, "
    "artifact_hash = excluded.artifact_hash, language = excluded.language, "
    "frontend_id = excluded.frontend_id, frontend_version = excluded.frontend_version, "
    "language_semantics_version = excluded.language_semantics_version, "
    "engine_format_version = excluded.engine_format_version, "
    "has_effects = excluded.has_effects, version_id = excluded.version_id, "
    "updated_at = excluded.updated_at";
constexpr std::string_view program_created_at =
    "SELECT created_at FROM norvane_programs WHERE id = ?1";
// A match in either column counts. The given name is checked only against names, and the given
// slug only against slugs.
constexpr std::string_view project_name_taken =
    "SELECT COUNT(*) FROM norvane_projects WHERE name = ?1 OR slug = ?2";
constexpr std::string_view record =
    "SELECT program_id, input_json, created_at, updated_at FROM norvane_records WHERE id = ?1";
// rowid breaks ties between versions with the same created_at and keeps the order they were
// written in. current_version in projects.cpp takes the last row as the current one.
constexpr std::string_view versions =
    "SELECT id, artifact_hash, language, frontend_id, frontend_version, "
    "language_semantics_version, engine_format_version, created_at FROM norvane_program_versions "
    "WHERE program_id = ?1 ORDER BY created_at, rowid";
}  // namespace sql

using store::StoreError;

// This module's error for a store result.
template <class T>
std::expected<T, LocalError> converted(std::expected<T, StoreError> result) {
  // An error becomes a LocalError through store_error. For void there is no value to move, which
  // is why the if constexpr branch is needed.
  if (!result) return std::unexpected(store_error(std::move(result.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// Row readers: each takes its row's columns by position, in field order.

// The six artifact columns, which both program tables keep in the same order,
// starting at column `first`.
ArtifactMeta read_artifact(store::RowReader& r, int first) {
  // Column first + 5 is read as an integer (engine_format_version), and the five before it as
  // texts, in ArtifactMeta's field order.
  return ArtifactMeta{r.text(first),     r.text(first + 1), r.text(first + 2),
                      r.text(first + 3), r.text(first + 4), r.integer(first + 5)};
}

std::expected<ProgramRow, StoreError> read_program(const store::Query& q) {
  store::RowReader r(q);
  // has_effects is stored as an integer, and any nonzero value reads as true. r.finish decides
  // between the built row and a StoreError.
  return r.finish(ProgramRow{r.text(0), r.text(1), read_artifact(r, 2), r.integer(8) != 0,
                             r.text(9), r.text(10), r.text(11)});
}

std::expected<ProjectRow, StoreError> read_project(const store::Query& q) {
  store::RowReader r(q);
  return r.finish(ProjectRow{r.text(0), r.text(1), r.text(2), r.text(3)});
}

std::expected<VersionRow, StoreError> read_version(const store::Query& q) {
  store::RowReader r(q);
  // Version rows carry the artifact at columns 1 to 6 and created_at at column 7, as sql::versions
  // selects them.
  return r.finish(VersionRow{r.text(0), read_artifact(r, 1), r.text(7)});
}

std::expected<RecordRow, StoreError> read_record(const store::Query& q) {
  store::RowReader r(q);
  return r.finish(RecordRow{r.text(0), r.text(1), r.text(2), r.text(3)});
}

std::expected<std::int64_t, StoreError> read_integer(const store::Query& q) {
  store::RowReader r(q);
  return r.finish(r.integer(0));
}

// The statements of product writes, each run on the statements of whichever
// connection commits it.
using store::StatementCache;

std::expected<bool, StoreError> name_taken_on(StatementCache& statements, std::string_view name,
                                              std::string_view slug) {
  // A missing row reads as a count of zero, so the name counts as free.
  auto count = store::first_row(statements.query(sql::project_name_taken, {name, slug}), read_integer);
  if (!count) return std::unexpected(std::move(count.error()));
  return count->value_or(0) > 0;
}

std::expected<void, StoreError> insert_project_on(StatementCache& statements, const ProjectRow& row,
                                                  std::string_view workspace_id) {
  // The values are bound in the order ?1 to ?5, with the workspace id second, after the project
  // id.
  return statements.run(sql::insert_project,
                        {std::string_view(row.id), workspace_id, std::string_view(row.name),
                         std::string_view(row.slug), std::string_view(row.created_at)});
}

std::expected<void, StoreError> upsert_program_on(StatementCache& statements, const ProgramRow& row) {
  const ArtifactMeta& a = row.artifact;
  return statements.run(sql::upsert_program,
                        {std::string_view(row.id), std::string_view(row.artifact_json),
                         std::string_view(a.artifact_hash), std::string_view(a.language),
                         std::string_view(a.frontend_id), std::string_view(a.frontend_version),
                         std::string_view(a.language_semantics_version), a.engine_format_version,
                         std::int64_t{row.has_effects ? 1 : 0}, std::string_view(row.version_id),
                         std::string_view(row.created_at), std::string_view(row.updated_at)});
}

std::expected<void, StoreError> insert_version_on(StatementCache& statements, std::string_view program_id,
                                                  const VersionRow& row) {
  const ArtifactMeta& a = row.artifact;
  return statements.run(sql::insert_version,
                        {std::string_view(row.id), program_id, std::string_view(a.artifact_hash),
                         std::string_view(a.language), std::string_view(a.frontend_id),
                         std::string_view(a.frontend_version),
                         std::string_view(a.language_semantics_version), a.engine_format_version,
                         std::string_view(row.created_at)});
}

}  // namespace

// Every store failure becomes the from_sqlite error built from its display text. The tests show
// that such errors answer with status 500 and the invalid_input code.
LocalError store_error(store::StoreError error) { return LocalError::from_sqlite(error.display()); }

std::expected<ProductDb, LocalError> ProductDb::open(const std::string& path) {
  // The parent directories come first, because SQLite's create flag makes the file but not its
  // folders. A parent that is a plain file fails here, with the system's text.
  if (auto made = store::make_parent_directories(path); !made) {
    return std::unexpected(store_error(std::move(made.error())));
  }
  // NOMUTEX drops SQLite's per-connection locking, which relies on only one thread at a time using
  // this connection.
  auto conn = store::open_connection(
      path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!conn) return std::unexpected(store_error(std::move(conn.error())));
  ProductDb db(std::move(*conn));
  if (auto set = store::exec_batch(db.conn_.get(), sql::pragmas); !set) {
    return std::unexpected(store_error(std::move(set.error())));
  }
  if (auto made = store::exec_batch(db.conn_.get(), sql::schema); !made) {
    return std::unexpected(store_error(std::move(made.error())));
  }
  // A failed lookup counts as a missing project; the insert then decides.
  auto found = store::first_row(db.query(sql::find_default_project, {}), store::read_text);
  // !found covers a failed query, and !*found an empty result. Both lead to the insert, which
  // fails if the row exists after all, because id is the primary key. Reopening a file finds the
  // row and inserts nothing.
  if (!found || !*found) {
    const std::string time = now();
    if (auto inserted = db.write(sql::insert_default_project, {std::string_view(time)});
        !inserted) {
      // The error from write is already a LocalError, so it needs no conversion.
      return std::unexpected(inserted.error());
    }
  }
  return db;
}

std::expected<store::Query, StoreError> ProductDb::query(std::string_view sql,
                                                         std::initializer_list<Param> params) {
  // The store's error is returned unconverted; the public readers convert it after all_rows or
  // first_row.
  return statements_.query(sql, params);
}

std::expected<void, LocalError> ProductDb::write(std::string_view sql,
                                                 std::initializer_list<Param> params) {
  // The single statement runs inside its own commit, so it is durable when this returns.
  return converted(statements_.commit([&](StatementCache& c) { return c.run(sql, params); }));
}

std::expected<void, LocalError> ProductDb::insert_record(std::string_view id,
                                                         std::string_view program_id,
                                                         const Json& input, std::string_view time) {
  // The input is stored as compact text. The test shows that its members read back in sorted key
  // order.
  const std::string input_json = to_text(input);
  return write(sql::insert_record, {id, program_id, std::string_view(input_json), time});
}

std::expected<std::vector<ProgramRow>, LocalError> ProductDb::list_programs() {
  return converted(store::all_rows(query(sql::list_programs, {}), read_program));
}

std::expected<std::vector<ProjectRow>, LocalError> ProductDb::list_projects() {
  return converted(store::all_rows(query(sql::list_projects, {}), read_project));
}

std::expected<void, LocalError> ProductDb::insert_version(std::string_view program_id,
                                                          const VersionRow& row) {
  return converted(
      statements_.commit([&](StatementCache& c) { return insert_version_on(c, program_id, row); }));
}

std::expected<void, LocalError> ProductDb::upsert_program(const ProgramRow& row) {
  return converted(
      statements_.commit([&](StatementCache& c) { return upsert_program_on(c, row); }));
}

std::optional<std::string> ProductDb::program_created_at(std::string_view program_id) {
  auto found = store::first_row(query(sql::program_created_at, {program_id}), store::read_text);
  // Any store error also reads as absent here, unlike record, which reports it.
  if (!found) return std::nullopt;
  return std::move(*found);
}

std::expected<bool, LocalError> ProductDb::project_name_taken(std::string_view name,
                                                              std::string_view slug) {
  // The check runs on this connection's cache outside any transaction; create_project runs the
  // same check inside one.
  return converted(name_taken_on(statements_, name, slug));
}

std::expected<std::optional<RecordRow>, LocalError> ProductDb::record(std::string_view execution_id) {
  return converted(store::first_row(query(sql::record, {execution_id}), read_record));
}

std::expected<std::vector<VersionRow>, LocalError> ProductDb::versions(std::string_view program_id) {
  return converted(store::all_rows(query(sql::versions, {program_id}), read_version));
}

std::expected<void, LocalError> ProductDb::insert_project(const ProjectRow& row,
                                                          std::string_view workspace_id) {
  return converted(
      statements_.commit([&](StatementCache& c) { return insert_project_on(c, row, workspace_id); }));
}

std::expected<void, LocalError> ProductDb::touch_record(std::string_view execution_id,
                                                        std::string_view time) {
  // The values bind in SQL order: ?1 is the time and ?2 the id. An UPDATE that matches no row
  // succeeds, so a missing record is no error.
  return write(sql::touch_record, {time, execution_id});
}

std::expected<bool, LocalError> ProductDb::create_project(const ProjectRow& row,
                                                          std::string_view workspace_id) {
  bool inserted = false;
  // inserted is set inside the callback. If the commit fails afterwards, its error is returned and
  // the flag is not read.
  auto committed = statements_.commit([&](StatementCache& c) -> std::expected<void, StoreError> {
    auto taken = name_taken_on(c, row.name, row.slug);
    if (!taken) return std::unexpected(std::move(taken.error()));
    inserted = !*taken;
    // A taken name commits a transaction that writes nothing and reports false rather than an
    // error.
    return inserted ? insert_project_on(c, row, workspace_id) : std::expected<void, StoreError>();
  });
  if (!committed) return std::unexpected(store_error(std::move(committed.error())));
  return inserted;
}

std::expected<void, LocalError> ProductDb::deploy(ProgramRow& row, const VersionRow& version) {
  // created_at starts as the caller's time and is replaced with the stored one if the program
  // exists. row itself changes only after the commit succeeds, so a failed deploy leaves the
  // caller's row as it was.
  std::string created_at = row.created_at;
  auto committed = statements_.commit([&](StatementCache& c) -> std::expected<void, StoreError> {
    auto stored =
        store::first_row(c.query(sql::program_created_at, {std::string_view(row.id)}), store::read_text);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // No stored row means a first deploy, which keeps row.created_at.
    created_at = stored->value_or(row.created_at);
    // The update keeps the stored creation time; the insert takes this one.
    if (auto done = upsert_program_on(c, row); !done) return done;
    // A failing version insert fails the callback, and with it the whole commit, so the upsert
    // before it is not kept either.
    return insert_version_on(c, row.id, version);
  });
  if (!committed) return std::unexpected(store_error(std::move(committed.error())));
  // Example: a program first deployed at T1 and deployed again at T5 leaves here with created_at
  // T1, while its stored updated_at is T5.
  row.created_at = std::move(created_at);
  return {};
}

}  // namespace norvane_local
