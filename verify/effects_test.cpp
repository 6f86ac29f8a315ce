// Effect sources: how `--effects` is read, the live, recording and replay
// providers, which source each run gets, and the JSON conversions.
#include "verify/effects.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "adapters/testing/scripted_adapter.hpp"
#include "verify/test_support.hpp"

namespace norvane_verify::bench {
namespace {

using nlohmann::json;
using norvane_adapters::model::Effect;
using norvane_adapters::model::Program;
using norvane_adapters::test::ScriptedAdapter;

// Who the effects of these tests run for: no source looks at it.
const EffectCaller kCaller{"run", std::nullopt};

// Gives a value's canonical text, or "<unencodable>" when `canonical` fails, so that expectations
// can compare values as plain strings.
std::string shown(const Value& value) { return canonical(value).value_or("<unencodable>"); }

// Folds success and failure into one string: a success becomes its canonical text and a failure
// becomes "error: " plus the host error's display text. This lets each case table hold a single
// expected column.
std::string outcome(const std::expected<Value, HostError>& result) {
  return result ? shown(*result) : "error: " + result.error().display();
}

// The language "scripted" matches the name under which `Scripted` registers its adapter. That is
// what lets the live provider find an adapter for this program. Each key becomes one effect of the
// program.
Program program_with(std::vector<std::string> keys) {
  Program program;
  program.id = "checkout";
  program.language = "scripted";
  for (auto& key : keys) program.effects.push_back(Effect{.key = std::move(key)});
  return program;
}

// A registry that owns a single ScriptedAdapter. The test keeps a raw pointer to that adapter so
// it can script answers and read the calls made. The pointer stays usable while `registry` keeps
// the adapter alive.
struct Scripted {
  Scripted() {
    auto adapter =
        std::make_unique<ScriptedAdapter>("scripted", std::vector<std::string_view>{"ks"});
    // The pointer has to be taken here: once the unique_ptr is moved into the list on the next
    // lines, `adapter` is empty.
    adapter_ = adapter.get();
    std::vector<std::unique_ptr<norvane_adapters::LanguageAdapter>> adapters;
    adapters.push_back(std::move(adapter));
    registry = std::make_shared<const norvane_adapters::Registry>(std::move(adapters));
  }
  ScriptedAdapter& adapter() { return *adapter_; }

  SharedRegistry registry;

