// Every cloud command as a real process against the fake cloud: what it
// prints, and the exact requests the fake received.
#include <gtest/gtest.h>
#include <signal.h>

#include "cli/test_terminal.hpp"
#include "session/testing.hpp"

namespace norvane_session {
namespace {

using nlohmann::json;
using testing::Ran;

// The program the test terminal launches, with the command line that norvane_command builds as its
// arguments.
constexpr const char* kEnv = "/usr/bin/env";
// Each project-scoped command first lists projects with the token alone. The project id is not
// known yet, so this request carries no project header.
constexpr const char* kLookup = "GET /v1/projects\nAuthorization: Bearer tok_test";
// Standard error when the token variable is unset. Whoami shows that it exits with code 1, and
// Failures shows that it comes before any check for norvane.toml.
constexpr const char* kTokenMissing =
    "\n✖ Not authenticated\n\n  Reason  NORVANE_TOKEN is not set.\n\n"
    "  Set NORVANE_TOKEN. Create a token at https://console.norvane.dev.\n";
// Standard error when the cloud refuses the token. A wrong token gives it, and so does a 403 reply
// to an otherwise valid request.
constexpr const char* kTokenRejected =
    "\n✖ Not authenticated\n\nNORVANE_TOKEN is invalid or no longer active.\n\n\n"
    "  Set NORVANE_TOKEN. Create a token at https://console.norvane.dev.\n";
// Standard error when no listed project's name equals the configured name "demo" exactly.
constexpr const char* kProjectNotFound = "\n✖ Project not found\n\n  Project  demo\n";

// A project call as the fake logs it.
std::string project_call(const std::string& line, const std::string& body = "") {
  // Every request after the lookup carries prj_1, the id that SetUp seeds for "demo". For example,
  // project_call("GET /v1/programs") gives three lines.
  std::string out = line + "\nAuthorization: Bearer tok_test\nX-Norvane-Project-Id: prj_1";
  // An empty body adds nothing, so a cancel's "{}" still shows with its content type.
  if (!body.empty()) out += "\nContent-Type: application/json\n" + body;
  return out;
}

// Each test gets a fresh fake cloud and a temporary project named "demo". The fake's request log
// grows across the whole test, so later checks look at its tail or take counts before and after.
class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One project, "demo" as prj_1, and one program, "greet", so a lookup from project_ resolves
    // to prj_1.
    cloud_.seed({{"projects", {{{"id", "prj_1"}, {"name", "demo"}}}},
                 {"programs", {{"prj_1", {{{"name", "greet"}, {"language", "typescript"}}}}}}});
  }

  Ran norvane(const std::vector<std::string>& args, const std::string& input = "") {
    return run_in(project_, args, input);
  }
  // An empty token leaves the token variable unset, which the kTokenMissing cases rely on.
  Ran run_in(const testing::TempProject& dir, const std::vector<std::string>& args,
             const std::string& input = "", const std::string& token = testing::kToken) {
    return testing::run_norvane(dir.path(), vars(token), args, input);
  }
  testing::Vars vars(const std::string& token = testing::kToken) {
    // Points the command at the fake instead of the real cloud.
    testing::Vars vars = {{"NORVANE_API_BASE_URL", cloud_.url()}};
    if (!token.empty()) vars.emplace_back("NORVANE_TOKEN", token);
    return vars;
  }

  // The requests received so far, described; the log is read once per call.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    // Reads the whole log on every call, so calls().back() is the latest request.
    for (const json& request : cloud_.requests()) out.push_back(testing::describe_request(request));
    return out;
  }

  testing::FakeCloud cloud_;
  testing::TempProject project_{"demo"};
};

