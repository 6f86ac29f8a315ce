// The real program over raw TCP: request reading, routing, the control API,
// projects and deploy, and what survives a restart.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "testing.hpp"

namespace norvane_local::testing {
namespace {

using namespace std::chrono_literals;

// Each test gets a fresh service whose database lives in its own temporary directory. Port 0 is
// passed so the service picks a free port, which port() then reads back.
class ServiceTest : public ::testing::Test {
 protected:
  // An ASSERT here stops the test before its body runs if the service failed to start, and prints
  // the service's error.
  void SetUp() override {
    service_ = std::make_unique<Service>(std::vector<std::string>{"--db", db(), "--port", "0"});
    ASSERT_TRUE(service_->ready()) << service_->error();
  }
  // The service is destroyed before SetUp opens a new one on the same file in the same directory.
  // Anything a test sees after this call must therefore have come from the database.
  void restart() {
    service_.reset();
    SetUp();
  }
  std::string db() const { return dir_.file("s.db"); }
  std::uint16_t port() const { return service_->port(); }
  Reply get(std::string_view path) { return request(port(), "GET", path); }
  Reply post(std::string_view path, std::string_view body) {
    return request(port(), "POST", path, body);
  }
  Reply control(std::string_view method, std::string_view path, std::string_view body,
                std::vector<std::string> headers) {
    return request(service_->control_port(), method, path, body, std::move(headers));
  }
  // Registration reaches only the control port, with the exact header form that
  // ControlApiDemandsTheToken shows is accepted.
  Reply register_programs(std::string_view body) {
    return control("POST", "/programs", body, {"Authorization: Bearer " + service_->token()});
  }

