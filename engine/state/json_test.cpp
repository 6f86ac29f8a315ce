/*
 * Tests the engine JSON reader, writer and accessors against tables of inputs and expected
 * results, each walked in a loop that streams the offending input on failure. Reader tables pin
 * the exact error message for each fault, the values and zero signs read, the escapes that only
 * parse_standard accepts, and the nesting limit. Writer tables pin the compact text in both
 * Numbers modes. A seeded Generator then builds random trees and numbers, and the round trips
 * require the parsed tree, its rewritten text and each number's bits to match the original.
 */
#include "engine/state/json.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nrx_state::json {
namespace {

using Array = Json::Array;
using Object = Json::Object;

constexpr double kInf = std::numeric_limits<double>::infinity();
// Used only where the result is compared as text (the writer and accessor rows), so NaN never has
// to compare equal to itself.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Wraps `inner` in `depth` copies of `open` and `close`: nested(2, "[", "", "]") is "[[]]", and
// nested(2, R"({"a":)", "1", "}") is {"a":{"a":1}}.
std::string nested(std::size_t depth, std::string_view open, std::string_view inner,
                   std::string_view close) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(JsonReader, ReportsEachFault) {
  struct Row {
    std::string text;
    std::string_view message;
  };
  const std::vector<Row> rows = {
      {"", "unexpected end"},
      {" \n\r\t\f", "unexpected end"},
      {"[", "unexpected end"},
      {"[1,", "unexpected end"},
      {"\v1", "unexpected token"},
      {"[1,]", "unexpected token"},
      {"]", "unexpected token"},
      {"+1", "unexpected token"},
      {"tru", "invalid literal"},
      {"nul", "invalid literal"},
      {"fals", "invalid literal"},
      {"nUll", "invalid literal"},
      {"-", "invalid number"},
      {"-.", "invalid number"},
      {"-e5", "invalid number"},
      {"1e", "invalid number"},
      {"1e+", "invalid number"},
      {"1E-", "invalid number"},
      {"\"abc", "unterminated string"},
      {"[\"abc]", "unterminated string"},
      {R"("\/")", "bad escape"},
      {R"("\b")", "bad escape"},
      {R"("\f")", "bad escape"},
      {"\"\\", "bad escape"},
      {R"("\u12")", "bad escape"},
      {R"("\u12)", "bad escape"},
      {R"("\uZZZZ")", "bad escape"},
      {R"("\ud800")", "unicode escape unsupported"},
      {R"("\uDFFF")", "unicode escape unsupported"},
      {"[1", "expected array delimiter"},
      {"[1 2]", "expected array delimiter"},
      {"[truex]", "expected array delimiter"},
      {"{", "expected object key"},
      {R"({"a":1,})", "expected object key"},
      {"{a:1}", "expected object key"},
      {R"({"a" 1})", "expected colon"},
      {R"({"a")", "expected colon"},
      {R"({"a":1)", "expected object delimiter"},
      {R"({"a":1 "b":2})", "expected object delimiter"},
      {"1 2", "trailing data"},
      {"truex", "trailing data"},
      {"nullx", "trailing data"},
      {"1.2.3", "trailing data"},
      {"\"a\"\"b\"", "trailing data"},
      {nested(kMaxDepth + 1, "[", "", "]"), "nesting too deep"},
      {nested(kMaxDepth + 1, R"({"a":)", "1", "}"), "nesting too deep"},
  };
  // ASSERT stops the row before error() is read from a result that holds a value.
  for (const auto& row : rows) {
    auto parsed = Json::parse(row.text);
    ASSERT_FALSE(parsed.has_value()) << row.text;
    EXPECT_EQ(parsed.error(), row.message) << row.text;
  }
}

// Beyond standard JSON, the reader takes leading zeros, a bare trailing point, a leading point
// after a minus sign, form feed as whitespace, and raw control bytes inside strings. It reads
// overflow as an infinity and underflow as the smallest subnormal, and for a duplicate key it
// keeps the last value.
TEST(JsonReader, ReadsValues) {
  struct Row {
    std::string text;
    Json expected;
  };
  const std::vector<Row> rows = {
      {"\f 1 \f", 1.0},
      {"007", 7.0},
      {"1.", 1.0},
      {"-.5", -0.5},
      {"2.0", 2.0},
      {"3e0", 3.0},
      {"1E2", 100.0},
      {"1.5e-3", 0.0015},
      {"1e400", kInf},
      {"-1e400", -kInf},
      {"3e-324", std::numeric_limits<double>::denorm_min()},
      {"true", true},
      {"null", nullptr},
      {R"("\u00e9\u20AC\u0041")", "\xC3\xA9\xE2\x82\xAC" "A"},
      {R"("\"\\\n\r\t")", "\"\\\n\r\t"},
      {"\"raw\ttab\x01\"", "raw\ttab\x01"},
      {"\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {R"({"a":1,"a":2})", Object{{"a", 2.0}}},
      {R"( [ 1 , { "k" : [ ] } , "x" ] )", Array{1.0, Object{{"k", Array{}}}, "x"}},
      {"{}", Object{}},
  };
  for (const auto& row : rows) {
    auto parsed = Json::parse(row.text);
    // gtest evaluates the streamed error() only when the assertion fails, so it is never read from
    // a result that holds a value.
    ASSERT_TRUE(parsed.has_value()) << row.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, row.expected) << row.text;
  }
}

