// The reader is instantiated here only. g++ 12 reports a false
// maybe-uninitialized inside std::variant when it inlines it; the pragma must
// come before the standard headers, where the warning points.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "engine/ir/json_core.hpp"

#include "engine/ir/json.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <system_error>

namespace nrx_ir::json {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Value of one hex digit in either case, or -1 for any other byte, which read_hex4 turns into a
// bad escape; 'B' gives 11.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A high surrogate lies in D800..DBFF and a low one in DC00..DFFF; each half carries 10 bits of a
// code point above FFFF.
constexpr std::uint32_t kHighSurrogates = 0xD800;
constexpr std::uint32_t kLowSurrogates = 0xDC00;

bool is_surrogate(std::uint32_t code_point) { return code_point >= 0xD800 && code_point <= 0xDFFF; }

// Encodes one code point as one to four UTF-8 bytes chosen by its size; E9 gives C3 A9, its top
// two bits under the C0 lead and its low six under the 80 continuation. Surrogates never arrive
// here, as read_unicode_escape refuses or pairs them first.
void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// The "C" locale for strtod_l, freed when done.
class CLocale {
 public:
  // newlocale gives a null locale_t on failure; that value is kept, and both the caller and the
  // destructor test for it.
  CLocale() : locale_(newlocale(LC_ALL_MASK, "C", locale_t{})) {}
  ~CLocale() {
    if (locale_ != locale_t{}) freelocale(locale_);
  }
  CLocale(const CLocale&) = delete;
  CLocale& operator=(const CLocale&) = delete;
  locale_t get() const { return locale_; }

 private:
  locale_t locale_;
};

// from_chars reports out of range without a value for results that round to
// zero or infinity; strtod gives the correctly rounded signed zero, subnormal
// or infinity.
double convert_out_of_range(std::string_view run) {
  // strtod needs a terminated string, so the run is copied out of the input view.
  std::string text(run);
  CLocale c_locale;
  // If newlocale failed, plain strtod reads the run under the process locale; otherwise the C
  // locale fixes '.' as the decimal point.
  if (c_locale.get() == locale_t{}) return std::strtod(text.c_str(), nullptr);
  return strtod_l(text.c_str(), nullptr, c_locale.get());
}

}  // namespace

