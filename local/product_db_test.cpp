/*
 * Tests ProductDb against a real file in a temporary directory. Repeated opens keep one default
 * project, and a parent that is a plain file fails with the system's text. Upserts keep the first
 * creation time, versions list in write order, records read back, a missing record is absent and a
 * duplicate fails. Hostile text is bound, not spliced into the SQL. The file also checks the
 * timestamp formatter and the version-four UUID generator.
 */
#include "product_db.hpp"

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "ids.hpp"
#include "testing.hpp"

namespace norvane_local {
namespace {

TEST(ProductDb, CreatesItsDirectoryAndTheDefaultProjectOnce) {
  testing::TempDir dir;
  const std::string path = dir.file("a/b/s.db");
  // Three opens of one file check that the default project is inserted only once and that existing
  // rows survive.
  for (int start = 0; start < 3; ++start) {
    auto db = ProductDb::open(path);
    ASSERT_TRUE(db) << db.error().display();
    auto projects = db->list_projects();
    ASSERT_TRUE(projects);
    ASSERT_EQ(projects->size(), 1u);
    EXPECT_EQ((*projects)[0].id, "default");
    EXPECT_EQ((*projects)[0].slug, "default");
    // The default project makes both its name and its slug count as taken.
    EXPECT_TRUE(*db->project_name_taken("x", "default"));
    EXPECT_TRUE(*db->project_name_taken("default", "x"));
    EXPECT_FALSE(*db->project_name_taken("x", "y"));
  }
}

TEST(ProductDb, AParentThatIsAFileFailsWithTheSystemText) {
  testing::TempDir dir;
  const std::string file = dir.file("f");
  // A plain file stands where the database's directory would have to be, so creating the directory
  // fails.
  std::fclose(std::fopen(file.c_str(), "w"));
  auto db = ProductDb::open(file + "/s.db");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().status(), 500);
  EXPECT_EQ(db.error().code(), "invalid_input");
  EXPECT_EQ(db.error().display(), "Not a directory");
}

TEST(ProductDb, UpsertKeepsCreationAndVersionsListOldestFirst) {
  testing::TempDir dir;
  auto db = ProductDb::open(dir.file("s.db"));
  ASSERT_TRUE(db);
  // The artifact fields are given in ArtifactMeta order: hash, language, frontend id, frontend
  // version, semantics version and engine format version.
  ProgramRow row{"p", "{}", {"h1", "python", "f", "1", "py.subset.v1", 1}, true, "ver_1", "T1", "T1"};
  ASSERT_TRUE(db->upsert_program(row));
  ASSERT_TRUE(db->insert_version("p", {"ver_1", {"h1", "python", "f", "1", "py.subset.v1", 1}, "T1"}));
  // The second upsert passes T9 as its creation time. The stored T1 must win, while updated_at
  // moves to T2.
  row = {"p", "{1}", {"h2", "rust", "g", "2", "x", 2}, false, "ver_2", "T9", "T2"};
  ASSERT_TRUE(db->upsert_program(row));
  // Both versions carry T1, so only rowid orders them.
  ASSERT_TRUE(db->insert_version("p", {"ver_2", {"h2", "rust", "g", "2", "x", 2}, "T1"}));

  auto programs = db->list_programs();
  ASSERT_TRUE(programs);
  ASSERT_EQ(programs->size(), 1u);
  const ProgramRow& stored = (*programs)[0];
  EXPECT_EQ(stored.created_at, "T1");
  EXPECT_EQ(stored.updated_at, "T2");
  EXPECT_EQ(stored.version_id, "ver_2");
  EXPECT_EQ(stored.artifact_json, "{1}");
  EXPECT_FALSE(stored.has_effects);
  EXPECT_EQ(db->program_created_at("p"), "T1");
  EXPECT_EQ(db->program_created_at("q"), std::nullopt);

  // Versions of the same time keep the order they were written in.
  auto versions = db->versions("p");
  ASSERT_TRUE(versions);
  ASSERT_EQ(versions->size(), 2u);
  EXPECT_EQ((*versions)[0].id, "ver_1");
  EXPECT_EQ((*versions)[1].id, "ver_2");
  EXPECT_EQ((*versions)[1].artifact.engine_format_version, 2);
}

TEST(ProductDb, RecordsReadBackAndAMissingOneIsAbsent) {
  testing::TempDir dir;
  auto db = ProductDb::open(dir.file("s.db"));
  ASSERT_TRUE(db);
  const Json input(Json::Object{{"b", Json(1)}, {"a", Json(Json::Array{Json(nullptr)})}});
  ASSERT_TRUE(db->insert_record("exec_local_1", "greet", input, "T1"));
  const auto record = db->record("exec_local_1").value();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->program_id, "greet");
  // The keys come back sorted, a before b, as compact text.
  EXPECT_EQ(record->input_json, R"({"a":[null],"b":1})");
  EXPECT_EQ(record->created_at, "T1");
  EXPECT_EQ(record->updated_at, "T1");
  // An id that was never inserted gives a successful read with no row.
  EXPECT_FALSE(db->record("child:x").value());
  // A duplicate id is SQLite's constraint error, as a 500.
  auto again = db->insert_record("exec_local_1", "greet", input, "T2");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().status(), 500);
}

TEST(ProductDb, ValuesAreBoundNotSpliced) {
  testing::TempDir dir;
  auto db = ProductDb::open(dir.file("s.db"));
  ASSERT_TRUE(db);
  // Text that would change a spliced query's meaning must match nothing when it is bound.
  const std::string hostile = "x' OR '1'='1";
  EXPECT_FALSE(*db->project_name_taken(hostile, hostile));
  EXPECT_FALSE(db->record(hostile).value());
}

TEST(Timestamps, FormatRfc3339WithMilliseconds) {
  // Values outside the formatter's range, including both int64 extremes, give the epoch text. A
  // negative value rounds down to the previous millisecond.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1000, "1970-01-01T00:00:01.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {1'740'830'405'250, "2025-03-01T12:00:05.250Z"},
      {951'782'400'000, "2000-02-29T00:00:00.000Z"},
      {253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
      {253'402'300'800'000, "1970-01-01T00:00:00.000Z"},
      {INT64_MIN, "1970-01-01T00:00:00.000Z"},
      {INT64_MAX, "1970-01-01T00:00:00.000Z"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(format_timestamp(ms), text) << ms;
  EXPECT_TRUE(std::regex_match(now(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
}

TEST(Uuid, IsVersionFourInLowerCase) {
  // The third group starts with 4, and the fourth with 8, 9, a or b. Two calls must give different
  // values.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::string a = *uuid_v4();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_NE(a, *uuid_v4());
}

}  // namespace
}  // namespace norvane_local
