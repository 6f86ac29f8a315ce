// `norvane deploy`: the upload and trigger sync against the fake cloud, first
// in-process with scripted programs, then as the real program in projects
// made by `norvane init`.
#include "session/deploy.hpp"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include "adapters/bundles_testing.hpp"
#include "adapters/testing/scripted_adapter.hpp"
#include "cli/output.hpp"
#include "session/testing.hpp"

namespace norvane_session {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using norvane_adapters::Registry;
using norvane_adapters::model::Effect;
using norvane_adapters::model::Program;
using norvane_cli::CliError;
using norvane_cli::config::Trigger;

// Requests in the "METHOD path" form that call_lines produces.
constexpr const char* kDeployPath = "POST /v1/programs/deploy";
// prj_1 is the id seeded in the fake cloud and set on the fixture's endpoint.
constexpr const char* kTriggersPath = "PUT /v1/projects/prj_1/triggers";
constexpr const char* kLookupPath = "GET /v1/projects";
// An artifact whose envelope differs from the program's own fields in its hash, so the upload test
// shows that the envelope wins.
constexpr const char* kEnvelope =
    R"({"envelope":{"artifact_hash":"sha256:ab","engine_format_version":1,"frontend_id":"typescript",)"
    R"("frontend_version":"26.10.3","language_semantics_version":"ts.subset.v1"},"program":{}})";
// The trigger lines of the block for the fixture's triggers, as the fake lists them.
constexpr const char* kTriggerLines =
    "  nightly  Cron      0 3 * * * · Europe/Paris\n"
    "  hook  Webhook  https://hooks.example.test/hook\n";

// "METHOD path" of each call from the `from`-th on.
std::vector<std::string> call_lines(testing::FakeCloud& cloud, std::size_t from = 0) {
  // `from` lets a case skip requests already logged by earlier cases, since the fake keeps its
  // whole log.
  std::vector<std::string> out;
  const json log = cloud.requests();
  for (std::size_t i = from; i < log.size(); ++i) {
    out.push_back(log[i]["method"].get<std::string>() + " " + log[i]["path"].get<std::string>());
  }
  return out;
}

// Bodies are logged as strings; parsing them lets comparisons ignore key order and spacing.
json body_of(const json& request) { return json::parse(request["body"].get<std::string>()); }

// What the deploy block prints for these programs and triggers.
std::string deployed(const std::vector<std::string>& names, const std::string& triggers) {
  // Mirrors the format of print_deploy: a heading, one line per name, then the Triggers heading
  // and the given trigger lines.
  std::string out = "\n✔ Deployed\n\nPrograms\n";
  for (const std::string& name : names) out += "  " + name + "  deployed\n";
  return out + "\nTriggers\n" + triggers;
}

// Runs sync_deployment in-process against the fake cloud with one scripted TypeScript adapter. The
// endpoint already carries the project id, so no lookup request appears in these tests.
class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One project, prj_1 named "demo", to match the config and the endpoint.
    cloud_.seed({{"projects", {{{"id", "prj_1"}, {"name", "demo"}}}}});
    auto adapter = std::make_unique<norvane_adapters::test::ScriptedAdapter>(
        "typescript", std::vector<std::string_view>{"ts"});
    // A raw pointer is kept before the registry takes ownership, so tests can script answers and
    // read calls later; it stays valid while registry_ lives.
    typescript_ = adapter.get();
    typescript_->bundle_answer = kBundle;
    std::vector<std::unique_ptr<norvane_adapters::LanguageAdapter>> adapters;
    adapters.push_back(std::move(adapter));
    registry_ = std::make_unique<Registry>(std::move(adapters));

