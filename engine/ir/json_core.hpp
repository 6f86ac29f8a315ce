// The JSON grammar shared by the artifact reader (nrx_ir::json) and the engine's
// state JSON (nrx_state::json): one tree shape, one parser, one set of messages.
// Each module derives its own `Json` from `Tree`, choosing its error type and
// which escapes are read.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/core.h>

#include "base/variant.hpp"


namespace nrx_ir::json {

// Deepest nesting of arrays and objects the readers accept. Everything that
// walks a tree recursively (reading, writing, destroying) stays within this
// bound, so writers of engine JSON must not build deeper trees. Reading at
// this depth takes under 1 MB of stack (2 MB in sanitizer builds).
inline constexpr std::size_t kMaxDepth = 1000;

namespace msg {
inline constexpr std::string_view kUnexpectedEnd = "unexpected end";
inline constexpr std::string_view kUnexpectedToken = "unexpected token";
inline constexpr std::string_view kInvalidLiteral = "invalid literal";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kUnterminatedString = "unterminated string";
inline constexpr std::string_view kBadEscape = "bad escape";
inline constexpr std::string_view kUnicodeEscapeUnsupported = "unicode escape unsupported";
inline constexpr std::string_view kUnpairedSurrogate = "unpaired surrogate escape";
inline constexpr std::string_view kExpectedArrayDelimiter = "expected array delimiter";
inline constexpr std::string_view kExpectedObjectKey = "expected object key";
inline constexpr std::string_view kExpectedColon = "expected colon";
inline constexpr std::string_view kExpectedObjectDelimiter = "expected object delimiter";
inline constexpr std::string_view kTrailingData = "trailing data";
inline constexpr std::string_view kNestingTooDeep = "nesting too deep";

inline constexpr std::string_view kMissingField = "missing field `{}`";
inline constexpr std::string_view kExpectedString = "expected string";
inline constexpr std::string_view kExpectedU64 = "expected u64";
inline constexpr std::string_view kU32Overflow = "u32 overflow";
inline constexpr std::string_view kExpectedArray = "expected array";
inline constexpr std::string_view kExpectedObject = "expected object";
}  // namespace msg

// The escapes a reader takes in strings besides \" \\ \n \r \t.
enum class Escapes : std::uint8_t {
  // None: artifacts hold their text raw.
  Artifact,
  // \u outside the surrogates, all the engine's writer makes.
  Engine,
  // Every escape of standard JSON, for text from outside: also \/ \b \f, and
  // a surrogate pair as the one character it stands for.
  Standard,
};

// A number that is zero or positive and integral, saturated at 2^64 - 1;
// nothing for anything else (NaN and the infinities included).
std::optional<std::uint64_t> integral_u64(double value);

// The number a word stands for where numbers may be written as text: "NaN",
// "Infinity" or "-Infinity"; nothing for any other word.
std::optional<double> non_finite_number(std::string_view word);

// The reader's cursor over the input bytes; it only moves forward.
class Parser {
 public:
  Parser(std::string_view text, Escapes escapes) : text_(text), escapes_(escapes) {}

  // Reads the whole text as one value with nothing but whitespace after it.
  template <class Tree>
  std::expected<Tree, std::string_view> parse_document();

  // `depth` is the number of arrays and objects that enclose the value.
  template <class Tree>
  std::expected<Tree, std::string_view> parse_value(std::size_t depth);

  // Reads a string body; the opening quote has been consumed.
  std::expected<std::string, std::string_view> parse_string();

 private:
  template <class Tree>
  std::expected<Tree, std::string_view> parse_array(std::size_t depth);
  template <class Tree>
  std::expected<Tree, std::string_view> parse_object(std::size_t depth);

  std::expected<double, std::string_view> parse_number();
  std::expected<void, std::string_view> expect_literal(std::string_view word);
  std::expected<void, std::string_view> read_unicode_escape(std::string& out);
  std::expected<std::uint32_t, std::string_view> read_hex4();
  void skip_whitespace();
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  std::string_view text_;
  std::size_t pos_ = 0;
  Escapes escapes_;
};

// The JSON tree, tags 0 to 5 in the order of `Kind`. `Self` is the module's
// `Json`, which provides `static Error error_from(std::string)` and
// `static constexpr Escapes kEscapes`.
template <class Self, class Error>
class Tree {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
  using Array = std::vector<Self>;
  // Ascending byte order of keys; transparent so lookups take string_view.
  using Object = std::map<std::string, Self, std::less<>>;

  Tree() = default;
  Tree(std::nullptr_t) {}
  Tree(bool value) : data_(value) {}
  Tree(double value) : data_(value) {}
  template <std::integral T>
    requires(!std::is_same_v<T, bool>)
  Tree(T value) : data_(static_cast<double>(value)) {}
  Tree(std::string value) : data_(std::move(value)) {}
  Tree(std::string_view value) : data_(std::string(value)) {}
  Tree(const char* value) : data_(std::string(value)) {}
  Tree(Array value) : data_(std::move(value)) {}
  Tree(Object value) : data_(std::move(value)) {}

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::Number; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Plain accessors for callers that have checked the kind.
  bool bool_value() const { return get_unchecked<bool>(); }
  double number() const { return get_unchecked<double>(); }
  const std::string& string() const { return get_unchecked<std::string>(); }
  std::string& string() { return get_unchecked<std::string>(); }
  const Array& array() const { return get_unchecked<Array>(); }
  Array& array() { return get_unchecked<Array>(); }
  const Object& object() const { return get_unchecked<Object>(); }
  Object& object() { return get_unchecked<Object>(); }

  static std::expected<Self, Error> parse(std::string_view text) { return parse_with(text, Self::kEscapes); }