TEST_F(CloudTest, ExecutionCommands) {
  // Created and Updated differ only in the seconds digit. The expected Updated digit rises by one
  // with each change the steps make: 1 and 2 from the starts, 3 and 4 from the sends, and 5 from
  // the cancel.
  const auto record = [](const std::string& id, const std::string& status, const std::string& created,
                         const std::string& updated) {
    return "\n  ID       " + id + "\n  Program  greet\n  Status   " + status +
           "\n  Created  2025-01-01T00:00:0" + created + ".000Z\n  Updated  2025-01-01T00:00:0" +
           updated + ".000Z\n";
  };
  // The steps run in order against one fake. exec_cloud_1 and exec_cloud_2 are the ids the two
  // starts get, and later steps act on them.
  const struct {
    std::vector<std::string> args;
    std::string out;
    std::string call;
  } steps[] = {
      {{"programs", "--remote"}, "\nProgram  Language\ngreet    typescript\n",
       project_call("GET /v1/programs")},
      {{"start", "greet", "--remote"}, record("exec_cloud_1", "running", "1", "1"),
       project_call("POST /v1/executions", R"({"input":[],"programId":"greet"})")},
      {{"start", "greet", "--input", "[1, 2]", "--remote"}, record("exec_cloud_2", "running", "2", "2"),
       project_call("POST /v1/executions", R"({"input":[1,2],"programId":"greet"})")},
      {{"executions", "--remote"},
       "\nExecution     Program  Status   Waiting\nexec_cloud_1  greet    running\n"
       "exec_cloud_2  greet    running\n",
       project_call("GET /v1/executions")},
      {{"executions", "inspect", "exec_cloud_1", "--remote"}, record("exec_cloud_1", "running", "1", "1"),
       project_call("GET /v1/executions/exec_cloud_1")},
      {{"send", "exec_cloud_1", "approve", "--remote"}, record("exec_cloud_1", "running", "1", "3"),
       project_call("POST /v1/executions/exec_cloud_1/events", R"({"name":"approve","payload":{}})")},
      {{"send", "exec_cloud_2", "go", "--payload", "{\"ok\": true}", "--remote"},
       record("exec_cloud_2", "running", "2", "4"),
       project_call("POST /v1/executions/exec_cloud_2/events", R"({"name":"go","payload":{"ok":true}})")},
      {{"cancel", "exec_cloud_2", "--remote"}, record("exec_cloud_2", "cancelled", "2", "5"),
       project_call("POST /v1/executions/exec_cloud_2/cancel", "{}")},
      {{"result", "exec_cloud_2", "--remote"}, "\n  Status  cancelled\n",
       project_call("GET /v1/executions/exec_cloud_2/result")},
  };
  std::vector<std::string> expected;
  for (const auto& step : steps) {
    const Ran ran = norvane(step.args);
    EXPECT_EQ(ran.out, step.out) << step.args[0];
    EXPECT_EQ(ran.err, "") << step.args[0];
    EXPECT_EQ(ran.code, 0) << step.args[0];
    // Each step makes two requests, the lookup and then its own call.
    expected.insert(expected.end(), {kLookup, step.call});
  }
  EXPECT_EQ(calls(), expected);
}

TEST_F(CloudTest, RecordsAndRowsOfOddReplies) {
  // Odd shapes on purpose. One id holds a slash, one execution names its program by programName,
  // one program gives its language only under currentVersion, one has a number as its language,
  // one has no language, and one has no name.
  cloud_.seed({{"executions",
                {{"prj_1",
                  {{{"id", "e/1"},
                    {"programId", "greet"},
                    {"status", "failed"},
                    {"result", "partial"},
                    {"error", {{"name", "Error"}, {"message", "boom"}}},
                    {"wait", {{"type", "timer"}, {"wakeAt", "t"}}}},
                   {{"id", "e2"}, {"programName", "ship"}, {"status", "waiting"},
                    {"wait", {{"type", "child"}}}}}}}},
               {"programs",
                {{"prj_1",
                  {{{"name", "py"}, {"currentVersion", {{"language", "python"}}}},
                   {{"name", "num"}, {"language", 7}, {"currentVersion", {{"language", "rust"}}}},
                   {{"name", "none"}},
                   {{"language", "rust"}}}}}}});
  // greet from SetUp comes first. "num" reads as unknown because its number "language" is found
  // first and the currentVersion language is never tried. The nameless program prints an empty
  // name beside "rust".
  EXPECT_EQ(norvane({"programs", "--remote"}).out,
            "\nProgram  Language\ngreet    typescript\npy       python\nnum      unknown\n"
            "none     unknown\n         rust\n");
  // Waits print as type:wakeAt, so a wait with no wakeAt prints "child:". e2's Program column
  // comes from programName.
  EXPECT_EQ(norvane({"executions", "--remote"}).out,
            "\nExecution  Program  Status   Waiting\ne/1        greet    failed   timer:t\n"
            "e2         ship     waiting  child:\n");
  // The result is printed as JSON, hence the quotes, and the error as its message alone.
  EXPECT_EQ(norvane({"result", "e/1", "--remote"}).out,
            "\n  Status  failed\n  Result  \"partial\"\n  Error   boom\n");
  // The slash in "e/1" is percent-encoded within one path segment.
  EXPECT_EQ(calls().back(), project_call("GET /v1/executions/e%2F1/result"));
}

