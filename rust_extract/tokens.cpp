/*
 * Turns Rust source text into a flat list of tokens and pairs up its brackets. Lexer::run
 * alternates skip_blanks, which drops whitespace and nested comments, with next, which tries in
 * turn prefixed literals and raw identifiers, identifiers, numbers, strings, character literals or
 * lifetimes, the longest listed punctuation, and finally a single character as punctuation. Each
 * token's line and column come from place, whose cursor only moves forward, so tokens must be made
 * in source order. partners then matches brackets with a stack, and is_keyword looks words up in a
 * fixed list.
 */
#include "rust_extract/tokens.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/utf8.hpp"

namespace norvane_rust_extract {
namespace {

// Longest first: the first that matches is taken.
constexpr std::array<std::string_view, 26> kPunctuation = {
    "<<=", ">>=", "...", "..=", "::", "->", "=>", "==", "!=", "<=", ">=", "&&", "||",
    "+=",  "-=",  "*=",  "/=",  "%=", "^=", "&=", "|=", "<<", ">>", "..", "#!", "$"};

// Strict and reserved keywords plus `_`; is_keyword searches it linearly, and the walk uses it so
// that none of these ever becomes a binding's name.
constexpr std::array<std::string_view, 52> kKeywords = {
    "as",     "async",    "await",   "break",   "const", "continue", "crate",   "dyn",
    "else",   "enum",     "extern",  "false",   "fn",    "for",      "if",      "impl",
    "in",     "let",      "loop",    "match",   "mod",   "move",     "mut",     "pub",
    "ref",    "return",   "self",    "Self",    "static", "struct",  "super",   "trait",
    "true",   "type",     "unsafe",  "use",     "where", "while",    "abstract", "become",
    "box",    "do",       "final",   "macro",   "override", "priv",  "typeof",  "unsized",
    "virtual", "yield",   "try",     "_"};

bool is_ident_start(unsigned char c) {
  // Any byte from 0x80 up counts, so each byte of a multi-byte UTF-8 character is read as part of
  // an identifier rather than as punctuation.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}

bool is_ident_char(unsigned char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

class Lexer {
 public:
  explicit Lexer(std::string_view source) : s_(source) {}

  std::vector<Token> run() {
    std::vector<Token> out;
    while (true) {
      skip_blanks();
      // The end is checked only after blanks are skipped, so a file ending in whitespace or a
      // comment yields no empty trailing token.
      if (i_ >= s_.size()) return out;
      out.push_back(next());
    }
  }

 private:
  // Lookahead past the end reads as a zero character, so the many `at(i_ + n)` tests never index
  // outside the text.
  char at(std::size_t k) const { return k < s_.size() ? s_[k] : '\0'; }

  // Line and column of `offset`, which never goes back.
  void place(Token& token, std::size_t offset) {
    // Advances seen_ from where it last stopped up to offset, counting one column per UTF-8
    // character, not per byte: `é` is two bytes but one column. Because seen_ is never reset, make
    // must be called with nondecreasing offsets, which next keeps by making each token at its own
    // start.
    while (seen_ < offset) {
      const auto c = static_cast<unsigned char>(s_[seen_]);
      if (c == '\n') {
        ++line_;
        column_ = 1;
        ++seen_;
      } else {
        ++column_;
        seen_ += nrx_base::utf8::step(s_, seen_).length;
      }
    }
    token.line = line_;
    token.column = column_;
  }

  void skip_blanks() {
    while (i_ < s_.size()) {
      if (is_space(static_cast<unsigned char>(s_[i_]))) {
        ++i_;
      } else if (s_.substr(i_, 2) == "//") {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else if (s_.substr(i_, 2) == "/*") {
        // Block comments nest.
        std::size_t depth = 0;
        do {
          if (s_.substr(i_, 2) == "/*") {
            ++depth;
            i_ += 2;
          } else if (s_.substr(i_, 2) == "*/") {
            --depth;
            i_ += 2;
          } else {
            ++i_;
          }
        } while (depth > 0 && i_ < s_.size());
      } else {
        return;
      }
    }
  }

  Token make(Tok kind, std::size_t begin, std::size_t end) {
    Token token;
    token.kind = kind;
    token.begin = begin;
    token.end = end;
    place(token, begin);
    return token;
  }

  Token next() {
    const std::size_t start = i_;
    const auto c = static_cast<unsigned char>(s_[i_]);
    // String and character prefixes, raw identifiers.
    for (const std::string_view prefix : {"br", "cr", "b", "c", "r"}) {
      // A prefix counts only when a quote comes right after it (or, for raw forms, `#` followed by
      // a quote or another `#`); otherwise, as in `bar` or `r2`, the word falls through to the
      // identifier branch.
      if (s_.substr(i_, prefix.size()) != prefix) continue;
      const char after = at(i_ + prefix.size());
      const bool raw = prefix.back() == 'r';
      if (after == '"' || (raw && after == '#' && (at(i_ + prefix.size() + 1) == '"' ||
                                                    at(i_ + prefix.size() + 1) == '#'))) {
        i_ += prefix.size();
        return string(start, std::string(prefix), raw);
      }
      if (prefix == "b" && after == '\'') {
        ++i_;
        return character(start, "b");
      }
      // `r#match` is a raw identifier: the token spans all of it but its text is just `match`, so
      // a keyword can serve as a name here.
      if (prefix == "r" && after == '#' && is_ident_start(static_cast<unsigned char>(at(i_ + 2)))) {
        i_ += 2;
        const std::size_t name = i_;
        while (i_ < s_.size() && is_ident_char(static_cast<unsigned char>(s_[i_]))) ++i_;
        Token token = make(Tok::Ident, start, i_);
        token.text = std::string(s_.substr(name, i_ - name));
        return token;
      }
    }
    if (is_ident_start(c)) {
      while (i_ < s_.size() && is_ident_char(static_cast<unsigned char>(s_[i_]))) ++i_;
      Token token = make(Tok::Ident, start, i_);
      token.text = std::string(s_.substr(start, i_ - start));
      return token;
    }
    // A number must start with a digit, so `.5` lexes as `.` then `5`.
    if (is_digit(c)) return number(start);
    if (c == '"') return string(start, "", false);
    if (c == '\'') return character(start, "");
    // The table is ordered longest first, so `..=` is taken before `..` and `<<=` before `<<`;
    // anything not listed falls through to one character.
    for (const std::string_view p : kPunctuation) {
      if (s_.substr(i_, p.size()) == p) {
        i_ += p.size();
        Token token = make(Tok::Punct, start, i_);
        token.text = std::string(p);
        return token;
      }
    }
    // Any other character, such as `(`, `+` or `@`, becomes a punctuation token of its own, so the
    // lexer never fails.
    i_ += nrx_base::utf8::step(s_, i_).length;
    Token token = make(Tok::Punct, start, i_);
    token.text = std::string(s_.substr(start, i_ - start));
    return token;
  }

  // `i_` is at the opening quote or the first `#` of a raw string.
  Token string(std::size_t start, std::string prefix, bool raw) {
    // Raw strings end at a quote followed by as many `#` as opened them, so in `r##"a"#b"##` the
    // inner `"#` does not close. In ordinary strings a backslash skips the next byte, so an
    // escaped quote does not close either. The text keeps escapes as written; an unclosed string
    // runs to the end of the file.
    std::size_t hashes = 0;
    while (raw && at(i_) == '#') {
      ++hashes;
      ++i_;
    }
    ++i_;  // "
    const std::size_t contents = i_;
    std::size_t close = s_.size();
    while (i_ < s_.size()) {
      if (!raw && s_[i_] == '\\') {
        // Skipping two bytes can run past the end on a trailing backslash; the min after the loop
        // brings i_ back within the text.
        i_ += 2;
        continue;
      }
      if (s_[i_] == '"' && s_.substr(i_ + 1, hashes) == std::string(hashes, '#')) {
        close = i_;
        i_ += 1 + hashes;
        break;
      }
      ++i_;
    }
    i_ = std::min(i_, s_.size());
    Token token = make(Tok::String, start, i_);
    token.text = std::string(s_.substr(contents, std::min(close, s_.size()) - contents));
    token.prefix = std::move(prefix);
    return token;
  }

  // `i_` is at a single quote: a character literal or a lifetime.
  Token character(std::size_t start, std::string prefix) {
    // Decides between a character literal and a lifetime by whether a closing quote follows one
    // character or one escape: `'a'` is a Char with text `a`, while `'a` in `&'a str` has no
    // closing quote and becomes a Lifetime named `a`.
    const std::size_t quote = i_;
    std::size_t end = 0;
    if (at(quote + 1) == '\\') {
      std::size_t k = quote + 2;
      if (at(k) == 'u' && at(k + 1) == '{') {
        while (k < s_.size() && s_[k] != '}') ++k;
      }
      ++k;
      // For `'\n'`, k moves from the backslash past `n` to the closing quote, so end is four bytes
      // after the opening quote and the text is `\n` as written.
      if (at(k) == '\'') end = k + 1;
    } else if (quote + 1 < s_.size()) {
      const std::size_t k = quote + 1 + nrx_base::utf8::step(s_, quote + 1).length;
      if (at(k) == '\'') end = k + 1;
    }
    if (end != 0) {
      i_ = end;
      Token token = make(Tok::Char, start, end);
      token.text = std::string(s_.substr(quote + 1, end - quote - 2));
      token.prefix = std::move(prefix);
      return token;
    }
    ++i_;
    const std::size_t name = i_;
    while (i_ < s_.size() && is_ident_char(static_cast<unsigned char>(s_[i_]))) ++i_;
    Token token = make(Tok::Lifetime, start, i_);
    token.text = std::string(s_.substr(name, i_ - name));
    return token;
  }

  Token number(std::size_t start) {
    // `0x`, `0o` and `0b` switch to radix mode, where hex letters count as digits and neither
    // fraction nor exponent is read.
    const bool radix = s_[i_] == '0' && (at(i_ + 1) == 'x' || at(i_ + 1) == 'o' || at(i_ + 1) == 'b');
    bool is_float = false;
    if (radix) i_ += 2;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (is_digit(c) || c == '_' || (radix && std::isxdigit(c))) {
        ++i_;
      } else if (!radix && c == '.' && at(i_ + 1) != '.' &&
                 !is_ident_start(static_cast<unsigned char>(at(i_ + 1))) && !is_float) {
        // `1.0`, `1.`; not `1..2` nor `1.max(2)`.
        is_float = true;
        ++i_;
      } else if (!radix && (c == 'e' || c == 'E') &&
                 (is_digit(static_cast<unsigned char>(at(i_ + 1))) ||
                  ((at(i_ + 1) == '+' || at(i_ + 1) == '-') &&
                   is_digit(static_cast<unsigned char>(at(i_ + 2)))))) {
        // An exponent needs a digit, or a sign then a digit, after `e`; `e` and the character
        // after it are consumed here, so `1e-5` takes `e-` and the loop then takes `5`.
        is_float = true;
        i_ += 2;
      } else {
        break;
      }
    }
    // Whatever identifier characters follow are the suffix: `10u32` gives `u32`, `2.5f32` gives
    // `f32`; a float suffix alone, as in `1f64`, also marks the number as a float.
    const std::size_t suffix = i_;
    while (i_ < s_.size() && is_ident_char(static_cast<unsigned char>(s_[i_]))) ++i_;
    Token token = make(Tok::Number, start, i_);
    token.text = std::string(s_.substr(start, i_ - start));
    token.suffix = std::string(s_.substr(suffix, i_ - suffix));
    token.is_float = is_float || token.suffix == "f64" || token.suffix == "f32";
    return token;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t seen_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 1;
};

}  // namespace

std::vector<Token> tokenize(std::string_view source) { return Lexer(source).run(); }

std::vector<std::size_t> partners(const std::vector<Token>& tokens) {
  // Every entry starts as `tokens.size()`, the mark for a token with no partner; only matched
  // brackets are overwritten.
  std::vector<std::size_t> out(tokens.size(), tokens.size());
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (t.kind != Tok::Punct) continue;
    if (t.text == "(" || t.text == "[" || t.text == "{") {
      open.push_back(i);
    } else if (t.text == ")" || t.text == "]" || t.text == "}") {
      // A closer that does not fit its opener leaves both unmatched.
      if (open.empty()) continue;
      const std::string_view opener = tokens[open.back()].text;
      const bool fits = (opener == "(" && t.text == ")") || (opener == "[" && t.text == "]") ||
                        (opener == "{" && t.text == "}");
      // A mismatched closer is skipped without popping, so the opener can still pair later: in `(
      // ] )` the parentheses pair and the `]` stays unmatched.
      if (!fits) continue;
      out[open.back()] = i;
      out[i] = open.back();
      open.pop_back();
    }
  }
  return out;
}

bool is_keyword(std::string_view word) {
  return std::find(kKeywords.begin(), kKeywords.end(), word) != kKeywords.end();
}

}  // namespace norvane_rust_extract