  static std::expected<std::reference_wrapper<const Self>, Error> get(const Object& members,
                                                                      std::string_view key) {
    auto it = members.find(key);
    if (it == members.end()) return fail(fmt::format(msg::kMissingField, key));
    return std::cref(it->second);
  }

  std::expected<std::string_view, Error> as_str() const {
    if (!is_string()) return fail(std::string(msg::kExpectedString));
    return std::string_view(string());
  }

  std::expected<std::uint64_t, Error> as_u64() const {
    std::optional<std::uint64_t> value;
    if (is_number()) value = integral_u64(number());
    if (!value) return fail(std::string(msg::kExpectedU64));
    return *value;
  }

  std::expected<std::uint32_t, Error> as_u32() const {
    auto value = as_u64();
    if (!value) return std::unexpected(std::move(value.error()));
    if (*value > UINT32_MAX) return fail(std::string(msg::kU32Overflow));
    return static_cast<std::uint32_t>(*value);
  }

  std::expected<std::reference_wrapper<const Array>, Error> as_array() const {
    if (!is_array()) return fail(std::string(msg::kExpectedArray));
    return std::cref(array());
  }

  std::expected<std::reference_wrapper<const Object>, Error> as_object() const {
    if (!is_object()) return fail(std::string(msg::kExpectedObject));
    return std::cref(object());
  }

  friend bool operator==(const Tree&, const Tree&) = default;

 protected:
  static std::expected<Self, Error> parse_with(std::string_view text, Escapes escapes) {
    Parser parser(text, escapes);
    auto tree = parser.parse_document<Self>();
    if (!tree) return fail(std::string(tree.error()));
    return std::move(*tree);
  }

 private:
  static std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Self::error_from(std::move(message)));
  }

  template <class T>
  const T& get_unchecked() const {
    assert(std::holds_alternative<T>(data_));
    return *std::get_if<T>(&data_);
  }
  template <class T>
  T& get_unchecked() {
    assert(std::holds_alternative<T>(data_));
    return *std::get_if<T>(&data_);
  }

  std::variant<std::nullptr_t, bool, double, std::string, Array, Object> data_;

  static_assert(nrx_base::kinds_name_alternatives<
                decltype(data_), nrx_base::Names<Kind::Null, std::nullptr_t>,
                nrx_base::Names<Kind::Bool, bool>, nrx_base::Names<Kind::Number, double>,
                nrx_base::Names<Kind::String, std::string>, nrx_base::Names<Kind::Array, Array>,
                nrx_base::Names<Kind::Object, Object>>);
};

template <class Tree>
std::expected<Tree, std::string_view> Parser::parse_document() {
  auto value = parse_value<Tree>(0);
  if (!value) return value;
  skip_whitespace();
  if (!at_end()) return std::unexpected(msg::kTrailingData);
  return value;
}

template <class Tree>
std::expected<Tree, std::string_view> Parser::parse_value(std::size_t depth) {
  skip_whitespace();
  if (at_end()) return std::unexpected(msg::kUnexpectedEnd);
  char c = peek();
  switch (c) {
    case '"': {
      ++pos_;
      auto text = parse_string();
      if (!text) return std::unexpected(text.error());
      return Tree(std::move(*text));
    }
    case '[':
    case '{':
      // Each level of nesting costs a level of recursion here.
      if (depth >= kMaxDepth) return std::unexpected(msg::kNestingTooDeep);
      ++pos_;
      return c == '[' ? parse_array<Tree>(depth + 1) : parse_object<Tree>(depth + 1);
    case 't':
    case 'f':
    case 'n': {
      std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      if (auto ok = expect_literal(word); !ok) return std::unexpected(ok.error());
      if (c == 'n') return Tree(nullptr);
      return Tree(c == 't');
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        auto number = parse_number();
        if (!number) return std::unexpected(number.error());
        return Tree(*number);
      }
      return std::unexpected(msg::kUnexpectedToken);
  }
}

template <class Tree>
std::expected<Tree, std::string_view> Parser::parse_array(std::size_t depth) {
  typename Tree::Array elements;
  skip_whitespace();
  if (!at_end() && peek() == ']') {
    ++pos_;
    return Tree(std::move(elements));
  }
  for (;;) {
    auto element = parse_value<Tree>(depth);
    if (!element) return element;
    elements.push_back(std::move(*element));
    skip_whitespace();
    if (at_end()) return std::unexpected(msg::kExpectedArrayDelimiter);
    char c = text_[pos_++];
    if (c == ']') return Tree(std::move(elements));
    if (c != ',') return std::unexpected(msg::kExpectedArrayDelimiter);
  }
}

template <class Tree>
std::expected<Tree, std::string_view> Parser::parse_object(std::size_t depth) {
  typename Tree::Object members;
  skip_whitespace();
  if (!at_end() && peek() == '}') {
    ++pos_;
    return Tree(std::move(members));
  }
  for (;;) {
    skip_whitespace();
    if (at_end() || peek() != '"') return std::unexpected(msg::kExpectedObjectKey);
    ++pos_;
    auto key = parse_string();
    if (!key) return std::unexpected(key.error());
    skip_whitespace();
    if (at_end() || peek() != ':') return std::unexpected(msg::kExpectedColon);
    ++pos_;
    auto value = parse_value<Tree>(depth);
    if (!value) return value;
    // A repeated key keeps the later value.
    members.insert_or_assign(std::move(*key), std::move(*value));
    skip_whitespace();
    if (at_end()) return std::unexpected(msg::kExpectedObjectDelimiter);
    char c = text_[pos_++];
    if (c == '}') return Tree(std::move(members));
    if (c != ',') return std::unexpected(msg::kExpectedObjectDelimiter);
  }
}

}  // namespace nrx_ir::json
