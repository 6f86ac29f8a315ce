// The effect server over raw sockets, with the stub language's effects.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "session/dev.hpp"
#include "session/testing.hpp"

namespace norvane_session::dev {
namespace {

using nlohmann::json;

// The secret given to every server here; requests meant to be rejected carry "other" or no
// Authorization header at all.
constexpr const char* kSecret = "s3cret";

// One client request: each part goes out in its own send, so a request can be split at a chosen
// point, though TCP may still deliver it to the server in one read.
struct Exchange {
  std::vector<std::string> parts;  // sent one after the other
  // Shutting the write side makes the server's recv return 0. In the head phase, what came so far
  // is parsed as the request; in the body phase, the connection is closed unanswered.
  bool half_close = false;         // stop sending after the parts
};

// Reads until the server closes (at most a minute).
std::string read_answer(int fd) {
  // An empty result is how the tests see a connection closed with nothing written. A minute
  // without data also ends the read, so a server that never closes fails the comparison instead of
  // hanging the test.
  std::string answer;
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60'000) <= 0) break;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  return answer;
}

// Connects, sends, and reads the answer until the server closes.
std::string exchange(std::uint16_t port, const Exchange& request) {
  const auto fd = testing::connect_local(port);
  // This marker, unlike an empty string, tells a refused connection apart from an unanswered one;
  // StopsOnTheFlag waits for it.
  if (!fd.open()) return "(no connection)";
  for (const std::string& part : request.parts) {
    // The server may answer early and close, as on a rejected secret, so a failing send stops
    // sending but the answer is still read.
    if (::send(fd.get(), part.data(), part.size(), MSG_NOSIGNAL) < 0) break;
  }
  if (request.half_close) ::shutdown(fd.get(), SHUT_WR);
  return read_answer(fd.get());
}

// Builds the exact bytes write_json sends, head and body together, so each test compares the whole
// answer byte for byte.
std::string answer(int status, const std::string& reason, const std::string& body) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\ncontent-type: application/json\r\ncontent-length: {}\r\n"
      "connection: close\r\n\r\n{}",
      status, reason, body.size(), body);
}

// Content-Length always matches the body. Each line in headers must end in "\r\n", since the blank
// line after Content-Length closes the head.
std::string post(const std::string& body, const std::string& headers) {
  return "POST /effects HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Carries what authorized() accepts: the exact-case "Bearer " prefix followed by kSecret.
std::string authorized_post(const std::string& body) {
  return post(body, std::string("Authorization: Bearer ") + kSecret + "\r\n");
}

// One server serves every test of this suite; it starts once and its stop flag is never set.
class EffectServerTest : public ::testing::Test {
 protected:
  // SIGPIPE is ignored, so a write to a connection the peer has closed fails with an error instead
  // of ending the test process.
  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_IGN);
    auto programs = std::make_shared<ProgramList>();
    model::Program program{.id = "program", .language = "stub"};
    // Values handed to the stub adapter. The cases in Answers show what each gives: "echo" returns
    // the input, "fail" an error titled "Command failed", "unhandled" the no-handler error, and
    // "slow" (sleep_ms 50) a null value.
    program.effects = {
        {.key = "greet", .value = "hello"},
        {.key = "echo", .value = json{{"echo", true}}},
        {.key = "broken", .value = json{{"fail", "boom"}}},
        {.key = "none", .value = json{{"unhandled", true}}},
        {.key = "slow", .value = json{{"sleep_ms", 50}}},
    };
    // The effect exists, but no adapter in the registry takes this language; the expected answer
    // is the same no-handler error as for an unknown key.
    model::Program other{.id = "other", .language = "nosuch"};
    other.effects = {{.key = "greet", .value = "hello"}};
    programs->programs = {program, other};
    stop_ = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::unique_ptr<norvane_adapters::LanguageAdapter>> adapters;
    adapters.push_back(std::make_unique<testing::StubAdapter>());
    // The registry takes ownership of the unique_ptr, not a copy of the adapter, so this pointer
    // stays valid while the server holds the registry.
    stub_ = static_cast<testing::StubAdapter*>(adapters.front().get());
    // No limits are passed, so the defaults of serve_effects apply. The listener binds port 0, and
    // the port the system chose comes back.
    auto port =
        serve_effects(programs, kSecret, std::make_shared<Registry>(std::move(adapters)), stop_);
    ASSERT_TRUE(port.has_value());
    port_ = *port;
  }

  static std::shared_ptr<std::atomic<bool>> stop_;
  static std::uint16_t port_;
  static testing::StubAdapter* stub_;
};

