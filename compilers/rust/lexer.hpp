// Rust source text to tokens. Every token of the language is read, also
// those the subset refuses later, because effect closures are skipped over
// token by token and may hold anything.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "compilers/rust/refusal.hpp"

namespace nrx_rust {

enum class Tok {
  Ident,     // also keywords; `text` is the name (a raw identifier without its r#)
  Number,    // `number` and `suffix` read, `text` as written
  String,    // `text` is the value; `raw` the text between the quotes
  Char,      // a character or byte literal (`prefix` "b"); `text` is the character
  Lifetime,  // a lifetime or loop label; `text` without the quote
  Punct,     // `text` is the punctuation, longest match
  End,
};

struct Token {
  Tok kind = Tok::End;
  std::string text;
  Span span;
  // Numbers.
  double number = 0;
  std::string suffix;    // "f64", "u32", ... or empty
  bool integer = false;  // written without a fraction or an exponent
  // Strings.
  std::string raw;
  std::string prefix;  // "", "r", "b", "br", "c" or "cr"; a byte literal's "b"

  bool is(Tok k, std::string_view t) const { return kind == k && text == t; }
  bool punct(std::string_view t) const { return is(Tok::Punct, t); }
  bool ident(std::string_view t) const { return is(Tok::Ident, t); }
};

// The tokens of `source`, ending with one End token. Refuses text that is not
// UTF-8, unterminated literals and comments, unknown escapes and characters
// that no Rust token starts with.
std::vector<Token> lex(std::string_view source);

}  // namespace nrx_rust