  TempDir dir_;
  std::unique_ptr<Service> service_;
};

// A minimal head with no Host and no body; the empty line ends it.
const std::string kHealth = "GET /v1/health HTTP/1.1\r\n\r\n";

// The whole raw reply is compared, so any change to the status line, header order, header casing
// or the Connection: close header fails this test. Content-Length 11 is the byte length of
// {"ok":true}.
TEST_F(ServiceTest, AnswersWithTheExactHead) {
  const std::string raw = exchange(port(), {kHealth});
  EXPECT_EQ(raw,
            "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
            "Content-Length: 11\r\nConnection: close\r\n\r\n{\"ok\":true}");
}

TEST_F(ServiceTest, ReadsHeadsThatArriveInPieces) {
  // The cuts fall mid-path, inside the closing CRLF CRLF, and mid-header-name. The end of the head
  // must therefore be found across reads, not within a single one.
  const std::vector<std::vector<std::string>> splits = {
      {"GET /v1/he", "alth HTTP/1.1\r\nHost: localhost\r\n\r\n"},
      {"GET /v1/health HTTP/1.1\r\n\r", "\n"},
      {"GET /v1/health HTTP/1.1\r", "\n\r\n"},
      {"GET /v1/health HTTP/1.1\r\nHost", ": localhost\r\n", "\r\n"},
  };
  for (const auto& parts : splits) {
    EXPECT_EQ(parse_reply(exchange(port(), parts, 30ms)).status, 200) << parts[0];
  }
}

// 1,100,000 bytes with no end of head exceed one mebibyte (1,048,576). The reply is a 400 with the
// invalid-JSON message, not a size error.
TEST_F(ServiceTest, RefusesAHeadOverOneMebibyte) {
  const Reply reply = parse_reply(exchange(port(), {std::string(1'100'000, 'a')}));
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(error_of(reply), "invalid_input: Request body must be valid JSON.");
}

// Only the request line is sent and then the write side is shut, so the head never ends. The loop
// below reads whatever the service answers until it closes.
TEST_F(ServiceTest, ClosingBeforeTheHeadEndsIsRefused) {
  const int fd = connect_local(port());
  ASSERT_GE(fd, 0);
  ::send(fd, "GET /v1/health HTTP/1.1\r\n", 25, MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string raw;
  char buffer[4096];
  // Reads until recv returns 0 when the service closes, or a negative value on error.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, n);
  ::close(fd);
  EXPECT_EQ(error_of(parse_reply(raw)), "invalid_input: Request body must be valid JSON.");
}

// The body is what Content-Length says, read from what arrives.
TEST_F(ServiceTest, BodyFollowsContentLength) {
  struct Case {
    std::string length_header;
    std::string body;
    int status;
    std::string outcome;  // the project name created, or the error
  };
  // Bytes past length 13 are ignored. The header name matches in any case, and a leading plus is
  // allowed. With two lengths, 13 is used rather than 3, since 3 bytes could not hold the name. A
  // non-numeric, negative, empty or absent length reads no body, which is reported as a missing
  // name rather than invalid JSON. 68719476736 exceeds the stated limit and gives 413.
  const std::vector<Case> cases = {
      {"Content-Length: 13", R"({"name":"ab"}XXXXXXXXXXXX)", 201, "ab"},
      {"content-LENGTH: +13", R"({"name":"cd"})", 201, "cd"},
      {"Content-Length: 13\r\nContent-Length: 3", R"({"name":"ef"})", 201, "ef"},
      {"Content-Length: abc", R"({"name":"gh"})", 400, "invalid_input: `name` is required."},
      {"Content-Length: -13", R"({"name":"gh"})", 400, "invalid_input: `name` is required."},
      {"Content-Length:", R"({"name":"gh"})", 400, "invalid_input: `name` is required."},
      {"", R"({"name":"gh"})", 400, "invalid_input: `name` is required."},
      {"Content-Length: 68719476736", "{}", 413,
       "invalid_input: Request body must not exceed 67108864 bytes."},
  };
  for (const Case& c : cases) {
    // An empty length_header leaves no Content-Length line at all, not an empty one.
    const std::string text = "POST /v1/projects HTTP/1.1\r\n" +
                             (c.length_header.empty() ? "" : c.length_header + "\r\n") + "\r\n" +
                             c.body;
    const Reply reply = parse_reply(exchange(port(), {text}));
    EXPECT_EQ(reply.status, c.status) << c.length_header;
    // Only a 201 reply has a project to read; any other status yields the error text instead.
    const std::string outcome = reply.status == 201
                                    ? reply.body.object().at("project").object().at("name").string()
                                    : error_of(reply);
    EXPECT_EQ(outcome, c.outcome) << c.length_header;
  }
}

// Content-Length promises 100 bytes, but only the 16 bytes of the object arrive before the write
// side is shut. The service takes what arrived as the body instead of waiting, and it parses as a
// whole object.
TEST_F(ServiceTest, AShortBodyEndsWhenThePeerStopsSending) {
  const int fd = connect_local(port());
  ASSERT_GE(fd, 0);
  const std::string text = "POST /v1/projects HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"name\":\"short\"}";
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string raw;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, n);
  ::close(fd);
  const Reply reply = parse_reply(raw);
  EXPECT_EQ(reply.status, 201);
  // "short" is already lowercase with no separators, so the slug equals the name.
  EXPECT_EQ(reply.body.object().at("project").object().at("slug").string(), "short");
}

TEST_F(ServiceTest, RequestLinesAndHeaderLines) {
  struct Case {
    std::string text;
    int status;
  };
  // A header line without a colon is skipped, and a header value may contain colons. A query
  // string does not change the route. Extra spaces and a trailing extra field on the request line
  // are tolerated. A missing path, an empty request line and a lowercase method reach no route, so
  // they get 404 rather than 400.
  const std::vector<Case> cases = {
      {"GET /v1/health HTTP/1.1\r\nno colon here\r\nX: a:b\r\n\r\n", 200},
      {"GET /v1/health?verbose=1 HTTP/1.1\r\n\r\n", 200},
      {"GET   /v1/health   HTTP/1.1  extra\r\n\r\n", 200},
      {"GET\r\n\r\n", 404},
      {"\r\n\r\n", 404},
      {"get /v1/health HTTP/1.1\r\n\r\n", 404},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_reply(exchange(port(), {c.text})).status, c.status) << c.text;
  }
}

TEST_F(ServiceTest, IdsArePercentDecoded) {
  // Each %XX pair with hex digits in either case is decoded. A truncated or non-hex escape,
  // including a trailing lone %, stays literal. %FF, which alone is not UTF-8, comes back exactly
  // as written, while %C3%A9 becomes é. A plus sign is not turned into a space.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"%41%2f", "A/"},  {"%4", "%4"},           {"%zz", "%zz"},
      {"%C3%A9", "é"},   {"%FF", "%FF"},         {"a%2Fb%", "a/b%"},
      {"x+y", "x+y"},
  };
  for (const auto& [encoded, decoded] : cases) {
    const Reply reply = get("/v1/programs/" + encoded);
    EXPECT_EQ(reply.status, 404) << encoded;
    EXPECT_EQ(error_of(reply), fmt::format("program_not_found: Program \"{}\" was not found.", decoded))
        << encoded;
  }
  // A literal slash adds a path segment and matches no route, while an encoded slash stays inside
  // one id, as "a%2Fb%" shows.
  EXPECT_EQ(error_of(get("/v1/programs/a/b")), "not_found: Not found.");
}