std::shared_ptr<std::atomic<bool>> EffectServerTest::stop_;
testing::StubAdapter* EffectServerTest::stub_ = nullptr;
std::uint16_t EffectServerTest::port_ = 0;

TEST_F(EffectServerTest, Answers) {
  const std::string ok = R"({"value":"hello"})";
  const std::string rejected =
      answer(401, "Unauthorized", R"({"error":"Effect secret was rejected."})");
  const std::string invalid =
      answer(400, "Bad Request", R"({"error":"Request body must be valid JSON."})");
  const std::string greet = R"({"programId":"program","key":"greet","input":null})";
  const std::string right = std::string("Bearer ") + kSecret;
  // Each case gets its own connection and expects the whole answer. Without Content-Length the
  // length is 0, so the body is empty and fails to parse (400). "12x" does not parse in full, so
  // it also gives 0. A later content-length header overwrites an earlier one. The path must be
  // exactly /effects, and "Bearer " is case-sensitive while header names are not.
  const struct {
    const char* name;
    Exchange request;
    // An empty expected string means closed unanswered: a body announced as 100 bytes that ends
    // after "{" is dropped in the body phase. A head that ends with the connection, by contrast,
    // is still parsed.
    std::string expected;
  } cases[] = {
      {"effect value", {{authorized_post(greet)}}, answer(200, "OK", ok)},
      {"input handed over",
       {{authorized_post(R"({"programId":"program","key":"echo","input":{"a":[1,"é"]}})")}},
       answer(200, "OK", R"({"value":{"a":[1,"é"]}})")},
      {"missing input is null",
       {{authorized_post(R"({"programId":"program","key":"echo"})")}},
       answer(200, "OK", R"({"value":null})")},
      {"unknown program",
       {{authorized_post(R"({"programId":"nosuch","key":"greet"})")}},
       answer(200, "OK", R"({"error":"No effect handler for `greet`."})")},
      {"unknown key",
       {{authorized_post(R"({"programId":"program","key":"nosuch"})")}},
       answer(200, "OK", R"({"error":"No effect handler for `nosuch`."})")},
      {"no local handler",
       {{authorized_post(R"({"programId":"program","key":"none"})")}},
       answer(200, "OK", R"({"error":"No effect handler for `none`."})")},
      {"language no adapter knows",
       {{authorized_post(R"({"programId":"other","key":"greet"})")}},
       answer(200, "OK", R"({"error":"No effect handler for `greet`."})")},
      {"failing effect gives its title only",
       {{authorized_post(R"({"programId":"program","key":"broken"})")}},
       answer(200, "OK", R"({"error":"Command failed"})")},
      {"members of other types",
       {{authorized_post(R"({"programId":1,"key":[]})")}},
       answer(200, "OK", R"({"error":"No effect handler for ``."})")},
      {"GET", {{"GET /effects HTTP/1.1\r\nAuthorization: " + right + "\r\n\r\n"}}, rejected},
      {"query string",
       {{"POST /effects?x=1 HTTP/1.1\r\nAuthorization: " + right + "\r\n\r\n"}},
       rejected},
      {"other path", {{"POST /effect HTTP/1.1\r\nAuthorization: " + right + "\r\n\r\n"}}, rejected},
      {"no secret", {{post(greet, "")}}, rejected},
      {"wrong secret", {{post(greet, "Authorization: Bearer other\r\n")}}, rejected},
      {"lower-case bearer",
       {{post(greet, std::string("Authorization: bearer ") + kSecret + "\r\n")}},
       rejected},
      {"header name in capitals",
       {{post(greet, "AUTHORIZATION: " + right + "\r\n")}},
       answer(200, "OK", ok)},
      {"second authorization header matches",
       {{post(greet, "Authorization: Bearer other\r\nauthorization:   " + right + "  \r\n")}},
       answer(200, "OK", ok)},
      {"no content length",
       {{"POST /effects HTTP/1.1\r\nAuthorization: " + right + "\r\n\r\n" + greet}},
       invalid},
      {"last content length wins, any case",
       {{"POST /effects HTTP/1.1\r\nContent-Length: 3\r\nAuthorization: " + right +
         "\r\nCONTENT-LENGTH: " + std::to_string(greet.size()) + "\r\n\r\n" + greet}},
       answer(200, "OK", ok)},
      {"length that does not parse",
       {{"POST /effects HTTP/1.1\r\nAuthorization: " + right + "\r\nContent-Length: 12x\r\n\r\n" +
         greet}},
       invalid},
      {"body not JSON", {{authorized_post("{")}}, invalid},
      {"body cut short: no answer",
       {{"POST /effects HTTP/1.1\r\nAuthorization: " + right + "\r\nContent-Length: 100\r\n\r\n{"},
        true},
       ""},
      {"empty request", {{}, true}, rejected},
      {"head ends with the connection",
       {{"POST /effects HTTP/1.1\r\nAuthorization: " + right}, true},
       invalid},
      {"body above the bound, announced only",
       {{"POST /effects HTTP/1.1\r\nAuthorization: " + right +
         "\r\nContent-Length: " + std::to_string(kMaxRequestBody + 1) + "\r\n\r\n"}},
       answer(400, "Bad Request", R"({"error":"Request body is too large."})")},
      {"head above the bound",
       {{"POST /effects HTTP/1.1\r\nX-Padding: " + std::string(kMaxRequestHead, 'x') + "\r\n\r\n"}},
       answer(400, "Bad Request", R"({"error":"Request head is too large."})")},
      // The secret is checked before the body is read: no body is awaited.
      {"wrong secret with a large body announced",
       {{"POST /effects HTTP/1.1\r\nAuthorization: Bearer other\r\nContent-Length: "
         "1000000\r\n\r\n"}},
       rejected},
  };
  // Cases run one after another, each reading until the server closes, so no case overlaps the
  // next.
  for (const auto& c : cases) EXPECT_EQ(exchange(port_, c.request), c.expected) << c.name;
  // Still serving after all of them.
  EXPECT_EQ(exchange(port_, {{authorized_post(greet)}}), answer(200, "OK", ok));
}

