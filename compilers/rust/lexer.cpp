/*
 * Turns Rust source text into tokens whose spans carry both line-and-column positions and byte
 * offsets. Lexer::run first checks the whole text as UTF-8 and skips a leading byte order mark. It
 * then alternates between skipping white space and comments and reading one token, choosing the
 * reader by the token's first one to three characters, until the text runs out and an End token is
 * appended. All movement goes through advance, which keeps the byte index i_ and the position pos_
 * in step, so each span's start and end agree with its begin and finish. Malformed input is
 * reported through refuse, with the position where the offending literal, comment or character
 * starts.
 */
#include "compilers/rust/lexer.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "base/utf8.hpp"
#include "compilers/rust/messages.hpp"

namespace nrx_rust {
namespace {

namespace utf8 = nrx_base::utf8;

// Longest first, so the first match is the token.
constexpr std::array<std::string_view, 51> kPunctuation = {
    "...", "..=", "<<=", ">>=", "::", "->", "=>", "==", "!=", "<=", ">=", "&&", "||",
    "+=",  "-=",  "*=",  "/=",  "%=", "^=", "&=", "|=", "<<", ">>", "..", "+",  "-",
    "*",   "/",   "%",   "^",   "!",  "&",  "|",  "=",  "<",  ">",  "@",  ".",  ",",
    ";",   ":",   "#",   "$",   "?",  "~",  "(",  ")",  "[",  "]",  "{",  "}"};

// ASCII letters and underscore only, so a non-ASCII character outside literals and comments
// reaches read_punctuation, which matches nothing and refuses it.
bool ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }
// For bases up to 10 the bound is '0' plus the base, so base 8 accepts '0' through '7' and base 2
// only '0' and '1'.
bool digit(char c, int base) {
  if (base == 16) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  return c >= '0' && c < static_cast<char>('0' + base);
}

// Assumes c already passed digit. The checks run from 'a' down because 'a' > 'A' > '9', so 'f'
// gives 15, 'B' gives 11 and '7' gives 7.
int digit_value(char c) {
  if (c >= 'a') return c - 'a' + 10;
  if (c >= 'A') return c - 'A' + 10;
  return c - '0';
}

// A single-pass reader over one source text, used once by lex.
class Lexer {
 public:
  explicit Lexer(std::string_view source) : src_(source) {}

  std::vector<Token> run() {
    check_utf8();
    // i_ moves past the three bytes while pos_ is not advanced, so the first real character keeps
    // the starting column.
    if (src_.starts_with("\xEF\xBB\xBF")) i_ = 3;  // a byte order mark is no character
    std::vector<Token> tokens;
    for (;;) {
      skip_space_and_comments();
      Token token;
      token.span.start = pos_;
      token.span.begin = i_;
      // At the end of the text the End token gets an empty span at the final position.
      if (i_ >= src_.size()) {
        token.span.end = pos_;
        token.span.finish = i_;
        tokens.push_back(std::move(token));
        return tokens;
      }
      read_token(token);
      token.span.end = pos_;
      token.span.finish = i_;
      tokens.push_back(std::move(token));
    }
  }

 private:
  // Past the end it returns NUL, which none of the character tests below accept, so look-ahead
  // near the end needs no bounds check of its own.
  char peek(std::size_t ahead = 0) const {
    return i_ + ahead < src_.size() ? src_[i_ + ahead] : '\0';
  }

  // One character forward (the text is known to be UTF-8).
  void advance() {
    if (src_[i_] == '\n') {
      ++pos_.line;
      pos_.column = 1;
      ++i_;
      return;
    }
    // A multi-byte character moves i_ by its UTF-8 length but counts as one column.
    i_ += utf8::step(src_, i_).length;
    ++pos_.column;
  }
  // Counts characters, not bytes. Callers pass byte counts only for ASCII text such as
  // punctuation, string prefixes and escape heads, where the two agree.
  void advance(std::size_t count) {
    for (std::size_t n = 0; n < count; ++n) advance();
  }

  // Runs before any token is read, so advance may rely on utf8::step. At an invalid byte, pos_ is
  // walked up to it so the refusal points there.
  void check_utf8() {
    for (std::size_t at = 0; at < src_.size();) {
      const auto step = utf8::step(src_, at);
      if (!step.valid) {
        while (i_ < at) advance();
        refuse(pos_, msg::kNotUtf8);
      }
      at += step.length;
    }
  }

  void skip_space_and_comments() {
    for (;;) {
      const char c = peek();
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        advance();
      } else if (c == '/' && peek(1) == '/') {
        while (i_ < src_.size() && peek() != '\n') advance();
      } else if (c == '/' && peek(1) == '*') {
        skip_block_comment();
      } else {
        return;
      }
    }
  }

  // Block comments nest.
  void skip_block_comment() {
    const Pos start = pos_;
    int depth = 0;
    do {
      if (i_ >= src_.size()) refuse(start, msg::kUnterminatedComment);
      if (peek() == '/' && peek(1) == '*') {
        ++depth;
        advance(2);
      } else if (peek() == '*' && peek(1) == '/') {
        --depth;
        advance(2);
      } else {
        advance();
      }
    } while (depth > 0);
  }

