// The real program's command line, start-up and ready line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "testing.hpp"

namespace norvane_local::testing {
namespace {

// The usage line as printed for --help or -h: on standard error, followed by a newline.
const std::string kUsage =
    "norvane-local --db <path> [--host <host>] [--port <port>] [--effect-url <url>] "
    "[--effect-secret <secret>]\n";

// One table row: the arguments after the program name, and the exact exit code, standard output
// and standard error expected.
struct CommandCase {
  std::vector<std::string> args;
  int exit_code;
  std::string out;
  std::string err;
};

// Arguments are taken left to right, and the first error, --help or --version ends parsing, so
// "--bogus --help" fails while "--help --bogus" prints usage. A flag never splits at '=' or
// matches by prefix. Port values are checked as they are read, before the required --db is
// checked. A value with no digits, with a trailing letter, negative, above 65535 or too long for
// any integer is rejected, and the message shows it as given.
TEST(CommandLine, MessagesAndExitCodes) {
  const std::vector<CommandCase> cases = {
      {{}, 1, "", "`--db` is required.\n"},
      {{"--db"}, 1, "", "`--db` is required.\n"},
      {{"--host"}, 1, "", "`--host` needs a value.\n"},
      {{"--db", "x.db", "--port"}, 1, "", "`--port` needs a value.\n"},
      {{"--port", "65536"}, 1, "", "invalid port `65536`\n"},
      {{"--port", "-1"}, 1, "", "invalid port `-1`\n"},
      {{"--port", ""}, 1, "", "invalid port ``\n"},
      {{"--port", "+"}, 1, "", "invalid port `+`\n"},
      {{"--port", "8o"}, 1, "", "invalid port `8o`\n"},
      {{"--port", "99999999999999999999"}, 1, "", "invalid port `99999999999999999999`\n"},
      {{"--db=x.db"}, 1, "", "unknown argument `--db=x.db`\n"},
      {{"--d"}, 1, "", "unknown argument `--d`\n"},
      {{"-hV"}, 1, "", "unknown argument `-hV`\n"},
      {{"--help", "--bogus"}, 0, "", kUsage},
      {{"-h"}, 0, "", kUsage},
      {{"--bogus", "--help"}, 1, "", "unknown argument `--bogus`\n"},
      {{"--port", "x", "--version"}, 1, "", "invalid port `x`\n"},
      {{"--version"}, 0, "norvane-local 1.0.0\n", ""},
      {{"-V", "--bogus"}, 0, "norvane-local 1.0.0\n", ""},
      {{"--db", "x.db", "--effect-url", "http://127.0.0.1:1/effects"}, 1, "",
       "`--effect-url` and `--effect-secret` are set together.\n"},
      {{"--db", "x.db", "--effect-secret", "s"}, 1, "",
       "`--effect-url` and `--effect-secret` are set together.\n"},
      // The host takes the next argument whatever it looks like.
      {{"--host", "--port"}, 1, "", "`--db` is required.\n"},
  };
  for (const CommandCase& c : cases) {
    const Finished run = run_program(c.args);
    std::string line;
    // The bracketed argument list tags each failed expectation so the failing row can be found.
    for (const std::string& a : c.args) line += "[" + a + "] ";
    EXPECT_EQ(run.exit_code, c.exit_code) << line;
    EXPECT_EQ(run.out, c.out) << line;
    EXPECT_EQ(run.err, c.err) << line;
  }
}

// The effect secret of the environment counts as `--effect-secret`, with the
// same checks and messages.
TEST(CommandLine, EffectSecretFromTheEnvironment) {
  // With the secret set from the environment, the first row lacks only the URL. The second row
  // shows --db is checked before the pairing, and the third that --help still wins.
  const Environment secret = {"NORVANE_EFFECT_SECRET=s"};
  const std::vector<CommandCase> cases = {
      {{"--db", "x.db"}, 1, "", "`--effect-url` and `--effect-secret` are set together.\n"},
      {{"--effect-url", "http://127.0.0.1:1/effects"}, 1, "", "`--db` is required.\n"},
      {{"--help"}, 0, "", kUsage},
  };
  for (const CommandCase& c : cases) {
    const Finished run = run_program(c.args, secret);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.err;
    EXPECT_EQ(run.out, c.out) << c.err;
    EXPECT_EQ(run.err, c.err);
  }
}

// Port 0 lets the system pick. The directory "x" does not exist beforehand, so the file's presence
// shows start-up creates it.
TEST(StartUp, CreatesTheDirectoryAndPrintsTheReadyLine) {
  TempDir dir;
  const std::string db = dir.file("x/s.db");
  Service service({"--db", db, "--port", "0"});
  ASSERT_TRUE(service.ready()) << service.error();
  EXPECT_TRUE(std::filesystem::is_regular_file(db));
  // The ready line is one JSON object with keys in sorted order: two nonzero ports, a control
  // token shaped like a random version 4 UUID, and zero restored executions for a new database.
  const std::regex ready(
      R"(\{"controlPort":[1-9][0-9]*,"controlToken":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}","port":[1-9][0-9]*,"restored":0,"type":"ready"\}\n)");
  EXPECT_TRUE(std::regex_match(service.ready_line(), ready)) << service.ready_line();
  EXPECT_NE(service.port(), service.control_port());
}

// Listens on 127.0.0.1 at `port` (0: any); the port bound, or 0.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  // Port 0 asks for a system-chosen port, which getsockname reads back. If any step fails, port
  // stays 0 and the destructor still closes fd.
  explicit Listener(std::uint16_t wanted) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(wanted);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd); }
};