    // The root is only passed through to the scripted adapter; nothing is read from it here.
    config_.root = "/project";
    config_.name = "demo";
    // nightly fills every optional field and hook fills none, so the trigger body shows fields
    // both present and omitted.
    config_.triggers = {
        Trigger{"nightly", "cron", "greetUser", "0 3 * * *", "Europe/Paris", json{{"a", 1}}},
        Trigger{"hook", "webhook", "ship", std::nullopt, std::nullopt, std::nullopt},
    };
    // greetUser has an effect and a camel-case id with the slug "greet-user"; ship is Python with
    // no effects, so the registry is never asked for its bundle.
    programs_ = {
        Program{.id = "greetUser",
                .language = "typescript",
                .frontend_id = "typescript",
                .artifact_json = kEnvelope,
                .artifact_hash = "h",
                .frontend_version = "26.10.3",
                .effects = {Effect{.key = "greet"}}},
        Program{.id = "ship",
                .language = "python",
                .frontend_id = "python",
                .artifact_json = "{}",
                .artifact_hash = "h2",
                .frontend_version = "26.10.3"},
    };
    // The project id is set here, so sync_deployment goes straight to uploading.
    endpoint_ = {
        .base_url = cloud_.url(), .token = testing::kToken, .project_id = "prj_1", .cloud = true};
  }

  // What the deploy printed, or the text of its error (then it printed nothing).
  std::string sync(const std::optional<std::string>& selection = std::nullopt) {
    ::testing::internal::CaptureStdout();
    // stdout is captured around the call so that both the printed block and the silence on failure
    // can be checked.
    const auto outcome =
        deploy::sync_deployment(endpoint_, config_, programs_, selection, *registry_);
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (outcome) return out;
    // A failed deploy must print nothing before its error.
    EXPECT_EQ(out, "");
    return norvane_cli::output::error_text(outcome.error());
  }

  // The answer the scripted adapter gives for greetUser's bundle; it is also compared against the
  // sent effectBundle.
  inline static const json kBundle = {
      {"language", "typescript"},
      {"files", {{{"path", "worker.js"}, {"contents", "w"}, {"entrypoint", true}}}}};

  testing::FakeCloud cloud_;
  norvane_adapters::test::ScriptedAdapter* typescript_ = nullptr;
  std::unique_ptr<Registry> registry_;
  norvane_cli::config::ProjectConfig config_;
  std::vector<Program> programs_;
  norvane_cli::http::Endpoint endpoint_;
};

// Only the program with effects asks its adapter for a bundle; the whole
// trigger list goes in one request, naming programs by their slugs.
TEST_F(SyncTest, UploadsEveryProgramThenReplacesTheTriggers) {
  // The first name comes from greetUser's slug; ship's slug is its own id.
  EXPECT_EQ(sync(), deployed({"greet-user", "ship"}, kTriggerLines));
  // Only greetUser was bundled, because ship has no effects.
  EXPECT_EQ(typescript_->bundled, std::vector<std::string>{"greetUser"});
  const json log = cloud_.requests();
  // Two uploads in program order, then exactly one trigger request.
  ASSERT_EQ(call_lines(cloud_),
            (std::vector<std::string>{kDeployPath, kDeployPath, kTriggersPath}));
  // Every request carries the bearer token and the project id header.
  const std::string headers =
      "POST /v1/programs/deploy\nAuthorization: Bearer tok_test\nX-Norvane-Project-Id: prj_1\n"
      "Content-Type: application/json\n";
  // Only the header prefix is compared, since the rest of the description holds the body.
  EXPECT_EQ(testing::describe_request(log[0]).substr(0, headers.size()), headers);
  // The hash comes from the envelope ("sha256:ab"), not from the program's own "h".
  EXPECT_EQ(body_of(log[0]), json({{"name", "greet-user"},
                                   {"artifact",
                                    {{"hash", "sha256:ab"},
                                     {"blob", kEnvelope},
                                     {"engineFormatVersion", 1},
                                     {"languageSemanticsVersion", "ts.subset.v1"},
                                     {"frontendId", "typescript"},
                                     {"frontendVersion", "26.10.3"}}},
                                   {"effectBundle", kBundle}}));
  const json ship = body_of(log[1]);
  EXPECT_EQ(ship["name"], "ship");
  // The fileless bundle that effect_bundle builds for a program without effects.
  EXPECT_EQ(ship["effectBundle"], json({{"language", "python"}, {"files", json::array()}}));
  // Programs appear as slugs, and hook carries no schedule, timezone or input because it set none.
  EXPECT_EQ(body_of(log[2]),
            json::parse(R"({"triggers":[{"name":"nightly","type":"cron","program":"greet-user",)"
                        R"("schedule":"0 3 * * *","timezone":"Europe/Paris","input":{"a":1}},)"
                        R"({"name":"hook","type":"webhook","program":"ship"}]})"));
}