// Any Origin header gets a 403, whatever its value. The list read afterwards still holds only the
// default project, so the POST was not carried out.
TEST_F(ServiceTest, RefusesBrowserOrigins) {
  const Reply reply = request(port(), "POST", "/v1/projects", R"({"name":"web"})",
                              {"Origin: http://evil.example"});
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(error_of(reply), "forbidden: Requests from web pages (with an Origin header) are refused.");
  // The head is checked too, so the status text must be "Forbidden".
  EXPECT_NE(reply.head.find("HTTP/1.1 403 Forbidden\r\n"), std::string::npos);
  EXPECT_EQ(get("/v1/projects").body.object().at("projects").array().size(), 1u);
}

// A page whose name an attacker points at 127.0.0.1 sends no Origin with its
// reads, but its own name as Host.
TEST_F(ServiceTest, AnswersOnlyHostNamesOfThisMachine) {
  auto refused = [](std::string_view host) {
    return fmt::format(
        "forbidden: Requests for host \"{}\" are refused; use localhost or a loopback address.", host);
  };
  // Allowed: localhost in any case with a numeric port, any 127.x.x.x address with or without a
  // port, [::1] with or without a port, and no Host header at all. Refused: other names, names
  // that merely begin with localhost, other IPv4 and IPv6 addresses, and a non-numeric port. The
  // refusal quotes the Host value whole, port included.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"localhost", "200"},      {"LocalHost:8787", "200"},  {"127.0.0.1", "200"},
      {"127.0.0.1:3477", "200"}, {"127.1.2.3:1", "200"},     {"[::1]", "200"},
      {"[::1]:3477", "200"},     {"", "200"},  // no Host header at all
      {"attacker.example:8787", refused("attacker.example:8787")},
      {"attacker.example", refused("attacker.example")},
      {"localhost.attacker.example", refused("localhost.attacker.example")},
      {"10.0.0.1", refused("10.0.0.1")},
      {"localhost:x", refused("localhost:x")},
      {"[::2]", refused("[::2]")},
  };
  for (const auto& [host, outcome] : cases) {
    const std::string head = host.empty() ? "" : "Host: " + host + "\r\n";
    const Reply reply = parse_reply(exchange(port(), {"GET /v1/executions HTTP/1.1\r\n" + head + "\r\n"}));
    EXPECT_EQ(reply.status == 200 ? "200" : error_of(reply), outcome) << host;
  }
  // Refused from the head, before a body is read.
  const Reply post = parse_reply(
      exchange(port(), {"POST /v1/projects HTTP/1.1\r\nHost: a.example\r\nContent-Length: 99\r\n\r\n"}));
  // The head declares 99 body bytes that are never sent, yet a 403 comes back. The Host check is
  // therefore settled from the head alone.
  EXPECT_EQ(post.status, 403);
}

TEST_F(ServiceTest, ControlApiDemandsTheToken) {
  const std::string token = service_->token();
  struct Case {
    std::string method;
    std::string path;
    std::vector<std::string> headers;
    int status;
    std::string error;
  };
  const std::string rejected = "unauthorized: Control token was rejected.";
  // The scheme must be "Bearer" with that case and exactly one space, and the token must match
  // exactly. Two Authorization headers are rejected even when the second one is right. The header
  // name is case-insensitive, and spaces after the colon and at the end are trimmed. A bad token
  // gives 401 even on a path with no route; only an accepted token reaches routing, where these
  // paths give 404.
  const std::vector<Case> cases = {
      {"POST", "/programs", {}, 401, rejected},
      {"POST", "/programs", {"Authorization: bearer " + token}, 401, rejected},
      {"POST", "/programs", {"Authorization: Bearer " + token + "x"}, 401, rejected},
      {"POST", "/programs", {"Authorization: Bearer  " + token}, 401, rejected},
      {"POST", "/programs", {"Authorization: Bearer x", "Authorization: Bearer " + token}, 401,
       rejected},
      {"GET", "/nothing", {}, 401, rejected},
      {"GET", "/programs", {"authorization: Bearer " + token}, 404, "not_found: Not found."},
      {"POST", "/program", {"AUTHORIZATION:   Bearer " + token + "  "}, 404,
       "not_found: Not found."},
  };
  for (const Case& c : cases) {
    const Reply reply = control(c.method, c.path, "{}", c.headers);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(error_of(reply), c.error) << c.method << " " << c.path;
  }
}