  void read_token(Token& token) {
    const char c = peek();
    // Order matters. A raw identifier is tested before strings because `r#"` has a quote, not a
    // name start, as its third byte, and so falls through to read_string. String prefixes come
    // before words so that `br"…"` is not read as the word br.
    if (c == 'r' && peek(1) == '#' && ident_start(peek(2))) {
      advance(2);
      read_word(token);
    } else if (string_prefix_length() > 0 || c == '"') {
      read_string(token);
    } else if (c == 'b' && peek(1) == '\'') {
      advance();
      read_quote(token);
      // Set after read_quote, since a byte literal is read as a character literal once its b is
      // passed.
      token.prefix = "b";
    } else if (ident_start(c)) {
      read_word(token);
    } else if (c >= '0' && c <= '9') {
      read_number(token);
    } else if (c == '\'') {
      read_quote(token);
    } else {
      read_punctuation(token);
    }
  }

  void read_word(Token& token) {
    token.kind = Tok::Ident;
    const std::size_t from = i_;
    while (ident_char(peek())) advance();
    token.text = src_.substr(from, i_ - from);
  }

  // The length of a string prefix (r, b, br, c, cr with any number of #)
  // directly before a double quote, else 0.
  std::size_t string_prefix_length() const {
    // Examples: `br##"` gives 4, and `c"` and `r"` give 1. `rust` and `b'` give 0 because no quote
    // follows. A bare quote also gives 0 and is caught by read_token's own test.
    std::size_t n = 0;
    if (peek() == 'b' || peek() == 'c') ++n;
    if (peek(n) == 'r') {
      ++n;
      while (peek(n) == '#') ++n;
    }
    return n > 0 && peek(n) == '"' ? n : 0;
  }

  void read_string(Token& token) {
    token.kind = Tok::String;
    const Pos start = pos_;
    const std::size_t prefix = string_prefix_length();
    const std::string_view written = src_.substr(i_, prefix);
    // The hashes of a raw prefix set how many must follow the closing quote. The kept prefix drops
    // them, so r##" yields prefix "r".
    const auto hashes = static_cast<std::size_t>(std::ranges::count(written, '#'));
    token.prefix = written.substr(0, written.size() - hashes);
    advance(prefix + 1);  // through the opening quote
    const bool raw = token.prefix.ends_with('r');
    const std::size_t from = i_;
    for (;;) {
      if (i_ >= src_.size()) refuse(start, msg::kUnterminatedString);
      const char c = peek();
      // In r#"a"b"# the first quote is followed by b, not #, so it is kept as text and reading
      // goes on to the quote before the #.
      if (c == '"' && raw) {
        std::size_t n = 0;
        while (n < hashes && peek(1 + n) == '#') ++n;
        if (n == hashes) {
          token.raw = src_.substr(from, i_ - from);
          advance(1 + hashes);
          return;
        }
        token.text += c;
        advance();
      } else if (c == '"') {
        token.raw = src_.substr(from, i_ - from);
        advance();
        return;
      } else if (c == '\\' && !raw) {
        // Only non-raw strings interpret backslashes; raw strings keep them as text.
        read_escape(token.text, true);
      } else if (c == '\r' && peek(1) == '\n') {
        advance();  // a CRLF line end inside a string is one line feed
      } else {
        const std::size_t at = i_;
        advance();
        token.text += src_.substr(at, i_ - at);
      }
    }
  }

  // One escape sequence; in a string a backslash before a line end skips the
  // line end and the white space after it.
  void read_escape(std::string& out, bool in_string) {
    const Pos start = pos_;
    advance();  // the backslash
    const char c = peek();
    // Line continuation applies only in strings. Character literals pass false, so a backslash
    // before a line end there falls to the default and is refused.
    if (in_string && (c == '\n' || (c == '\r' && peek(1) == '\n'))) {
      while (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r') advance();
      return;
    }
    switch (c) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '\\': out += '\\'; break;
      case '0': out += '\0'; break;
      case '\'': out += '\''; break;
      case '"': out += '"'; break;
      case 'x': {
        if (!digit(peek(1), 16) || !digit(peek(2), 16)) refuse(start, msg::kBadEscape);
        const int value = digit_value(peek(1)) * 16 + digit_value(peek(2));
        // Only ASCII values: \x41 gives A, while \x80 is refused.
        if (value > 0x7F) refuse(start, msg::kBadEscape);
        out += static_cast<char>(value);
        advance(3);
        return;
      }
      case 'u': {
        if (peek(1) != '{') refuse(start, msg::kBadEscape);
        advance(2);
        char32_t value = 0;
        int digits = 0;
        // Underscores are skipped and at most six hex digits are allowed. Reaching the end of the
        // text yields NUL, which is no hex digit and refuses.
        for (; peek() != '}'; advance()) {
          if (peek() == '_') continue;
          if (!digit(peek(), 16) || ++digits > 6) refuse(start, msg::kBadEscape);
          value = value * 16 + static_cast<char32_t>(digit_value(peek()));
        }
        if (digits == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
          refuse(start, msg::kBadEscape);
        }
        utf8::append(out, value);
        advance();  // the closing brace
        return;
      }
      default: refuse(start, msg::kBadEscape);
    }
    advance();
  }

