// Arithmetic, comparison and equality against the cases in
// testdata/arith_cases.tsv, whose expected values were taken from node and
// python3 (see gen_arith.py) except where the engine departs on purpose.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "engine/core/test_support.hpp"

namespace nrx_core::test {
namespace {

struct Case {
  int line = 0;
  std::string rules, op, left, right, expected, source;
};

std::filesystem::path testdata() {
  if (const char* root = std::getenv("NORVANE_SOURCE_DIR")) return std::filesystem::path(root) / "engine/core/testdata";
  return std::filesystem::path(__FILE__).parent_path() / "testdata";
}

std::vector<Case> read_cases() {
  std::ifstream in(testdata() / "arith_cases.tsv");
  std::vector<Case> cases;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    Case c;
    c.line = number;
    std::getline(fields, c.rules, '\t');
    std::getline(fields, c.op, '\t');
    std::getline(fields, c.left, '\t');
    std::getline(fields, c.right, '\t');
    std::getline(fields, c.expected, '\t');
    std::getline(fields, c.source, '\t');
    cases.push_back(std::move(c));
  }
  return cases;
}

// Emits the code that pushes the value a token names.
void push_token(FunctionBuilder& f, const std::string& token) {
  if (token == "undefined")
    f.undef();
  else if (token == "null")
    f.null();
  else if (token == "true" || token == "false")
    f.boolean(token == "true");
  else if (token == "[]")
    f.new_array();
  else if (token.starts_with('"'))
    f.str(nrx_state::json::Json::parse(token)->string());
  else
    f.num(std::strtod(token.c_str(), nullptr));
}

Value token_value(const std::string& token) {
  if (token == "undefined") return Value::undefined();
  if (token == "null") return Value::null();
  if (token == "true" || token == "false") return Value::boolean(token == "true");
  if (token.starts_with('"')) return Value::string(nrx_state::json::Json::parse(token)->string());
  return Value::number(std::strtod(token.c_str(), nullptr));
}

void emit_op(FunctionBuilder& f, const std::string& op) {
  using I = Instruction;
  static const std::map<std::string, Instruction::Operands> ops = {
      {"Add", I::Add{}},
      {"Sub", I::Sub{}},
      {"Mul", I::Mul{}},
      {"Div", I::Div{}},
      {"Rem", I::Rem{}},
      {"Neg", I::Neg{}},
      {"Pow", I::Pow{}},
      {"FloorDiv", I::FloorDiv{}},
      {"Lt", I::Lt{}},
      {"Le", I::Le{}},
      {"Gt", I::Gt{}},
      {"Ge", I::Ge{}},
      {"StrictEq", I::StrictEq{}},
      {"StrictNeq", I::StrictNeq{}},
  };
  f.emit(ops.at(op));
}

// What running the case gives, in the table's own terms: a value token's
// value, "error:<text>" for an engine error, "throw:<text>" for an uncaught
// thrown string.
std::string check(const Case& c, std::string_view semantics) {
  FunctionBuilder f;
  push_token(f, c.left);
  if (c.right != "-") push_token(f, c.right);
  emit_op(f, c.op);
  auto engine = start(program(f.ret(), semantics));
  if (!engine) return "start failed";
  Transcript t = run_to_end(*engine);
  if (const auto* failed = t.outcome.get_if<EngineOutcome::Failed>()) {
    // A thrown value is checkpointed first; an engine error is not.
    return (t.requests.empty() ? "error:" : "throw:") + failed->message;
  }
  const auto* completed = t.outcome.get_if<EngineOutcome::Completed>();
  if (!completed) return show(t.outcome);
  if (c.expected.starts_with("error:") || c.expected.starts_with("throw:")) return show(completed->value);
  return Value::eq(completed->value, token_value(c.expected)) ? c.expected : show(completed->value);
}

TEST(ArithTable, MatchesTheLanguagesAndTheEngineRules) {
  auto cases = read_cases();
  ASSERT_FALSE(cases.empty()) << "no cases in " << (testdata() / "arith_cases.tsv");
  for (const Case& c : cases) {
    // Rust programs follow the JavaScript rules.
    std::vector<std::string_view> versions = c.rules == "py" ? std::vector{kPy} : std::vector{kTs, kRust};
    for (std::string_view semantics : versions) {
      EXPECT_EQ(check(c, semantics), c.expected) << "line " << c.line << ": " << semantics << " " << c.op << " "
                                                 << c.left << " " << c.right << " (" << c.source << ")";
    }
  }
}

}  // namespace
}  // namespace nrx_core::test
