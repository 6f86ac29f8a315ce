/*
 * Checks the public routing table and the helpers behind it. RoutesTest sends requests straight to
 * route_public on the fixture's runtime, so the screens never run. outcome turns each response
 * into one comparable line: the status, then the error message or the JSON body. The other tests
 * feed token_accepted raw header text, host_allowed Host values under a loopback rule, and
 * read_file_programs parsed control bodies.
 */
#include "routes.hpp"

#include <gtest/gtest.h>

#include "json_access.hpp"
#include "testing.hpp"

namespace norvane_local {
namespace {

class RoutesTest : public testing::RuntimeTest {
 protected:
  // The head is empty, so no header is present; only method, path and body reach the router.
  Response route(std::string method, std::string path, std::string body = "") {
    Request request{std::move(method), std::move(path), {}, std::move(body)};
    return route_public(*runtime_, request);
  }
};

// For example an unknown route gives "404 Not found." and health gives the status followed by its
// stringified body.
std::string outcome(const Response& response) {
  const Json* error = response.body.is_object() && response.body.object().contains("error")
                          ? &response.body.object().at("error")
                          : nullptr;
  return std::to_string(response.status) + " " +
         (error != nullptr ? error->object().at("message").string() : response.body.stringify());
}

TEST_F(RoutesTest, MatchesMethodAndRawPathInOrder) {
  const std::string not_found = "404 Not found.";
  // Order matters: GET /v1/programs/versions is 21 characters, below kSuffixedMinLength, so it
  // misses the versions route and plain_id takes "versions" as an id; /v1/programs//versions is
  // exactly 22 and yields an empty id. %2F is decoded only after matching, so a%2Fb stays one id.
  // Cancel ignores its body, hence 404 rather than 400 for "nope".
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
      {"GET", "/v1/health", "", "200 {\"ok\":true}"},
      {"POST", "/v1/health", "", not_found},
      {"HEAD", "/v1/health", "", not_found},
      {"GET", "/v1/health/", "", not_found},
      {"GET", "/V1/health", "", not_found},
      {"get", "/v1/health", "", not_found},
      {"GET", "/v1/programs", "", "200 {\"programs\":[]}"},
      {"GET", "/v1/programs/", "", not_found},
      {"GET", "/v1/programs//versions", "", "404 Program \"\" was not found."},
      {"GET", "/v1/programs/a/b/versions", "", "404 Program \"a/b\" was not found."},
      {"GET", "/v1/programs/deploy", "", "404 Program \"deploy\" was not found."},
      {"GET", "/v1/programs/versions", "", "404 Program \"versions\" was not found."},
      {"POST", "/v1/programs/deploy", "{", "400 Request body must be valid JSON."},
      {"POST", "/v1/programs/deploy", "", "400 `name` and `artifact` are required."},
      {"DELETE", "/v1/programs/x", "", not_found},
      {"GET", "/v1/executions", "", "200 {\"executions\":[]}"},
      {"GET", "/v1/executions/", "", not_found},
      {"GET", "/v1/executions/e1", "", "404 Execution \"e1\" was not found."},
      {"GET", "/v1/executions//result", "", "404 Execution \"\" was not found."},
      {"GET", "/v1/executions/a%2Fb/result", "", "404 Execution \"a/b\" was not found."},
      {"POST", "/v1/executions", "", "400 `programId` is required."},
      {"POST", "/v1/executions", "[", "400 Request body must be valid JSON."},
      {"POST", "/v1/executions/e1/events", "nope", "400 Request body must be valid JSON."},
      {"POST", "/v1/executions/e1/events", "{}", "400 `name` is required."},
      {"POST", "/v1/executions/e1/events", R"({"name":"go"})", "404 Execution \"e1\" was not found."},
      {"POST", "/v1/executions/e1/cancel", "nope", "404 Execution \"e1\" was not found."},
      {"GET", "/v1/executions/e1/cancel", "", not_found},
      {"POST", "/v1/executions/e1", "", not_found},
      {"GET", "/v1/projects", "", "200 {\"projects\":[{\"id\":\"default\",\"name\":\"default\",\"slug\":\"default\"}]}"},
  };
  // The method and path name the failing case.
  for (const auto& [method, path, body, expected] : cases) {
    EXPECT_EQ(outcome(route(method, path, body)), expected) << method << " " << path;
  }
}

TEST(TokenAccepted, DemandsTheExactBearerText) {
  const std::string token = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // These cases expect the header name to match in any case, a trailing space to be dropped, the
  // scheme word to be exact, and only the first of two Authorization headers to count.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Authorization: Bearer " + token, true},
      {"authorization:Bearer " + token + " ", true},
      {"", false},
      {"Authorization: bearer " + token, false},
      {"Authorization: Bearer " + token.substr(1), false},
      {"Authorization: Bearer " + token + "x", false},
      {"Authorization: " + token, false},
      {"Authorization: Bearer x\r\nAuthorization: Bearer " + token, false},
  };
  for (const auto& [head, accepted] : cases) {
    Request request{"POST", "/programs", head, ""};
    EXPECT_EQ(token_accepted(request, token), accepted) << head;
  }
}