  // A character literal, or a lifetime or label.
  void read_quote(Token& token) {
    const Pos start = pos_;
    advance();  // the quote
    if (peek() == '\\') {
      read_escape(token.text, false);
    } else if (i_ < src_.size() && peek() != '\n') {
      const std::size_t at = i_;
      advance();
      token.text = src_.substr(at, i_ - at);
      // No closing quote after one character means a lifetime or label, so 'static gives a
      // Lifetime with text static. A lone non-name character, or a multi-byte one such as 'é
      // without its closing quote, is refused.
      if (peek() != '\'') {
        if (!ident_start(token.text.front()) || token.text.size() != 1)
          refuse(start, msg::kBadChar);
        while (ident_char(peek())) advance();
        token.kind = Tok::Lifetime;
        token.text = src_.substr(at, i_ - at);
        return;
      }
    }
    // After an escape, or when a line end or the end of text follows the quote, anything but a
    // closing quote is refused.
    if (peek() != '\'') refuse(start, msg::kBadChar);
    advance();
    token.kind = Tok::Char;
  }

  void read_number(Token& token) {
    token.kind = Tok::Number;
    token.integer = true;
    const std::size_t from = i_;
    int base = 10;
    // A 0x, 0o or 0b prefix sets the base; only base 10 may take a fraction or an exponent.
    if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'o' || peek(1) == 'b')) {
      base = peek(1) == 'x' ? 16 : peek(1) == 'o' ? 8 : 2;
      advance(2);
    }
    std::string digits;
    const auto read_digits = [&](int digit_base) {
      // Underscores are dropped from the kept digits, so 1_000 keeps 1000.
      for (; digit(peek(), digit_base) || peek() == '_'; advance()) {
        if (peek() != '_') digits += peek();
      }
    };
    read_digits(base);
    if (base == 10) {
      // "1..2" is a range and "x.0.foo" a tuple field: a dot belongs to the
      // number only before a digit, or before nothing that continues it.
      if (peek() == '.' && peek(1) != '.' && !ident_start(peek(1))) {
        token.integer = false;
        digits += '.';
        advance();
        read_digits(10);
      }
      const char sign = peek(1);
      // An exponent needs a digit after the e or after its sign, so 2e3 is the float 2000, while
      // in 2em the letters become the suffix em.
      if ((peek() == 'e' || peek() == 'E') &&
          (digit(sign, 10) || ((sign == '+' || sign == '-') && digit(peek(2), 10)))) {
        token.integer = false;
        digits += 'e';
        advance();
        if (peek() == '+' || peek() == '-') {
          digits += peek();
          advance();
        }
        read_digits(10);
      }
    }
    const std::size_t suffix_from = i_;
    while (ident_char(peek())) advance();
    token.suffix = src_.substr(suffix_from, i_ - suffix_from);
    token.text = src_.substr(from, i_ - from);
    // No digits is refused, as with 0x alone or 0b2, where 2 is not binary and becomes the suffix.
    if (digits.empty()) refuse(token.span.start, msg::kBadNumber, token.text);
    if (base == 10) {
      // Decimal text, with any fraction and exponent, is parsed by from_chars, and an out-of-range
      // value is refused.
      const auto read = std::from_chars(digits.data(), digits.data() + digits.size(), token.number);
      if (read.ec == std::errc::result_out_of_range)
        refuse(token.span.start, msg::kNumberRange, token.text);
    } else {
      // Other bases accumulate into the double from its initial 0: 0x1F gives 1 × 16 + 15 = 31.
      for (const char d : digits) token.number = token.number * base + digit_value(d);
    }
  }

  void read_punctuation(Token& token) {
    // The first match wins, which with the longest-first table gives the longest punctuation.
    for (const std::string_view p : kPunctuation) {
      if (src_.substr(i_).starts_with(p)) {
        token.kind = Tok::Punct;
        token.text = p;
        advance(p.size());
        return;
      }
    }
    const std::size_t at = i_;
    const std::size_t length = utf8::step(src_, i_).length;
    // The refusal quotes the whole UTF-8 character, not just its first byte.
    refuse(pos_, msg::kUnexpectedChar, src_.substr(at, length));
  }

  std::string_view src_;
  // Byte offset of the next unread character.
  std::size_t i_ = 0;
  // Line and column of i_, moved only by advance.
  Pos pos_;
};

}  // namespace

// A fresh Lexer per call, so no state carries over between sources.
std::vector<Token> lex(std::string_view source) { return Lexer(source).run(); }

}  // namespace nrx_rust