TEST_F(CloudTest, Whoami) {
  // Whoami needs no project. Its request has no project header and no lookup comes before it.
  const testing::TempProject elsewhere;  // no norvane.toml: whoami reads none
  const struct {
    json identity;
    std::string out;
  } cases[] = {
      {{{"actorType", "api_token"},
        {"workspace", {{"slug", "acme"}, {"role", "owner"}}},
        {"token", {{"label", "ci"}, {"status", "active"}}}},
       "\n  Workspace  acme\n  Token      ci\n  Status     active\n"},
      {{{"actorType", "user"},
        {"workspace", {{"slug", "acme"}, {"role", "owner"}}},
        {"user", {{"email", "ada@example.com"}}}},
       "\n  Workspace  acme\n  User       ada@example.com\n  Role       owner\n"},
      {{{"actorType", "API_TOKEN"}, {"token", {{"label", "ci"}}}},
       "\n  Workspace  \n  User       \n  Role       \n"},
  };
  for (const auto& c : cases) {
    cloud_.seed({{"whoami", c.identity}});
    const Ran ran = run_in(elsewhere, {"whoami"});
    EXPECT_EQ(ran.out, c.out) << c.identity;
    EXPECT_EQ(ran.code, 0);
    EXPECT_EQ(calls().back(), "GET /v1/whoami\nAuthorization: Bearer tok_test");
  }
  // A wrong token is refused with the token error.
  EXPECT_EQ(run_in(elsewhere, {"whoami"}, "", "wrong").err, kTokenRejected);
  // With no token at all the command fails before calling the cloud, with exit code 1.
  const Ran no_token = run_in(elsewhere, {"whoami"}, "", "");
  EXPECT_EQ(no_token.err, kTokenMissing);
  EXPECT_EQ(no_token.code, 1);
}

TEST_F(CloudTest, ProjectLookup) {
  // Each case changes the project listing, either by seeding it or by answering the lookup with a
  // raw body, then runs a remote programs command.
  const struct {
    const char* name;
    std::optional<json> projects;    // seeded listing
    std::optional<std::string> reply;  // or a whole listing reply
    std::string err;
    std::string project_header;
  } cases[] = {
      {"first of two", json::array({{{"id", "prj_a"}, {"name", "demo"}}, {{"id", "prj_b"}, {"name", "demo"}}}),
       std::nullopt, "", "prj_a"},
      {"case differs", json::array({{{"id", "prj_a"}, {"name", "Demo"}}}), std::nullopt,
       kProjectNotFound, ""},
      {"numeric id decides", json::array({{{"id", 7}, {"name", "demo"}}, {{"id", "prj_b"}, {"name", "demo"}}}),
       std::nullopt, kProjectNotFound, ""},
      {"no projects member", std::nullopt, "{}", kProjectNotFound, ""},
      {"projects not an array", std::nullopt, R"({"projects":{"demo":"prj_a"}})", kProjectNotFound, ""},
  };
  for (const auto& c : cases) {
    if (c.projects) cloud_.seed({{"projects", *c.projects}});
    if (c.reply) cloud_.answer("GET", "/v1/projects", 200, *c.reply, 1);
    const Ran ran = norvane({"programs", "--remote"});
    EXPECT_EQ(ran.err, c.err) << c.name;
    EXPECT_EQ(ran.code, c.err.empty() ? 0 : 1) << c.name;
    const auto log = calls();
    // After a failed lookup the lookup is the last request: the programs call is never made.
    if (c.project_header.empty()) {
      EXPECT_EQ(log.back(), kLookup) << c.name;
    } else {
      // Otherwise the programs call carries the id that was picked.
      EXPECT_NE(log.back().find("X-Norvane-Project-Id: " + c.project_header), std::string::npos)
          << c.name;
    }
  }
}

