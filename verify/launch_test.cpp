// The command flow of `bench` and `verify`: program selection, events, input,
// the verdict, and whole runs over a project compiled by a scripted adapter.
#include "verify/launch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "adapters/testing/scripted_adapter.hpp"
#include "system/testing.hpp"
#include "verify/test_support.hpp"

namespace norvane_verify::bench {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using norvane_adapters::model::Program;
using norvane_adapters::test::ScriptedAdapter;
using norvane_cli::cli::Faults;
using norvane_system::testing::read_text;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A name matches a program's id exactly or its slug: "send-invoice" reaches SendInvoice, while
// "sendinvoice" and the empty name match nothing.
TEST(Launch, SelectProgram) {
  std::vector<Program> programs(4);
  programs[0].id = "SendInvoice";
  programs[1].id = "greet";
  programs[2].id = "send-invoice-2";
  programs[3].id = "9lives";  // has no slug: matches only by itself
  const struct {
    const char* name;
    std::string expected;
  } cases[] = {
      {"SendInvoice", "SendInvoice"},
      {"send-invoice", "SendInvoice"},
      {"sendinvoice", "Program not found | Program: sendinvoice"},
      {"9lives", "9lives"},
      {"", "Program not found | Program: "},
  };
  for (const auto& c : cases) {
    const auto found = select_program(programs, c.name);
    EXPECT_EQ(found ? (*found)->id : test::shown(found.error()), c.expected) << c.name;
  }
  // One program's id is another's slug.
  programs[2].id = "greet";
  programs[1].id = "Greet";
  EXPECT_EQ(test::shown(select_program(programs, "greet").error()),
            "Program name is ambiguous | Program: greet");
}

// Each case flattens the queue to "name=payload " pairs, or to the error text. "Zed" comes before
// "approved" because names arrive in byte order and uppercase letters sort first.
TEST(Launch, ReadEvents) {
  const struct {
    std::optional<std::string> text;
    std::string expected;
  } cases[] = {
      {std::nullopt, ""},
      {R"({"paid": [1, 2], "approved": {"by": "ann"}, "Zed": null})",
       R"(Zed=null approved={"by":"ann"} paid=1 paid=2 )"},
      {R"({"paid": []})", ""},
      {R"({"paid": [[1]]})", "paid=[1] "},
      {"[1]",
       "Invalid events | The events file must be a JSON object of event name to payload "
       "or payload array."},
      {"3",
       "Invalid events | The events file must be a JSON object of event name to payload or "
       "payload array."},
      {"missing.json",
       "Invalid events | Reason: Could not read input file \"missing.json\": No such file or "
       "directory"},
  };
  for (const auto& c : cases) {
    const auto events = read_events(c.text);
    std::string actual;
    if (!events) actual = test::shown(events.error());
    // `value_or` with an empty vector keeps the loop valid after a failure, so only the error text
    // is compared then.
    for (const auto& [name, payload] : events.value_or(decltype(events)::value_type{})) {
      actual += name + "=" + payload.dump() + " ";
    }
    EXPECT_EQ(actual, c.expected) << c.text.value_or("<absent>");
  }
}

// Without `--input` an entry function that takes no parameter gets no argument.
TEST(Launch, ReadInput) {
  // The `effect` fixture's entry takes one parameter and the `wait` fixture's takes none, which
  // decides what an absent input becomes.
  const std::string takes_one = test::fixture("effect");
  const std::string takes_none = test::fixture("wait");
  const struct {
    std::optional<std::string> input;
    const std::string& artifact;
    std::string expected;
  } cases[] = {
      {std::nullopt, takes_one, "{}"},
      {std::nullopt, takes_none, "[]"},
      {std::nullopt, "not an artifact", "{}"},
      {"{}", takes_none, "{}"},
      {R"( {"a": 1} )", takes_one, R"({"a":1})"},
      {"{", takes_one, "Invalid input | Reason: Invalid JSON."},
  };
  for (const auto& c : cases) {
    const auto input = read_input(c.input, c.artifact);
    EXPECT_EQ(input ? input->dump() : test::shown(input.error()), c.expected)
        << c.input.value_or("<absent>");
  }
}

// An empty report succeeds, and so does a fault-injection section with all counts at zero. One
// failed recovery produces the error with every count listed, exit code 1 and no hint.
TEST(Launch, VerdictError) {
  Report report;
  EXPECT_TRUE(verdict_error(report));
  report.fault_injection = FaultInjection{.mode = "all"};
  EXPECT_TRUE(verdict_error(report));
  report.fault_injection->failed_recoveries = 1;
  const auto failed = verdict_error(report);
  ASSERT_FALSE(failed);
  EXPECT_EQ(test::shown(failed.error()),
            "Recovery check failed | Failed recoveries: 1 | Result mismatches: 0 | "
            "Duplicate effects: 0 | Missing effects: 0");
  EXPECT_EQ(failed.error().code(), 1);
  EXPECT_FALSE(failed.error().hint());
}

// A project whose one program, src/checkout.ks, compiles to the kitchen sink.
class LaunchProject : public ::testing::Test {
 protected:
  // The project lives inside the private temporary directory, so a test can check that runs leave
  // nothing beside "project".
  void SetUp() override {
    config_.root = tmp_.path() / "project";
    config_.programs = {"src/*.ks"};
    fs::create_directories(config_.root / "src");
    std::ofstream(config_.root / "src/checkout.ks") << "source";
    // The fixtures answer all seven effect keys the adapter declares; `flaky` gets the same answer
    // here as in the adapter's live answers.
    std::ofstream(config_.root / "fixtures.json") << R"({
      "charge": "r-charge", "flaky": "__fail__", "a": "r-a", "b": "r-b",
      "step0": "r-step0", "step1": "r-step1", "step2": "r-step2"})";
    // One event has a single payload and the other a one-element array, so both forms are read.
    std::ofstream(config_.root / "events.json") << R"({"ship": "now", "approve": ["yes"]})";

