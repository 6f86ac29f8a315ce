/*
 * Parses JSON text by recursive descent into a tree of Value. Reader keeps a view of the text, a
 * byte position and the latest failure reason. Each read_ method advances the position and returns
 * false after recording its reason, and the false return reaches document(), which adds the byte
 * offset where reading stopped. Each array or object adds one level of depth, which is checked
 * against kMaxDepth before the level is entered. Value::find searches an object's members from the
 * end, so a repeated key resolves to its later value.
 */
#include "compilers/backend/json_in.hpp"

#include <charconv>
#include <cstdint>
#include <ranges>

#include <fmt/core.h>

#include "base/utf8.hpp"

namespace nrx_backend::json {
namespace {

// The text must outlive the reader; error_ only points at string literals, so it stays valid.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Whitespace may follow the value; any other remaining byte is "trailing data".
  std::expected<Value, std::string> document() {
    Value value;
    if (!read_value(value, 0)) return failure();
    skip_space();
    if (pos_ != text_.size()) return fail("trailing data");
    return value;
  }

 private:
  // `depth` counts the containers already open. The check comes before the increment, so
  // containers 2048 deep are read and the 2049th fails.
  bool read_value(Value& out, std::size_t depth) {
    skip_space();
    if (pos_ >= text_.size()) return set_error("unexpected end");
    switch (text_[pos_]) {
      case '"':
        out.kind = Value::Kind::String;
        ++pos_;
        return read_string(out.text);
      case '[':
      case '{':
        if (depth >= kMaxDepth) return set_error("nesting too deep");
        // The bracket is consumed here, so read_array and read_object start just after it.
        return text_[pos_++] == '[' ? read_array(out, depth + 1) : read_object(out, depth + 1);
      case 't': return read_literal("true", out, Value::Kind::Bool, true);
      case 'f': return read_literal("false", out, Value::Kind::Bool, false);
      case 'n': return read_literal("null", out, Value::Kind::Null, false);
      default: return read_number(out);
    }
  }

  // substr stops at the end of the text, so a cut-off "tru" fails. Only the word itself is
  // checked: in "trueX" the X is left for the caller, which reports a delimiter or trailing-data
  // error.
  bool read_literal(std::string_view word, Value& out, Value::Kind kind, bool boolean) {
    if (text_.substr(pos_, word.size()) != word) return set_error("invalid literal");
    pos_ += word.size();
    out.kind = kind;
    out.boolean = boolean;
    return true;
  }

  // Checks the shape of a JSON number before handing the slice to from_chars. With no integer
  // digits ("+1", "-.5", "x") the position is reset to the token's start, so "unexpected token" is
  // reported there. A point or exponent with no digits after it fails at once.
  bool read_number(Value& out) {
    std::size_t start = pos_;
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    std::size_t digits = skip_digits();
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (skip_digits() == 0) return set_error("invalid number");
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (skip_digits() == 0) return set_error("invalid number");
    }
    if (digits == 0) {
      pos_ = start;
      return set_error("unexpected token");
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    // from_chars reads a double without regard to locale; a value too large for a double, such as
    // 1e400, gives result_out_of_range.
    auto [end, ec] = std::from_chars(first, last, out.number);
    if (ec == std::errc::result_out_of_range) return set_error("number out of range");
    if (ec != std::errc{} || end != last) return set_error("invalid number");
    out.kind = Value::Kind::Number;
    return true;
  }

  // Returns how many digits were skipped, so callers can require at least one.
  std::size_t skip_digits() {
    std::size_t first = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ - first;
  }

  // Each element is added before it is read, so a failed element is left in the partial result. In
  // "[1,]" the ']' reaches read_number and fails as "unexpected token".
  bool read_array(Value& out, std::size_t depth) {
    out.kind = Value::Kind::Array;
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      out.items.emplace_back();
      if (!read_value(out.items.back(), depth)) return false;
      skip_space();
      if (pos_ >= text_.size()) return set_error("expected array delimiter");
      char c = text_[pos_++];
      if (c == ']') return true;
      if (c != ',') return set_error("expected array delimiter");
    }
  }

  // A key is appended even when it repeats, so every duplicate is kept in document order.
  bool read_object(Value& out, std::size_t depth) {
    out.kind = Value::Kind::Object;
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_space();
      if (pos_ >= text_.size() || text_[pos_] != '"') return set_error("expected object key");
      ++pos_;
      auto& member = out.members.emplace_back();
      if (!read_string(member.first)) return false;
      skip_space();
      if (pos_ >= text_.size() || text_[pos_] != ':') return set_error("expected colon");
      ++pos_;
      if (!read_value(member.second, depth)) return false;
      skip_space();
      if (pos_ >= text_.size()) return set_error("expected object delimiter");
      char c = text_[pos_++];
      if (c == '}') return true;
      if (c != ',') return set_error("expected object delimiter");
    }
  }

  // Called just past the opening quote. It copies each run up to the next quote or backslash in
  // one piece, so raw bytes, control characters included, pass through without checks.
  bool read_string(std::string& out) {
    for (;;) {
      std::size_t stop = text_.find_first_of("\"\\", pos_);
      if (stop == std::string_view::npos) return set_error("unterminated string");
      out.append(text_.substr(pos_, stop - pos_));
      pos_ = stop + 1;
      if (text_[stop] == '"') return true;
      if (pos_ >= text_.size()) return set_error("unterminated string");
      char escape = text_[pos_++];
      switch (escape) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u':
          if (!read_unicode(out)) return false;
          break;
        default: return set_error("bad escape");
      }
    }
  }

  // Needs four bytes left and moves the position only after all four are hex digits.
  bool read_hex4(std::uint32_t& out) {
    if (text_.size() - pos_ < 4) return set_error("bad escape");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[pos_ + i];
      int digit = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
      if (digit < 0) return set_error("bad escape");
      out = out * 16 + static_cast<std::uint32_t>(digit);
    }
    pos_ += 4;
    return true;
  }

  bool read_unicode(std::string& out) {
    std::uint32_t unit = 0;
    if (!read_hex4(unit)) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
      std::size_t mark = pos_;
      pos_ += 2;
      std::uint32_t low = 0;
      if (!read_hex4(low)) return false;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        nrx_base::utf8::append(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        return true;
      }
      pos_ = mark;  // the next escape stands on its own
    }
    // A lone surrogate is kept in its three-byte form, which no valid UTF-8
    // text holds: the text check names the node it sits in.
    nrx_base::utf8::append(out, unit);
    return true;
  }

  // Skips only the four whitespace bytes that JSON allows.
  void skip_space() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\r' || text_[pos_] == '\t')) {
      ++pos_;
    }
  }

  // A later call overwrites the reason; it returns false so each failure site can return its
  // result directly.
  bool set_error(std::string_view reason) {
    error_ = reason;
    return false;
  }
  // Used for failures found in document() itself, outside the bool-returning readers.
  std::unexpected<std::string> fail(std::string_view reason) {
    set_error(reason);
    return failure();
  }
  // Reports the position where reading stopped, e.g. "expected colon at byte 7".
  std::unexpected<std::string> failure() const {
    return std::unexpected(fmt::format("{} at byte {}", error_, pos_));
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string_view error_;
};

}  // namespace

// A linear scan, newest member first; missing keys and non-object values both give null.
const Value* Value::find(std::string_view key) const {
  for (const auto& member : std::views::reverse(members)) {
    if (member.first == key) return &member.second;
  }
  return nullptr;
}

// A fresh Reader for each call, so no state carries over between documents.
std::expected<Value, std::string> parse(std::string_view text) { return Reader(text).document(); }

}  // namespace nrx_backend::json
