// The listeners in-process over real sockets, with limits small enough to
// reach in a test.
#include "server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "testing.hpp"

namespace norvane_local {
namespace {

using namespace std::chrono_literals;
using testing::error_of;
using testing::Reply;

class ServerTest : public testing::RuntimeTest {
 protected:
  // Moves runtime_ into the listeners, so a test must finish using runtime_ before calling serve;
  // port 0 lets the system pick a free port.
  void serve(Limits limits) {
    auto runtime = std::shared_ptr<LocalRuntime>(std::move(runtime_));
    auto spawned = Listeners::spawn("127.0.0.1", 0, std::move(runtime), limits);
    ASSERT_TRUE(spawned) << spawned.error().display();
    listeners_.emplace(std::move(*spawned));
  }
  std::uint16_t port() const { return listeners_->port(); }

  std::optional<Listeners> listeners_;
};

// One thread answers, and a client that never reads a 16 MiB answer holds
// it only until the send deadline.
TEST_F(ServerTest, AClientThatDoesNotReadIsLetGo) {
  std::vector<FileProgram> programs;
  // Registers eight programs, 'a' through 'h', each built around a 1 MiB string, so listing them
  // gives an answer too large for socket buffers.
  for (char c = 'a'; c < 'i'; ++c) {
    programs.push_back({std::string(1 << 20, c), "{}", {"h", "ts", "", "", "", 1}});
  }
  runtime_->replace_files(std::move(programs));
  Limits limits;
  limits.transfer_time = 1s;
  // With per_mib at zero, the send allowance is a flat 1 s whatever the answer's size.
  limits.per_mib = 0ms;
  // A single worker means the health check below can be answered only after the stalled send gives
  // up.
  limits.workers = 1;
  serve(limits);

  const int stalled = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  // A small receive buffer makes the server's send block early instead of fitting into kernel
  // buffers.
  setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(stalled, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string list = "GET /v1/programs HTTP/1.1\r\n\r\n";
  ::send(stalled, list.data(), list.size(), MSG_NOSIGNAL);
  std::this_thread::sleep_for(200ms);

  // Succeeds only once the worker drops the stalled client at its 1 s deadline.
  EXPECT_EQ(testing::request(port(), "GET", "/v1/health").status, 200);
  // What it gets is cut short.
  EXPECT_LT(testing::receive(stalled).size(), 16u << 20);
  ::close(stalled);
}

TEST_F(ServerTest, BytesInFlightAreBoundedAnd503TellsWhenToRetry) {
  Limits limits;
  // The limit is 1,048,576 bytes; the big request holds its head plus 900,000, so 200,000 more
  // cannot fit.
  limits.in_flight_bytes = 1 << 20;
  serve(limits);

  // A request whose body of 900,000 bytes is on its way holds them.
  const std::string start = R"({"name":"big"})";
  const int big = testing::connect_local(port());
  ASSERT_GE(big, 0);
  const std::string head =
      "POST /v1/projects HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 900000\r\n\r\n";
  ::send(big, head.data(), head.size(), MSG_NOSIGNAL);
  // 25 bytes is exactly the length of the 100 Continue line.
  ASSERT_EQ(testing::receive(big, 25), "HTTP/1.1 100 Continue\r\n\r\n");
  ::send(big, start.data(), start.size(), MSG_NOSIGNAL);

  const std::string other = R"({"name":"other"})" + std::string(200'000 - 16, ' ');
  const Reply refused = testing::request(port(), "POST", "/v1/projects", other);
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.head.find("\r\nRetry-After: 1\r\n"), std::string::npos);
  EXPECT_EQ(error_of(refused), "unavailable: Too many request bytes are in flight; retry shortly.");
  // A bodyless request needs only its head's bytes, which still fit.
  EXPECT_EQ(testing::request(port(), "GET", "/v1/health").status, 200);

  // Sends the rest, so the body totals exactly the declared 900,000 bytes.
  const std::string rest(900'000 - start.size(), ' ');
  ::send(big, rest.data(), rest.size(), MSG_NOSIGNAL);
  EXPECT_EQ(testing::parse_reply(testing::receive(big)).status, 201);
  ::close(big);
  // Once the big request is answered, its lease returns its bytes and the same request now fits.
  EXPECT_EQ(testing::request(port(), "POST", "/v1/projects", other).status, 201);
}

}  // namespace
}  // namespace norvane_local
