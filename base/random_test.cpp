#include "base/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace nrx_base::random {
namespace {

// What the stand-in source answers, call by call: a byte count to give, or
// -errno to fail with.
std::vector<ssize_t> script;
std::size_t calls = 0;

// Once the script runs out, it gives everything asked for. A negative answer sets errno and
// returns -1, as getrandom does. A positive one is capped at the length asked for and written as
// 0xAB.
ssize_t scripted(void* buffer, std::size_t length, unsigned int) {
  const ssize_t answer = calls < script.size() ? script[calls] : static_cast<ssize_t>(length);
  ++calls;
  if (answer < 0) {
    errno = static_cast<int>(-answer);
    return -1;
  }
  const auto n = std::min(static_cast<std::size_t>(answer), length);
  std::memset(buffer, 0xAB, n);
  return static_cast<ssize_t>(n);
}

TEST(RandomFill, ContinuesInterruptedAndShortReadsAndReportsFailures) {
  struct Row {
    std::vector<ssize_t> answers;
    std::string outcome;  // "filled" or the error's message
    std::size_t calls;
  };
  // For example, {3, 5, 1} fills 9 of the 16 bytes in three calls, and the unscripted fourth call
  // gives the last 7, so there are four calls. In {4, -EINTR, 100}, the 100 is capped to the 12
  // bytes left.
  const std::vector<Row> rows = {
      {{}, "filled", 1},
      {{-EINTR, -EINTR}, "filled", 3},
      {{3, 5, 1}, "filled", 4},
      {{4, -EINTR, 100}, "filled", 3},
      {{-EIO}, std::strerror(EIO), 1},
      {{6, -ENOSYS}, std::strerror(ENOSYS), 2},
      {{0}, std::make_error_code(std::errc::io_error).message(), 1},
  };
  for (const Row& row : rows) {
    script = row.answers;
    calls = 0;
    std::array<unsigned char, 16> bytes{};
    const auto done = fill(bytes, scripted);
    EXPECT_EQ(done ? "filled" : done.error().message(), row.outcome) << ::testing::PrintToString(row.answers);
    EXPECT_EQ(calls, row.calls) << ::testing::PrintToString(row.answers);
    if (done) {
      // Every byte must come from the source, so no part of the buffer was skipped or written
      // twice out of place.
      EXPECT_EQ(bytes, (std::array<unsigned char, 16>{0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB,
                                                      0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB}));
    }
  }
}

TEST(RandomFill, TheKernelSourceGivesFreshBytes) {
  std::array<unsigned char, 32> a{};
  std::array<unsigned char, 32> b{};
  ASSERT_TRUE(fill(a));
  ASSERT_TRUE(fill(b));
  // Two 256-bit draws that matched would point to a source that repeats itself.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace nrx_base::random
