/*
 * Pins the behaviour of the HTTP helpers with gtest cases: percent-decoding, head and header
 * parsing, Content-Length and Expect reading, body parsing into JSON, and complete response text.
 * The feed helper replays byte pieces through a RequestReader in the order it requires: add_head
 * until true, then start_body, add_body and take. This lets the reader tests split heads and
 * bodies across reads at any point and check the size limits at their exact edges.
 */
#include "http.hpp"

#include <gtest/gtest.h>

namespace norvane_local {
namespace {

TEST(DecodeComponent, DecodesOnlyWhatStaysUtf8) {
  // "%%41" shows a non-hex '%' kept while the escape after it is still decoded; "%FF" alone is not
  // UTF-8, so the whole input comes back.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"%41%2f", "A/"},      {"%4", "%4"},     {"%zz", "%zz"},   {"%C3%A9", "\xC3\xA9"},
      {"%FF", "%FF"},        {"a%FFb%41", "a%FFb%41"},           {"%", "%"},
      {"%%41", "%A"},        {"x+y", "x+y"},   {"", ""},         {"%e2%82%ac", "\xE2\x82\xAC"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(decode_component(in), out) << in;
}

TEST(ParseHead, SplitsTheRequestLineAndHeaders) {
  // Double spaces in the request line are skipped, "Host:  a:b " splits at its first colon and
  // trims to "a:b", and of the two X-Dup lines the first wins.
  const Request r = parse_head(
      "POST  /v1/x?y=1  HTTP/1.1\r\nHost:  a:b \r\nno colon\r\n:empty\r\nX-Dup: 1\r\nx-dup: 2");
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v1/x");
  const std::vector<std::pair<std::string, std::optional<std::string_view>>> headers = {
      {"host", "a:b"}, {"", "empty"}, {"X-DUP", "1"}, {"no colon", std::nullopt}, {"y", std::nullopt}};
  for (const auto& [name, value] : headers) EXPECT_EQ(r.header(name), value) << name;

  // A single word leaves the path at "/"; an empty head gives an empty method.
  EXPECT_EQ(parse_head("GET").path, "/");
  EXPECT_EQ(parse_head("").method, "");
  // Bytes that are not UTF-8 become U+FFFD.
  EXPECT_EQ(parse_head("GET /a\xFF").path, "/a\xEF\xBF\xBD");
  EXPECT_EQ(parse_head("GET /\r\nX: \xFF").header("x"), "\xEF\xBF\xBD");
}

TEST(ParseHead, HoldsAHeadInMemoryInProportionToItsBytes) {
  std::string head = "GET / HTTP/1.1";
  // 100'000 empty headers make a head of about 400 kB that must not be stored with extra capacity;
  // the first "x" has an empty value.
  for (int i = 0; i < 100'000; ++i) head += "\r\nx:";
  const Request r = parse_head(head);
  EXPECT_LE(r.head.capacity(), head.size());
  EXPECT_EQ(r.header("x"), "");
}

TEST(ContentLength, ReadsTheFirstHeaderAsADecimal) {
  // A leading '+' and leading zeros are accepted; '-', an exponent, two numbers or a value too
  // large for 64 bits read as 0; of two headers, the first, 3, counts.
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"Content-Length: 5", 5},    {"content-length: +7", 7}, {"CONTENT-LENGTH: 0012", 12},
      {"Content-Length: -1", 0},   {"Content-Length: 1e3", 0}, {"Content-Length:", 0},
      {"Content-Length: 5 6", 0},  {"Content-Length: 99999999999999999999", 0},
      {"Content-Length: 3\r\nContent-Length: 9", 3},             {"X: 1", 0},
  };
  for (const auto& [head, length] : cases) {
    EXPECT_EQ(content_length(parse_head("POST / HTTP/1.1\r\n" + head)), length) << head;
  }
}

TEST(ExpectsContinue, OnlyForTheOneExpectation) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Expect: 100-continue", true},  {"expect:  100-Continue ", true},
      {"Expect: 100-continue, x", false}, {"Expect: 200-ok", false}, {"X: 1", false},
  };
  for (const auto& [head, expected] : cases) {
    EXPECT_EQ(expects_continue(parse_head("POST / HTTP/1.1\r\n" + head)), expected) << head;
  }
}

TEST(ParseBody, EmptyIsAnObjectAndTrailingTextIsRefused) {
  // "{} x" fails as a whole rather than yielding {}, and every failure here carries the one
  // bad-JSON message.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "{}"},          {" \r\n\t", "{}"},   {"[1,2]", "[1,2]"}, {" {\"a\":1} ", "{\"a\":1}"},
      {"{} x", "error"},   {"{", "error"},      {"nul", "error"},
  };
  for (const auto& [body, expected] : cases) {
    auto parsed = parse_body(body);
    EXPECT_EQ(parsed ? parsed->stringify() : "error", expected) << body.substr(0, 20);
    if (!parsed) {
      EXPECT_EQ(parsed.error().display(), "Request body must be valid JSON.");
    }
  }
  // Valid JSON too deep to read says so.
  auto deep = parse_body(std::string(2000, '[') + std::string(2000, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().display(), "Request body must not nest deeper than 1000 arrays and objects.");
}

// Feeds the pieces as successive reads, the way the accept loop does.
std::expected<Request, LocalError> feed(const std::vector<std::string>& pieces) {
  RequestReader reader;
  bool head_done = false;
  for (const std::string& piece : pieces) {
    if (head_done) {
      reader.add_body(piece);
      continue;
    }
    auto done = reader.add_head(piece);
    if (!done) return std::unexpected(std::move(done.error()));
    if (*done) {
      head_done = true;
      reader.start_body();
    }
  }
  if (!head_done) return std::unexpected(LocalError::internal("head incomplete"));
  return reader.take();
}