    // Discovery accepts only the three languages it checks the compiler of.
    auto adapter =
        std::make_unique<ScriptedAdapter>("typescript", std::vector<std::string_view>{"ks"});
    adapter->artifacts["src/checkout.ks"] = test::fixture("kitchen_sink");
    // Declaring the seven keys as the program's effects makes it need an explicit source. Each
    // live answer is the key itself, except for `flaky`.
    for (const char* key : {"charge", "flaky", "a", "b", "step0", "step1", "step2"}) {
      adapter->effects.push_back({.key = key});
      adapter->effect_answers.emplace(key, json(key == std::string("flaky") ? "__fail__" : key));
    }
    // Pointer taken before ownership moves into the registry; it stays valid while `registry_`
    // lives and lets tests inspect calls and shutdowns.
    adapter_ = adapter.get();
    std::vector<std::unique_ptr<norvane_adapters::LanguageAdapter>> adapters;
    adapters.push_back(std::move(adapter));
    registry_ = std::make_shared<const norvane_adapters::Registry>(std::move(adapters));
  }

  // `printed_` is cleared so each launch's output is checked alone; the sink appends every printed
  // text.
  CliResult<> launch(LaunchArgs args) {
    printed_.clear();
    return launch_with(args, config_, registry_,
                       [this](std::string_view text) { printed_ += text; });
  }

  std::string in_project(const char* file) const { return (config_.root / file).string(); }

  test::PrivateTmp tmp_;
  norvane_cli::config::ProjectConfig config_;
  ScriptedAdapter* adapter_ = nullptr;
  SharedRegistry registry_;
  std::string printed_;
};

// With Faults::All every checkpoint is probed, so successful recoveries must equal the baseline's
// durable boundaries.
TEST_F(LaunchProject, VerifyAllWithFixturesAndEvents) {
  const std::string out = in_project("report.json");
  const auto verified = launch({.verify = true,
                                .program = "checkout",
                                .input = R"({"amount": 3})",
                                .effects = in_project("fixtures.json"),
                                .events = in_project("events.json"),
                                .faults = Faults::All,
                                .out = out});
  ASSERT_TRUE(verified) << test::shown(verified.error());
  EXPECT_THAT(printed_, ::testing::StartsWith("Norvane verify — checkout\n"));
  EXPECT_THAT(printed_, HasSubstr("\n✔ Recovery verified at every checkpoint\n"));
  EXPECT_THAT(printed_, ::testing::EndsWith("delays.\nResults written to " + out + "\n"));
  const std::string text = read_text(out);
  // The report file ends with exactly one line feed after the JSON object.
  ASSERT_TRUE(text.ends_with("}\n") && !text.ends_with("\n\n")) << text;
  const json report = json::parse(text);
  EXPECT_EQ(report["baseline"]["status"], "completed");
  EXPECT_EQ(report["baseline"]["result"]["approve"], "yes");
  EXPECT_EQ(report["baseline"]["result"]["caught"], "failed");
  EXPECT_EQ(report["fault_injection"]["successful_recoveries"],
            report["baseline"]["durable_boundaries"]);
  // Fixtures answer every effect: the program's own callbacks never run.
  EXPECT_THAT(adapter_->effect_calls, IsEmpty());
  // One `launch_with` shuts the adapters down once, and every run database is removed, leaving
  // only "project".
  EXPECT_EQ(adapter_->shutdowns, 1);
  EXPECT_THAT(tmp_.entries(), ::testing::ElementsAre("project"));
}

