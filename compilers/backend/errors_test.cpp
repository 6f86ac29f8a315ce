// What the back end refuses, where it says the fault is, and what it lets
// through to the engine.
#include <gtest/gtest.h>

#include "compilers/backend/backend.hpp"
#include "compilers/backend/ir_text.hpp"
#include "compilers/backend/write.hpp"

namespace nrx_backend {
namespace {

using namespace ir_text;

// `count` statements that each run `per` counted instructions.
std::vector<Text> filler(int count, int per = 2) {
  // Only `per == 2` is told apart: any other value gives the `not` form, which counts one
  // instruction more than the plain expression statement, as the 255 and 256 stretches below show.
  Text statement = per == 2 ? expr(num(1)) : expr(un("not", num(1)));
  // Every element is the same statement text, so `count` statements cost `count * per` counted
  // instructions with nothing else between them.
  return std::vector<Text>(count, statement);
}

// The error lines, or "ok".
std::string outcome(const std::string& ir) {
  // On success the artifact text itself is dropped: only whether compiling worked matters here,
  // and every expected success is the bare string "ok".
  auto artifact = compile_json(ir);
  if (artifact) return "ok";
  std::string lines;
  // Errors are joined with newlines, with no trailing newline, in the order `compile_json` returns
  // them, so each expected string must list them in that same order.
  for (const CompileError& error : artifact.error()) lines += (lines.empty() ? "" : "\n") + error.json_line();
  return lines;
}

// The column is fixed at 1 and the file at "prog.src", the place these tests expect for a node
// wrapped in `at_line`. The keys are in alphabetical order because the comparison is against
// `json_line` text, character for character.
std::string at_line_error(int line, std::string_view message) {
  return fmt::format(R"({{"column":1,"file":"prog.src","line":{},"message":{}}})", line, json_string(message));
}

// Appended straight after the effect's name in backticks, or after "this effect" when the effect's
// key is not a constant, so it begins with a space.
constexpr const char* kInLoop =
    " is called in a loop with an input that changes on each pass; an effect runs once per execution with one input: "
    "call it once with the whole list and loop over its result";

// `name` feeds `SCOPED_TRACE`, so a failing case names itself. `expected` is either "ok" or the
// exact newline-joined error lines.
struct Case {
  const char* name;
  std::string ir;
  std::string expected;
};

// 130 statements of two instructions, the 128th on line 12: alone, they pass
// the budget there.
std::vector<Text> long_body() { return concat(filler(127), concat({at_line(12, expr(num(1)))}, filler(2))); }

TEST(Errors, Table) {
  const Text in_nested = lambda({}, {at_line(3, ret(at_line(4, effect(str("k")))))});
  // 127 statements of two instructions and a return of one or two: 255 or
  // 256 counted before the entry's Return, which yields.
  std::vector<Text> stretch255 = concat(filler(127), {at_line(9, ret(num(1)))});
  // Identical to `stretch255` apart from the `not`, which adds one counted instruction. The case
  // still expects "ok", because the back end inserts its own yield rather than refusing.
  std::vector<Text> stretch256 = concat(filler(127), {at_line(9, ret(un("not", num(1))))});
  // Each case compiles on its own, and the whole error text must match. Cases that pass the
  // language semantics or constants as the third and fourth arguments of `program` test refusals
  // that hold only under those settings.
  const Case cases[] = {
      {"durable operation in a nested function", program({}, {declare(1, in_nested)}),
       at_line_error(4, "`effect` is a durable operation: it may only run in the entry function")},
      {"durable operation in another top-level function",
       document({function(0, "main", {}, {ret(call(1, {}))}, true),
                 function(1, "helper", {}, {at_line(5, expr(at_line(5, sleep(num(1)))))})}),
       at_line_error(5, "`sleep` is a durable operation: it may only run in the entry function")},
      {"255 counted instructions", program({}, stretch255), "ok"},
      // Code that can yield is cut by the back end's own yields; what runs
      // between two of its yield points cannot be.
      {"256 counted instructions get a yield", program({}, stretch256), "ok"},
      // Refused where its own code passes, not again at each call.
      {"a callee that alone passes the budget",
       document({function(0, "main", {}, concat(filler(10), {at_line(7, expr(call(1, {})))}), true),
                 function(1, "helper", {}, long_body())}),
       at_line_error(12, "262 instructions run between two durable operations here; the engine runs at most 255")},
      {"a callee that fits, and the use of its result does not",
       document({function(0, "main", {}, {at_line(7, ret(un("not", call(1, {}))))}, true),
                 function(1, "helper", {}, filler(126))}),
       at_line_error(7, "257 instructions run between two durable operations here; the engine runs at most 255")},
      {"a function that no code the entry runs calls",
       document({function(0, "main", {}, {ret(num(1))}, true), function(1, "helper", {}, long_body()),
                 function(2, "caller", {}, {expr(call(1, {}))})}),
       "ok"},
      // Which closure runs is known only at run time: the call costs the
      // dearest, which passes the budget alone.
      {"the dearest closure alone passes the budget",
       program({1}, concat(concat({declare(2, lambda({}, filler(20))), declare(3, lambda({}, long_body()))}, filler(10)),
                           {at_line(7, expr(call_value(cond(var(1), var(2), var(3)), {})))})),
       at_line_error(12, "262 instructions run between two durable operations here; the engine runs at most 255")},
      {"a bounded loop past the budget gets yields",
       program({}, {at_line(6, for_each(1, true, arr({num(1), num(2), num(3)}), filler(60), 3))}), "ok"},
      {"an unbounded loop compiles", program({}, {for_each(1, true, arr({num(1), num(2), num(3)}), filler(60))}),
       "ok"},
      {"33 operations in a group", program({}, {at_line(2, expr(all(std::vector<Text>(33, sleep(num(1))))))}),
       at_line_error(2, "a concurrent group takes 1 to 32 operations, this one has 33")},
      {"an empty race", program({}, {at_line(2, expr(any({})))}),
       at_line_error(2, "a concurrent group takes 1 to 32 operations, this one has 0")},
      {"a group inside a group", program({}, {expr(all({sleep(num(1)), at_line(3, any({sleep(num(2))}))}))}),
       at_line_error(3, "a concurrent group may only hold effect, sleep, wait and invoke operations, not `any`")},
      {"a call of the entry", program({}, {at_line(2, expr(call(0, {})))}),
       at_line_error(2, "the entry function cannot be called from the program")},
      {"a string of 1048577 bytes", program({}, {at_line(2, ret(str(std::string(1048577, 'a'))))}),
       at_line_error(2, "this string is 1048577 bytes long; the engine allows at most 1048576")},
      {"a property name of 1048577 bytes",
       program({}, {at_line(2, ret(member(obj({}), std::string(1048577, 'k'))))}),
       at_line_error(2, "this property name is 1048577 bytes long; the engine allows at most 1048576")},
      {"a lone surrogate", program({}, {at_line(2, ret(R"({"k":"string","v":"a\ud800b"})"))}),
       at_line_error(2, "text holds a lone surrogate")},
      {"invalid UTF-8", program({}, {at_line(2, ret(str("a\xC3(")))}), at_line_error(2, "text is not valid UTF-8")},
      {"a binding never declared", program({}, {at_line(3, ret(var(42)))}),
       at_line_error(3, "core IR: binding 42 is used but never declared")},
      {"a binding declared twice", program({}, {declare(1), at_line(2, declare(1))}),
       at_line_error(2, "core IR: binding 1 is declared twice")},
      {"a break outside a loop", program({}, {at_line(2, brk())}), at_line_error(2, "core IR: `break` outside a loop")},
      {"a continue naming no loop", program({}, {while_(boolean(true), {at_line(3, cont("x"))})}),
       at_line_error(3, "core IR: `continue` names no enclosing loop labelled `x`")},
      {"an unknown statement", program({}, {at_line(2, R"({"k":"goto"})")}),
       at_line_error(2, "core IR: unknown statement kind `goto`")},
      {"a call of no function", program({}, {at_line(2, ret(call(7, {})))}),
       at_line_error(2, "core IR: no top-level function has the id 7")},
      {"no entry", document({function(0, "main", {}, {})}),
       R"({"column":0,"file":"prog.src","line":0,"message":"core IR: exactly one top-level function must be the entry, found 0"})"},
      {"not JSON", "{\"ir_version\":1,",
       R"({"column":0,"file":"","line":0,"message":"core IR: expected object key at byte 16"})"},
      {"an effect in a loop over its own loop variable",
       program({1}, {for_each(2, true, var(1), {at_line(3, expr(at_line(3, effect(str("charge"), var(2)))))})}),
       at_line_error(3, std::string("`charge`") + kInLoop)},
      {"an effect in a counting loop, its input built from the counter",
       program({}, {while_(bin("lt", var(3), num(3)), {expr(at_line(4, effect(str("step"), obj({{"n", var(3)}}))))},
                           {declare(3, num(0))}, {assign(var(3), num(1), "add")})}),
       at_line_error(4, std::string("`step`") + kInLoop)},
      {"an effect in an inner loop over the outer loop's variable, in a group, with a key not constant",
       program({1, 9}, {for_each(2, true, var(1),
                                 {for_each(4, true, arr({}), {expr(all({at_line(5, effect(var(9), arr({var(2)})))}))})})}),
       at_line_error(5, std::string("this effect") + kInLoop)},
      {"an effect reading a list the loop appends to",
       program({1}, {declare(5, arr({})),
                     for_each(2, true, var(1), {push(var(5), var(2)), expr(at_line(6, effect(str("save"), var(5))))})}),
       at_line_error(6, std::string("`save`") + kInLoop)},
      {"an effect in a loop with an input the loop leaves alone",
       program({1, 9}, {for_each(2, true, var(1), {expr(effect(str("notify"), var(9)))})}), "ok"},
      {"an unknown builtin", program({}, {at_line(2, ret(builtin("sqrt", {num(2)})))}),
       at_line_error(2, "core IR: unknown builtin `sqrt`")},
      {"a builtin with too many arguments", program({}, {at_line(2, ret(builtin("floor", {num(2), num(1)})))}),
       at_line_error(2, "core IR: builtin `floor` takes 1 argument, not 2")},
      {"a builtin of another language", program({}, {at_line(2, ret(builtin("to_fixed", {num(2), num(1)})))}, "py.subset.v1"),
       at_line_error(2, "core IR: builtin `to_fixed` does not exist under py.subset.v1")},
      {"a constant holding a call", program({}, {}, "ts.subset.v1", {at_line(3, constant(5, arr({call(0, {})})))}),
       at_line_error(3, "core IR: a constant's value may not hold a `call` node")},
      {"a constant holding a comparison", program({}, {}, "ts.subset.v1", {at_line(3, constant(5, bin("lt", num(1), num(2))))}),
       at_line_error(3, "core IR: a constant's value may not hold a `binary comparison` node")},
      {"a constant reading a later one",
       program({}, {}, "ts.subset.v1", {at_line(3, constant(5, var(6))), constant(6, num(1))}),
       at_line_error(3, "core IR: a constant's value may read only an earlier constant, not binding 6")},
      {"an assignment to a constant", program({}, {at_line(4, assign(var(5), num(2)))}, "ts.subset.v1", {constant(5, num(1))}),
       at_line_error(4, "core IR: binding 5 is a constant and cannot be assigned")},
      {"a loop variable that is a constant",
       program({}, {at_line(4, for_each(5, false, arr({}), {}))}, "py.subset.v1", {constant(5, num(1))}),
       at_line_error(4, "core IR: binding 5 is a constant and cannot be assigned")},
      {"a constant declared again", program({}, {at_line(4, declare(5))}, "ts.subset.v1", {constant(5, num(1))}),
       at_line_error(4, "core IR: binding 5 is declared twice")},
      {"a missing member", program({}, {at_line(2, R"({"k":"if","then":[]})")}),
       at_line_error(2, "core IR: missing member `test`")},
  };
  // The loop uses `EXPECT_EQ` and not `ASSERT_EQ`, so a mismatch still lets the remaining cases
  // run and report.
  for (const Case& c : cases) {
    // The trace carries the case name into any failure from the line below.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.ir), c.expected);
  }
}

// A document with the front end's own refusals.
Text with_refusals(const Text& document, const std::vector<Text>& refusals) {
  // Drops the document's last character and reopens the object with a `refusals` member. This
  // needs the text to end with the top-level object's closing brace and no trailing whitespace, or
  // the result is not the intended JSON.
  return document.substr(0, document.size() - 1) + R"(,"refusals":[)" + join(refusals) + "]}";
}

// A front-end refusal has line, column and message but no file. The cases below show the file
// defaulting to "prog.src" in the reported error.
Text refused_at(int line, int column, std::string_view message) {
  return fmt::format(R"({{"line":{},"column":{},"message":{}}})", line, column, json_string(message));
}

// Like `at_line_error`, but with an explicit column, since front-end refusals carry their own. The
// keys are again in `json_line` order.
std::string error_at(int line, int column, std::string_view message) {
  return fmt::format(R"({{"column":{},"file":"prog.src","line":{},"message":{}}})", column, line, json_string(message));
}

// One compile reports every refusal, in source order, each once.
TEST(Errors, EveryRefusalAtOnce) {
  const Text every_kind = document(
      {function(0, "main", {1},
                {at_line(2, expr(at_line(2, all(std::vector<Text>(33, sleep(num(1))))))),
                 declare(2, lambda({}, {at_line(3, ret(at_line(4, effect(str("k")))))})), at_line(6, expr(call(0, {}))),
                 for_each(3, true, var(1), {expr(at_line(8, effect(str("charge"), var(3))))}),
                 at_line(9, expr(call(1, {}))), at_line(10, ret(str(std::string(1048577, 'a'))))},
                true),
       function(1, "helper", {}, long_body())});
  const std::string back_end_lines =
      at_line_error(2, "a concurrent group takes 1 to 32 operations, this one has 33") + "\n" +
      at_line_error(4, "`effect` is a durable operation: it may only run in the entry function") + "\n" +
      at_line_error(6, "the entry function cannot be called from the program") + "\n" +
      at_line_error(8, std::string("`charge`") + kInLoop) + "\n" +
      at_line_error(10, "this string is 1048577 bytes long; the engine allows at most 1048576") + "\n" +
      at_line_error(12, "262 instructions run between two durable operations here; the engine runs at most 255");
  // The front-end refusals are deliberately given out of order (20, 3, 6). One of them repeats the
  // back end's own line-6 message, which the expected text lists only once.
  const Case cases[] = {
      {"the back end's refusals of every kind", every_kind, back_end_lines},
      {"the front end's, merged with the back end's in source order, each once",
       with_refusals(program({}, {at_line(6, expr(call(0, {})))}),
                     {refused_at(20, 2, "late"), refused_at(3, 7, "early"),
                      refused_at(6, 1, "the entry function cannot be called from the program")}),
       error_at(3, 7, "early") + "\n" + at_line_error(6, "the entry function cannot be called from the program") + "\n" +
           error_at(20, 2, "late")},
      {"the front end's alone: a program that is whole for the back end",
       with_refusals(program({}, {ret(num(1))}), {refused_at(2, 3, "no")}), error_at(2, 3, "no")},
      {"the front end's alone: what the back end cannot lower is a consequence of them",
       with_refusals(program({}, {at_line(3, ret(var(42)))}), {refused_at(2, 3, "no")}), error_at(2, 3, "no")},
      {"a refusal naming another file",
       with_refusals(program({}, {}), {R"({"file":"other.src","line":1,"column":1,"message":"no"})"}),
       R"({"column":1,"file":"other.src","line":1,"message":"no"})"},
      {"a refusal without its place", with_refusals(program({}, {}), {R"({"message":"no"})"}),
       R"({"column":0,"file":"prog.src","line":0,"message":"core IR: missing member `line`"})"},
  };
  // The same trace-and-compare loop as in the first table.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.ir), c.expected);
  }
}

TEST(Errors, EngineLimits) {
  std::vector<Text> functions = {function(0, "main", {}, {}, true)};
  for (int id = 1; id <= 1024; ++id) functions.push_back(function(id, "f", {}, {}));
  EXPECT_EQ(outcome(document(functions)),
            R"({"column":0,"file":"prog.src","line":0,"message":"the program has 1025 functions; the engine allows at most 1024"})");

  std::vector<Text> declares;
  // Bindings 0 through 4096 make 4097 declarations, each taking one local slot, as the expected
  // message counts.
  for (int binding = 0; binding < 4097; ++binding) declares.push_back(declare(binding));
  EXPECT_EQ(outcome(program({}, declares)),
            at_line_error(1, "this function needs 4097 local slots; the engine allows at most 4096"));

  // 50000 statements of two instructions make 100000. The expected total of 100002 counts two more
  // than the statements themselves.
  EXPECT_EQ(outcome(program({}, filler(50000))),
            at_line_error(1, "this function compiles to 100002 instructions; the engine allows at most 100000"));
}

TEST(Errors, NestingDepthIsBounded) {
  Text deep = num(1);
  for (int level = 0; level < 600; ++level) deep = un("neg", deep);
  EXPECT_EQ(outcome(program({}, {at_line(2, ret(deep))})),
            at_line_error(2, "core IR: nodes nested deeper than 500 levels"));
  std::string brackets(5000, '[');
  EXPECT_EQ(outcome(brackets), R"({"column":0,"file":"","line":0,"message":"core IR: nesting too deep at byte 2048"})");
}

// Two compiles of the same text must give identical bytes. Changing the first letter of the
// "total: " string must change the hash.
TEST(Artifact, SameInputSameBytesAndOneCharacterChangesTheHash) {
  std::string ir = program({1}, {ret(bin("add", str("total: "), effect(str("price"), var(1))))});
  auto first = compile_json(ir);
  auto second = compile_json(ir);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  std::string changed = ir;
  // Replaces just the one character at the first "total". That occurrence is inside the string
  // literal, so the program's shape stays the same.
  changed.replace(changed.find("total"), 1, "T");
  auto third = compile_json(changed);
  ASSERT_TRUE(third);
  // 71 is the 7 characters of "sha256:" plus 64 hex digits. If "sha256:" were absent, `find` would
  // return npos and `substr` would throw.
  auto hash_of = [](const std::string& text) { return text.substr(text.find("sha256:"), 71); };
  EXPECT_NE(hash_of(*first), hash_of(*third));
  // The hash covers the text written with an empty hash.
  std::string unhashed = *first;
  // This leaves the `artifact_hash` value as an empty string. `write::sha256` must return the same
  // "sha256:"-prefixed form for the comparison below to hold.
  unhashed.erase(unhashed.find("sha256:"), 71);
  EXPECT_EQ(hash_of(*first), write::sha256(unhashed));
}

// The program holds one sleep inside a concurrent group. That is what the expected required
// features and host capabilities in the envelope reflect.
TEST(Artifact, EnvelopeAndText) {
  auto artifact = compile_json(program(
      {}, {ret(arr({num(0.30000000000000004), num(1e21), str("-0"), R"({"k":"number","v":"-0"})",
                    R"({"k":"number","v":"NaN"})", R"({"k":"number","v":"-Infinity"})", str("a\x01\"\\\t\n"),
                    all({sleep(num(1))})}))}));
  // On failure, the first compile error is printed as its JSON line.
  ASSERT_TRUE(artifact) << artifact.error().front().json_line();
  EXPECT_TRUE(artifact->starts_with(
      R"({"envelope":{"artifact_hash":"sha256:)"));
  // The envelope fields are matched as one exact substring, so both their order and the order
  // within each list are part of what is checked.
  EXPECT_NE(artifact->find(
                R"("engine_format_version":1,"frontend_id":"test","frontend_version":"26.10.3","language_semantics_version":"ts.subset.v1",)"
                R"("required_engine_features":["durable.sleep","durable.concurrent_group"],)"
                R"("required_host_capabilities":["host.persist_checkpoint","host.timer"],"runtime_modules":[]})"),
            std::string::npos);
  // 0.1+0.2 keeps all 17 significant digits, 1e21 is written "1e+21", -0 stays a number, and NaN
  // and -Infinity become strings. In the string, the quote, the backslash, the tab and the newline
  // are escaped, while the 0x01 byte is written raw.
  for (const char* written : {R"("v":0.30000000000000004})", R"("v":1e+21})", R"("v":-0})", R"("v":"NaN"})",
                              R"("v":"-Infinity"})", "\"v\":\"a\x01\\\"\\\\\\t\\n\"}"}) {
    EXPECT_NE(artifact->find(written), std::string::npos) << written;
  }
  EXPECT_EQ(artifact->find("\\u"), std::string::npos);
}

}  // namespace
}  // namespace nrx_backend
