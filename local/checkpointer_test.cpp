#include "checkpointer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "engine/host-sqlite/store.hpp"
#include "testing.hpp"

namespace norvane_local {
namespace {

std::uintmax_t wal_size(const std::string& db) {
  std::error_code error;
  const auto size = std::filesystem::file_size(db + "-wal", error);
  return error ? 0 : size;
}

// A writer that never pauses leaves passive checkpoints no moment to catch
// up; the WAL must still start over while it writes, so that it stays far
// smaller than what was written through it.
TEST(Checkpointer, TheWalStaysBoundedUnderWritesThatNeverPause) {
  testing::TempDir dir;
  const std::string db = dir.path() + "/s.db";
  auto writer = nrx_host_sqlite::store::Store::open(db);
  ASSERT_TRUE(writer);
  auto checkpointer = Checkpointer::start(db, Checkpointer::Bounds{20, 100});
  ASSERT_TRUE(checkpointer);
  (*checkpointer)->watch(writer->conn());

  constexpr int kRows = 800;
  const std::string body(3000, 'h');  // 2.4 MB in all
  std::uintmax_t largest = 0;
  for (int i = 0; i < kRows; ++i) {
    ASSERT_TRUE(writer->create_execution("e" + std::to_string(i), body));
    largest = std::max(largest, wal_size(db));
  }
  EXPECT_LT(largest, 1u << 20);
  EXPECT_EQ(writer->executions().value().size(), static_cast<std::size_t>(kRows));
}

}  // namespace
}  // namespace norvane_local