// An id and its slug select the same program, and the trigger request still carries the whole
// list.
TEST_F(SyncTest, SelectionByIdOrSlug) {
  const struct {
    std::string selection;
    std::string uploaded;
  } cases[] = {{"greetUser", "greet-user"}, {"greet-user", "greet-user"}, {"ship", "ship"}};
  for (const auto& c : cases) {
    // The fixture is not reset between these cases, so the log keeps growing and each case reads
    // from its own starting point.
    const std::size_t before = cloud_.requests().size();
    EXPECT_EQ(sync(c.selection), deployed({c.uploaded}, kTriggerLines));
    const json log = cloud_.requests();
    ASSERT_EQ(call_lines(cloud_, before), (std::vector<std::string>{kDeployPath, kTriggersPath}));
    EXPECT_EQ(body_of(log[before])["name"], c.uploaded) << c.selection;
    // Both triggers are sent although only one program was selected.
    EXPECT_EQ(body_of(log[before + 1])["triggers"].size(), 2u) << "the whole list";
  }
}

// A bundle-less adapter answer and odd cloud replies never fail the deploy.
TEST_F(SyncTest, OddRepliesAndNoTriggers) {
  // The adapter returns no bundle for greetUser, so it gets the fileless TypeScript bundle.
  typescript_->bundle_answer = std::nullopt;
  config_.triggers.clear();
  // The first upload's reply names the program, and that name is printed instead of the slug.
  cloud_.answer("POST", "/v1/programs/deploy", 201, R"({"program":{"name":"greeter-v2"}})", 1);
  // A numeric name is ignored and the slug "ship" is printed.
  cloud_.answer("POST", "/v1/programs/deploy", 201, R"({"program":{"name":7}})", 1);
  // A non-array trigger list in the reply prints no trigger lines.
  cloud_.answer("PUT", "/v1/projects/prj_1/triggers", 200, R"({"triggers":{"a":1}})", 1);
  EXPECT_EQ(sync(), deployed({"greeter-v2", "ship"}, ""));
  const json log = cloud_.requests();
  EXPECT_EQ(body_of(log[0])["effectBundle"],
            json({{"language", "typescript"}, {"files", json::array()}}));
  // An empty trigger list is still sent, which replaces the project's triggers with none.
  EXPECT_EQ(body_of(log[2]), json({{"triggers", json::array()}}));
}

// Each failure stops the deploy where it happens: nothing is rolled back, and
// the triggers are sent only after every upload succeeded.
TEST_F(SyncTest, Failures) {
  const struct {
    const char* name;
    std::function<void()> arrange;
    std::optional<std::string> selection;
    std::string err;
    std::vector<std::string> calls;
  } cases[] = {
      {"trigger names a slug",
       [this] { config_.triggers[0].program = "greet-user"; },
       std::nullopt,
       "\n✖ Trigger program was not discovered\n\n  nightly  greet-user\n",
       {}},
      {"selection matches nothing",
       [] {},
       "nothing",
       "\n✖ Program not found\n\n  Program  nothing\n",
       {}},
      {"no project id",
       [this] { endpoint_.project_id.reset(); },
       std::nullopt,
       "\n✖ Project not found\n\n  Project  demo\n",
       {}},
      {"bundle fails",
       [this] {
         // The bundle is built before the first POST, so a bundle error sends nothing.
         typescript_->bundle_answer = std::unexpected(
             CliError("Effect worker failed to build").detail("Reason", "no target"));
       },
       std::nullopt,
       "\n✖ Effect worker failed to build\n\n  Reason  no target\n",
       {}},
      {"second upload fails",
       [this] {
         // Scripted so that only the second upload fails; the first upload has already gone
         // through.
         cloud_.answer("POST", "/v1/programs/deploy", 500,
                       R"({"error":{"code":"internal","message":"Storage is full."}})", 1, 1);
       },
       std::nullopt,
       "\n✖ Request failed\n\nStorage is full.\n\n  Step  Deploying program\n",
       {kDeployPath, kDeployPath}},
      {"invalid slug of a later program",
       [this] {
         // Renaming the trigger's program too keeps the trigger check passing, so the failure
         // comes from the slug when the second program is uploaded.
         programs_[1].id = "2fast";
         config_.triggers[1].program = "2fast";
       },
       std::nullopt,
       "\n✖ Invalid program name\n\n  Program  2fast\n  Reason   Cloud program names must be "
       "lowercase slugs starting with a letter.\n",
       {kDeployPath}},
      {"trigger request fails",
       [this] {
         // Both uploads have succeeded, so this failure becomes "Deploy incomplete" with the
         // cloud's message as its reason.
         cloud_.answer("PUT", "/v1/projects/prj_1/triggers", 401,
                       R"({"error":{"code":"unauthorized","message":"Token was rejected."}})", 1);
       },
       std::nullopt,
       "\n✖ Deploy incomplete\n\nPrograms were uploaded and trigger sync did not finish.\n\n"
       "  Programs  Uploaded\n  Triggers  Not synced\n  Reason    Token was rejected.\n",
       {kDeployPath, kDeployPath, kTriggersPath}},
  };
  // SetUp is called again for each case to rebuild the config, programs, registry and endpoint;
  // the fake cloud object is the same one, so requests are counted from `before`.
  for (const auto& c : cases) {
    SetUp();
    c.arrange();
    const std::size_t before = cloud_.requests().size();
    EXPECT_EQ(sync(c.selection), c.err) << c.name;
    EXPECT_EQ(call_lines(cloud_, before), c.calls) << c.name;
  }
}