// Outside text is read with every escape of standard JSON; the engine's own
// reader above still refuses them.
TEST(JsonReader, StandardReadsEveryEscape) {
  // The second column is the decoded string when parsing succeeds and the error message when it
  // fails. A high surrogate must be followed directly by a low one; a truncated second escape is
  // reported as a bad escape rather than as a surrogate fault.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {R"("a\/b")", "a/b"},
      {R"("\b\f")", "\b\f"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uD834\uDD1E!")", "\xF0\x9D\x84\x9E!"},
      {R"("\udbff\udfff")", "\xF4\x8F\xBF\xBF"},
      {R"("\u00e9\"\\\n")", "\xC3\xA9\"\\\n"},
      {R"("\ud83d")", "unpaired surrogate escape"},
      {R"("\ud83dx")", "unpaired surrogate escape"},
      {R"("\ud83d\n")", "unpaired surrogate escape"},
      {R"("\ud83d\ud83d")", "unpaired surrogate escape"},
      {R"("\ude00\ud83d")", "unpaired surrogate escape"},
      {R"("\ud83d\u00")", "bad escape"},
      {R"("\x")", "bad escape"},
  };
  for (const auto& [text, expected] : rows) {
    auto parsed = Json::parse_standard(text);
    EXPECT_EQ(parsed ? parsed->string() : parsed.error(), expected) << text;
  }
  // The standard escapes are decoded in object keys and in nested values too.
  EXPECT_EQ(*Json::parse_standard(R"({"k\/":[1,"\f"]})"), Json(Object{{"k/", Array{1.0, "\f"}}}));
}

// Zero compares equal to -0, so only signbit tells the two rows apart. Underflow keeps its sign
// too: "-1e-400" reads as -0.
TEST(JsonReader, KeepsTheSignOfZero) {
  struct Row {
    std::string_view text;
    bool negative;
  };
  const std::vector<Row> rows = {{"-0", true}, {"0", false}, {"1e-400", false}, {"-1e-400", true}};
  for (const auto& row : rows) {
    auto parsed = Json::parse(row.text);
    ASSERT_TRUE(parsed.has_value()) << row.text;
    EXPECT_EQ(parsed->number(), 0.0) << row.text;
    EXPECT_EQ(std::signbit(parsed->number()), row.negative) << row.text;
  }
}

// Exactly kMaxDepth levels is accepted, and the text contains no whitespace, so stringify must
// reproduce it byte for byte. The tree goes out of scope at the end of each pass, so freeing it at
// full depth is exercised as well.
TEST(JsonReader, AcceptsAndDestroysTheDeepestNesting) {
  for (auto [open, inner, close] : {std::tuple{"[", "", "]"}, std::tuple{R"({"a":)", "1", "}"}}) {
    std::string text = nested(kMaxDepth, open, inner, close);
    auto parsed = Json::parse(text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->stringify(), text);
  }
}