// Live effects reach the adapter once per key in the baseline, seven calls in all.
TEST_F(LaunchProject, LiveEffectsRunOnceForTheBaseline) {
  const auto benched = launch({.program = "checkout", .effects = "live"});
  ASSERT_TRUE(benched) << test::shown(benched.error());
  EXPECT_THAT(printed_, ::testing::StartsWith("Norvane benchmark — checkout\n"));
  EXPECT_THAT(printed_, HasSubstr("  Effect calls              7\n"));
  EXPECT_EQ(adapter_->effect_calls.size(), 7u);

  // Calls are cleared so the `verify` launch is counted alone; shutdowns accumulate across
  // launches, hence 2. The probes add no live call, so the count stays at seven.
  adapter_->effect_calls.clear();
  const auto verified =
      launch({.verify = true, .program = "checkout", .effects = "live", .faults = Faults::Sample});
  ASSERT_TRUE(verified) << test::shown(verified.error());
  EXPECT_THAT(printed_, HasSubstr("\n✔ Recovery verified at 8 sampled checkpoints\n"));
  EXPECT_EQ(adapter_->effect_calls.size(), 7u);
  EXPECT_EQ(adapter_->shutdowns, 2);
}

// The missing directory makes the write fail only after the summary was printed. The output then
// ends with the summary, without the "Results written" line.
TEST_F(LaunchProject, ReportIntoAMissingDirectoryFailsAfterTheSummary) {
  const std::string out = in_project("missing/report.json");
  const auto failed = launch({.verify = true,
                              .program = "checkout",
                              .effects = in_project("fixtures.json"),
                              .faults = Faults::Sample,
                              .out = out});
  ASSERT_FALSE(failed);
  EXPECT_EQ(test::shown(failed.error()),
            "Command failed | Reason: Failed to write " + out + ": No such file or directory");
  EXPECT_THAT(printed_, ::testing::StartsWith("Norvane verify — checkout\n"));
  EXPECT_THAT(printed_, ::testing::EndsWith("delays.\n"));
  EXPECT_EQ(adapter_->shutdowns, 1);
}

// Each case fails before any output, yet the registry is still shut down once per launch, hence
// the running count.
TEST_F(LaunchProject, ErrorsBeforeAnyRun) {
  const struct {
    LaunchArgs args;
    std::string expected;
  } cases[] = {
      {{.program = "nope"}, "Program not found | Program: nope"},
      {{.program = "checkout"},
       "Effects need an explicit source | Fixtures: --effects fixtures.json | Record once: "
       "--effects live | This program has durable effects. Benchmarks do not call them unless "
       "you opt in."},
      {{.program = "checkout", .input = "[", .effects = "live"},
       "Invalid input | Reason: Invalid JSON."},
      {{.program = "checkout", .effects = "live", .events = "[]"},
       "Invalid events | The events file must be a JSON object of event name to payload or "
       "payload array."},
      {{.program = "checkout", .effects = "[]"},
       "Invalid effects | The fixtures file must be a JSON object of effect key to value."},
      {{.program = "checkout", .effects = R"({"charge": 1})"},
       "Command failed | Reason: no effect for `flaky`"},
  };
  // The inline fixtures answering only `charge` fail at the next effect the run reaches, `flaky`.
  int shutdowns = 0;
  for (const auto& c : cases) {
    const auto failed = launch(c.args);
    ASSERT_FALSE(failed) << c.expected;
    EXPECT_EQ(test::shown(failed.error()), c.expected);
    EXPECT_EQ(printed_, "");
    EXPECT_EQ(adapter_->shutdowns, ++shutdowns);
  }
  // No failing case leaves a run database behind.
  EXPECT_THAT(tmp_.entries(), ::testing::ElementsAre("project"));
}

}  // namespace
}  // namespace norvane_verify::bench
