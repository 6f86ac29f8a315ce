// The execution commands as real processes against a real norvane-local on a
// temporary database, with a hand-written program registered on its control
// port.
#include <gtest/gtest.h>

#include <memory>

#include "cli/http.hpp"
#include "local/testing.hpp"
#include "session/commands.hpp"
#include "session/testing.hpp"

namespace norvane_session {
namespace {

using nlohmann::json;
using testing::Ran;
namespace http = norvane_cli::http;

// One norvane-local and one database serve every test in the suite, so executions started by one
// test stay listed for the next; each test gets only its own empty project directory in dir_,
// where the CLI runs.
class LocalCommandsTest : public ::testing::Test {
 protected:
  // Starts the service on a fresh database with port 0, then registers the hand-written approve
  // program through the control port with the service's bearer token; the tests expect approve to
  // be the only program registered.
  static void SetUpTestSuite() {
    db_dir_ = new norvane_system::paths::TempDir();
    service_ = new norvane_local::testing::Service(
        {"--db", db_dir_->file("state.db"), "--port", "0"});
    ASSERT_TRUE(service_->ready()) << service_->error();
    const json programs = {
        {"programs",
         {{{"id", "approve"},
           {"artifactJson", norvane_local::testing::artifact("session/testdata/approve.artifact.json")},
           {"artifactHash", "session-approve-1"},
           {"language", "typescript"},
           {"frontendId", "hand-written"},
           {"frontendVersion", "1"},
           {"languageSemanticsVersion", "ts.subset.v1"},
           {"engineFormatVersion", 1}}}}};
    const http::Endpoint control{"http://127.0.0.1:" + std::to_string(service_->control_port()),
                                 service_->token()};
    ASSERT_TRUE(http::request(control, "POST", "/programs", &programs));
  }
  // The service is deleted before the directory that holds its database.
  static void TearDownTestSuite() {
    delete service_;
    delete db_dir_;
  }

  static std::string url() { return "http://127.0.0.1:" + std::to_string(service_->port()); }

  // Runs the built CLI in this test's project with NORVANE_RUNTIME_URL set to the service's public
  // port; run_norvane removes the test process's other NORVANE_ variables.
  Ran norvane(const std::vector<std::string>& args) {
    return testing::run_norvane(dir_.path(), {{"NORVANE_RUNTIME_URL", url()}}, args);
  }

  // The execution as the runtime shows it now.
  static json execution(const std::string& id) {
    auto reply = http::request(http::Endpoint{url()}, "GET", "/v1/executions/" + id);
    EXPECT_TRUE(reply);
    return reply ? (*reply)["execution"] : json();
  }

  // Renders an execution as the CLI prints a record, so a command's output is compared with what
  // the runtime holds now rather than with a fixed text.
  static std::string record(const json& execution) {
    return norvane_cli::output::execution_record(commands::record_fields(execution));
  }