TEST(JsonWriter, WritesCompactText) {
  // denorm_min is 5e-324 in scientific form: one digit, exponent -324, so 323 digits stand before
  // the point and the writer emits "0." plus 323 zeros plus "5".
  std::string tiny = "0." + std::string(323, '0') + "5";
  // max is 1.7976931348623157e308: 17 digits with 309 before the point, so 292 zeros follow the
  // digits.
  std::string huge = "17976931348623157" + std::string(292, '0');
  struct Row {
    Json value;
    std::string text;
  };
  const std::vector<Row> rows = {
      {nullptr, "null"},
      {true, "true"},
      {false, "false"},
      {0.0, "0"},
      {-0.0, "-0"},
      {2.0, "2"},
      {2.50, "2.5"},
      {-1.5, "-1.5"},
      {123.456, "123.456"},
      {1e21, "1" + std::string(21, '0')},
      {1e23, "1" + std::string(23, '0')},
      {1e-7, "0.0000001"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::denorm_min(), tiny},
      {std::numeric_limits<double>::max(), huge},
      {kNaN, "null"},
      {kInf, "null"},
      {-kInf, "null"},
      {"", R"("")"},
      {"say \"hi\" \\ /", R"("say \"hi\" \\ /")"},
      {"\t\n\r", R"("\t\n\r")"},
      {std::string("\0\x01\x08\x0C\x1F", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7F", R"("\u007f")"},
      {"\xC2\x80\xC2\x85\xC2\x9F", R"("\u0080\u0085\u009f")"},
      {"\xC2\xA0 caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80", "\"\xC2\xA0 caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80\""},
      {Array{}, "[]"},
      {Array{1.0, "a", nullptr, Array{true}}, R"([1,"a",null,[true]])"},
      {Object{}, "{}"},
      {Object{{"aa", 3.0}, {"a", 2.0}, {"B", 1.0}}, R"({"B":1,"a":2,"aa":3})"},
      {Object{{"k\"", Object{{"x", Array{}}}}}, R"({"k\"":{"x":[]}})"},
  };
  // write_json appends after whatever `out` already holds and leaves that content in place.
  for (const auto& row : rows) {
    EXPECT_EQ(row.value.stringify(), row.text);
    std::string appended = "<";
    write_json(appended, row.value);
    EXPECT_EQ(appended, "<" + row.text);
  }
}

TEST(JsonWriter, Int64NumbersWriteIntegralValuesExactly) {
  // 2^63 does not fit in int64 and saturates to the maximum; -2^63 fits and is written exactly.
  const double two63 = 9223372036854775808.0;
  const std::vector<std::pair<Json, std::string>> rows = {
      {Json(3.0), "3"},
      {Json(-0.0), "0"},
      {Json(1.5), "1.5"},
      {Json(4611686018427387904.0), "4611686018427387904"},  // Shortest: 4611686018427388000
      {Json(two63), "9223372036854775807"},
      {Json(-two63), "-9223372036854775808"},
      {Json(1e19), "1" + std::string(19, '0')},  // beyond 2^63: as Shortest writes it
      {Json(kNaN), "null"},
      {Json(Array{-0.0, Object{{"k", 2.0}}}), R"([0,{"k":2}])"},
  };
  for (const auto& [value, text] : rows) {
    std::string out;
    write_json(out, value, Numbers::Int64);
    EXPECT_EQ(out, text);
  }
}

// Only the quoted string is appended; the existing "x" stays in front.
TEST(JsonWriter, WriteStringQuotesOneString) {
  std::string out = "x";
  write_string(out, "a\"b");
  EXPECT_EQ(out, R"(x"a\"b")");
}

// as_u64 takes only finite, integral, non-negative numbers, and its message is also the one as_u32
// gives for such inputs. The literal 9007199254740993.0 rounds to 2^53 as a double before as_u64
// sees it. Values past 2^64 saturate to the u64 maximum, while as_u32 reports an overflow above
// 4294967295.
TEST(JsonAccessors, AnswerOrName) {
  // Each accessor's answer as text, or its message.
  auto apply = [](const Json& value, std::string_view accessor) -> std::string {
    auto text = [](auto result) -> std::string {
      if (!result) return "error: " + result.error();
      // Results that give a reference with a size (arrays and objects) print that size; other
      // results print their value.
      if constexpr (requires { result->get().size(); }) {
        return fmt::format("{}", result->get().size());
      } else {
        return fmt::format("{}", *result);
      }
    };
    if (accessor == "u64") return text(value.as_u64());
    if (accessor == "u32") return text(value.as_u32());
    if (accessor == "str") return text(value.as_str());
    if (accessor == "array") return text(value.as_array());
    return text(value.as_object());
  };
  struct Row {
    Json value;
    std::string_view accessor;
    std::string_view expected;
  };
  const std::vector<Row> rows = {
      {0.0, "u64", "0"},
      {-0.0, "u64", "0"},
      {3.0, "u64", "3"},
      {9007199254740993.0, "u64", "9007199254740992"},
      {18446744073709549568.0, "u64", "18446744073709549568"},
      {1e20, "u64", "18446744073709551615"},
      {-1.0, "u64", "error: expected u64"},
      {1.5, "u64", "error: expected u64"},
      {kNaN, "u64", "error: expected u64"},
      {kInf, "u64", "error: expected u64"},
      {"1", "u64", "error: expected u64"},
      {true, "u64", "error: expected u64"},
      {4294967295.0, "u32", "4294967295"},
      {4294967296.0, "u32", "error: u32 overflow"},
      {-1.0, "u32", "error: expected u64"},
      {1.5, "u32", "error: expected u64"},
      {kNaN, "u32", "error: expected u64"},
      {"7", "u32", "error: expected u64"},
      {"text", "str", "text"},
      {1.0, "str", "error: expected string"},
      {nullptr, "str", "error: expected string"},
      {Array{1.0, 2.0}, "array", "2"},
      {Object{}, "array", "error: expected array"},
      {Object{{"a", 1.0}}, "object", "1"},
      {Array{}, "object", "error: expected object"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(apply(row.value, row.accessor), row.expected) << row.value.stringify() << " " << row.accessor;
  }
}

// Lookup is exact and case-sensitive: "A" does not match "a", a trailing space is not trimmed, and
// the empty key is reported as missing with empty backticks.
TEST(JsonAccessors, GetLooksUpExactKeys) {
  Object members{{"a", 1.0}, {"A", 2.0}};
  auto found = Json::get(members, "a");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->get(), Json(1.0));
  for (std::string_view key : {"b", "a ", ""}) {
    auto missing = Json::get(members, key);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), fmt::format("missing field `{}`", key));
  }
}