std::optional<std::uint64_t> integral_u64(double value) {
  // The negated test also turns away NaN; an infinity fails the fraction test.
  if (!(value >= 0) || value - std::trunc(value) != 0) return std::nullopt;
  // 2^64 and anything above would overflow the cast, so they saturate, while the largest double
  // below 2^64 still fits; 3.0 gives 3 and 2.5 gives nothing.
  if (value >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(value);
}

std::optional<double> non_finite_number(std::string_view word) {
  if (word == "NaN") return std::bit_cast<double>(std::uint64_t{0x7FF8000000000000});
  if (word == "Infinity") return std::numeric_limits<double>::infinity();
  if (word == "-Infinity") return -std::numeric_limits<double>::infinity();
  return std::nullopt;
}

void Parser::skip_whitespace() {
  while (!at_end()) {
    char c = peek();
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f') return;
    ++pos_;
  }
}

std::expected<void, std::string_view> Parser::expect_literal(std::string_view word) {
  // substr clamps at the end, so a word cut short, like "tru", compares unequal instead of reading
  // past the input; "nulls" matches here and its tail is left to the caller to refuse.
  if (text_.substr(pos_, word.size()) != word) return std::unexpected(msg::kInvalidLiteral);
  pos_ += word.size();
  return {};
}

std::expected<double, std::string_view> Parser::parse_number() {
  std::size_t start = pos_;
  auto skip_digits = [&] {
    std::size_t first = pos_;
    while (!at_end() && is_digit(peek())) ++pos_;
    return pos_ - first;
  };
  // Only reached with the cursor on '-' or a digit, so this peek needs no end check.
  if (peek() == '-') ++pos_;
  std::size_t mantissa_digits = skip_digits();
  if (!at_end() && peek() == '.') {
    ++pos_;
    mantissa_digits += skip_digits();
  }
  // A number needs a digit on at least one side of the point, and an exponent marker needs a digit
  // after its optional sign, so "1e" and "1e+" fail.
  bool exponent_ok = true;
  if (!at_end() && (peek() == 'e' || peek() == 'E')) {
    ++pos_;
    if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
    exponent_ok = skip_digits() > 0;
  }
  if (mantissa_digits == 0 || !exponent_ok) return std::unexpected(msg::kInvalidNumber);

  std::string_view run = text_.substr(start, pos_ - start);
  double value = 0;
  auto [end, ec] = std::from_chars(run.data(), run.data() + run.size(), value);
  if (ec == std::errc::result_out_of_range) return convert_out_of_range(run);
  // Any part of the run that from_chars leaves unread makes the number invalid instead of being
  // dropped.
  if (ec != std::errc{} || end != run.data() + run.size()) {
    return std::unexpected(msg::kInvalidNumber);
  }
  return value;
}

std::expected<std::uint32_t, std::string_view> Parser::read_hex4() {
  // Four bytes must remain before any is indexed, and the cursor moves only once all four are hex;
  // "00e9" yields 233.
  if (text_.size() - pos_ < 4) return std::unexpected(msg::kBadEscape);
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    int digit = hex_value(text_[pos_ + i]);
    if (digit < 0) return std::unexpected(msg::kBadEscape);
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  pos_ += 4;
  return value;
}

std::expected<void, std::string_view> Parser::read_unicode_escape(std::string& out) {
  if (escapes_ == Escapes::Artifact) return std::unexpected(msg::kUnicodeEscapeUnsupported);
  auto code_point = read_hex4();
  if (!code_point) return std::unexpected(code_point.error());
  if (is_surrogate(*code_point)) {
    if (escapes_ != Escapes::Standard) return std::unexpected(msg::kUnicodeEscapeUnsupported);
    // Only a high surrogate directly followed by an escaped low one stands
    // for a character.
    if (*code_point >= kLowSurrogates || text_.substr(pos_, 2) != "\\u") {
      return std::unexpected(msg::kUnpairedSurrogate);
    }
    pos_ += 2;
    auto low = read_hex4();
    if (!low) return std::unexpected(low.error());
    if (!is_surrogate(*low) || *low < kLowSurrogates) return std::unexpected(msg::kUnpairedSurrogate);
    *code_point = 0x10000 + ((*code_point - kHighSurrogates) << 10) + (*low - kLowSurrogates);
  }
  append_utf8(out, *code_point);
  return {};
}

// Each run of plain bytes up to the next quote or backslash is copied in one append, so raw bytes,
// control characters included, pass through unchanged; only escapes are decoded one by one.
std::expected<std::string, std::string_view> Parser::parse_string() {
  std::string out;
  for (;;) {
    std::size_t stop = text_.find_first_of("\"\\", pos_);
    if (stop == std::string_view::npos) return std::unexpected(msg::kUnterminatedString);
    out.append(text_.substr(pos_, stop - pos_));
    pos_ = stop + 1;
    if (text_[stop] == '"') return out;
    // A backslash as the last byte has no escape letter after it.
    if (at_end()) return std::unexpected(msg::kBadEscape);
    char escape = text_[pos_++];
    switch (escape) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case '/':
      case 'b':
      case 'f':
        // Artifact and Engine modes refuse these three.
        if (escapes_ != Escapes::Standard) return std::unexpected(msg::kBadEscape);
        out.push_back(escape == '/' ? '/' : escape == 'b' ? '\b' : '\f');
        break;
      case 'u':
        if (auto ok = read_unicode_escape(out); !ok) return std::unexpected(ok.error());
        break;
      default: return std::unexpected(msg::kBadEscape);
    }
  }
}

// The one instantiation of the artifact reader.
template std::expected<Json, std::string_view> Parser::parse_document<Json>();

}  // namespace nrx_ir::json