  static norvane_system::paths::TempDir* db_dir_;
  static norvane_local::testing::Service* service_;
  testing::TempProject dir_;
};

norvane_system::paths::TempDir* LocalCommandsTest::db_dir_ = nullptr;
norvane_local::testing::Service* LocalCommandsTest::service_ = nullptr;

TEST_F(LocalCommandsTest, StartSendResultCancel) {
  Ran programs = norvane({"programs"});
  EXPECT_EQ(programs.out, "\nProgram  Language\napprove  typescript\n");
  EXPECT_EQ(programs.code, 0);

  // Without --input the program starts with an empty array: no argument.
  const Ran bare = norvane({"start", "approve"});
  ASSERT_EQ(bare.code, 0) << bare.err;
  const std::string bare_id = testing::execution_id(bare.out);
  const json started = execution(bare_id);
  EXPECT_EQ(started["input"], json::array());
  EXPECT_EQ(started["status"], "waiting");
  EXPECT_EQ(bare.out, record(started));
  // approve stops at an event wait, which the record shows as event:approve.
  EXPECT_NE(bare.out.find("\n  Wait     event:approve\n"), std::string::npos);

  // Spaces around the JSON given to --input are accepted.
  const Ran with_input = norvane({"start", "approve", "--input", " {\"n\": 1} "});
  ASSERT_EQ(with_input.code, 0) << with_input.err;
  const std::string input_id = testing::execution_id(with_input.out);
  EXPECT_EQ(execution(input_id)["input"], json({{"n", 1}}));

  const Ran inspected = norvane({"executions", "inspect", input_id});
  EXPECT_EQ(inspected.out, record(execution(input_id)));

  // In the order the runtime lists them.
  const auto listed = http::request(http::Endpoint{url()}, "GET", "/v1/executions");
  ASSERT_TRUE(listed);
  // Both executions are still waiting here, so every row has the same program, status and wait;
  // only the ids differ, in the runtime's own listing order.
  std::string table = "\nExecution                                        Program  Status   Waiting\n";
  for (const json& item : (*listed)["executions"]) {
    table += item["id"].get<std::string>() + "  approve  waiting  event:approve\n";
  }
  EXPECT_EQ(norvane({"executions"}).out, table);

  // Without --payload the event carries an empty object.
  const Ran sent = norvane({"send", input_id, "approve"});
  ASSERT_EQ(sent.code, 0) << sent.err;
  // The event completes approve, and its result holds the start input together with the event
  // payload.
  EXPECT_EQ(sent.out, record(execution(input_id)));
  EXPECT_NE(sent.out.find("\n  Result   {\"input\":{\"n\":1},\"payload\":{}}\n"),
            std::string::npos);
  EXPECT_EQ(norvane({"result", input_id}).out,
            "\n  Status  completed\n  Result  {\"input\":{\"n\":1},\"payload\":{}}\n");

  const Ran cancelled = norvane({"cancel", bare_id});
  ASSERT_EQ(cancelled.code, 0) << cancelled.err;
  EXPECT_EQ(cancelled.out, record(execution(bare_id)));
  EXPECT_NE(cancelled.out.find("\n  Status   cancelled\n"), std::string::npos);
  // A cancelled execution has no result, so only the status line prints.
  EXPECT_EQ(norvane({"result", bare_id}).out, "\n  Status  cancelled\n");

  // Cancelling the execution completed above fails with exit code 1 and writes only to standard
  // error.
  const Ran refused = norvane({"cancel", input_id});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "\n✖ Runtime request failed\n\nExecution \"" + input_id +
                             "\" is already completed.\n");
}

TEST_F(LocalCommandsTest, RuntimeErrors) {
  // The id holds a space and a slash, and the error names it unchanged.
  const Ran missing = norvane({"executions", "inspect", "a b/c"});
  EXPECT_EQ(missing.err, "\n✖ Runtime request failed\n\nExecution \"a b/c\" was not found.\n");
  EXPECT_EQ(missing.code, 1);
  const Ran unknown = norvane({"start", "nosuch", "--input", "[]"});
  EXPECT_EQ(unknown.err, "\n✖ Runtime request failed\n\nProgram \"nosuch\" was not found.\n");
  // The input is read before the runtime is asked anything.
  const Ran bad_input =
      testing::run_norvane(dir_.path(), {{"NORVANE_RUNTIME_URL", "http://127.0.0.1:1"}},
                           {"start", "approve", "--input", "1.json"});
  // Nothing listens on port 1, so getting this error rather than a failed request shows that the
  // input was checked first.
  EXPECT_EQ(bad_input.err, "\n✖ Invalid input\n\n  Reason  Invalid JSON.\n");
}

TEST_F(LocalCommandsTest, RuntimeNotRunning) {
  // The URL is given with a trailing slash, and the message shows it joined to /v1/programs with a
  // single slash.
  const std::string closed = "http://127.0.0.1:1";
  const Ran ran = testing::run_norvane(dir_.path(), {{"NORVANE_RUNTIME_URL", closed + "/"}},
                                       {"programs"});
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.out, "");
  // Only the head and the tail are compared, because the reason between them comes from the failed
  // connection.
  const std::string head =
      "\n✖ Runtime request failed\n\nCould not reach the local runtime at " + closed +
      "/v1/programs. ";
  EXPECT_TRUE(ran.err.starts_with(head)) << ran.err;
  EXPECT_TRUE(ran.err.ends_with("\n\n\n  Start `norvane dev` and try again.\n")) << ran.err;
}

// A reply that carries the new id only at its top level is still read back by
// that id; a reply without one reads back the empty id.
TEST(LocalStart, ReadsBackTheStartedId) {
  // Each start answer serves one request: the first gives the id "e 1", read back percent-encoded
  // as e%201; the second nests a numeric id, which counts as no id, so the read-back path ends
  // empty and its non-JSON reply prints a record of empty fields with exit code 0.
  testing::FakeCloud runtime;
  testing::TempProject dir;
  runtime.answer("POST", "/v1/executions", 201, R"({"id":"e 1"})", 1);
  runtime.answer("GET", "/v1/executions/e%201", 200,
                 R"({"execution":{"id":"e 1","programId":"p","status":"running"}})");
  runtime.answer("POST", "/v1/executions", 201, R"({"execution":{"id":7}})", 1);
  runtime.answer("GET", "/v1/executions/", 200, "not json");
  const testing::Vars vars = {{"NORVANE_RUNTIME_URL", runtime.url()}};
  const Ran by_id = testing::run_norvane(dir.path(), vars, {"start", "p"});
  EXPECT_EQ(by_id.out, "\n  ID       e 1\n  Program  p\n  Status   running\n  Created  \n  Updated  \n");
  const Ran no_id = testing::run_norvane(dir.path(), vars, {"start", "p"});
  EXPECT_EQ(no_id.out, "\n  ID       \n  Program  \n  Status   \n  Created  \n  Updated  \n");
  EXPECT_EQ(no_id.code, 0);

  std::vector<std::string> calls;
  // Both starts send the same body, with the empty input array, because no --input is given.
  for (const json& request : runtime.requests()) calls.push_back(testing::describe_request(request));
  const std::string start = "POST /v1/executions\nContent-Type: application/json\n"
                            R"({"input":[],"programId":"p"})";
  EXPECT_EQ(calls, (std::vector<std::string>{start, "GET /v1/executions/e%201", start,
                                             "GET /v1/executions/"}));
}

}  // namespace
}  // namespace norvane_session
