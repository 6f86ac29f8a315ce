/*
 * Tests the effect callback: URL parsing, reading a reply's value, the exact request text, and
 * HttpEffectProvider end to end against a local EffectServer. ProviderTest gives each provider an
 * Emitter that writes to a file in a temporary directory, then reads that file back to check the
 * effect lines. Flood plays a server whose reply is too large. Helper functions render success and
 * error as one string, so a single comparison per row covers both outcomes.
 */
#include "effect.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "json_access.hpp"
#include "testing.hpp"
#include "views.hpp"

namespace norvane_local {
namespace {

// Success renders as "host port path", failure as the error's message.
std::string target_or_error(std::string_view url) {
  auto target = parse_effect_url(url);
  if (!target) return target.error().display();
  return target->host + " " + target->port + " " + target->path;
}

// Rows: the port comes after the last colon, a missing path becomes "/", a leading '+' is accepted
// and dropped, and port 0 is allowed. The scheme is case-sensitive. Ports of 65536, empty,
// negative or non-digit are rejected, with the whole URL in the message.
TEST(ParseEffectUrl, TakesHostPortAndPath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:8080/effects", "127.0.0.1 8080 /effects"},
      {"http://localhost:9", "localhost 9 /"},
      {"http://h:+80/a/b?c=d", "h 80 /a/b?c=d"},
      {"http://[::1]:81/x", "[::1] 81 /x"},
      {"http://h:0/", "h 0 /"},
      {"https://h:443/effects", "effect callback URL must be http: https://h:443/effects"},
      {"HTTP://h:1/", "effect callback URL must be http: HTTP://h:1/"},
      {"http://h/effects", "effect callback URL is missing a port: http://h/effects"},
      {"http://h:65536/", "effect callback port is invalid: http://h:65536/"},
      {"http://h:x/", "effect callback port is invalid: http://h:x/"},
      {"http://h:/", "effect callback port is invalid: http://h:/"},
      {"http://h:-1/", "effect callback port is invalid: http://h:-1/"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(target_or_error(url), expected) << url;
}

std::string value_or_error(std::string_view reply) {
  auto value = effect_reply_value(reply);
  if (!value) return "error: " + value.error().display();
  return to_text(value_to_plain(*value));
}

// Content-Length does not match the body, and the 500 status still succeeds: only the text after
// the first blank line counts. A top-level array yields null, and a reply with no blank line
// leaves an empty body, which fails as unexpected end.
TEST(EffectReplyValue, ReadsTheBodyAfterTheHead) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {head + R"({"value":3})", "3"},
      {head + "{}", "null"},
      {head + " \n {\"value\":{\"b\":[1],\"a\":\"x\"}} \r\n", R"({"a":"x","b":[1]})"},
      {head + R"({"error":"card declined"})", "error: card declined"},
      {head + R"({"error":7,"value":1})", "1"},
      {head + R"({"error":"","value":1})", "error: "},
      {"HTTP/1.1 500 Internal Server Error\r\n\r\n{\"value\":2}", "2"},
      {head + "[1]", "null"},
      {head, "error: effect callback returned invalid JSON: unexpected end"},
      {"HTTP/1.1 200 OK\r\n{\"value\":2}", "error: effect callback returned invalid JSON: unexpected end"},
      {head + "{\"value\":1} x", "error: effect callback returned invalid JSON: trailing data"},
  };
  for (const auto& [reply, expected] : cases) EXPECT_EQ(value_or_error(reply), expected) << reply;
}

// Content-Length 7 is the byte count of {"k":1}.
TEST(EffectRequest, IsExactlyThisText) {
  const EffectTarget target{"h", "80", "/effects"};
  EXPECT_EQ(effect_request(target, "s3cret", "{\"k\":1}"),
            "POST /effects HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer s3cret\r\n"
            "Content-Type: application/json\r\nContent-Length: 7\r\nConnection: close\r\n\r\n{\"k\":1}");
}

class ProviderTest : public ::testing::Test {
 protected:
  // Opened read-write so output() can pread the lines back from offset 0, whatever the write
  // position is.
  ProviderTest() : out_(::open((dir_.file("out")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {}
  ~ProviderTest() override { ::close(out_); }

  // The provider of a drive of program p1, called for the effects of `caller`:
  // the driven execution e1 itself unless given.
  auto provider(std::string url,
                nrx_host_sqlite::EffectCaller caller = {"e1", std::nullopt}) {
    // The lambda owns the provider and a copy of the caller, and is mutable because the provider's
    // call operator is not const.
    return [call = HttpEffectProvider("p1", EffectEndpoint{std::move(url), "tok"},
                                      Emitter(std::make_shared<OutputSink>(out_))),
            caller](std::string_view key, const Value& input) mutable { return call(key, input, caller); };
  }
  std::string output() {
    // Reads at most 4096 bytes from the start of the file; a failed read gives empty text.
    std::string text(4096, '\0');
    const ssize_t n = ::pread(out_, text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text;
  }

  // Declared before out_, so the directory exists when the constructor opens a file in it; members
  // are built in declaration order.
  testing::TempDir dir_;
  int out_;
  testing::EffectServer server_;
};

// The request's Host header is the bare host without its port, and the input's members come out in
// sorted key order, age before name.
TEST_F(ProviderTest, AnnouncesThenPostsTheEffect) {
  server_.reply("greet", R"({"value":"Hello, Ada!"})");
  auto call = provider(server_.url());
  auto result = call("greet", Value::object({{"name", Value::string("Ada")}, {"age", Value::number(36)}}));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(to_text(value_to_plain(*result)), "\"Hello, Ada!\"");
  EXPECT_EQ(output(),
            R"({"execution":{"id":"e1","programId":"p1","status":"running"},"name":"greet","type":"effect"})"
            "\n");
  const std::string body =
      R"({"executionId":"e1","input":{"age":36,"name":"Ada"},"key":"greet","programId":"p1"})";
  ASSERT_EQ(server_.calls().size(), 1u);
  EXPECT_EQ(server_.calls()[0].request,
            fmt::format("POST /effects HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer tok\r\n"
                        "Content-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                        body.size(), body));
}

// A child run inside the drive calls back as itself: its own id and the
// program it was invoked as, in the request and in the effect line.
TEST_F(ProviderTest, AChildsEffectGoesOutUnderTheChildsIds) {
  auto result = provider(server_.url(), {"child:e1:invoke:2", "kid"})("work", Value::number(21));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(output(),
            R"({"execution":{"id":"child:e1:invoke:2","programId":"kid","status":"running"},)"
            R"("name":"work","type":"effect"})"
            "\n");
  ASSERT_EQ(server_.calls().size(), 1u);
  EXPECT_EQ(to_text(server_.calls()[0].body()),
            R"({"executionId":"child:e1:invoke:2","input":21,"key":"work","programId":"kid"})");
}

// Standard encoders escape non-ASCII text; their replies are read as they mean.
TEST_F(ProviderTest, RepliesMayUseEveryStandardEscape) {
  // A surrogate pair becomes one four-byte UTF-8 sequence and \/ becomes a slash, while a lone low
  // surrogate is rejected as invalid JSON.
  server_.reply("emoji", R"({"value":"\ud83d\ude00 \/ \u00e9"})");
  server_.reply("lone", R"({"value":"\udc00"})");
  auto result = provider(server_.url())("emoji", Value::null());
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(to_text(value_to_plain(*result)), "\"\xF0\x9F\x98\x80 / \xC3\xA9\"");
  EXPECT_EQ(provider(server_.url())("lone", Value::null()).error().display(),
            "effect callback returned invalid JSON: unpaired surrogate escape");
}

// Three calls produce three lines: the server's error text passes through unchanged, the bad
// scheme fails in URL parsing, and the refused connect fails in connect_to. Each call is announced
// before it fails.
TEST_F(ProviderTest, FailuresAreHostErrors) {
  server_.reply("bad", R"({"error":"card declined"})");
  EXPECT_EQ(provider(server_.url())("bad", Value::null()).error().display(), "card declined");
  EXPECT_EQ(provider("https://127.0.0.1:1/")("k", Value::null()).error().display(),
            "effect callback URL must be http: https://127.0.0.1:1/");
  // Nothing listens on port 1 of the loopback interface.
  EXPECT_EQ(provider("http://127.0.0.1:1/")("k", Value::null()).error().display(),
            "effect callback failed: Connection refused");
  // Every call is announced, whatever became of it.
  const std::string lines = output();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3);
}

// Answers one effect call with a head and then `size` bytes of body, sent in
// pieces so that the test never holds them all.
class Flood {
 public:
  // Binds loopback port 0 so the system picks the port. The thread accepts one connection, reads
  // once to take the request, and sends the head and then 1 MiB pieces of spaces until size is
  // reached or a send fails.
  explicit Flood(std::size_t size) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 1);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    sender_ = std::thread([this, size] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      char request[4096];
      ::recv(fd, request, sizeof request, 0);
      std::string piece = "HTTP/1.1 200 OK\r\n\r\n";
      // The head is the first piece, and its bytes count toward size as well.
      for (std::size_t sent = 0; sent < size; sent += piece.size()) {
        // MSG_NOSIGNAL turns writing to a closed peer into an error return instead of SIGPIPE, so
        // the loop ends once the provider gives up and closes.
        if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) break;
        piece.assign(1 << 20, ' ');
      }
      ::close(fd);
    });
  }
  // Joins first, because the thread uses the listener until it has accepted.
  ~Flood() {
    sender_.join();
    ::close(listener_);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/", port_); }

 private:
  int listener_;
  std::uint16_t port_ = 0;
  std::thread sender_;
};

TEST_F(ProviderTest, AReplyAboveTheBoundFailsTheEffect) {
  // One MiB past the limit, so the reader's size check must trip; the message names
  // kEffectReplyLimit.
  Flood flood(kEffectReplyLimit + (1 << 20));
  EXPECT_EQ(provider(flood.url())("k", Value::null()).error().display(),
            "effect callback reply exceeds 67108864 bytes");
}

}  // namespace
}  // namespace norvane_local