// More requests than are served at once: the rest wait, and every one is
// answered.
TEST_F(EffectServerTest, BoundedRequestsAtOnce) {
  // The slow effect keeps each request running for a while, so with twice kMaxEffectRequests
  // clients at once, some must wait in ready_ until a slot is released.
  const std::string slow = authorized_post(R"({"programId":"program","key":"slow"})");
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < 2 * kMaxEffectRequests; ++i) {
    clients.emplace_back([&] {
      if (exchange(port_, {{slow}}) == answer(200, "OK", R"({"value":null})")) ++answered;
    });
  }
  for (auto& client : clients) client.join();
  // None is dropped: a request waiting for a slot sits in ready_, which has no deadline, since
  // expire only looks at pending_.
  EXPECT_EQ(answered.load(), 2 * kMaxEffectRequests);
  // The slots semaphore in Server starts at kMaxEffectRequests, which bounds the effects that run
  // at once.
  EXPECT_LE(stub_->most_at_once(), kMaxEffectRequests);
}

// Connections that never finish their request hold no slot and delay no
// other request: the server reads every connection without waiting on any.
TEST_F(EffectServerTest, IdleConnectionsDelayNothing) {
  // Each idle connection sends one byte of a head that never ends. It stays in the head phase and
  // holds no slot until its deadline, or until make_room closes it for a newer connection.
  std::vector<norvane_system::paths::UniqueFd> idle;
  for (int i = 0; i < 100; ++i) {
    idle.push_back(testing::connect_local(port_));
    ASSERT_TRUE(idle.back().open());
    ASSERT_EQ(::send(idle.back().get(), "P", 1, MSG_NOSIGNAL), 1);
  }
  const std::string greet = R"({"programId":"program","key":"greet"})";
  const auto before = std::chrono::steady_clock::now();
  // The accept loop polls every connection together and reads each without blocking, so this
  // request is answered while all 100 stay unfinished.
  EXPECT_EQ(exchange(port_, {{authorized_post(greet)}}), answer(200, "OK", R"({"value":"hello"})"));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
}

// A server of one effect with limits of the test's own.
class EffectLimitsTest : public ::testing::Test {
 protected:
  // Each test starts its own server with its own stop flag; fields the test leaves out of the
  // limits keep the values EffectLimits gives them by default.
  void serve(const EffectLimits& limits) {
    ::signal(SIGPIPE, SIG_IGN);
    auto programs = std::make_shared<ProgramList>();
    model::Program program{.id = "program", .language = "stub"};
    program.effects = {{.key = "greet", .value = "hello"}};
    programs->programs = {program};
    auto port = serve_effects(programs, kSecret, testing::stub_registry(), stop_, limits);
    ASSERT_TRUE(port.has_value());
    port_ = *port;
  }
  // The accept loop's poll waits at most kAcceptTick before it checks the flag again, so the loop
  // ends soon after this.
  void TearDown() override { stop_->store(true); }

