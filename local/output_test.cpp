/*
 * Tests the service's error body and its output path. A LocalError renders as an error object with
 * the code before the message. An Emitter shared by two threads writes each JSON line whole to a
 * pipe. The directly built effect line matches the tree's compact text, and emitting to a pipe
 * whose read end is closed lets the test return normally.
 */
#include "output.hpp"

#include <unistd.h>

#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "error.hpp"
#include "json_access.hpp"

namespace norvane_local {
namespace {

TEST(LocalError, BodyHoldsCodeThenMessage) {
  const LocalError conflict = LocalError::conflict("acme");
  EXPECT_EQ(conflict.status(), 409);
  EXPECT_EQ(LocalError(conflict).body().stringify(),
            R"({"error":{"code":"conflict","message":"Project \"acme\" already exists."}})");
  const LocalError host = LocalError::from_host("no effect for `greet`");
  EXPECT_EQ(host.status(), 500);
  // A host failure keeps its text unchanged as the display, but it answers with status 500 and the
  // invalid_input code.
  EXPECT_EQ(host.code(), "invalid_input");
  EXPECT_EQ(host.display(), "no effect for `greet`");
}

TEST(Emitter, ConcurrentLinesStayWhole) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const Emitter emit(std::make_shared<OutputSink>(fds[1]));
  std::string read;
  // The reader drains the pipe while both writers run. Without it, a pipe buffer filled by 1000
  // lines of more than 300 bytes each could block the writers.
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) read.append(buffer, n);
  });
  constexpr int kLines = 500;
  auto write_lines = [&](const std::string& name) {
    const Json line(Json::Object{{"type", Json(name)}, {"execution", Json(std::string(300, 'x'))}});
    for (int i = 0; i < kLines; ++i) emit(line);
  };
  std::thread a(write_lines, "a");
  std::thread b(write_lines, "b");
  a.join();
  b.join();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  const std::string x(300, 'x');
  std::istringstream lines(read);
  int count = 0;
  // Each line must be exactly one writer's whole object, because an interleaved write would give a
  // line that matches neither form. The count then checks that no line was lost or split.
  for (std::string line; std::getline(lines, line); ++count) {
    // Members come out in sorted key order, so execution comes before type even though the object
    // was built with type first.
    EXPECT_TRUE(line == R"({"execution":")" + x + R"(","type":"a"})" ||
                line == R"({"execution":")" + x + R"(","type":"b"})");
  }
  EXPECT_EQ(count, 2 * kLines);
}

// The effect line written directly is byte for byte the tree's compact text,
// members in sorted order, texts escaped alike.
TEST(EffectLine, DirectTextIsTheTreesText) {
  const struct {
    std::string_view execution_id, program_id, key;
  } cases[] = {
      {"e1", "p1", "greet"},
      {"exec_\"q\"", "p\\n", "k\n\t\x01\x7f"},
      {"", "", ""},
      {"\xc3\xa9t\xc3\xa9", "\xe2\x80\xa8", "\xc2\x85"},
  };
  // The cases hold quotes, backslashes, control bytes, empty strings and non-ASCII bytes, and both
  // paths must escape each of them the same way.
  for (const auto& c : cases) {
    EXPECT_EQ(effect_line_text(c.execution_id, c.program_id, c.key),
              to_text(effect_line(c.execution_id, c.program_id, c.key)) + "\n");
  }
  // The plain case pins the exact text, including the trailing newline that the direct path
  // appends.
  EXPECT_EQ(effect_line_text("e1", "p1", "greet"),
            R"({"execution":{"id":"e1","programId":"p1","status":"running"},"name":"greet","type":"effect"})"
            "\n");
}

TEST(Emitter, AClosedOutputIsIgnored) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ::close(fds[0]);
  // SIGPIPE is ignored, so writing to a pipe without a reader fails with an error instead of
  // ending the process. The test passes only if the emit then returns normally.
  signal(SIGPIPE, SIG_IGN);
  const Emitter emit(std::make_shared<OutputSink>(fds[1]));
  emit(Json(Json::Object{{"type", Json("started")}}));
  ::close(fds[1]);
}

}  // namespace
}  // namespace norvane_local