// The program has its own hash, frontend id and version, so each fallback value can be told apart
// from an envelope value.
TEST(ArtifactObject, EnvelopeValuesOrFallbacks) {
  const Program program{
      .frontend_id = "python", .artifact_hash = "own-hash", .frontend_version = "own-version"};
  const json fallbacks = {{"hash", "own-hash"},
                          {"engineFormatVersion", 1},
                          {"languageSemanticsVersion", "unknown"},
                          {"frontendId", "python"},
                          {"frontendVersion", "own-version"}};
  // Builds an expectation that differs from the fallbacks only in the given fields.
  const auto with = [&](const json& changes) {
    json out = fallbacks;
    out.update(changes);
    return out;
  };
  const struct {
    std::string artifact;
    json expected;  // without "blob", which is always the artifact text
  } cases[] = {
      {"not json", fallbacks},
      {R"({"program":{}})", fallbacks},
      {R"({"envelope":"v1"})", fallbacks},
      {R"({"envelope":{"artifact_hash":"a","engine_format_version":3,"language_semantics_version":"",)"
       R"("frontend_id":"f","frontend_version":"v"}})",
       {{"hash", "a"},
        {"engineFormatVersion", 3},
        {"languageSemanticsVersion", ""},
        {"frontendId", "f"},
        {"frontendVersion", "v"}}},
      {R"({"envelope":{"artifact_hash":5,"frontend_id":null,"frontend_version":["v"]}})",
       fallbacks},
      {R"({"envelope":{"engine_format_version":-2}})", with({{"engineFormatVersion", -2}})},
      {R"({"envelope":{"engine_format_version":9223372036854775807}})",
       with({{"engineFormatVersion", 9223372036854775807}})},
      {R"({"envelope":{"engine_format_version":9223372036854775808}})", fallbacks},
      {R"({"envelope":{"engine_format_version":2.0}})", fallbacks},
      {R"({"envelope":{"engine_format_version":"2"}})", fallbacks},
  };
  for (const auto& c : cases) {
    Program input = program;
    input.artifact_json = c.artifact;
    json expected = c.expected;
    expected["blob"] = c.artifact;
    EXPECT_EQ(deploy::artifact_object(input), expected) << c.artifact;
  }
}

// Elements missing a type, an upper-case type, non-string names or timezones, and a bare number
// all print as cron lines with empty or default values.
TEST(PrintDeploy, TriggerLines) {
  ::testing::internal::CaptureStdout();
  deploy::print_deploy(std::vector<std::string>{"a", "b"},
                       json::parse(R"([{"name":"n","type":"cron","schedule":"* * * * *"},
                                       {"name":"z","schedule":"0 1 * * *","timezone":""},
                                       {"name":"w","type":"webhook"},
                                       {"name":3,"type":"WEBHOOK","url":"u","timezone":4},
                                       7])"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            deployed({"a", "b"},
                     "  n  Cron      * * * * * · UTC\n  z  Cron      0 1 * * * · \n"
                     "  w  Webhook  \n    Cron       · UTC\n    Cron       · UTC\n"));
}

