/*
 * Tests how runtime values and whole continuations turn into value JSON and continuation JSON and
 * back, comparing exact bytes. Every result goes through `shown`, so a success (re-encoded) and a
 * failure (the error's display text) can both be checked against one expected string. Value tests
 * cover the tagged form, number spelling and strict reading. Continuation tests start from the
 * `kitchen_sink.json` fixture, either round-tripping it or altering one snippet to reach a given
 * error. They also cover absorbing inline collections, the nesting-depth limit and a million-cell
 * heap.
 */
#include "engine/state/encode.hpp"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "engine/state/heap.hpp"
#include "engine/state/json.hpp"
#include "engine/state/test_values.hpp"

namespace nrx_state::encode {
namespace {

using continuation::ExecutionStatus;
using heap::HeapCell;
using json::Json;
using namespace nrx_state::testing;

// The fixture is read in binary mode, so its bytes are kept exactly for byte-for-byte comparison.
// If `NORVANE_SOURCE_DIR` is unset, the failure is recorded and the path falls back to the current
// directory, so the test still runs and reports its own mismatch.
std::string read_fixture(const std::string& name) {
  const char* root = std::getenv("NORVANE_SOURCE_DIR");
  if (!root) ADD_FAILURE() << "NORVANE_SOURCE_DIR is not set";
  std::ifstream in(std::string(root ? root : ".") + "/engine/state/testdata/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The value JSON text, or the error's display text.
template <class T>
std::string shown(const std::expected<T, StateError>& result) {
  // A failed result turns into its display text. A decoded value or continuation is encoded again
  // and dereferenced, so only inputs whose decoded form can be re-encoded are passed in.
  if (!result) return result.error().display();
  if constexpr (std::is_same_v<T, std::string>) {
    return *result;
  } else if constexpr (std::is_same_v<T, Value>) {
    return *encode_value(*result);
  } else {
    return *encode_continuation(*result);
  }
}

// Only the first occurrence of `from` is replaced. If the snippet is missing from the fixture, the
// failure names the snippet and the text is returned unchanged, instead of leading to a confusing
// decode result.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The expected text shows members in sorted key order. `join`, `reentries`, `heap`, `iterating`
// and `func_refs` are left out when empty, while `try_stack`, `pending` and `result` are still
// written. The one frame holds a single undefined local.
TEST(EncodeContinuation, WritesAFreshContinuationExactly) {
  auto text = encode_continuation(Continuation::start("e1", "abc", 1, "ts.subset.v1", 0, 1));
  EXPECT_EQ(shown(text),
            R"({"artifact_hash":"abc","engine_format_version":1,"execution_id":"e1","frames":[{"func_id":0,"locals":[{"t":"undefined"}],"pc":0}],"language_semantics_version":"ts.subset.v1","pending":null,"result":null,"revision":0,"stack":[],"status":"runnable","try_stack":[]})");
}

struct EncodeCase {
  Value value;
  const char* expected;
};

TEST(EncodeValue, WritesTheTaggedForm) {
  const EncodeCase cases[] = {
      {arr({num(1), str("a")}), R"({"t":"array","v":[{"t":"number","v":1},{"t":"string","v":"a"}]})"},
      {num(std::numeric_limits<double>::quiet_NaN()), R"({"t":"number","v":"NaN"})"},
      {num(-nan_with_payload(7)), R"({"t":"number","v":"NaN"})"},
      {num(-std::numeric_limits<double>::infinity()), R"({"t":"number","v":"-Infinity"})"},
      {num(std::numeric_limits<double>::infinity()), R"({"t":"number","v":"Infinity"})"},
      {num(-0.0), R"({"t":"number","v":-0})"},
      {Value::undefined(), R"({"t":"undefined"})"},
      {Value::null(), R"({"t":"null"})"},
      {Value::boolean(false), R"({"t":"bool","v":false})"},
      {ref(7), R"({"t":"ref","v":7})"},
      {obj({{"b", num(2)}, {"a", num(1)}}), R"({"t":"object","v":{"a":{"t":"number","v":1},"b":{"t":"number","v":2}}})"},
      {str("\x01\x7f\xc2\x85\xc3\xa9\t\"/"), R"({"t":"string","v":"\u0001\u007f\u0085é\t\"/"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(encode_value(c.value)), c.expected);
}

// Numbers take a shortcut for integers; the text must still be the engine
// JSON writer's.
TEST(EncodeValue, NumbersAreWrittenAsTheJsonWriterWritesThem) {
  // The list crosses integer-shortcut edges: 2^53 - 1, 2^53, 2^64 (beyond u64), 1e21 and 1e22
  // around the switch to exponent form, the smallest subnormal and the largest double.
  const double numbers[] = {0, 1, -1, 2.5, 100, 1e15, 1e21, 1e22, 0.1 + 0.2, 1e-7, -123456789,
                            9007199254740991.0, 9007199254740992.0, 18446744073709551616.0, 5e-324,
                            std::numeric_limits<double>::max(), -4294967296.0, 0.5, 123.456};
  for (double n : numbers) {
    // The reference text comes from passing the same tagged tree through the general `Json`
    // writer. Any shortcut inside `encode_value` therefore has to match that writer character for
    // character.
    std::string expected = Json(Json::Object{{"t", Json("number")}, {"v", Json(n)}}).stringify();
    EXPECT_EQ(shown(encode_value(num(n))), expected) << n;
  }
}

struct DecodeCase {
  std::string input;
  const char* expected;  // value JSON of the result, or the error's display text
};

// Tags are case-sensitive, and only "NaN", "Infinity" and "-Infinity" may stand in for a
// non-finite number. 1e400 overflows and is refused. An extra `v` on null is ignored. "cell" and
// "hole" are heap-cell tags, not values. A ref must fit u32: -1 fails the u64 read, and 4294967296
// = 2^32 overflows. Invalid UTF-8, trailing text and empty input fail before the tagged form is
// read.
TEST(DecodeValue, ReadsTheTaggedFormStrictly) {
  const DecodeCase cases[] = {
      {R"({"t":"number","v":"NaN"})", R"({"t":"number","v":"NaN"})"},
      {R"({"t":"number","v":"nan"})",
       "continuation encoding is invalid: number value must be finite or NaN/Infinity/-Infinity"},
      {R"({"t":"number","v":1e400})", "continuation encoding is invalid: number value"},
      {R"({"t":"number","v":true})", "continuation encoding is invalid: number value"},
      {R"({"t":"null","v":5})", R"({"t":"null"})"},
      {R"({"t":"bool","v":1})", "continuation encoding is invalid: bool value"},
      {R"({"t":"bool"})", "continuation encoding is invalid: missing field `v`"},
      {R"({"v":1})", "continuation encoding is invalid: missing field `t`"},
      {R"({"t":1})", "continuation encoding is invalid: expected string"},
      {R"([])", "continuation encoding is invalid: expected object"},
      {R"({"t":"Null"})", "unsupported value encoding"},
      {R"({"t":"cell","v":{"t":"null"}})", "unsupported value encoding"},
      {R"({"t":"hole"})", "continuation encoding is invalid: hole is a heap cell, not a value"},
      {R"({"t":"ref","v":-1})", "continuation encoding is invalid: expected u64"},
      {R"({"t":"ref","v":4294967296})", "continuation encoding is invalid: u32 overflow"},
      {R"({"t":"string","v":5})", "continuation encoding is invalid: expected string"},
      {R"({"t":"array","v":{}})", "continuation encoding is invalid: expected array"},
      {R"({"t":"object","v":[]})", "continuation encoding is invalid: expected object"},
      {R"({"t":"object","v":{"b":{"t":"null"},"a":{"t":"bool","v":true}}})",
       R"({"t":"object","v":{"a":{"t":"bool","v":true},"b":{"t":"null"}}})"},
      {R"({"t":"array","v":[{"t":"undefined"},{"t":"x"}]})", "unsupported value encoding"},
      {"{\"t\":\"string\",\"v\":\"\xff\"}", "continuation encoding is invalid: value is not utf-8"},
      {R"({"t":"null"} x)", "continuation encoding is invalid: trailing data"},
      {"", "continuation encoding is invalid: unexpected end"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(decode_value(c.input)), c.expected) << c.input;
}

// An exact round trip means the fixture is already in canonical form, with sorted keys and empty
// members left out. It also means its collections already live in the heap, so absorbing adds no
// cells and the heap stays at 7.
TEST(DecodeContinuation, KitchenSinkSurvivesDecodeAndEncode) {
  const std::string text = read_fixture("kitchen_sink.json");
  auto decoded = decode_continuation(text);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
  EXPECT_EQ(shown(encode_continuation(*decoded)), text);
  EXPECT_EQ(decoded->status, ExecutionStatus::Suspended);
  EXPECT_EQ(decoded->heap.size(), 7u);
  EXPECT_TRUE(std::isnan(*decoded->frames[0].locals[1].get_if<double>()));
}

// The SQLite host parses each checkpoint body, sets its revision and writes
// it again with the tree writer; that must be the encoding with the revision.
TEST(DecodeContinuation, JsonRewriteOfTheRevisionMatchesTheEncoding) {
  // Each pass parses the current encoding into a tree, overwrites `revision` there and stringifies
  // it. The result must match a direct encode with the same revision, down to where `revision`
  // sits among the sorted members. 1<<60 is far above 2^53.
  auto decoded = decode_continuation(read_fixture("kitchen_sink.json"));
  ASSERT_TRUE(decoded.has_value());
  for (std::uint64_t revision : {std::uint64_t{43}, std::uint64_t{1} << 60}) {
    auto tree = Json::parse(*encode_continuation(*decoded));
    ASSERT_TRUE(tree.has_value());
    tree->object().insert_or_assign("revision", Json(revision));
    decoded->revision = revision;
    EXPECT_EQ(tree->stringify(), shown(encode_continuation(*decoded))) << revision;
  }
}

struct MutationCase {
  std::string from;
  std::string to;
  const char* expected;
};

// Each case alters one snippet of the fixture. The first case drops a UTF-8 continuation byte and
// leaves a lone lead byte, which gives the continuation-level message rather than the value one.
// The report names `b`, not `zz`, even though `zz` comes first in the text.
TEST(DecodeContinuation, MutationsGiveEachMessage) {
  const std::string text = read_fixture("kitchen_sink.json");
  const std::string bad = "continuation encoding is invalid: ";
  const MutationCase cases[] = {
      {"exec_\xc3\xbc_1", "exec_\xc3_1", "continuation is not utf-8"},
      {R"({"artifact_hash")", R"({"zz":1,"b":2,"artifact_hash")", "unknown continuation field `b`"},
      {R"(,"pending":{"kind":{"correlation_key":null,"event_name":"approve","type":"event","wait_id":"exec:approve::7"},"type":"wait"})",
       "", "missing field `pending`"},
      {R"("execution_id":"exec_ü_1")", R"("execution_id":5)", "expected string"},
      {R"("stack":[{"t":"ref","v":4},{"t":"number","v":"Infinity"},{"t":"string","v":""}])", R"("stack":{})",
       "expected array"},
      {R"("revision":42)", R"("revision":-1)", "expected u64"},
      {R"("engine_format_version":1)", R"("engine_format_version":4294967296)", "u32 overflow"},
      {R"("status":"suspended")", R"("status":"Suspended")", "unknown status"},
      {R"("kind":"any")", R"("kind":"some")", "unknown join kind `some`"},
      {R"("state":"active")", R"("state":"done")", "unknown join state `done`"},
      {R"("phase":"detached")", R"("phase":"won")", "unknown branch phase `won`"},
      {R"("type":"wait"})", R"("type":"sleep"})", "unknown pending op"},
      {R"("type":"event","wait_id")", R"("type":"signal","wait_id")", "unknown wait kind"},
      {R"({"key":"charge","type":"effect"})", R"({"key":"charge","type":"sleep"})", "unknown branch op `sleep`"},
      {R"({"t":"hole"})", R"({"t":"cellar"})", "unknown heap cell `cellar`"},
      {R"({"t":"bool","v":true})", R"({"t":"bool","v":1})", "bool value"},
      {R"({"t":"number","v":"NaN"})", R"({"t":"number","v":"nan"})",
       "number value must be finite or NaN/Infinity/-Infinity"},
      {R"({"t":"number","v":-1.5})", R"({"t":"number","v":-1e400})", "number value"},
      {R"({"t":"null"})", R"({"t":"hole"})", "hole is a heap cell, not a value"},
      {R"({"t":"undefined"}])", R"({"t":"cell","v":{"t":"null"}}])", "unsupported value encoding"},
      {R"("winner_branch":null)", R"("winner_branch":null,"extra":1)", "unknown join field `extra`"},
      {R"("index":4,)", R"("index":4,"extra":1,)", "unknown join branch field `extra`"},
      {R"({"next":2,"site":3})", R"({"next":2,"site":3,"x":0})", "unknown reentry field `x`"},
      {R"({"next":2,"site":3})", R"({"site":3})", "missing field `next`"},
      {R"("finally":null,"frame":0,)", R"("frame":0,)", "missing field `finally`"},
      {R"("correlation_key":null,)", "", "missing field `correlation_key`"},
      {R"("error":null,"index":4,)", R"("index":4,)", "missing field `error`"},
      {R"({"env":3,"func":2,"t":"closure"})", R"({"env":3,"t":"closure"})", "missing field `func`"},
      {R"("pending":{"kind")", R"("pending":{"x")", "missing field `kind`"},
      {R"({"t":"array","v":[]})", R"({"t":"array"})", "missing field `v`"},
      {R"("iterating":[6,6])", R"("iterating":[6,-6])", "expected u64"},
      {R"("func_refs":[null,null,4,null])", R"("func_refs":[null,"4"])", "expected u64"},
      {R"("join":{)", R"("join":[{)", "expected array delimiter"},
      {R"("try_stack":[)", R"("try_stack":[5,)", "expected object"},
  };
  for (const auto& c : cases) {
    std::string mutated = replaced(text, c.from, c.to);
    // "unsupported value encoding" is displayed without the "continuation encoding is invalid"
    // prefix, so only the other messages get `bad` in front.
    std::string expected = c.expected == std::string("unsupported value encoding") ? c.expected : bad + c.expected;
    EXPECT_EQ(shown(decode_continuation(mutated)), expected) << c.to;
  }
}

// Absent and null optional members decode the same way. On writing, `try_stack` always appears,
// while the other optional members are left out when empty.
TEST(DecodeContinuation, OptionalMembersMayBeAbsentOrNull) {
  const std::string base =
      R"({"artifact_hash":"h","engine_format_version":1,"execution_id":"e","frames":[],)"
      R"("language_semantics_version":"ts.subset.v1","pending":null,"result":null,"revision":0,)"
      R"("stack":[],"status":"running")";
  const std::string written =
      R"({"artifact_hash":"h","engine_format_version":1,"execution_id":"e","frames":[],)"
      R"("language_semantics_version":"ts.subset.v1","pending":null,"result":null,"revision":0,)"
      R"("stack":[],"status":"running","try_stack":[]})";
  EXPECT_EQ(shown(decode_continuation(base + "}")), written);
  EXPECT_EQ(shown(decode_continuation(
                base + R"(,"try_stack":null,"join":null,"reentries":null,"heap":null,"iterating":null,"func_refs":null})")),
            written);
  // All func_refs empty: read, then left out when written.
  EXPECT_EQ(shown(decode_continuation(base + R"(,"func_refs":[null,null]})")), written);
  // A `func_refs` list with any non-null entry is kept with its positions intact: index 0 stays
  // empty and index 1 holds 3.
  auto refs = decode_continuation(base + R"(,"func_refs":[null,3]})");
  ASSERT_TRUE(refs.has_value());
  EXPECT_EQ(refs->func_refs, (std::vector<std::optional<std::uint32_t>>{std::nullopt, 3u}));
  // A try handler without "frame" reads frame 0.
  auto handler = decode_continuation(base + R"(,"try_stack":[{"catch":1,"finally":null,"stack_len":0}]})");
  ASSERT_TRUE(handler.has_value());
  EXPECT_EQ(handler->try_stack.at(0).frame, 0u);
}

// The outer array is absorbed first and takes cell 0, so the local becomes ref 0. The object
// inside it becomes cell 1, and cell 0's element is rewritten to ref 1.
TEST(DecodeContinuation, AbsorbsInlineCollections) {
  const std::string text =
      R"({"artifact_hash":"h","engine_format_version":1,"execution_id":"e",)"
      R"("frames":[{"func_id":0,"locals":[{"t":"array","v":[{"t":"object","v":{}}]}],"pc":0}],)"
      R"("language_semantics_version":"ts.subset.v1","pending":null,"result":null,"revision":0,)"
      R"("stack":[],"status":"running"})";
  auto decoded = decode_continuation(text);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(shown(encode_value(decoded->frames[0].locals[0])), R"({"t":"ref","v":0})");
  ASSERT_EQ(decoded->heap.size(), 2u);
  EXPECT_TRUE(HeapCell::eq(decoded->heap[0], HeapCell{Value::Array{ref(1)}}));
}

// Value JSON deeper than the reader accepts is refused where it is written.
TEST(EncodeValue, RefusesValuesTooDeepToReadBack) {
  // At 499 levels the value is the deepest one that is both written and read back. At 500 it is
  // refused.
  const std::string too_deep =
      "continuation encoding is invalid: value nests too deeply to be written as JSON";
  // Each array level is two JSON levels; the innermost number one more.
  auto deepest = encode_value(nested_arrays(499));
  ASSERT_TRUE(deepest.has_value());
  EXPECT_TRUE(decode_value(*deepest).has_value());
  EXPECT_EQ(shown(encode_value(nested_arrays(500))), too_deep);
  EXPECT_EQ(shown(encode_value(nested_arrays(kDeep))), too_deep);

  // Inside a continuation, the local sits under the frames array, a frame object and the locals
  // array. These extra levels push a 499-level value past the limit. Absorbing moves each array
  // into its own heap cell linked by refs, so the written JSON becomes shallow and encoding
  // succeeds.
  Continuation c = Continuation::start("e1", "abc", 1, "ts.subset.v1", 0, 1);
  c.frames[0].locals[0] = nested_arrays(499);
  EXPECT_EQ(shown(encode_continuation(c)), too_deep);
  ASSERT_TRUE(heap::absorb_continuation(c));
  EXPECT_TRUE(encode_continuation(c).has_value());
}

TEST(Continuation, MillionElementListSurvivesEveryStep) {
  // The list's length is carried by refs, not nesting: each cell is one shallow array. The depth
  // limit therefore never applies, however long the chain.
  const std::uint32_t n = 1'000'000;
  Continuation c = Continuation::start("e1", "abc", 1, "ts.subset.v1", 0, 1);
  c.frames[0].locals[0] = ref(0);
  // Cell k holds a ref to cell k + 1; the last one is empty.
  for (std::uint32_t k = 0; k + 1 < n; ++k) c.heap.push_back(HeapCell{Value::Array{ref(k + 1)}});
  c.heap.push_back(HeapCell{Value::Array{}});
  // `gc_heap` removes only this cell, because nothing refers to it. That brings the heap down to
  // exactly n cells for the size checks that follow.
  c.heap.push_back(HeapCell{Value::Object{}});  // unreachable: collected
  ASSERT_TRUE(heap::absorb_continuation(c));
  heap::gc_heap(c);
  ASSERT_EQ(c.heap.size(), n);
  auto text = encode_continuation(c);
  ASSERT_TRUE(text.has_value());
  auto decoded = decode_continuation(*text);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->heap.size(), n);
  // Re-encoding the decoded continuation must reproduce the first encoding byte for byte. This
  // shows that decode absorbs nothing further and keeps the cell order.
  EXPECT_EQ(shown(encode_continuation(*decoded)), *text);
}

}  // namespace
}  // namespace nrx_state::encode