  // Sends `request` a byte at a time, 50 ms apart, while the server takes
  // them; then reads what it answers.
  std::string trickle(const std::string& request) {
    const auto fd = testing::connect_local(port_);
    if (!fd.open()) return "(no connection)";
    for (const char byte : request) {
      // Once the server has closed the connection, a send soon fails and the rest of the request
      // is dropped.
      if (::send(fd.get(), &byte, 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return read_answer(fd.get());
  }

  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::uint16_t port_ = 0;
};

// A deadline covers the whole head, and then the whole body, however the
// bytes trickle in: past it, the connection is closed unanswered.
TEST_F(EffectLimitsTest, DeadlinesForHeadAndBody) {
  // A per_mib of 0 leaves the body deadline at exactly transfer_time, whatever the length.
  serve({.head_time = std::chrono::milliseconds(300),
         .transfer_time = std::chrono::milliseconds(300),
         .per_mib = std::chrono::milliseconds(0)});
  const std::string body = R"({"programId":"program","key":"greet"})";
  const std::string head = std::string("POST /effects HTTP/1.1\r\nAuthorization: Bearer ") +
                           kSecret + "\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n";
  // The head, about 76 bytes at 50 ms each, needs close to 4 s, far past the 300 ms head_time, so
  // expire drops the connection before the blank line comes.
  EXPECT_EQ(trickle(head + body), "");
  const auto fd = testing::connect_local(port_);
  ASSERT_TRUE(fd.open());
  // Sent in one go, the head completes in time, and after_head sets a fresh deadline of
  // transfer_time for the body.
  ASSERT_EQ(::send(fd.get(), head.data(), head.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(head.size()));
  for (const char byte : body) {
    if (::send(fd.get(), &byte, 1, MSG_NOSIGNAL) != 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The 37-byte body at 50 ms a byte takes about 1.8 s, past the 300 ms body deadline, so again
  // nothing is answered.
  EXPECT_EQ(read_answer(fd.get()), "");
  // Sent in time, the same request is answered.
  EXPECT_EQ(exchange(port_, {{head + body}}), answer(200, "OK", R"({"value":"hello"})"));
}

// With every place for a connection being read taken, the oldest one that has
// not shown the secret is closed to make room.
TEST_F(EffectLimitsTest, OldestIdleConnectionGivesWay) {
  // Room for two connections being read. oldest and newer send nothing and stay in the head phase;
  // the sleeps fix the accept order that make_room follows.
  serve({.reading = 2});
  auto oldest = testing::connect_local(port_);
  ASSERT_TRUE(oldest.open());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto newer = testing::connect_local(port_);
  ASSERT_TRUE(newer.open());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The request comes a while after its connection, so the server takes
  // the connection alone: it makes room once, not again for nobody.
  auto third = testing::connect_local(port_);
  ASSERT_TRUE(third.open());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string request = authorized_post(R"({"programId":"program","key":"greet"})");
  ASSERT_EQ(::send(third.get(), request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  // When third is accepted, pending_ already holds 2, so make_room closes the first connection not
  // in the body phase, which is oldest. The request arriving later on third is only read, so no
  // second eviction happens.
  EXPECT_EQ(read_answer(third.get()), answer(200, "OK", R"({"value":"hello"})"));
  EXPECT_EQ(read_answer(oldest.get()), "");
  pollfd p{newer.get(), POLLIN, 0};
  // A closed connection would poll readable at its end; a result of 0 shows newer was left open.
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the newer connection is still open";
}

// Once the stop flag is set, one more connection wakes the accept loop,
// which ends and closes the listener.
TEST(EffectServer, StopsOnTheFlag) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  const auto port =
      serve_effects(std::make_shared<ProgramList>(), kSecret, testing::stub_registry(), stop);
  ASSERT_TRUE(port.has_value());
  // An empty request to a live server gets the 401 answer, not the no-connection marker.
  EXPECT_NE(exchange(*port, {{}, true}), "(no connection)");
  stop->store(true);
  (void)exchange(*port, {{}, true});
  std::string after;
  // Once the accept loop returns, connecting fails after the listener is closed; the test tries up
  // to 3000 times, 20 ms apart, about a minute in all.
  for (int i = 0; i < 3000 && after != "(no connection)"; ++i) {
    after = exchange(*port, {{}, true});
    if (after != "(no connection)") std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(after, "(no connection)");
}

}  // namespace
}  // namespace norvane_session::dev