// The token is judged from the head: a client without it holds nothing while
// it trickles or withholds a body.
TEST_F(ServiceTest, ControlTokenIsCheckedBeforeTheBody) {
  // The head promises 1000 bytes but only five follow, and the rejection still arrives.
  const Reply reply = parse_reply(exchange(
      service_->control_port(), {"POST /programs HTTP/1.1\r\nContent-Length: 1000\r\n\r\n{\"pro"}));
  EXPECT_EQ(error_of(reply), "unauthorized: Control token was rejected.");
}

// The client sends only the head and waits for the interim line before sending the body. If the
// service waited for the body first, this exchange would not move forward.
TEST_F(ServiceTest, AnswersExpectContinueWhenItWillReadTheBody) {
  const std::string body = R"({"name":"later"})";
  const int fd = connect_local(port());
  ASSERT_GE(fd, 0);
  const std::string head = fmt::format(
      "POST /v1/projects HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: {}\r\n\r\n", body.size());
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  // Exactly the interim line's length is read, so nothing may come before it.
  EXPECT_EQ(receive(fd, interim.size()), interim);
  ::send(fd, body.data(), body.size(), MSG_NOSIGNAL);
  const Reply reply = parse_reply(receive(fd, SIZE_MAX));
  ::close(fd);
  EXPECT_EQ(reply.status, 201);

  // A request that will not be read gets its final answer at once.
  const std::string refused = parse_reply(exchange(
      port(), {"POST /v1/projects HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 68719476736\r\n\r\n"}))
      .head;
  // When the declared length is over the limit, the first status line is already the 413, with no
  // 100 Continue before it.
  EXPECT_EQ(refused.substr(0, refused.find("\r\n")), "HTTP/1.1 413 Payload Too Large");
}

// greet carries every artifact field, while B has only id, artifact JSON, hash and language.
const std::string kTwoPrograms = R"({"programs":[
  {"id":"greet","artifactJson":"{}","artifactHash":"h1","language":"typescript",
   "frontendId":"ts","frontendVersion":"1","languageSemanticsVersion":"ts.subset.v1",
   "engineFormatVersion":1},
  {"id":"B","artifactJson":"{}","artifactHash":"h2","language":"python"}]})";