TEST_F(CloudTest, Failures) {
  // The token is checked before norvane.toml is looked for.
  const testing::TempProject no_project;
  // With no token and no norvane.toml, the token error is reported.
  EXPECT_EQ(run_in(no_project, {"executions", "--remote"}, "", "").err, kTokenMissing);
  // With a token, the missing config is reported next.
  EXPECT_TRUE(run_in(no_project, {"executions", "--remote"}).err.starts_with("\n✖ No norvane.toml found\n"));
  // Neither run reaches the cloud.
  EXPECT_TRUE(calls().empty());

  EXPECT_EQ(run_in(project_, {"programs", "--remote"}, "", "wrong").err, kTokenRejected);
  // An unknown execution fails with the cloud's message and the step label that comes from
  // kCloudStep.
  const Ran missing = norvane({"executions", "inspect", "nope", "--remote"});
  EXPECT_EQ(missing.err,
            "\n✖ Request failed\n\nExecution \"nope\" was not found.\n\n  Step  Calling Norvane Cloud\n");
  EXPECT_EQ(missing.code, 1);
  // A 403 on the programs call, after a good lookup, also reads as a rejected token.
  cloud_.answer("GET", "/v1/programs", 403, R"({"error":{"code":"forbidden","message":"No."}})");
  EXPECT_EQ(norvane({"programs", "--remote"}).err, kTokenRejected);

  // Nothing answers at this address, so the very first request, the lookup, fails.
  const testing::Vars unreachable = {{"NORVANE_TOKEN", testing::kToken},
                                     {"NORVANE_API_BASE_URL", "http://127.0.0.1:1"}};
  const Ran ran = testing::run_norvane(project_.path(), unreachable, {"programs", "--remote"});
  EXPECT_TRUE(ran.err.starts_with(
      "\n✖ Request failed\n\nCould not reach Norvane Cloud at http://127.0.0.1:1/v1/projects. "))
      << ran.err;
  // A connection failure names the full URL and carries no Step line.
  EXPECT_EQ(ran.err.find("Step"), std::string::npos);
}

TEST_F(CloudTest, SecretsListSetDelete) {
  EXPECT_EQ(norvane({"secrets", "list"}).out, "\nNo secrets.\n\n");
  // Seeded out of order. The list below is sorted by name and shows updatedAt, never the value.
  cloud_.seed({{"secrets", {{"prj_1", {{{"name", "B"}, {"value", "x"}, {"updatedAt", "t2"}},
                                       {{"name", "A"}, {"value", "y"}, {"updatedAt", "t1"}}}}}}});
  EXPECT_EQ(norvane({"secrets", "list"}).out, "\nA  t1\nB  t2\n\n");

  // The one trailing newline of the input is dropped, so "v" is stored. The space and slash in the
  // name are kept as they are in the output.
  const Ran set = norvane({"secrets", "set", "a b/c"}, "v\n");
  EXPECT_EQ(set.out, "Set a b/c\n");
  EXPECT_EQ(set.err, "");
  const Ran deleted = norvane({"secrets", "delete", "a b/c"});
  EXPECT_EQ(deleted.out, "Deleted a b/c\n");
  // Deleting again fails with the cloud's not-found message and the step "Deleting secret".
  const Ran again = norvane({"secrets", "delete", "a b/c"});
  EXPECT_EQ(again.err,
            "\n✖ Request failed\n\nSecret \"a b/c\" was not found.\n\n  Step  Deleting secret\n");

  const auto log = calls();
  // Each command makes the lookup and then its request. The name is encoded as one segment: a
  // space becomes %20 and a slash %2F.
  const std::vector<std::string> expected = {
      kLookup, project_call("GET /v1/projects/prj_1/secrets"),
      kLookup, project_call("GET /v1/projects/prj_1/secrets"),
      kLookup, project_call("PUT /v1/projects/prj_1/secrets/a%20b%2Fc", R"({"value":"v"})"),
      kLookup, project_call("DELETE /v1/projects/prj_1/secrets/a%20b%2Fc"),
      kLookup, project_call("DELETE /v1/projects/prj_1/secrets/a%20b%2Fc"),
  };
  EXPECT_EQ(log, expected);
}