// Holds a port, then starts the service on that port; the service must move to a higher one rather
// than fail. The port must be below 65535 so that a next one exists.
TEST(StartUp, MovesToTheNextPortWhenThePortIsTaken) {
  const Listener taken(0);
  ASSERT_NE(taken.port, 0);
  ASSERT_LT(taken.port, 65535);
  TempDir dir;
  Service service({"--db", dir.file("s.db"), "--port", std::to_string(taken.port)});
  ASSERT_TRUE(service.ready()) << service.error();
  // The next port, unless another process holds that one too.
  EXPECT_GT(service.port(), taken.port);
  EXPECT_EQ(request(service.port(), "GET", "/v1/health").status, 200);
}

// With the last port taken there is nowhere to move, so start-up prints strerror's text for the
// bind error. If something else already holds 65535, the test cannot take it and skips.
TEST(StartUp, FailsWithTheSystemErrorWhenTheLastPortIsTaken) {
  const Listener taken(65535);
  if (taken.port != 65535) GTEST_SKIP() << "port 65535 is not free here";
  TempDir dir;
  const Finished run = run_program({"--db", dir.file("s.db"), "--port", "65535"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Address already in use\n");
}

// A regular file stands where the database path needs a directory, so the database cannot be
// created; only that some message appears is checked.
TEST(StartUp, FailsWhenTheDatabaseCannotBeOpened) {
  TempDir dir;
  const std::string file = dir.file("file");
  { std::FILE* f = std::fopen(file.c_str(), "w"); std::fclose(f); }
  const Finished run = run_program({"--db", file + "/s.db", "--port", "0"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err, "");
}

// Rows are written straight into the execution table between two starts. The restored count takes
// both suspended rows, the child-shaped id included, and skips the completed one, giving 2.
TEST(StartUp, CountsSuspendedExecutions) {
  TempDir dir;
  const std::string db = dir.file("s.db");
  {
    // The first start creates the engine's tables.
    Service first({"--db", db, "--port", "0"});
    ASSERT_TRUE(first.ready()) << first.error();
  }
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(conn,
                         "INSERT INTO execution VALUES ('a', 'h', 1, 'suspended'),"
                         " ('child:a:invoke:3', 'h', 1, 'suspended'), ('b', 'h', 2, 'completed')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(conn);
  Service second({"--db", db, "--port", "0"});
  ASSERT_TRUE(second.ready()) << second.error();
  EXPECT_NE(second.ready_line().find("\"restored\":2,"), std::string::npos);
}

}  // namespace
}  // namespace norvane_local::testing
