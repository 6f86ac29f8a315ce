// Short builders of core IR JSON text, for the helper functions, the tests
// and the benchmarks:
// programs read as what they do rather than as JSON.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

namespace nrx_backend::ir_text {

using Text = std::string;

// Separators depend on whether `out` is still empty, so leading empty items leave no comma: {"",
// "a"} gives "a", and an empty vector gives empty text, which the list builders turn into `[]`.
inline Text join(const std::vector<Text>& items) {
  Text out;
  for (const Text& item : items) {
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

// Escapes only the quote, the backslash and the newline; any other byte, control characters
// included, is copied as it is. For example `a"b` becomes `"a\"b"`.
inline Text json_string(std::string_view text) {
  Text out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// A span on line `line`, so errors can be told apart by their line.
inline Text at(std::uint32_t line) { return fmt::format(R"("span":[{},1,{},9])", line, line); }

// Expressions.
inline Text num(double v) { return fmt::format(R"({{"k":"number","v":{}}})", v); }
// The value goes through json_string, unlike the op and name arguments of bin, un, logic and
// builtin, which are put between quotes as they are.
inline Text str(std::string_view v) { return R"({"k":"string","v":)" + json_string(v) + "}"; }
// fmt writes a bool as `true` or `false`, which are the JSON literals.
inline Text boolean(bool v) { return fmt::format(R"({{"k":"bool","v":{}}})", v); }
inline Text undef() { return R"({"k":"undefined"})"; }
inline Text null() { return R"({"k":"null"})"; }
// A read of the binding with this number, the same number that declare, lambda and function
// parameters use.
inline Text var(int binding) { return fmt::format(R"({{"k":"binding","binding":{}}})", binding); }
// `l` and `r` must already be JSON text from these builders, as with every Text argument here.
inline Text bin(std::string_view op, Text l, Text r) {
  return fmt::format(R"({{"k":"binary","op":"{}","left":{},"right":{}}})", op, l, r);
}
inline Text un(std::string_view op, Text operand) {
  return fmt::format(R"({{"k":"unary","op":"{}","operand":{}}})", op, operand);
}
// The same shape as bin under its own kind, "logical".
inline Text logic(std::string_view op, Text l, Text r) {
  return fmt::format(R"({{"k":"logical","op":"{}","left":{},"right":{}}})", op, l, r);
}
inline Text cond(Text t, Text a, Text b) {
  return fmt::format(R"({{"k":"cond","test":{},"then":{},"else":{}}})", t, a, b);
}
// Element order is kept as given.
inline Text arr(const std::vector<Text>& elements) { return R"({"k":"array","elements":[)" + join(elements) + "]}"; }
// Keys are escaped and kept in the order given; a repeated key stays in the text twice.
inline Text obj(const std::vector<std::pair<std::string, Text>>& members) {
  std::vector<Text> items;
  for (const auto& [key, value] : members) items.push_back(R"({"key":)" + json_string(key) + R"(,"value":)" + value + "}");
  return R"({"k":"object","members":[)" + join(items) + "]}";
}
// The key is a fixed escaped string; index takes a computed expression instead.
inline Text member(Text object, std::string_view key) {
  return R"({"k":"member","object":)" + object + R"(,"key":)" + json_string(key) + "}";
}
inline Text index(Text object, Text i) { return fmt::format(R"({{"k":"index","object":{},"index":{}}})", object, i); }
inline Text length(Text v) { return fmt::format(R"({{"k":"length","value":{}}})", v); }
// `function` is the numeric id of a function in the document; call_value takes an expression that
// yields the callee.
inline Text call(int function, const std::vector<Text>& args) {
  return fmt::format(R"({{"k":"call","function":{},"args":[{}]}})", function, join(args));
}
inline Text call_value(Text callee, const std::vector<Text>& args) {
  return fmt::format(R"({{"k":"call_value","callee":{},"args":[{}]}})", callee, join(args));
}
inline Text builtin(std::string_view name, const std::vector<Text>& args) {
  return fmt::format(R"({{"k":"builtin","name":"{}","args":[{}]}})", name, join(args));
}
// Names a function of the document by its id, as a value.
inline Text function_ref(int function) { return fmt::format(R"({{"k":"function_ref","function":{}}})", function); }
// An empty Text means an absent member here, as in declare, ret and assign: `input` is left out
// rather than written empty.
inline Text effect(Text key, Text input = {}) {
  return R"({"k":"effect","key":)" + key + (input.empty() ? "" : R"(,"input":)" + input) + "}";
}
// `until` is an expression; the tests pass num(0).
inline Text sleep(Text until) { return R"({"k":"sleep","until":)" + until + "}"; }
inline Text wait(Text event) { return R"({"k":"wait","event":)" + event + "}"; }
// The program and each argument are expressions, as with call_value.
inline Text invoke(Text program, const std::vector<Text>& args) {
  return fmt::format(R"({{"k":"invoke","program":{},"args":[{}]}})", program, join(args));
}
// Both write their operations as a JSON array, in the order given.
inline Text all(const std::vector<Text>& ops) { return R"({"k":"all","ops":[)" + join(ops) + "]}"; }
inline Text any(const std::vector<Text>& ops) { return R"({"k":"any","ops":[)" + join(ops) + "]}"; }
// A nested function: its parameters' bindings and its body.
inline Text lambda(const std::vector<int>& params, const std::vector<Text>& body) {
  // Each parameter becomes an object holding only its binding, and the nested function is always
  // named "f".
  std::vector<Text> ps;
  for (int p : params) ps.push_back(fmt::format(R"({{"binding":{}}})", p));
  return fmt::format(R"({{"k":"function","function":{{"name":"f","params":[{}],"body":[{}]}}}})", join(ps), join(body));
}

// Statements.
// Two lists of statements, the one after the other.
inline std::vector<Text> concat(std::vector<Text> first, const std::vector<Text>& then) {
  // `first` is taken by value, so the caller's list is not changed.
  first.insert(first.end(), then.begin(), then.end());
  return first;
}
// With no init the member is left out, so the binding is declared without a value.
inline Text declare(int binding, Text init = {}) {
  return fmt::format(R"({{"k":"declare","binding":{}{}}})", binding, init.empty() ? "" : R"(,"init":)" + init);
}
// A compound assignment passes its operator, e.g. assign(var(1), num(1), "add") adds
// `,"op":"add"`; an empty op writes none.
inline Text assign(Text target, Text value, std::string_view op = {}) {
  return fmt::format(R"({{"k":"assign","target":{},"value":{}{}}})", target, value,
                     op.empty() ? "" : fmt::format(R"(,"op":"{}")", op));
}
inline Text expr(Text value) { return R"({"k":"expr","value":)" + value + "}"; }
inline Text push(Text array, Text value) { return fmt::format(R"({{"k":"push","array":{},"value":{}}})", array, value); }
// ret() writes a bare return with no value.
inline Text ret(Text value = {}) { return value.empty() ? R"({"k":"return"})" : R"({"k":"return","value":)" + value + "}"; }
// The statement kind is "throw"; the builder has another name.
inline Text raise(Text value) { return R"({"k":"throw","value":)" + value + "}"; }
// A label is escaped as a JSON string and written only when given, as in cont.
inline Text brk(std::string_view label = {}) {
  return label.empty() ? R"({"k":"break"})" : R"({"k":"break","label":)" + json_string(label) + "}";
}
inline Text cont(std::string_view label = {}) {
  return label.empty() ? R"({"k":"continue"})" : R"({"k":"continue","label":)" + json_string(label) + "}";
}
// "else" is always written, as `[]` when `otherwise` is empty.
inline Text if_(Text test, const std::vector<Text>& then, const std::vector<Text>& otherwise = {}) {
  return fmt::format(R"({{"k":"if","test":{},"then":[{}],"else":[{}]}})", test, join(then), join(otherwise));
}
// Init and update are always written as arrays, even when empty; only the label is optional.
inline Text while_(Text test, const std::vector<Text>& body, const std::vector<Text>& init = {},
                   const std::vector<Text>& update = {}, bool fresh = false, std::string_view label = {}) {
  return fmt::format(R"({{"k":"while","test":{},"body":[{}],"init":[{}],"update":[{}],"fresh":{}{}}})", test,
                     join(body), join(init), join(update), fresh,
                     label.empty() ? "" : R"(,"label":)" + json_string(label));
}
// A negative `bound` leaves the member out; `declare_it` chooses between declaring the loop
// variable and assigning an existing binding.
inline Text for_each(int binding, bool declare_it, Text iterable, const std::vector<Text>& body, int bound = -1,
                     std::string_view label = {}) {
  return fmt::format(R"({{"k":"for_each","binding":{},"declare":{},"iterable":{},"body":[{}]{}{}}})", binding,
                     declare_it, iterable, join(body), bound < 0 ? "" : fmt::format(R"(,"bound":{})", bound),
                     label.empty() ? "" : R"(,"label":)" + json_string(label));
}
// For example try_({a}, std::vector{b}, 4) gives
// {"k":"try","body":[a],"catch":{"binding":4,"body":[b]}}. A null handler leaves out "catch", and
// a negative binding gives a catch with no binding.
inline Text try_(const std::vector<Text>& body, std::optional<std::vector<Text>> handler, int binding = -1,
                 std::optional<std::vector<Text>> finally = std::nullopt) {
  Text out = R"({"k":"try","body":[)" + join(body) + "]";
  if (handler) {
    out += R"(,"catch":{)";
    if (binding >= 0) out += fmt::format(R"("binding":{},)", binding);
    out += R"("body":[)" + join(*handler) + "]}";
  }
  if (finally) out += R"(,"finally":[)" + join(*finally) + "]";
  return out + "}";
}
// A statement or expression with a span: `at_line(3, ret(x))`.
inline Text at_line(std::uint32_t line, Text node) { return node.substr(0, node.size() - 1) + "," + at(line) + "}"; }

// Functions and documents.
inline Text function(int id, std::string_view name, const std::vector<int>& params, const std::vector<Text>& body,
                     bool entry = false) {
  std::vector<Text> ps;
  for (int p : params) ps.push_back(fmt::format(R"({{"binding":{}}})", p));
  return fmt::format(R"({{"id":{},"name":{},"entry":{},"params":[{}],"body":[{}],{}}})", id, json_string(name), entry,
                     join(ps), join(body), at(1));
}
// A module-level constant, for `document`'s constants.
inline Text constant(int binding, Text value) {
  // Writes the binding and its value expression, in the same shape as a parameter object with an
  // added value.
  return fmt::format(R"({{"binding":{},"value":{}}})", binding, value);
}
// A TypeScript document takes JavaScript's defaults, as its front end asks.
inline Text document(const std::vector<Text>& functions, std::string_view semantics = "ts.subset.v1",
                     const std::vector<Text>& constants = {}) {
  // Each optional part carries its own trailing comma, so "functions" always follows directly.
  // Only the exact text "ts.subset.v1" adds default_when_undefined.
  return fmt::format(R"({{"ir_version":1,"frontend":"test","semantics":"{}","file":"prog.src",{}{}"functions":[{}]}})",
                     semantics, semantics == "ts.subset.v1" ? R"("default_when_undefined":true,)" : "",
                     constants.empty() ? "" : R"("constants":[)" + join(constants) + "],", join(functions));
}
// A document of one entry function.
inline Text program(const std::vector<int>& params, const std::vector<Text>& body,
                    std::string_view semantics = "ts.subset.v1", const std::vector<Text>& constants = {}) {
  // The one function always has id 0, is named "main" and is marked as the entry.
  return document({function(0, "main", params, body, true)}, semantics, constants);
}

}  // namespace nrx_backend::ir_text