// The processes that this test adopted (it is a subreaper) and that still
// run, the fake cloud aside: whatever a finished command left behind.
std::vector<std::string> strays() {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code overload keeps the scan from throwing; entries that are not processes have no
  // readable stat and are skipped.
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const auto close = line.rfind(')');
    // The last ')' closes the name even when the name itself contains one.
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    // Right after the name come the state letter and then the parent pid.
    rest >> state >> parent;
    // Only direct children of the test process are counted, and zombies have already exited, so
    // they are skipped.
    if (parent != ::getpid() || state == 'Z') continue;
    std::ifstream in(entry.path() / "cmdline");
    // cmdline holds NUL-separated arguments, which are joined with spaces for the message.
    std::string command((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ranges::replace(command, '\0', ' ');
    // The fake cloud is itself a child of the test and is expected to keep running.
    if (command.find("fake_cloud.py") == std::string::npos) out.push_back(command);
  }
  return out;
}

// Runs the built program as a child process against the fake cloud, and after each run checks that
// no descendant process is left behind.
class DeployProcess : public ::testing::Test {
 protected:
  // As a subreaper, this process adopts orphaned descendants, so a grandchild that outlives the
  // command shows up in strays.
  static void SetUpTestSuite() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  void SetUp() override { cloud_.seed({{"projects", {{{"id", "prj_1"}, {"name", "demo"}}}}}); }

  // `token` false leaves NORVANE_TOKEN unset; "deploy" is put in front of any further arguments.
  testing::Ran deploy(const testing::TempProject& project, std::vector<std::string> args = {},
                      bool token = true) {
    testing::Vars vars = {{"NORVANE_API_BASE_URL", cloud_.url()}};
    if (token) vars.emplace_back("NORVANE_TOKEN", testing::kToken);
    args.insert(args.begin(), "deploy");
    const testing::Ran ran = testing::run_norvane(project.path(), vars, args);
    // Checked after every run, so each test also proves that the command left no process running.
    EXPECT_EQ(strays(), std::vector<std::string>{}) << "left running";
    return ran;
  }

  testing::FakeCloud cloud_;
};

constexpr const char* kTokenMissing =
    "\n✖ Not authenticated\n\n  Reason  NORVANE_TOKEN is not set.\n\n"
    "  Set NORVANE_TOKEN. Create a token at https://console.norvane.dev.\n";
// The two `{}` marks are replaced by append_triggers with the trigger's program; the schedule sets
// no timezone.
constexpr const char* kTriggers =
    "\n[[triggers]]\nname = \"nightly\"\ntype = \"cron\"\nprogram = \"{}\"\nschedule = \"0 3 * * "
    "*\"\n"
    "\n[[triggers]]\nname = \"hook\"\ntype = \"webhook\"\nprogram = \"{}\"\n";

void append_triggers(const testing::TempProject& project, const std::string& program) {
  std::string text = kTriggers;
  // Replaces each mark in turn, searching again from the start after each replacement.
  for (std::size_t at; (at = text.find("{}")) != std::string::npos;) text.replace(at, 2, program);
  // Appends to the norvane.toml that init wrote, so its own settings stay in place.
  std::ofstream(project.path() / "norvane.toml", std::ios::app) << text;
}

// The same empty project fails first on the token and then, with a token, on the missing
// norvane.toml; neither run sends a request.
TEST_F(DeployProcess, TokenIsCheckedBeforeTheProjectFile) {
  const testing::TempProject empty;
  const testing::Ran ran = deploy(empty, {}, false);
  EXPECT_EQ(ran.err, kTokenMissing);
  EXPECT_EQ(ran.code, 1);
  EXPECT_TRUE(deploy(empty).err.starts_with("\n✖ No norvane.toml found\n"));
  EXPECT_EQ(call_lines(cloud_), std::vector<std::string>{});
}

struct Language {
  const char* name;
  const char* program;  // the scaffold's program id, also its slug
  std::vector<std::string> files;
  std::string greeted;  // the worker's answer to the effect "greet"
  // Left empty for languages that print nothing while their effects are built.
  std::string building = "";  // on standard error while its effects are built
};

// Each Language instance runs the full init-then-deploy sequence against the fake cloud.
class DeployLanguage : public DeployProcess, public ::testing::WithParamInterface<Language> {};

// `norvane init`, a cron and a webhook trigger, `norvane deploy`: the block,
// one upload whose bundle's worker runs the scaffold's effect, the triggers.
TEST_P(DeployLanguage, InitThenDeploy) {
  const Language& language = GetParam();
  const testing::TempProject project;
  // `--example` gives the scaffold an effect named "greet", so the upload has a real effect
  // bundle.
  const testing::Ran init = testing::run_norvane(
      project.path(), {}, {"init", "--language", language.name, "--name", "demo", "--example"});
  ASSERT_EQ(init.code, 0) << init.err;
  append_triggers(project, language.program);

  const testing::Ran ran = deploy(project);
  // Standard error holds only the build notice, and only for Rust.
  EXPECT_EQ(ran.err, language.building);
  EXPECT_EQ(ran.out, deployed({language.program},
                              "  nightly  Cron      0 3 * * * · UTC\n"
                              "  hook  Webhook  https://hooks.example.test/hook\n"));
  // The endpoint starts without a project id, so the lookup comes before the upload.
  ASSERT_EQ(call_lines(cloud_),
            (std::vector<std::string>{kLookupPath, kDeployPath, kTriggersPath}));

  const json log = cloud_.requests();
  const json upload = body_of(log[1]);
  EXPECT_EQ(upload["name"], language.program);
  const json& artifact = upload["artifact"];
  // The blob is parsed back to check that the hash and semantics sent match the envelope inside
  // it.
  const json envelope = json::parse(artifact["blob"].get<std::string>())["envelope"];
  EXPECT_EQ(artifact["hash"], envelope["artifact_hash"]);
  EXPECT_EQ(artifact["frontendId"], language.name);
  EXPECT_EQ(artifact["frontendVersion"], "26.10.3");
  EXPECT_EQ(artifact["languageSemanticsVersion"], envelope["language_semantics_version"]);
  const json& bundle = upload["effectBundle"];
  EXPECT_EQ(bundle["language"], language.name);
  std::vector<std::string> files;
  for (const json& file : bundle["files"]) files.push_back(file["path"]);
  // The file paths in bundle order; effects.json comes last for every language.
  EXPECT_EQ(files, language.files);
  // The last file lists the effect keys the worker serves.
  EXPECT_EQ(bundle["files"].back()["contents"], R"({"keys":["greet"]})");
  const testing::TempProject worker;
  // The bundle is written to disk and its worker run on a "greet" request, to check that the
  // uploaded files work on their own.
  norvane_adapters::bundles::test::write_bundle(worker.path() / "bundle", bundle);
  EXPECT_EQ(norvane_adapters::bundles::test::run_worker(
                worker.path() / "bundle", {json::array({R"({"key":"greet","input":{}})"})}),
            language.greeted + "\nTOKEN=(unset)\n");

  // The trigger request carries "UTC" although the appended triggers set no timezone.
  EXPECT_EQ(
      body_of(log[2]),
      json::parse(
          std::string(R"({"triggers":[{"name":"nightly","type":"cron","program":")") +
          language.program +
          R"(","schedule":"0 3 * * *","timezone":"UTC"},{"name":"hook","type":"webhook","program":")" +
          language.program + R"("}]})"));
}

