#include "product_db.hpp"

#include "ids.hpp"
#include "json_access.hpp"

namespace norvane_local {
namespace {

namespace store = nrx_host_sqlite::store;

namespace sql {
constexpr const char* pragmas = "PRAGMA journal_mode = 'WAL'; PRAGMA busy_timeout = '5000';";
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
constexpr std::string_view insert_record =
    "INSERT INTO norvane_records(id, program_id, input_json, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?4)";
constexpr std::string_view list_programs =
    "SELECT id, artifact_json, artifact_hash, language, frontend_id, frontend_version, "
    "language_semantics_version, engine_format_version, has_effects, version_id, created_at, "
    "updated_at FROM norvane_programs";
// rowid keeps rows of the same millisecond in the order they were written.
constexpr std::string_view list_projects =
    "SELECT id, name, slug, created_at FROM norvane_projects ORDER BY created_at, rowid";
constexpr std::string_view execution_rows = "SELECT id, artifact_hash, status FROM execution";
constexpr std::string_view insert_version =
    "INSERT INTO norvane_program_versions(id, program_id, artifact_hash, language, frontend_id, "
    "frontend_version, language_semantics_version, engine_format_version, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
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
constexpr std::string_view project_name_taken =
    "SELECT COUNT(*) FROM norvane_projects WHERE name = ?1 OR slug = ?2";
constexpr std::string_view record =
    "SELECT program_id, input_json, created_at, updated_at FROM norvane_records WHERE id = ?1";
constexpr std::string_view versions =
    "SELECT id, artifact_hash, language, frontend_id, frontend_version, "
    "language_semantics_version, engine_format_version, created_at FROM norvane_program_versions "
    "WHERE program_id = ?1 ORDER BY created_at, rowid";
}  // namespace sql

// Finishes a row read by a store::RowReader with this module's error.
template <class Row>
std::expected<Row, LocalError> finish(store::RowReader& r, Row row) {
  auto done = r.finish(std::move(row));
  if (!done) return std::unexpected(store_error(std::move(done.error())));
  return std::move(*done);
}

std::expected<ProgramRow, LocalError> read_program(const store::Query& q) {
  store::RowReader r(q);
  ProgramRow row;
  row.id = r.text(0);
  row.artifact_json = r.text(1);
  row.artifact_hash = r.text(2);
  row.language = r.text(3);
  row.frontend_id = r.text(4);
  row.frontend_version = r.text(5);
  row.language_semantics_version = r.text(6);
  row.engine_format_version = r.integer(7);
  row.has_effects = r.integer(8) != 0;
  row.version_id = r.text(9);
  row.created_at = r.text(10);
  row.updated_at = r.text(11);
  return finish(r, std::move(row));
}

std::expected<ProjectRow, LocalError> read_project(const store::Query& q) {
  store::RowReader r(q);
  ProjectRow row;
  row.id = r.text(0);
  row.name = r.text(1);
  row.slug = r.text(2);
  row.created_at = r.text(3);
  return finish(r, std::move(row));
}

std::expected<VersionRow, LocalError> read_version(const store::Query& q) {
  store::RowReader r(q);
  VersionRow row;
  row.id = r.text(0);
  row.artifact_hash = r.text(1);
  row.language = r.text(2);
  row.frontend_id = r.text(3);
  row.frontend_version = r.text(4);
  row.language_semantics_version = r.text(5);
  row.engine_format_version = r.integer(6);
  row.created_at = r.text(7);
  return finish(r, std::move(row));
}

std::expected<RecordRow, LocalError> read_record(const store::Query& q) {
  store::RowReader r(q);
  RecordRow row;
  row.program_id = r.text(0);
  row.input_json = r.text(1);
  row.created_at = r.text(2);
  row.updated_at = r.text(3);
  return finish(r, std::move(row));
}

std::expected<ExecutionTriple, LocalError> read_execution(const store::Query& q) {
  store::RowReader r(q);
  ExecutionTriple row;
  row.id = r.text(0);
  row.artifact_hash = r.text(1);
  row.status = r.text(2);
  return finish(r, std::move(row));
}

std::expected<std::string, LocalError> read_text(const store::Query& q) {
  store::RowReader r(q);
  return finish(r, r.text(0));
}

std::expected<std::int64_t, LocalError> read_integer(const store::Query& q) {
  store::RowReader r(q);
  return finish(r, r.integer(0));
}

// Every row of a query, read by `read`.
template <class Read>
auto collect(std::expected<store::Query, LocalError> query, Read read)
    -> std::expected<std::vector<typename decltype(read(*query))::value_type>, LocalError> {
  using Row = typename decltype(read(*query))::value_type;
  if (!query) return std::unexpected(std::move(query.error()));
  std::vector<Row> rows;
  for (;;) {
    auto more = query->step();
    if (!more) return std::unexpected(store_error(std::move(more.error())));
    if (!*more) return rows;
    auto row = read(*query);
    if (!row) return std::unexpected(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
}

// The first row of a query, or none.
template <class Read>
auto first(std::expected<store::Query, LocalError> query, Read read)
    -> std::expected<std::optional<typename decltype(read(*query))::value_type>, LocalError> {
  if (!query) return std::unexpected(std::move(query.error()));
  auto more = query->step();
  if (!more) return std::unexpected(store_error(std::move(more.error())));
  if (!*more) return std::nullopt;
  auto row = read(*query);
  if (!row) return std::unexpected(std::move(row.error()));
  return std::move(*row);
}

}  // namespace

LocalError store_error(store::StoreError error) { return LocalError::from_sqlite(std::move(error.message)); }

std::expected<ProductDb, LocalError> ProductDb::open(const std::string& path) {
  if (auto made = store::make_parent_directories(path); !made) {
    return std::unexpected(store_error(std::move(made.error())));
  }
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
  auto found = first(db.query(sql::find_default_project, {}), read_text);
  if (!found || !*found) {
    const std::string time = now();
    if (auto inserted = db.execute(sql::insert_default_project, {std::string_view(time)});
        !inserted) {
      return std::unexpected(inserted.error());
    }
  }
  return db;
}

std::expected<store::Query, LocalError> ProductDb::query(std::string_view sql,
                                                         std::initializer_list<Param> params) {
  auto q = statements_.query(sql, std::span<const Param>(params.begin(), params.size()));
  if (!q) return std::unexpected(store_error(std::move(q.error())));
  return std::move(*q);
}

std::expected<void, LocalError> ProductDb::execute(std::string_view sql,
                                                   std::initializer_list<Param> params) {
  auto done = statements_.run(sql, std::span<const Param>(params.begin(), params.size()));
  if (!done) return std::unexpected(store_error(std::move(done.error())));
  return {};
}

std::expected<ProductDb::Transaction, LocalError> ProductDb::begin() {
  auto t = Transaction::begin(statements_, conn_.get(), "BEGIN IMMEDIATE");
  if (!t) return std::unexpected(store_error(std::move(t.error())));
  return std::move(*t);
}

std::expected<void, LocalError> ProductDb::insert_record(std::string_view id,
                                                         std::string_view program_id,
                                                         const Json& input, std::string_view time) {
  const std::string input_json = to_text(input);
  return execute(sql::insert_record, {id, program_id, std::string_view(input_json), time});
}

std::expected<std::vector<ProgramRow>, LocalError> ProductDb::list_programs() {
  return collect(query(sql::list_programs, {}), read_program);
}

std::expected<std::vector<ProjectRow>, LocalError> ProductDb::list_projects() {
  return collect(query(sql::list_projects, {}), read_project);
}

std::expected<std::vector<ExecutionTriple>, LocalError> ProductDb::execution_rows() {
  return collect(query(sql::execution_rows, {}), read_execution);
}

std::expected<void, LocalError> ProductDb::insert_version(std::string_view program_id,
                                                          const VersionRow& row) {
  return execute(sql::insert_version,
                 {std::string_view(row.id), program_id, std::string_view(row.artifact_hash),
                  std::string_view(row.language), std::string_view(row.frontend_id),
                  std::string_view(row.frontend_version),
                  std::string_view(row.language_semantics_version), row.engine_format_version,
                  std::string_view(row.created_at)});
}

std::expected<void, LocalError> ProductDb::upsert_program(const ProgramRow& row) {
  return execute(sql::upsert_program,
                 {std::string_view(row.id), std::string_view(row.artifact_json),
                  std::string_view(row.artifact_hash), std::string_view(row.language),
                  std::string_view(row.frontend_id), std::string_view(row.frontend_version),
                  std::string_view(row.language_semantics_version), row.engine_format_version,
                  std::int64_t{row.has_effects ? 1 : 0}, std::string_view(row.version_id),
                  std::string_view(row.created_at), std::string_view(row.updated_at)});
}

std::optional<std::string> ProductDb::program_created_at(std::string_view program_id) {
  auto found = first(query(sql::program_created_at, {program_id}), read_text);
  if (!found) return std::nullopt;
  return std::move(*found);
}

std::expected<bool, LocalError> ProductDb::project_name_taken(std::string_view name,
                                                              std::string_view slug) {
  auto count = first(query(sql::project_name_taken, {name, slug}), read_integer);
  if (!count) return std::unexpected(std::move(count.error()));
  return count->value_or(0) > 0;
}

std::optional<RecordRow> ProductDb::record(std::string_view execution_id) {
  auto found = first(query(sql::record, {execution_id}), read_record);
  if (!found) return std::nullopt;
  return std::move(*found);
}

std::expected<std::vector<VersionRow>, LocalError> ProductDb::versions(std::string_view program_id) {
  return collect(query(sql::versions, {program_id}), read_version);
}

}  // namespace norvane_local
