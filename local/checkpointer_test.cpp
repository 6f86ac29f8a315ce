#include "checkpointer.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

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

std::chrono::microseconds cpu_time() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// Once the writes stop, so does the checkpointer, also when its last
// checkpoint truncated the WAL under the lengths the commits reported.
TEST(Checkpointer, RestsOnceTheWritesStop) {
  testing::TempDir dir;
  const std::string db = dir.path() + "/s.db";
  auto writer = nrx_host_sqlite::store::Store::open(db);
  ASSERT_TRUE(writer);
  auto checkpointer = Checkpointer::start(db, Checkpointer::Bounds{20, 40});
  ASSERT_TRUE(checkpointer);
  (*checkpointer)->watch(writer->conn());
  const auto write = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      ASSERT_TRUE(writer->create_execution("e" + std::to_string(i), std::string(3000, 'h')));
    }
  };
  {
    // A reader keeps the WAL from starting over, so it grows past the bound.
    auto reader = nrx_host_sqlite::store::Store::open(db);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(nrx_host_sqlite::store::exec_batch(reader->conn(), "BEGIN; SELECT count(*) FROM execution;"));
    write(0, 100);
  }
  // One commit long enough to make a checkpoint due, which truncates.
  ASSERT_TRUE(writer->create_execution("last", std::string(200'000, 'h')));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto before = cpu_time();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LT(cpu_time() - before, std::chrono::milliseconds(200));
  EXPECT_LT(wal_size(db), 1u << 20);
}

}  // namespace
}  // namespace norvane_local