// The Rust scaffold's program is named after the project ("demo"), and its bundle adds a wasm
// file; test names come from the language names.
INSTANTIATE_TEST_SUITE_P(
    Languages, DeployLanguage,
    ::testing::Values(
        Language{
            "typescript", "program", {"worker.js", "effects.json"}, R"(200 {"result":"hello"})"},
        Language{"python", "program", {"worker.py", "effects.json"}, R"(200 {"result": "hello"})"},
        Language{"rust",
                 "demo",
                 {"worker.js", "effects.wasm", "effects.json"},
                 R"(200 {"result":"hello"})",
                 "Building the Rust effects of demo (the first build takes about half a "
                 "minute)…\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Small TypeScript projects, one per failure.
TEST_F(DeployProcess, FailuresAsProcesses) {
  // The same texts as in SyncTest's failure cases, here produced by the full process.
  const std::string deploy_failed =
      "\n✖ Request failed\n\nStorage is full.\n\n  Step  Deploying program\n";
  const std::string incomplete =
      "\n✖ Deploy incomplete\n\nPrograms were uploaded and trigger sync did not finish.\n\n"
      "  Programs  Uploaded\n  Triggers  Not synced\n  Reason    Trigger store down.\n";
  const struct {
    const char* name;
    std::string trigger_program;
    std::vector<std::string> args;
    std::function<void(testing::FakeCloud&)> arrange;
    bool broken = false;  // a third program that does not compile
    std::string out;
    std::string err;
    std::vector<std::string> calls;
  } cases[] = {
      {"selected by slug",
       "greetUser",
       {"--program", "greet-user"},
       [](testing::FakeCloud&) {},
       false,
       deployed({"greet-user"}, "  hook  Webhook  https://hooks.example.test/hook\n"),
       "",
       {kLookupPath, kDeployPath, kTriggersPath}},
      {"trigger names the slug",
       "greet-user",
       {},
       [](testing::FakeCloud&) {},
       false,
       "",
       "\n✖ Trigger program was not discovered\n\n  hook  greet-user\n",
       {kLookupPath}},
      {"selection matches nothing",
       "greetUser",
       {"--program", "nothing"},
       [](testing::FakeCloud&) {},
       false,
       "",
       "\n✖ Program not found\n\n  Program  nothing\n",
       {kLookupPath}},
      {"second upload fails",
       "greetUser",
       {},
       [](testing::FakeCloud& cloud) {
         cloud.answer("POST", "/v1/programs/deploy", 500,
                      R"({"error":{"code":"internal","message":"Storage is full."}})", 1, 1);
       },
       false,
       "",
       deploy_failed,
       {kLookupPath, kDeployPath, kDeployPath}},
      {"trigger request fails",
       "greetUser",
       {},
       [](testing::FakeCloud& cloud) {
         cloud.answer("PUT", "/v1/projects/prj_1/triggers", 500,
                      R"({"error":{"code":"internal","message":"Trigger store down."}})", 1);
       },
       false,
       "",
       incomplete,
       {kLookupPath, kDeployPath, kDeployPath, kTriggersPath}},
      {"discovery fails", "greetUser", {}, [](testing::FakeCloud&) {}, true, "", "", {kLookupPath}},
  };
  for (const auto& c : cases) {
    // A hand-written TypeScript project: greetUser uses the effect "greet", ship uses none.
    const testing::TempProject project("demo");
    fs::create_directories(project.path() / "src");
    std::ofstream(project.path() / "src/greetUser.ts")
        << "import { effect } from '@norvane/sdk';\n\nexport default async function greetUser() {\n"
           "  return await effect('greet', () => 'hello');\n}\n";
    std::ofstream(project.path() / "src/ship.ts")
        << "export default async function ship() {\n  return 'shipped';\n}\n";
    // The extra file makes program discovery fail on compilation.
    if (c.broken)
      std::ofstream(project.path() / "src/broken.ts") << "export default async function (\n";
    // The hook trigger names c.trigger_program, which is either the id or the slug depending on
    // the case.
    std::ofstream(project.path() / "norvane.toml", std::ios::app)
        << "\n[[triggers]]\nname = \"hook\"\ntype = \"webhook\"\nprogram = \"" << c.trigger_program
        << "\"\n";
    c.arrange(cloud_);
    const std::size_t before = cloud_.requests().size();

    const testing::Ran ran = deploy(project, c.args);
    EXPECT_EQ(ran.out, c.out) << c.name;
    // Only the heading of the compilation error is compared, since the rest comes from the
    // compiler's output.
    if (c.broken) {
      EXPECT_TRUE(ran.err.starts_with("\n✖ Compilation failed\n")) << ran.err;
    } else {
      EXPECT_EQ(ran.err, c.err) << c.name;
    }
    // Every failing case exits with code 1.
    EXPECT_EQ(ran.code, c.err.empty() && !c.broken ? 0 : 1) << c.name;
    // Every case starts with the lookup, so the project lookup runs before discovery and before
    // the trigger check.
    EXPECT_EQ(call_lines(cloud_, before), c.calls) << c.name;
  }
}

}  // namespace
}  // namespace norvane_session
