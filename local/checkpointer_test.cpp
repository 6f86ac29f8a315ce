#include "checkpointer.hpp"

#include <gtest/gtest.h>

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
// up; the WAL must still start over while it writes.
TEST(Checkpointer, TheWalStartsOverUnderWritesThatNeverPause) {
  testing::TempDir dir;
  const std::string db = dir.path() + "/s.db";
  auto writer = nrx_host_sqlite::store::Store::open(db);
  ASSERT_TRUE(writer);
  auto checkpointer = Checkpointer::start(db, Checkpointer::Bounds{20, 100});
  ASSERT_TRUE(checkpointer);
  (*checkpointer)->watch(writer->conn());

  int shrunk = 0;
  std::uintmax_t last = 0;
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(writer->create_execution("e" + std::to_string(i), std::string(3000, 'h')));
    const std::uintmax_t size = wal_size(db);
    if (size < last) ++shrunk;
    last = size;
  }
  EXPECT_GT(shrunk, 0);
  EXPECT_EQ(writer->executions().value().size(), 400u);
}

}  // namespace
}  // namespace norvane_local