TEST(HostAllowed, TheConfiguredHostTooAndAnyOffLoopback) {
  // The configured name is compared ignoring case, so dev.Box admits DEV.BOX:80.
  const HostRule loopback{true, "dev.Box"};
  // "::1" without brackets splits at its first colon into an empty name and the port ":1", which
  // is not all digits, so it is refused; "[::1" lacks its closing bracket, and "[::1]x" has no
  // colon after it.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"dev.box", true}, {"DEV.BOX:80", true}, {"dev.box.example", false},
      {"[::1", false}, {"[::1]x", false},
      {"::1", false}, {"", false},
  };
  for (const auto& [value, allowed] : cases) EXPECT_EQ(host_allowed(value, loopback), allowed) << value;
  // Off loopback the rule admits any name.
  EXPECT_TRUE(host_allowed("attacker.example", HostRule{false, "0.0.0.0"}));
}

TEST(ReadFilePrograms, TakesTextsAndAnIntegerVersion) {
  // Each pair is an engineFormatVersion JSON text and the version expected; absent, quoted,
  // fractional, out-of-range and null values all give 1.
  const std::vector<std::pair<std::string, std::int64_t>> versions = {
      {"", 1},     {"\"2\"", 1}, {"2.5", 1},  {"-3", -3},
      {"7", 7},    {"1e3", 1000}, {"9223372036854775808", 1}, {"null", 1},
  };
  for (const auto& [text, expected] : versions) {
    const std::string entry =
        text.empty() ? R"({"id":"p"})" : R"({"id":"p","engineFormatVersion":)" + text + "}";
    auto body = parse_json(R"({"programs":[)" + entry + "]}");
    ASSERT_TRUE(body);
    auto programs = read_file_programs(*body);
    ASSERT_TRUE(programs);
    ASSERT_EQ(programs->size(), 1u);
    EXPECT_EQ((*programs)[0].artifact.engine_format_version, expected) << text;
  }
  // A field that is not a string reads as empty text without failing the entry.
  auto body = parse_json(R"({"programs":[{"id":"a","language":3,"artifactHash":"h"}]})");
  auto programs = read_file_programs(*body);
  ASSERT_TRUE(programs);
  EXPECT_EQ((*programs)[0].artifact.language, "");
  EXPECT_EQ((*programs)[0].artifact.artifact_hash, "h");
  // Bodies without an array named programs, a top-level array included, give no programs rather
  // than an error.
  for (const char* empty : {"{}", "[]", R"({"programs":{}})", R"({"programs":"x"})"}) {
    EXPECT_TRUE(read_file_programs(*parse_json(empty))->empty()) << empty;
  }
  // One entry with an empty id refuses the whole body.
  EXPECT_EQ(read_file_programs(*parse_json(R"({"programs":[{"id":""}]})")).error().display(),
            "`id` is required.");
}

}  // namespace
}  // namespace norvane_local
