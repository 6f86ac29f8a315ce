/*
 * Tests how the catalog combines registered and deployed programs, and how the runtime registers
 * programs and reopens. The catalog tests fill the maps directly and read them back through list
 * and get. Entries are told apart only by the artifact hash that program() sets. The runtime tests
 * use RuntimeTest's runtime_, reach the catalog through its lock with `with`, and copy it out
 * before checking it.
 */
#include "service_state.hpp"

#include <gtest/gtest.h>

#include "json_access.hpp"
#include "testing.hpp"

namespace norvane_local {
namespace {

RegisteredProgram program(std::string hash) {
  RegisteredProgram p;
  p.artifact.artifact_hash = std::move(hash);
  return p;
}

using testing::RuntimeTest;

std::string ids_and_hashes(const Catalog& catalog) {
  std::string text;
  for (const auto& [id, p] : catalog.list()) text += id + "=" + p.artifact.artifact_hash + " ";
  return text;
}

// In byte order the uppercase "B" comes before every lowercase id, and "a" comes before "ab", then
// "abc". Id "a" is listed once, from files. Lookup is case-sensitive, so "A" is not found.
TEST(Catalog, RegisteredProgramsShadowDeployedOnesInByteOrder) {
  Catalog catalog;
  catalog.deployed = {{"a", program("d-a")}, {"abc", program("d-abc")}, {"B", program("d-B")}};
  catalog.files = {{"ab", program("f-ab")}, {"a", program("f-a")}};
  EXPECT_EQ(ids_and_hashes(catalog), "B=d-B a=f-a ab=f-ab abc=d-abc ");
  EXPECT_EQ(catalog.get("a")->artifact.artifact_hash, "f-a");
  EXPECT_EQ(catalog.get("abc")->artifact.artifact_hash, "d-abc");
  EXPECT_FALSE(catalog.get("A"));
  catalog.files.clear();
  EXPECT_EQ(catalog.get("a")->artifact.artifact_hash, "d-a");
}

TEST_F(RuntimeTest, RegistrationReplacesTheWholeSet) {
  // Two entries share id "p", and insert_or_assign keeps the later one (h2, version 4), so two
  // programs remain. All of them carry the single time taken by replace_files.
  runtime_->replace_files({{"p", "{}", {"h1", "python", "", "", "", 3}},
                           {"q", "{}", {"hq", "rust", "", "", "", 1}},
                           {"p", "{}", {"h2", "typescript", "", "", "", 4}}});
  const Catalog files = runtime_->catalog.with([](Catalog& c) { return c; });
  EXPECT_EQ(ids_and_hashes(files), "p=h2 q=hq ");
  const RegisteredProgram& p = files.files.at("p");
  EXPECT_EQ(p.artifact.engine_format_version, 4);
  EXPECT_EQ(p.version_id, "");
  EXPECT_FALSE(p.has_effects);
  EXPECT_EQ(p.created_at, p.updated_at);
  EXPECT_EQ(p.created_at, files.files.at("q").created_at);

  // An empty registration empties files, and this runtime has nothing deployed, so the list is
  // empty.
  runtime_->replace_files({});
  EXPECT_EQ(runtime_->catalog.with([](Catalog& c) { return c.list().size(); }), 0u);
}

TEST_F(RuntimeTest, OpenLoadsDeployedProgramsAndCountsSuspendedExecutions) {
  ASSERT_TRUE(runtime_->deploy(*parse_json(
      R"({"name":"d","artifact":{"blob":"{}","hash":"h"},"effectBundle":{"language":"rust","files":[1]}})")));
  // One suspended and one running row are written straight into the table. Only the suspended one
  // counts towards restored_waiting after reopening.
  sql("INSERT INTO execution VALUES ('e', 'h', 1, 'suspended'), ('f', 'h', 1, 'running')");
  reopen();
  const auto loaded = runtime_->catalog.with([](Catalog& c) { return c.get("d"); });
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->has_effects);
  EXPECT_EQ(loaded->artifact.language, "rust");
  EXPECT_EQ(loaded->version_id.rfind("ver_", 0), 0u);
  EXPECT_EQ(*runtime_->restored_waiting(), 1u);
}

}  // namespace
}  // namespace norvane_local