TEST(RequestReader, JoinsAHeadSplitAcrossReads) {
  // The marker is cut at each point: inside the path, after "\r\n\r", after the first CR LF, and
  // across three reads.
  const std::vector<std::vector<std::string>> splits = {
      {"GET /v1/he", "alth HTTP/1.1\r\n", "Host: x\r\n\r\n"},
      {"GET /v1/health HTTP/1.1\r\n\r", "\n"},
      {"GET /v1/health HTTP/1.1\r\n", "\r\n"},
      {"GET /v1/health HTTP/1.1\r", "\n\r", "\n"},
  };
  for (const auto& parts : splits) {
    auto request = feed(parts);
    ASSERT_TRUE(request) << request.error().display();
    EXPECT_EQ(request->path, "/v1/health");
  }
}

TEST(RequestReader, CutsOrEndsTheBodyAtContentLength) {
  struct Case {
    std::vector<std::string> packets;
    std::string body;
  };
  // Bytes past five are cut, a peer that stopped at five of ten still yields five, later reads
  // past four bytes are trimmed, and without Content-Length every byte is ignored.
  const std::vector<Case> cases = {
      {{"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n0123456789"}, "01234"},
      // The peer stopped sending after five bytes.
      {{"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n012", "34"}, "01234"},
      {{"POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\n", "ab", "cd", "ef"}, "abcd"},
      {{"POST / HTTP/1.1\r\n\r\nignored"}, ""},
  };
  for (const Case& c : cases) {
    auto request = feed(c.packets);
    ASSERT_TRUE(request) << request.error().display();
    EXPECT_EQ(request->body, c.body) << c.packets[0];
  }
}

TEST(RequestReader, HoldsTheBodyOnce) {
  RequestReader reader;
  // 2 bytes follow the head and 1000 reads of 300 add 300'000 more; only 300'000 are kept, and the
  // capacity reserved by start_body never changes.
  ASSERT_EQ(reader.add_head("POST / HTTP/1.1\r\nContent-Length: 300000\r\n\r\nab"), true);
  reader.start_body();
  const std::size_t capacity = reader.request().body.capacity();
  EXPECT_GE(capacity, 300'000u);
  for (int i = 0; i < 1000; ++i) reader.add_body(std::string(300, 'x'));
  EXPECT_TRUE(reader.complete());
  EXPECT_EQ(reader.request().body.capacity(), capacity);
}

TEST(RequestReader, RefusesWhatCannotBeARequest) {
  struct Case {
    std::vector<std::string> packets;
    std::uint16_t status;
    std::string message;
  };
  const std::string bad = "Request body must be valid JSON.";
  // 257 reads of 4096 bytes give 1'052'672 bytes without a marker, one read past kHeadLimit (256 ×
  // 4096 = 1'048'576); all three cases carry the code invalid_input.
  std::vector<std::string> huge(257, std::string(4096, 'a'));
  // 67'108'865 is one byte above kBodyLimit, so it is refused with 413 before any body arrives.
  const std::vector<Case> cases = {
      {huge, 400, bad},
      {{"POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\n\xFF"}, 400, bad},
      {{"POST / HTTP/1.1\r\nContent-Length: 67108865\r\n\r\n"}, 413,
       "Request body must not exceed 67108864 bytes."},
  };
  for (const Case& c : cases) {
    auto request = feed(c.packets);
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().status(), c.status);
    EXPECT_EQ(request.error().code(), "invalid_input");
    EXPECT_EQ(request.error().display(), c.message);
  }
}

TEST(RequestReader, AcceptsAHeadEndingJustAtTheLimit) {
  std::string head = "GET /v1/health HTTP/1.1\r\nX: ";
  // The padding makes the head exactly kHeadLimit bytes, with its marker in the last of the
  // 4096-byte reads.
  head += std::string(kHeadLimit - head.size() - 4, 'a') + "\r\n\r\n";
  std::vector<std::string> packets;
  for (std::size_t i = 0; i < head.size(); i += kReadChunk) packets.push_back(head.substr(i, kReadChunk));
  auto request = feed(packets);
  ASSERT_TRUE(request) << request.error().display();
  EXPECT_EQ(request->path, "/v1/health");
}

TEST(ResponseText, IsOneCompleteResponse) {
  const std::vector<std::tuple<std::uint16_t, std::string>> cases = {
      {200, "OK"},       {201, "Created"},   {400, "Bad Request"},
      {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
      {409, "Conflict"}, {413, "Payload Too Large"}, {500, "Internal Server Error"},
      {418, "Internal Server Error"}, {503, "Service Unavailable"},
  };
  for (const auto& [status, reason] : cases) {
    const std::string retry = status == 503 ? "Retry-After: 1\r\n" : "";
    // Keys come out sorted even though "b" is given first, and Content-Length 16 counts "é" as its
    // two UTF-8 bytes.
    EXPECT_EQ(response_text(status, Json(Json::Object{{"b", Json(2)}, {"a", Json("é")}})),
              "HTTP/1.1 " + std::to_string(status) + " " + reason +
                  "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: "
                  "16\r\n" + retry + "Connection: close\r\n\r\n{\"a\":\"é\",\"b\":2}");
  }
}

}  // namespace
}  // namespace norvane_local