TEST_F(ServiceTest, RegistrationShowsInTheProgramList) {
  const Reply registered = register_programs(kTwoPrograms);
  EXPECT_EQ(registered.status, 200);
  EXPECT_EQ(registered.body.stringify(), R"({"ok":true})");
  const Reply list = get("/v1/programs");
  ASSERT_EQ(list.status, 200);
  const auto& programs = list.body.object().at("programs").array();
  ASSERT_EQ(programs.size(), 2u);
  const std::string updated = programs[0].object().at("updatedAt").string();
  // Programs are sorted by id byte-wise, so "B" comes first. A registered program's name is its id
  // and its currentVersionId is its artifact hash, and both entries share the updatedAt stamped by
  // the one registration.
  EXPECT_EQ(list.body.stringify(),
            fmt::format(R"({{"programs":[{{"currentVersionId":"h2","id":"B","language":"python","name":"B","updatedAt":"{0}"}},)"
                        R"({{"currentVersionId":"h1","id":"greet","language":"typescript","name":"greet","updatedAt":"{0}"}}]}})",
                        updated));

  // An entry without an id refuses the whole registration.
  const Reply refused = register_programs(R"({"programs":[{"id":"x"},{"artifactHash":"h"}]})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(error_of(refused), "invalid_input: `id` is required.");
  // The refusal is all or nothing: the two earlier programs are still listed.
  EXPECT_EQ(get("/v1/programs").body.object().at("programs").array().size(), 2u);

  EXPECT_EQ(error_of(register_programs("{")), "invalid_input: Request body must be valid JSON.");
  // {} with no programs field counts as an empty registration and clears the list.
  EXPECT_EQ(register_programs("{}").status, 200);
  EXPECT_EQ(get("/v1/programs").body.stringify(), R"({"programs":[]})");
}

TEST_F(ServiceTest, RegisteredProgramViewsAreMadeFromTheCatalog) {
  ASSERT_EQ(register_programs(kTwoPrograms).status, 200);
  const Reply view = get("/v1/programs/greet");
  ASSERT_EQ(view.status, 200);
  const auto& program = view.body.object().at("program").object();
  const std::string updated = program.at("updatedAt").string();
  // The view fills in deployed-style fields: projectId "default", the hash used as the version id,
  // and a version createdAt equal to the program's.
  EXPECT_EQ(view.body.stringify(),
            fmt::format(R"({{"program":{{"createdAt":"{0}","currentVersion":{{"artifactHash":"h1","createdAt":"{0}",)"
                        R"("engineFormatVersion":1,"frontendId":"ts","frontendVersion":"1","id":"h1","language":"typescript",)"
                        R"("languageSemanticsVersion":"ts.subset.v1","programId":"greet"}},"currentVersionId":"h1",)"
                        R"("id":"greet","name":"greet","projectId":"default","updatedAt":"{0}"}}}})",
                        updated));
  // For a registered program, the versions list gives a fixed epoch createdAt and leaves out
  // programId and engineFormatVersion, unlike the program view.
  EXPECT_EQ(get("/v1/programs/greet/versions").body.stringify(),
            R"({"versions":[{"artifactHash":"h1","createdAt":"1970-01-01T00:00:00.000Z","frontendId":"ts",)"
            R"("frontendVersion":"1","id":"h1","language":"typescript","languageSemanticsVersion":"ts.subset.v1"}]})");
  EXPECT_EQ(error_of(get("/v1/programs/nope/versions")),
            "program_not_found: Program \"nope\" was not found.");
}

TEST_F(ServiceTest, ProjectsTakeTrimmedNamesAndUniqueSlugs) {
  struct Case {
    std::string body;
    int status;
    std::string outcome;  // "name|slug" or the error
  };
  // Names are trimmed. In slugs, letters are lowercased, each run of other characters becomes one
  // hyphen, and hyphens are cut from both ends, so "Été 2024" gives "t-2024". A name that leaves
  // no slug needs an explicit slug, which is trimmed as well. A name differing only in case from
  // an existing one, or "default", gets 409 quoting the new name. A non-string name or a
  // non-object body counts as a missing name.
  const std::vector<Case> cases = {
      {R"({"name":"  My App  "})", 201, "My App|my-app"},
      {R"({"name":"Hello, World!"})", 201, "Hello, World!|hello-world"},
      {R"({"name":"--x--"})", 201, "--x--|x"},
      {R"({"name":"Été 2024"})", 201, "Été 2024|t-2024"},
      {R"({"name":"!!!"})", 400, "invalid_input: `name` is required."},
      {R"({"name":"!!!","slug":" ops "})", 201, "!!!|ops"},
      {R"({"name":"default"})", 409, "conflict: Project \"default\" already exists."},
      {R"({"name":"my app"})", 409, "conflict: Project \"my app\" already exists."},
      {R"({"name":3})", 400, "invalid_input: `name` is required."},
      {"[]", 400, "invalid_input: `name` is required."},
      {"{} x", 400, "invalid_input: Request body must be valid JSON."},
  };
  for (const Case& c : cases) {
    const Reply reply = post("/v1/projects", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    std::string outcome = error_of(reply);
    if (reply.status == 201) {
      const auto& project = reply.body.object().at("project").object();
      outcome = project.at("name").string() + "|" + project.at("slug").string();
      EXPECT_EQ(project.at("workspaceId").string(), "local");
      EXPECT_EQ(project.at("id").string().rfind("prj_", 0), 0u);
    }
    EXPECT_EQ(outcome, c.outcome) << c.body;
  }
  const Reply list = get("/v1/projects");
  const auto& projects = list.body.object().at("projects").array();
  // The default project plus the five created above; my-app, created first, comes right after
  // default.
  ASSERT_EQ(projects.size(), 6u);
  EXPECT_EQ(projects[0].stringify(), R"({"id":"default","name":"default","slug":"default"})");
  EXPECT_EQ(projects[1].object().at("slug").string(), "my-app");
}

// Bodies are standard JSON: what common encoders write reads as they mean it.
TEST_F(ServiceTest, BodiesMayUseEveryStandardEscape) {
  // \/ becomes a slash and \b and \f stay as control bytes. A surrogate pair decodes to one
  // four-byte UTF-8 character. A lone high surrogate or a pair in reversed order is invalid JSON.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"name":"a\/b"})", "a/b"},
      {R"({"name":"x\by\fz"})", "x\by\fz"},
      {R"({"name":"\ud83d\ude00 party"})", "\xF0\x9F\x98\x80 party"},
      {R"({"name":"\ud83d"})", "invalid_input: Request body must be valid JSON."},
      {R"({"name":"\ude00\ud83d"})", "invalid_input: Request body must be valid JSON."},
  };
  for (const auto& [body, outcome] : cases) {
    const Reply reply = post("/v1/projects", body);
    EXPECT_EQ(reply.status == 201 ? reply.body.object().at("project").object().at("name").string()
                                  : error_of(reply),
              outcome)
        << body;
  }
}

// extra_artifact is inserted unchanged after the last artifact field, so it must begin with a
// comma. bundle is inserted as raw JSON, not as a quoted string.
std::string deploy_body(std::string_view name, std::string_view hash, std::string_view extra_artifact,
                        std::string_view bundle) {
  return fmt::format(
      R"({{"name":"{}","artifact":{{"blob":"{{\"k\":1}}","hash":"{}","frontendId":"py","frontendVersion":"2",)"
      R"("languageSemanticsVersion":"py.subset.v1"{}}},"effectBundle":{}}})",
      name, hash, extra_artifact, bundle);
}

TEST_F(ServiceTest, DeployChecksItsBody) {
  const std::string required = "invalid_input: `name` and `artifact` are required.";
  const std::string language = "invalid_input: `effectBundle.language` is required.";
  // A blank name after trimming, a non-string blob and a missing hash all give the same message.
  // Past those checks, effectBundle must be an object with a language the service accepts; "go" is
  // refused just like a missing language.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", required},
      {R"({"name":"  ","artifact":{"blob":"","hash":""}})", required},
      {R"({"name":"p","artifact":{"blob":1,"hash":""}})", required},
      {R"({"name":"p","artifact":{"blob":""}})", required},
      {R"({"name":"p","artifact":{"blob":"","hash":""}})", language},
      {R"({"name":"p","artifact":{"blob":"","hash":""},"effectBundle":{"language":"go"}})", language},
      {R"({"name":"p","artifact":{"blob":"","hash":""},"effectBundle":"rust"})", language},
  };
  for (const auto& [body, error] : cases) {
    const Reply reply = post("/v1/programs/deploy", body);
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_EQ(error_of(reply), error) << body;
  }
}

TEST_F(ServiceTest, DeployKeepsVersionsAndSurvivesARestart) {
  const Reply first = post("/v1/programs/deploy",
                           deploy_body(" calc ", "h1", R"(,"engineFormatVersion":2.5)",
                                       R"({"language":"rust","files":[]})"));
  ASSERT_EQ(first.status, 201) << error_of(first);
  const auto& program = first.body.object().at("program").object();
  EXPECT_EQ(first.body.object().at("version"), program.at("currentVersion"));
  const auto& version = program.at("currentVersion").object();
  // The body's 2.5 is reported as 1, while the -3 of the second deploy below is kept as given.
  EXPECT_EQ(version.at("engineFormatVersion").number(), 1);
  EXPECT_EQ(version.at("language").string(), "rust");
  EXPECT_EQ(version.at("id").string().rfind("ver_", 0), 0u);
  EXPECT_EQ(program.at("currentVersionId"), version.at("id"));
  // The id is the trimmed name.
  EXPECT_EQ(program.at("id").string(), "calc");
  const std::string created = program.at("createdAt").string();

  const Reply second = post("/v1/programs/deploy",
                            deploy_body("calc", "h2", R"(,"engineFormatVersion":-3)",
                                        R"({"language":"python","files":[{"path":"a.py"}]})"));
  ASSERT_EQ(second.status, 201) << error_of(second);
  const auto& redeployed = second.body.object().at("program").object();
  // A second deploy under the same name keeps the program and its createdAt, and adds a new
  // version with its own id as the current one.
  EXPECT_EQ(redeployed.at("createdAt").string(), created);
  // The timestamps are fixed-width ISO strings, so comparing them as strings orders them in time.
  EXPECT_GE(redeployed.at("updatedAt").string(), created);
  const auto& current = redeployed.at("currentVersion").object();
  EXPECT_EQ(current.at("artifactHash").string(), "h2");
  EXPECT_EQ(current.at("engineFormatVersion").number(), -3);
  EXPECT_NE(current.at("id"), version.at("id"));

  // Raw text is kept so that any change after reopening, down to field order, fails the
  // comparisons.
  const std::string program_before = get("/v1/programs/calc").body.stringify();
  const std::string versions_before = get("/v1/programs/calc/versions").body.stringify();
  const std::string list_before = get("/v1/programs").body.stringify();
  restart();
  EXPECT_EQ(get("/v1/programs/calc").body.stringify(), program_before);
  EXPECT_EQ(get("/v1/programs/calc/versions").body.stringify(), versions_before);
  EXPECT_EQ(get("/v1/programs").body.stringify(), list_before);
  const Reply listed = get("/v1/programs/calc/versions");
  const auto& versions = listed.body.object().at("versions").array();
  ASSERT_EQ(versions.size(), 2u);
  // Versions are listed oldest first.
  EXPECT_EQ(versions[0].object().at("artifactHash").string(), "h1");
  EXPECT_EQ(versions[1].object().at("id"), current.at("id"));
  // The list's language follows the current version, which is python after the second deploy.
  EXPECT_EQ(get("/v1/programs").body.object().at("programs").array()[0].object().at("language").string(),
            "python");
}

TEST_F(ServiceTest, ProjectsSurviveARestart) {
  ASSERT_EQ(post("/v1/projects", R"({"name":"Kept"})").status, 201);
  const std::string before = get("/v1/projects").body.stringify();
  restart();
  EXPECT_EQ(get("/v1/projects").body.stringify(), before);
  // The clash with a differently-cased name survives the restart, so it is judged against stored
  // projects.
  EXPECT_EQ(post("/v1/projects", R"({"name":"kept"})").status, 409);
}

TEST_F(ServiceTest, RegisteredProgramsShadowDeployedOnes) {
  ASSERT_EQ(post("/v1/programs/deploy", deploy_body("greet", "d1", "", R"({"language":"python"})")).status,
            201);
  ASSERT_EQ(register_programs(kTwoPrograms).status, 200);
  auto language_of_greet = [&] {
    return get("/v1/programs/greet").body.object().at("program").object().at("currentVersion").object().at(
        "language").string();
  };
  // The registered entry wins, but its current version is the deployed row.
  EXPECT_EQ(get("/v1/programs").body.object().at("programs").array()[1].object().at("language").string(),
            "typescript");
  // The view's currentVersion still comes from the deployed row, so its language is python while
  // the list shows typescript.
  EXPECT_EQ(language_of_greet(), "python");
  // Clearing the registrations uncovers the deployed program, whose version id has the "ver_" form
  // rather than being a hash.
  ASSERT_EQ(register_programs(R"({"programs":[]})").status, 200);
  const Reply list = get("/v1/programs");
  const auto& programs = list.body.object().at("programs").array();
  ASSERT_EQ(programs.size(), 1u);
  EXPECT_EQ(programs[0].object().at("currentVersionId").string().rfind("ver_", 0), 0u);
}

// With an open-file limit of 512 the service holds 256 connections; 300
// clients trickle a byte of their heads every 100 ms, more than it holds.
TEST(SlowClients, ANormalRequestIsAnsweredBesideThem) {
  TempDir dir;
  Service service({"--db", dir.file("s.db"), "--port", "0"}, 512);
  ASSERT_TRUE(service.ready()) << service.error();
  std::vector<int> clients;
  // Each slow client sends one byte every 100 ms, so its head never completes and it stays
  // connected.
  for (int i = 0; i < 300; ++i) clients.push_back(connect_local(service.port()));
  std::atomic<bool> stop = false;
  std::thread trickle([&] {
    while (!stop.load()) {
      for (const int fd : clients) ::send(fd, "G", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(100ms);
    }
  });
  // The pause lets every client connect and send a few bytes before the normal requests are made.
  std::this_thread::sleep_for(300ms);
  // Both requests must be answered while all 300 slow clients remain open.
  EXPECT_EQ(request(service.port(), "GET", "/v1/health").status, 200);
  EXPECT_EQ(request(service.port(), "POST", "/v1/projects", R"({"name":"beside"})").status, 201);
  stop = true;
  trickle.join();
  for (const int fd : clients) ::close(fd);
}

}  // namespace
}  // namespace norvane_local::testing
