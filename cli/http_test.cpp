// The HTTP helper against a small server that answers each request with a
// canned response and keeps the raw request it read.
#include "cli/http.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <thread>

#include "cli/output.hpp"
#include "system/testing.hpp"

namespace norvane_cli::http {
namespace {

// One connection at a time: read one request, write the canned answer, close.
class CannedServer {
 public:
  // Value-initialising the address leaves its port 0, so bind lets the kernel pick a free loopback
  // port, and getsockname writes the chosen one back into address.
  CannedServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      // The failure is recorded but construction goes on, so requests to this server then fail
      // inside the test that uses it.
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(address.sin_port);
    // The acceptor starts only after port_ is known, and it runs until the destructor closes the
    // listener.
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  // Shutting the listener down makes the blocked accept4 return a negative value, so accept_loop
  // returns and the join cannot hang.
  ~CannedServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The answer applies to every later connection until it is replaced, so one call serves all
  // cases of a table that share a server.
  void answer(std::string raw) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(raw);
  }
  // Returns a copy of the request read most recently, empty before the first connection.
  std::string last_request() {
    std::lock_guard lock(mutex_);
    return request_;
  }

 private:
  void accept_loop() {
    for (;;) {
      // Connections are served one after another on this single thread, so each redirect hop gets
      // its own accept.
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string request = read_request(fd);
      std::string answer;
      {
        std::lock_guard lock(mutex_);
        request_ = std::move(request);
        answer = answer_;
      }
      std::size_t sent = 0;
      while (sent < answer.size()) {
        // MSG_NOSIGNAL keeps a peer that closed early from raising SIGPIPE; a failed send ends the
        // loop, and the connection is closed in either case.
        const ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(fd);
    }
  }

  // Reads until the headers and Content-Length bytes of body have arrived: wanted stays npos until
  // the blank line is seen. For example, a head ending at offset 100 with "content-length: 30"
  // gives wanted = 100 + 4 + 30 = 134.
  static std::string read_request(int fd) {
    std::string data;
    char buffer[65536];
    std::size_t wanted = std::string::npos;
    while (data.size() < wanted) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      // A closed or failed connection ends the read with whatever has arrived so far.
      if (n <= 0) break;
      data.append(buffer, static_cast<std::size_t>(n));
      const std::size_t head_end = data.find("\r\n\r\n");
      if (wanted == std::string::npos && head_end != std::string::npos) {
        std::string head = data.substr(0, head_end);
        // The head is lower-cased so the header name matches in any case, and 16 is the length of
        // "content-length: ", which stoul then reads digits after.
        std::transform(head.begin(), head.end(), head.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        const std::size_t at = head.find("content-length: ");
        // Without a Content-Length the body counts as empty, so a bodiless request ends right
        // after the blank line.
        const std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
        wanted = head_end + 4 + length;
      }
    }
    return data;
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;  // guards answer_ and request_
  std::string answer_;
  std::string request_;
};

// Connection: close together with an exact Content-Length lets the client read the whole body and
// stop when the server closes.
std::string response(std::string_view status, std::string_view body) {
  return fmt::format("HTTP/1.1 {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status,
                     body.size(), body);
}

// Flattens an outcome into one comparable string, with "-" for a missing code, such as "failed 404
// - request failed".
std::string describe(const std::expected<nlohmann::json, ApiFailure>& outcome) {
  if (outcome) return "ok " + outcome->dump();
  const ApiFailure& failure = outcome.error();
  return fmt::format("failed {} {} {}", failure.status, failure.code.value_or("-"),
                     failure.message);
}

// Keys come back sorted, so "b" before "a" dumps as "a" first; a 2xx body that is empty or not
// JSON gives null; an error body adds code or message only where they are strings inside an
// "error" object.
TEST(HttpRequest, Answers) {
  CannedServer server;
  const struct {
    const char* name;
    std::string answer;
    std::string expected;
  } cases[] = {
      {"JSON body", response("200 OK", R"({"b":1,"a":[true]})"), R"(ok {"a":[true],"b":1})"},
      {"204 empty", response("204 No Content", ""), "ok null"},
      {"200 not JSON", response("200 OK", "hello"), "ok null"},
      {"error object",
       response("404 Not Found",
                R"({"error":{"code":"execution_not_found","message":"Execution \"x\" was not found."}})"),
       R"(failed 404 execution_not_found Execution "x" was not found.)"},
      {"error not JSON", response("404 Not Found", "<html>"), "failed 404 - request failed"},
      {"error without error member", response("500 Internal", R"({"message":"m"})"),
       "failed 500 - request failed"},
      {"error member not an object", response("409 Conflict", R"({"error":"boom"})"),
       "failed 409 - request failed"},
      {"error object with other types",
       response("400 Bad Request", R"({"error":{"code":7,"message":null}})"),
       "failed 400 - request failed"},
      {"error code without message", response("401 Unauthorized", R"({"error":{"code":"unauthorized"}})"),
       "failed 401 unauthorized request failed"},
  };
  for (const auto& c : cases) {
    server.answer(c.answer);
    // An endpoint with a base URL alone carries no token, project or body, so only headers the
    // client adds itself are sent.
    EXPECT_EQ(describe(request(Endpoint{server.url()}, "GET", "/v1/x")), c.expected) << c.name;
  }
}

TEST(HttpRequest, UrlAndHeaders) {
  CannedServer server;
  server.answer(response("200 OK", "{}"));
  // The keys are given as programId then input, but the body checked below starts with input,
  // since the JSON keeps keys sorted.
  const nlohmann::json body = {{"programId", "greet"}, {"input", nlohmann::json::array()}};
  const struct {
    const char* name;
    Endpoint endpoint;
    const char* method;
    const nlohmann::json* body;
    std::string head;
  } cases[] = {
      {"two trailing slashes, no token, no project, no body",
       {server.url() + "//"}, "GET", nullptr,
       "GET /v1/programs HTTP/1.1\r\n"},
      {"token and project before the content type",
       {server.url(), "tok", "prj_1", true}, "POST", &body,
       "POST /v1/programs HTTP/1.1\r\n"
       "Authorization: Bearer tok\r\n"
       "X-Norvane-Project-Id: prj_1\r\n"
       "Content-Type: application/json\r\n"},
      {"DELETE without a body", {server.url(), "tok", std::nullopt, true}, "DELETE", nullptr,
       "DELETE /v1/programs HTTP/1.1\r\nAuthorization: Bearer tok\r\n"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(request(c.endpoint, c.method, "/v1/programs", c.body)) << c.name;
    const std::string raw = server.last_request();
    // Keep the request line and the headers this program chooses; drop the
    // ones the client adds on its own (Host, Accept, Content-Length).
    std::string head;
    std::size_t at = 0;
    // Walks the CRLF-terminated lines and stops at the empty line that ends the headers (end ==
    // at), so the body is never examined.
    for (std::size_t end; (end = raw.find("\r\n", at)) != std::string::npos && end != at;
         at = end + 2) {
      const std::string line = raw.substr(at, end + 2 - at);
      // at == 0 keeps the request line itself.
      if (at == 0 || line.starts_with("Authorization") || line.starts_with("X-Norvane") ||
          line.starts_with("Content-Type")) {
        head += line;
      }
    }
    EXPECT_EQ(head, c.head) << c.name;
    // Neither an Origin header nor the word appears anywhere in the request.
    EXPECT_EQ(raw.find("Origin"), std::string::npos) << c.name;
    if (c.body != nullptr) {
      // The body arrives compact and key-ordered.
      EXPECT_TRUE(raw.ends_with(R"({"input":[],"programId":"greet"})")) << c.name;
    }
  }
}

// libcurl asks larger bodies to wait for "100 Continue" unless told not to.
TEST(HttpRequest, LargeBodyWithoutExpect) {
  CannedServer server;
  server.answer(response("201 Created", R"({"ok":true})"));
  // 2 << 20 gives 2,097,152 characters, enough for the large-body case that the test guards
  // against.
  const nlohmann::json body = {{"blob", std::string(2 << 20, 'x')}};
  const auto outcome = request(Endpoint{server.url()}, "POST", "/programs", &body);
  ASSERT_TRUE(outcome);
  const std::string raw = server.last_request();
  // No Expect header was sent, and the whole body still arrived.
  EXPECT_EQ(raw.find("Expect"), std::string::npos);
  EXPECT_TRUE(raw.ends_with(body.dump()));
}

// A redirect with an empty body, pointing at location.
std::string redirect(std::string_view status, std::string_view location) {
  return fmt::format(
      "HTTP/1.1 {}\r\nLocation: {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status,
      location);
}

// The request line of a raw request and its body.
std::string line_and_body(const std::string& raw) {
  // "(none)" stands for a server that never received a request, which matches the received column
  // of the table.
  if (raw.empty()) return "(none)";
  // For example, "PUT /moved HTTP/1.1\r\n…\r\n\r\n{"value":"sv_X"}" becomes "PUT /moved HTTP/1.1
  // {"value":"sv_X"}".
  return raw.substr(0, raw.find("\r\n")) + " " + raw.substr(raw.find("\r\n\r\n") + 4);
}

// A request that carries a token follows no redirect to another origin; one
// without follows it, changing the method as clients commonly do.
TEST(HttpRequest, Redirects) {
  // A body sent with PUT or POST, used to see whether it reaches the other server.
  const nlohmann::json secret = {{"value", "sv_X"}};
  const struct {
    const char* name;
    bool token;
    const char* method;
    std::string status;
    bool elsewhere;     // to the other server, else to "/again" on the same one
    std::string scheme = "http";
    std::string expected;
    std::string received;  // by the other server
  } cases[] = {
      {"307 with a token", true, "PUT", "307 Temporary Redirect", true, "http",
       "failed 307 - The request to {from} was redirected to {to}, another origin. It carries "
       "credentials, so it was not followed.",
       "(none)"},
      {"301 with a token", true, "POST", "301 Moved Permanently", true, "http",
       "failed 301 - The request to {from} was redirected to {to}, another origin. It carries "
       "credentials, so it was not followed.",
       "(none)"},
      {"same host and port, another scheme", true, "GET", "302 Found", true, "https",
       "failed 302 - The request to {from} was redirected to {to}, another origin. It carries "
       "credentials, so it was not followed.",
       "(none)"},
      {"307 without a token", false, "PUT", "307 Temporary Redirect", true, "http", "ok {\"ok\":1}",
       R"(PUT /moved HTTP/1.1 {"value":"sv_X"})"},
      {"303 without a token", false, "POST", "303 See Other", true, "http", "ok {\"ok\":1}",
       "GET /moved HTTP/1.1 "},
      {"same origin with a token, again and again", true, "GET", "308 Permanent Redirect", false,
       "http",
       "failed 0 - Could not reach the local runtime at {from}. Maximum (5) redirects followed",
       "(none)"},
  };
  // Each case gets fresh servers, so the last request of `to` belongs to this case alone.
  for (const auto& c : cases) {
    CannedServer from;
    CannedServer to;
    to.answer(response("200 OK", R"({"ok":1})"));
    // Without elsewhere, the redirect points back at the same server, which keeps redirecting.
    std::string target = c.elsewhere ? to.url() + "/moved" : from.url() + "/again";
    // substr(4) drops "http" from the URL, so the target keeps the same host and port but takes
    // the https scheme; the origins then differ and the redirect is refused.
    if (c.scheme == "https") target = "https" + from.url().substr(4) + "/moved";
    from.answer(redirect(c.status, target));
    // cloud stays false, so transport failures use the local-runtime wording, as in the last case.
    const Endpoint endpoint{from.url(), c.token ? std::optional<std::string>("tok") : std::nullopt};
    // GET sends no body; every other method sends the secret.
    const bool with_body = std::string_view(c.method) != "GET";
    const auto outcome = request(endpoint, c.method, "/v1/x", with_body ? &secret : nullptr);
    std::string expected = c.expected;
    const auto replace = [&](const std::string& key, const std::string& value) {
      if (const auto at = expected.find(key); at != std::string::npos) {
        expected.replace(at, key.size(), value);
      }
    };
    // Only the first occurrence of each placeholder is replaced, and each appears at most once.
    replace("{from}", from.url() + "/v1/x");
    replace("{to}", target);
    EXPECT_EQ(describe(outcome), expected) << c.name;
    // A 307 keeps PUT and its body, a 303 turns POST into GET with no body, and a refused redirect
    // reaches nothing. The same-origin loop fails with status 0 after five redirects, naming the
    // first URL.
    EXPECT_EQ(line_and_body(to.last_request()), c.received) << c.name;
  }
}

// Nothing is expected to answer on the port that free_port gives, so both calls fail with status 0
// and no code.
TEST(HttpRequest, NoAnswer) {
  const std::string base = "http://127.0.0.1:" + std::to_string(norvane_system::testing::free_port());
  const auto local = request(Endpoint{base}, "GET", "/v1/programs");
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().status, 0);
  EXPECT_EQ(local.error().code, std::nullopt);
  EXPECT_TRUE(local.error().display().starts_with("Could not reach the local runtime at " + base +
                                                "/v1/programs. "))
      << local.error().display();
  // A runtime failure with status 0 gets the hint to start the dev runtime.
  EXPECT_EQ(output::error_text(runtime_failure(local.error())),
            "\n✖ Runtime request failed\n\n" + local.error().display() +
                "\n\n\n  Start `norvane dev` and try again.\n");

  const auto cloud = request(Endpoint{base, "tok", std::nullopt, true}, "GET", "/v1/whoami");
  ASSERT_FALSE(cloud);
  EXPECT_TRUE(cloud.error().display().starts_with("Could not reach Norvane Cloud at " + base +
                                                "/v1/whoami. "));
  // A cloud failure with status 0 gets neither a Step detail nor a hint.
  EXPECT_EQ(output::error_text(cloud_failure(cloud.error(), "Fetching identity")),
            "\n✖ Request failed\n\n" + cloud.error().display() + "\n");
}

// Only the exact codes "unauthorized" and "forbidden" become "Not authenticated". "Unauthorized"
// with a capital letter, or no code at a 401, gives "Request failed" with the step.
TEST(HttpFailure, Conversions) {
  const std::string rejected =
      "\n✖ Not authenticated\n\nNORVANE_TOKEN is invalid or no longer active.\n\n\n"
      "  Set NORVANE_TOKEN. Create a token at https://console.norvane.dev.\n";
  const struct {
    ApiFailure failure;
    bool cloud;
    std::string text;
  } cases[] = {
      {{"Token expired.", "unauthorized", 401}, true, rejected},
      {{"No access.", "forbidden", 403}, true, rejected},
      {{"request failed", std::nullopt, 401}, true,
       "\n✖ Request failed\n\nrequest failed\n\n  Step  Listing secrets\n"},
      {{"Unauthorized", "Unauthorized", 401}, true,
       "\n✖ Request failed\n\nUnauthorized\n\n  Step  Listing secrets\n"},
      {{"Execution \"x\" was not found.", "execution_not_found", 404}, false,
       "\n✖ Runtime request failed\n\nExecution \"x\" was not found.\n"},
  };
  for (const auto& c : cases) {
    const CliError error =
        c.cloud ? cloud_failure(c.failure, "Listing secrets") : runtime_failure(c.failure);
    EXPECT_EQ(output::error_text(error), c.text) << c.failure.display();
  }
}

// "é" is the two UTF-8 bytes C3 A9, each encoded on its own; "." stays as it is, "%" becomes
// "%25", and empty text stays empty.
TEST(HttpEncode, Segments) {
  const struct {
    std::string text;
    std::string encoded;
  } cases[] = {
      {"exec_local_1-a.b~c", "exec_local_1-a.b~c"},
      {"a b/c", "a%20b%2Fc"},
      {"é", "%C3%A9"},
      {"..?#%=", "..%3F%23%25%3D"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_segment(c.text), c.encoded) << c.text;
}

}  // namespace
}  // namespace norvane_cli::http