// A redirect within the cloud's origin is followed; one to another origin
// is refused, so neither the token nor a secret's value leaves for it.
TEST_F(CloudTest, RedirectsStayWithinTheOrigin) {
  // A redirect within the same origin is followed, and both the original and the redirected
  // request show in the log.
  cloud_.redirect("GET", "/v1/projects", 308, "/v1/projects?moved=1");
  EXPECT_EQ(norvane({"secrets", "list"}).out, "\nNo secrets.\n\n");
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         kLookup, "GET /v1/projects?moved=1\nAuthorization: Bearer tok_test",
                         project_call("GET /v1/projects/prj_1/secrets")}));

  // A second fake stands for another origin.
  testing::FakeCloud elsewhere;
  const std::string path = "/v1/projects/prj_1/secrets/KEY";
  // A 307 on the secret PUT points away from the cloud's origin. The command refuses it and exits
  // 1 with nothing on standard output.
  cloud_.redirect("PUT", path, 307, elsewhere.url() + "/collect");
  const Ran set = norvane({"secrets", "set", "KEY"}, "sv_X\n");
  EXPECT_EQ(set.code, 1);
  EXPECT_EQ(set.out, "");
  EXPECT_EQ(set.err, "\n✖ Request failed\n\nThe request to " + cloud_.url() + path +
                         " was redirected to " + elsewhere.url() +
                         "/collect, another origin. It carries credentials, so it was not "
                         "followed.\n\n  Step  Setting secret\n");
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(CloudTest, SecretValuesFromStandardInput) {
  const std::string empty = "\n✖ Command failed\n\n  Reason  Secret value is empty.\n";
  const struct {
    std::string input;
    std::optional<std::string> stored;  // none: refused with `err`
    std::string err;
  } cases[] = {
      {"s3cret\r\n", "s3cret", ""},
      {"two\n\n", "two\n", ""},
      {"  spaced  ", "  spaced  ", ""},
      {"in\r\nner\n", "in\r\nner", ""},
      {"cr\r", "cr\r", ""},
      {"", std::nullopt, empty},
      {"\n", std::nullopt, empty},
      {"\r\n", std::nullopt, empty},
      {"\xff\n", std::nullopt,
       "\n✖ Command failed\n\n  Reason  The secret value is not valid UTF-8.\n"},
  };
  for (const auto& c : cases) {
    // The log spans all cases, so each case counts from here.
    const std::size_t before = cloud_.requests().size();
    const Ran ran = norvane({"secrets", "set", "KEY"}, c.input);
    const json log = cloud_.requests();
    EXPECT_EQ(ran.err, c.err) << c.input;
    if (c.stored) {
      EXPECT_EQ(ran.out, "Set KEY\n");
      // Success adds two requests: the lookup and the PUT.
      ASSERT_EQ(log.size(), before + 2);
      EXPECT_EQ(log.back()["path"], "/v1/projects/prj_1/secrets/KEY");
      EXPECT_EQ(json::parse(log.back()["body"].get<std::string>()), json({{"value", *c.stored}}));
    } else {
      EXPECT_EQ(ran.code, 1);
      // A refused value is caught after the lookup, and no PUT is sent.
      EXPECT_EQ(log.size(), before + 1) << "only the project lookup";
    }
  }
}