// A string literal must make a String rather than taking the standard pointer-to-bool conversion,
// and integers of any width make a Number equal to the same double.
TEST(JsonTree, ConstructsTheIntendedKind) {
  EXPECT_EQ(Json().kind(), Json::Kind::Null);
  EXPECT_EQ(Json("text").kind(), Json::Kind::String);
  EXPECT_EQ(Json(std::string_view("text")).kind(), Json::Kind::String);
  EXPECT_EQ(Json(false).kind(), Json::Kind::Bool);
  EXPECT_EQ(Json(7).kind(), Json::Kind::Number);
  EXPECT_EQ(Json(std::uint64_t{7}), Json(7.0));
  // Pins Object's enumerator value at 5.
  EXPECT_EQ(static_cast<int>(Json(Object{}).kind()), 5);
}

// Random trees of every kind: strings of arbitrary bytes, numbers of arbitrary
// finite bit patterns.
class Generator {
 public:
  // A fixed seed makes each test draw the same sequence on every run.
  explicit Generator(std::uint32_t seed) : random_(seed) {}

  // At depth 0 only the four scalar kinds can be picked, so tree(4) nests at most four containers.
  // Each container draws 0 to 4 entries, and objects may end up smaller because a repeated random
  // key overwrites the earlier one.
  Json tree(int depth) {
    switch (pick(depth > 0 ? 6 : 4)) {
      case 0: return nullptr;
      case 1: return pick(2) == 1;
      case 2: return number();
      case 3: return text();
      case 4: {
        Array elements;
        for (int i = pick(5); i > 0; --i) elements.push_back(tree(depth - 1));
        return elements;
      }
      default: {
        Object members;
        for (int i = pick(5); i > 0; --i) members.insert_or_assign(text(), tree(depth - 1));
        return members;
      }
    }
  }

  // Half of the draws are small integers in [-1000, 1000]; the rest are arbitrary 64-bit patterns,
  // drawn again until finite, because NaN and the infinities are written as null and would not
  // read back.
  double number() {
    if (pick(2) == 0) return static_cast<double>(static_cast<int>(random_() % 2001) - 1000);
    for (;;) {
      double value = std::bit_cast<double>((std::uint64_t{random_()} << 32) | random_());
      if (std::isfinite(value)) return value;
    }
  }

  // Between 0 and 5 pieces: three in four come from the table of quotes, backslashes, controls and
  // multibyte sequences, and the rest are random bytes. This lets strings include a lone 0xC2 and
  // other invalid UTF-8.
  std::string text() {
    static constexpr std::string_view kPieces[] = {
        "a", "Z", " ", "\"", "\\", "/", "\t", "\n", "\r", "\x01", "\x1F", "\x7F",
        "\xC2\x85", "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "\xC2", "\xFF"};
    std::string out;
    for (int i = pick(6); i > 0; --i) {
      if (pick(4) == 0) {
        out.push_back(static_cast<char>(random_() & 0xFF));
      } else {
        out += kPieces[pick(std::size(kPieces))];
      }
    }
    return out;
  }

 private:
  // Returns a value in [0, n).
  int pick(std::size_t n) { return static_cast<int>(random_() % n); }

  std::mt19937 random_;
};

TEST(JsonRoundTrip, WrittenTextReadsBackEqual) {
  Generator generator(20240601);
  for (int i = 0; i < 2000; ++i) {
    Json tree = generator.tree(4);
    std::string text = tree.stringify();
    auto parsed = Json::parse(text);
    ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error();
    EXPECT_EQ(*parsed, tree) << text;
    // Text equality also tells negative zero apart.
    EXPECT_EQ(parsed->stringify(), text);
  }
}

// Comparing bit patterns catches any digit lost by the shortest form and any change to the sign of
// zero, which operator== would miss.
TEST(JsonRoundTrip, EveryNumberKeepsItsBits) {
  Generator generator(7);
  for (int i = 0; i < 100000; ++i) {
    double value = generator.number();
    auto parsed = Json::parse(Json(value).stringify());
    ASSERT_TRUE(parsed.has_value());
    ASSERT_EQ(std::bit_cast<std::uint64_t>(parsed->number()), std::bit_cast<std::uint64_t>(value))
        << Json(value).stringify();
  }
}

}  // namespace
}  // namespace nrx_state::json