 private:
  ScriptedAdapter* adapter_;
};

// "Live" differs from "live" only in case, so it is treated as a fixtures file path and fails as a
// missing file. "{}" gives an empty fixtures map, and "[1]" is valid JSON but not an object.
TEST(Effects, LoadEffects) {
  test::PrivateTmp tmp;
  const std::string file = (tmp.path() / "fixtures.json").string();
  std::ofstream(file) << R"({"charge": {"ok": true}})";
  Scripted scripted;
  const Program program = program_with({"charge"});

  const struct {
    std::optional<std::string> text;
    std::string expected;
  } cases[] = {
      {std::nullopt, "none"},
      {"live", "provider"},
      {R"( {"charge": "r", "list": [1, 2]} )",
       R"(fixtures charge={"t":"string","v":"r"} list={"t":"array","v":[{"t":"number","v":1},)"
       R"({"t":"number","v":2}]})"},
      {file, R"(fixtures charge={"t":"object","v":{"ok":{"t":"bool","v":true}}})"},
      {"{}", "fixtures"},
      {"Live",
       "Invalid effects | Reason: Could not read input file \"Live\": No such file or "
       "directory"},
      {"[1]", "Invalid effects | The fixtures file must be a JSON object of effect key to value."},
      {"{", "Invalid effects | Reason: Invalid JSON."},
  };
  // Each case is flattened to one string: the error text, "none", "provider", or "fixtures"
  // followed by key=value pairs. The pairs come out in sorted key order because Fixtures is a
  // std::map.
  for (const auto& c : cases) {
    const auto source = load_effects(c.text, program, {}, scripted.registry);
    std::string actual;
    if (!source) {
      actual = test::shown(source.error());
    } else if (std::holds_alternative<EffectSource::None>(source->kind)) {
      actual = "none";
    } else if (std::holds_alternative<EffectProvider>(source->kind)) {
      actual = "provider";
    } else {
      actual = "fixtures";
      for (const auto& [key, value] : std::get<Fixtures>(source->kind)) {
        actual += " " + key + "=" + shown(value);
      }
    }
    EXPECT_EQ(actual, c.expected) << c.text.value_or("<absent>");
  }
}

// "other" is not an effect of the program and never reaches the adapter: `effect_calls` lists only
// the four program keys. "silent" does reach the adapter but has no scripted answer, and that
// becomes "has no local handler". A plain error and a non-plain error both end up as "failed:
// <message>".
TEST(Effects, LiveProviderRunsTheAdapter) {
  Scripted scripted;
  scripted.adapter().effect_answers.emplace("greet", json{{"hello", 1}});
  scripted.adapter().effect_answers.emplace("broken", std::unexpected(CliError::plain("boom")));
  scripted.adapter().effect_answers.emplace("missing", std::unexpected(CliError("No compiler")));
  LiveEffectProvider live(program_with({"greet", "broken", "missing", "silent"}), {}, scripted.registry);

  const struct {
    const char* key;
    std::string expected;
  } cases[] = {
      {"greet", R"({"t":"object","v":{"hello":{"t":"number","v":1}}})"},
      {"other", "error: no effect `other` in the compiled program"},
      {"broken", "error: effect `broken` failed: boom"},
      {"missing", "error: effect `missing` failed: No compiler"},
      {"silent", "error: effect `silent` has no local handler"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(live(c.key, Value::null(), kCaller)), c.expected) << c.key;
  EXPECT_THAT(scripted.adapter().effect_calls, ::testing::ElementsAre("greet", "broken", "missing", "silent"));
}

// The counting provider answers with key#call-number plus the input's canonical text, and fails
// for "down". Three successes are recorded; the failure is not, so the copy has 3 entries.
TEST(Effects, RecordThenReplay) {
  int calls = 0;
  EffectProvider counting = [&calls](std::string_view key, const Value& input, const EffectCaller&) {
    ++calls;
    if (key == "down") return std::expected<Value, HostError>(std::unexpected(HostError{"down"}));
    return std::expected<Value, HostError>(
        Value::string(std::string(key) + "#" + std::to_string(calls) + " " + shown(input)));
  };
  auto recording = std::make_shared<Recording>();
  RecordingEffectProvider recorder(std::move(counting), recording);
  const Value input = json_to_value(json::parse(R"({"b": 1, "a": [true]})"));
  ASSERT_TRUE(recorder("charge", input, kCaller));
  ASSERT_TRUE(recorder("charge", input, kCaller));
  ASSERT_TRUE(recorder("count", Value::number(1), kCaller));
  EXPECT_EQ(outcome(recorder("down", input, kCaller)), "error: down");
  EXPECT_EQ(recording->copy().size(), 3u);

  auto replay = std::get<EffectProvider>(replay_setup(recording).kind);
  // Clearing the shared recording after `replay_setup` shows that the replay answers from its own
  // copy.
  recording->calls.clear();
  const struct {
    const char* key;
    const char* input;
    std::string expected;
  } cases[] = {
      // Member order does not matter, and the earliest recording answers.
      {"charge", R"({"a": [true], "b": 1.0})",
       R"({"t":"string","v":"charge#1 {\"t\":\"object\",\"v\":{\"a\":{\"t\":\"array\",\"v\":)"
       R"([{\"t\":\"bool\",\"v\":true}]},\"b\":{\"t\":\"number\",\"v\":1}}}"})"},
      {"count", "1.0", R"({"t":"string","v":"count#3 {\"t\":\"number\",\"v\":1}"})"},
      {"count", "2", "error: no recorded result for effect `count` with this input"},
      {"down", R"({"a": [true], "b": 1})",
       "error: no recorded result for effect `down` with this input"},
  };
  // First case: reordered members and 1.0 instead of 1 give the same canonical text, and
  // "charge#1" wins over "charge#2" because the earliest call answers. `count` with input 2 has no
  // recording, and `down` was never recorded because it failed.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(replay(c.key, json_to_value(json::parse(c.input)), kCaller)), c.expected) << c.key;
  }
  // All 4 calls were the recorder's; replaying never reached the counting provider.
  EXPECT_EQ(calls, 4);
}

// Fixtures are reported with their entry count, so a test can see they passed through a setup
// intact.
std::string kind_of(const EffectSource& source) {
  if (std::holds_alternative<EffectSource::None>(source.kind)) return "none";
  if (const auto* fixtures = std::get_if<Fixtures>(&source.kind)) {
    return "fixtures " + std::to_string(fixtures->size());
  }
  return "provider";
}

// None and fixtures come out of both `effect_setup` and `fault_case` unchanged. `canned` itself
// still holds its fixture afterwards, because only a provider is taken out of the source.
TEST(Effects, SourceOfEachRun) {
  auto recording = std::make_shared<Recording>();
  Fixtures fixtures;
  fixtures.emplace("charge", Value::string("__fail__"));
  EffectSource none{};
  EffectSource canned{fixtures};
  EffectSource provider{EffectProvider([](std::string_view, const Value&, const EffectCaller&) {
    return std::expected<Value, HostError>(Value::string("live"));
  })};
  EXPECT_EQ(kind_of(effect_setup(none, recording)), "none");
  EXPECT_EQ(kind_of(fault_case(none, recording)), "none");
  EXPECT_EQ(kind_of(effect_setup(canned, recording)), "fixtures 1");
  EXPECT_EQ(kind_of(fault_case(canned, recording)), "fixtures 1");
  EXPECT_EQ(kind_of(canned), "fixtures 1");

  // The baseline records the provider's answers; a probe replays them only.
  auto baseline = effect_setup(provider, recording);
  ASSERT_EQ(kind_of(baseline), "provider");
  // This call goes through the recording wrapper, so its null input and its result land in
  // `recording`.
  EXPECT_EQ(outcome(std::get<EffectProvider>(baseline.kind)("charge", Value::null(), kCaller)),
            R"({"t":"string","v":"live"})");
  // `effect_setup` moved the provider's value out, but the variant still holds the EffectProvider
  // alternative. `fault_case` therefore still builds a replay. The replay answers the recorded
  // null input, rejects input 1, and finds nothing in a fresh empty recording.
  auto probe = fault_case(provider, recording);
  EXPECT_EQ(outcome(std::get<EffectProvider>(probe.kind)("charge", Value::null(), kCaller)),
            R"({"t":"string","v":"live"})");
  EXPECT_EQ(outcome(std::get<EffectProvider>(probe.kind)("charge", Value::number(1), kCaller)),
            "error: no recorded result for effect `charge` with this input");
  EXPECT_EQ(outcome(std::get<EffectProvider>(
                fault_case(provider, std::make_shared<Recording>()).kind)("charge", Value::null(), kCaller)),
            "error: no recorded result for effect `charge` with this input");
}

// Numbers become doubles. So -3 comes back as "-3.0", and 2^64−1 rounds to 18446744073709552000,
// printed as 1.8446744073709552e+19. Object members come back in sorted key order.
TEST(Effects, JsonToValueAndBack) {
  const struct {
    const char* json;
    const char* value;
    const char* back;
  } cases[] = {
      {"null", R"({"t":"null"})", "null"},
      {"[true,false]", R"({"t":"array","v":[{"t":"bool","v":true},{"t":"bool","v":false}]})",
       "[true,false]"},
      {"-3", R"({"t":"number","v":-3})", "-3.0"},
      {"18446744073709551615", R"({"t":"number","v":18446744073709552000})",
       "1.8446744073709552e+19"},
      {"0.5", R"({"t":"number","v":0.5})", "0.5"},
      {R"("é\n")", R"({"t":"string","v":"é\n"})", R"("é\n")"},
      {R"({"b":{},"a":[]})",
       R"({"t":"object","v":{"a":{"t":"array","v":[]},"b":{"t":"object","v":{}}}})",
       R"({"a":[],"b":{}})"},
  };
  for (const auto& c : cases) {
    const Value value = json_to_value(json::parse(c.json));
    EXPECT_EQ(shown(value), c.value) << c.json;
    EXPECT_EQ(value_to_json(value).dump(), c.back) << c.json;
  }

  // Values that have no JSON form become null. Inside an array, each infinity becomes null on its
  // own.
  const struct {
    std::optional<Value> value;
    const char* json;
  } engine_only[] = {
      {std::nullopt, "null"},
      {Value::undefined(), "null"},
      {Value::ref(3), "null"},
      {Value::number(std::nan("")), "null"},
      {Value::array({Value::number(std::numeric_limits<double>::infinity()),
                     Value::number(-std::numeric_limits<double>::infinity())}),
       "[null,null]"},
  };
  for (const auto& c : engine_only) EXPECT_EQ(value_to_json(c.value).dump(), c.json);
}

// A file may nest as deeply as its author likes: converting it must not
// exhaust the stack, and fixtures the store could never hold are refused.
TEST(Effects, DeeplyNestedJson) {
  // 200000 nested arrays: this succeeds only if both conversions avoid one native stack frame per
  // level.
  constexpr int kDepth = 200000;
  const std::string text = std::string(kDepth, '[') + std::string(kDepth, ']');
  const Value value = json_to_value(json::parse(text));
  const json back = value_to_json(value);
  // The count starts at 1 because the innermost empty array ends the loop without being counted.
  // That makes `depth` equal the number of opening brackets.
  int depth = 1;
  for (const json* at = &back; !at->empty(); at = &at->front()) ++depth;
  EXPECT_EQ(depth, kDepth);

  // The same nesting used as a fixture value is refused by `load_effects`. The error names the
  // key, followed by the canonical encoder's depth error.
  Scripted scripted;
  const auto source =
      load_effects(R"({"charge": )" + text + "}", program_with({"charge"}), {}, scripted.registry);
  ASSERT_FALSE(source);
  EXPECT_EQ(test::shown(source.error()),
            "Invalid effects | Reason: `charge`: continuation encoding is invalid: value nests "
            "too deeply to be written as JSON");
}

}  // namespace
}  // namespace norvane_verify::bench
