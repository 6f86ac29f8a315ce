#include "checkpointer.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "engine/host-sqlite/store.hpp"
#include "testing.hpp"

namespace norvane_local {
namespace {

using nrx_host_sqlite::store::Store;

// A store whose commits report to a checkpointer with small bounds.
class CheckpointerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = Store::open(db_);
    ASSERT_TRUE(store);
    auto started = Checkpointer::start(db_, Checkpointer::Bounds{20, 40});
    ASSERT_TRUE(started);
    checkpointer_ = std::move(*started);
    writer_.emplace(std::move(*store));
    checkpointer_->watch(writer_->conn());
  }

  void write(int from, int to, std::size_t bytes = 3000) {
    for (int i = from; i < to; ++i) {
      ASSERT_TRUE(writer_->create_execution("e" + std::to_string(i), std::string(bytes, 'h')));
    }
  }

  std::uintmax_t wal_size() const {
    std::error_code error;
    const auto size = std::filesystem::file_size(db_ + "-wal", error);
    return error ? 0 : size;
  }

  testing::TempDir dir_;
  const std::string db_ = dir_.file("s.db");
  // Declared before the writer, whose connection must close first.
  std::unique_ptr<Checkpointer> checkpointer_;
  std::optional<Store> writer_;
};

// A writer that never pauses leaves passive checkpoints no moment to catch
// up; the WAL must still start over while it writes, so that it stays far
// smaller than what was written through it.
TEST_F(CheckpointerTest, TheWalStaysBoundedUnderWritesThatNeverPause) {
  constexpr int kRows = 800;  // 2.4 MB in all
  std::uintmax_t largest = 0;
  for (int i = 0; i < kRows; ++i) {
    write(i, i + 1);
    largest = std::max(largest, wal_size());
  }
  EXPECT_LT(largest, 1u << 20);
  EXPECT_EQ(writer_->executions().value().size(), static_cast<std::size_t>(kRows));
}

std::chrono::microseconds cpu_time() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// Once the writes stop, so does the checkpointer, also when its last
// checkpoint truncated the WAL under the lengths the commits reported.
TEST_F(CheckpointerTest, RestsOnceTheWritesStop) {
  {
    // A reader keeps the WAL from starting over, so it grows past the bound.
    auto reader = Store::open(db_);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(nrx_host_sqlite::store::exec_batch(reader->conn(), "BEGIN; SELECT count(*) FROM execution;"));
    write(0, 100);
  }
  // One commit long enough to make a checkpoint due, which truncates.
  write(100, 101, 200'000);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto before = cpu_time();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LT(cpu_time() - before, std::chrono::milliseconds(200));
  EXPECT_LT(wal_size(), 1u << 20);
}

}  // namespace
}  // namespace norvane_local
