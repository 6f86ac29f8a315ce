// Rust source text as tokens, for the effect scan: comments dropped, each
// literal one token, every token with its place. Not the compiler's lexer:
// this one lies below the adapters and the compiler both, and it never
// refuses: what it cannot read becomes a punctuation token of its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace norvane_rust_extract {

enum class Tok { Ident, Lifetime, Number, String, Char, Punct };

struct Token {
  Tok kind = Tok::Punct;
  std::string text;    // Ident: the name (a raw one without `r#`); String: between the quotes
  std::string prefix;  // String and Char: "", "r", "b", "br", "c" or "cr"
  bool is_float = false;  // Number: a fraction, an exponent or a float suffix
  std::string suffix;     // Number: `u32`, `f64`, … or empty
  std::size_t begin = 0;  // byte offsets of the token in the source
  std::size_t end = 0;
  std::size_t line = 1;  // from 1; columns count characters
  std::size_t column = 1;

  bool punct(std::string_view p) const { return kind == Tok::Punct && text == p; }
  bool ident(std::string_view name) const { return kind == Tok::Ident && text == name; }
};

std::vector<Token> tokenize(std::string_view source);

// For each opening bracket `(`, `[` or `{`, the index of its closing one, and
// for each closing one its opening one; `tokens.size()` for an unmatched
// bracket and for every other token.
std::vector<std::size_t> partners(const std::vector<Token>& tokens);

// Rust's keywords, strict and reserved: never a binding's name.
bool is_keyword(std::string_view word);

}  // namespace norvane_rust_extract