TEST_F(CloudTest, SecretNamesRefusedBeforeAnyRequest) {
  // A name holding "=" reads as name=value and is refused. Empty, "." and ".." are refused as
  // well, for both set and delete.
  const std::string name_only =
      "\n✖ Command failed\n\n  Reason  Pass the secret name only. The value is read from a "
      "prompt or stdin.\n";
  const std::string unusable =
      "\n✖ Command failed\n\n  Reason  A secret name cannot be empty, \".\" or \"..\".\n";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"secrets", "set", "API=abc"}, name_only},
      {{"secrets", "delete", "API=abc"}, name_only},
      {{"secrets", "set", "="}, name_only},
      {{"secrets", "set", "."}, unusable},
      {{"secrets", "set", ".."}, unusable},
      {{"secrets", "delete", ".."}, unusable},
      {{"secrets", "delete", "."}, unusable},
      {{"secrets", "delete", ""}, unusable},
  };
  for (const auto& c : cases) {
    const Ran ran = norvane(c.args, "value\n");
    EXPECT_EQ(ran.err, c.err) << c.args[2];
    EXPECT_EQ(ran.code, 1);
    // The lookup is still the last request, so the name is checked after it and before any secret
    // request.
    EXPECT_EQ(calls().back(), kLookup) << c.args[2];
  }
  // The endpoint comes first: without a token the name is never examined.
  EXPECT_EQ(run_in(project_, {"secrets", "set", ".."}, "v", "").err, kTokenMissing);
}

// Typed on a terminal, the value is not echoed; the prompt and the line break
// that the unechoed Enter leaves out go to standard error.
TEST_F(CloudTest, SecretPromptHidesTheValue) {
  // The terminal starts with echo on.
  norvane_cli::test::Terminal terminal(
      kEnv, testing::norvane_command(project_.path(), vars(), {"secrets", "set", "KEY"}),
      project_.path(), {.echo = true, .input_only = true});
  // Waits until the command has turned echo off before typing.
  ASSERT_TRUE(terminal.wait_for_echo(false));
  terminal.send("hunter2\n");
  EXPECT_EQ(terminal.finish(), 0);
  EXPECT_EQ(terminal.standard_output(), "Set KEY\n");
  // The prompt and the newline that the unechoed Enter leaves out both go to standard error.
  // Nothing of the value is shown.
  EXPECT_EQ(terminal.standard_error(), "Value: \n");
  EXPECT_EQ(terminal.output(), "");
  // Echo is back on once the command ends.
  EXPECT_TRUE(terminal.echo());
  EXPECT_EQ(json::parse(cloud_.requests().back()["body"].get<std::string>()),
            json({{"value", "hunter2"}}));
}

// A signal that ends the process during the hidden read restores echo first.
TEST_F(CloudTest, SignalDuringPromptLeavesEchoOn) {
  // Each signal arrives while a partial value with no newline is being read.
  for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
    norvane_cli::test::Terminal terminal(
        kEnv, testing::norvane_command(project_.path(), vars(), {"secrets", "set", "KEY"}),
        project_.path(), {.echo = true, .input_only = true});
    ASSERT_TRUE(terminal.wait_for_echo(false)) << number;
    terminal.send("half");
    terminal.signal(number);
    // finish gives -1 and ending_signal names the signal, so the process ended by the signal
    // rather than exiting.
    EXPECT_EQ(terminal.finish(), -1);
    EXPECT_EQ(terminal.ending_signal(), number);
    EXPECT_EQ(terminal.standard_output(), "");
    EXPECT_EQ(terminal.standard_error(), "Value: ");
    EXPECT_TRUE(terminal.echo()) << number;
  }
  // One lookup per run, three in all, and no PUT for the half-typed value.
  EXPECT_EQ(calls(), std::vector<std::string>(3, kLookup));
}

}  // namespace
}  // namespace norvane_session
