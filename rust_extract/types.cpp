/*
 * Reads and builds Rust type text at the character level. join turns a run of tokens into text
 * with spaces only where two word-like tokens meet, and the other functions take such text apart
 * by tracking bracket depth over `<`, `(` and `[`, where the `>` of `->` closes nothing. Each
 * returns nothing or an empty result when the text is not the shape it asks for. witness builds,
 * from the same helpers, an expression that has a given type.
 */
#include "rust_extract/types.hpp"

#include <fmt/format.h>

namespace norvane_rust_extract::types {
namespace {

// Tokens that need a space between them when adjacent: `mut T`, `'a str`, `dyn Fn`.
bool wordy(const Token& t) {
  return t.kind == Tok::Ident || t.kind == Tok::Number || t.kind == Tok::Lifetime;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// `s` split at the commas outside brackets; `->` closes nothing.
std::vector<std::string> split_top(std::string_view s) {
  std::vector<std::string> out;
  int depth = 0;
  std::size_t from = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '<' || c == '(' || c == '[') ++depth;
    // `Fn(u8) -> u8` keeps its depth, because a `>` right after `-` is part of an arrow.
    if ((c == '>' && (i == 0 || s[i - 1] != '-')) || c == ')' || c == ']') --depth;
    if (c == ',' && depth == 0) {
      out.emplace_back(trim(s.substr(from, i - from)));
      from = i + 1;
    }
  }
  const std::string_view last = trim(s.substr(from));
  // A trailing empty piece is dropped, so `A,` gives just `A`; `Vec<(u8, f64)>, String` gives two
  // pieces because the inner comma is at depth two.
  if (!last.empty()) out.emplace_back(last);
  return out;
}

// The position of the bracket that closes the one at `open`, or npos.
std::size_t closing(std::string_view s, std::size_t open) {
  // Depth counts from the bracket at `open` itself, so the result is where depth first returns to
  // zero; unbalanced text gives npos.
  int depth = 0;
  for (std::size_t i = open; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '<' || c == '(' || c == '[') ++depth;
    if ((c == '>' && (i == 0 || s[i - 1] != '-')) || c == ')' || c == ']') {
      if (--depth == 0) return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::string join(const std::vector<Token>& tokens, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to && i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    // Joining the tokens of `&'a mut Vec<u8>` gives back `&'a mut Vec<u8>`: spaces go only between
    // `'a` and `mut` and between `mut` and `Vec`. Lifetimes get their quote back and strings their
    // quotes, since tokens hold neither; commas and semicolons get a trailing space, giving
    // `(String, f64)` and `[u8; 4]`.
    if (i > from && wordy(t) && wordy(tokens[i - 1])) out += ' ';
    if (t.kind == Tok::Lifetime) out += '\'';
    out += t.kind == Tok::String ? fmt::format("\"{}\"", t.text) : t.text;
    if (t.punct(",") || t.punct(";")) out += ' ';
  }
  return std::string(trim(out));
}

std::optional<std::string> referent(std::string_view type) {
  type = trim(type);
  if (!type.starts_with('&')) return std::nullopt;
  type.remove_prefix(1);
  type = trim(type);
  // A lifetime runs to the first space, as join writes it, so `&'a mut T` drops `'a` and then
  // `mut`, leaving `T`; a lifetime with nothing after it gives none.
  if (type.starts_with('\'')) {
    const std::size_t space = type.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    type = trim(type.substr(space + 1));
  }
  if (type.starts_with("mut ")) type = trim(type.substr(4));
  return std::string(type);
}

// True for `&mut T` and `&'a mut T`, false for `&T`; only the outermost reference is looked at, so
// `&&mut T` gives false.
bool is_mut_reference(std::string_view type) {
  type = trim(type);
  if (!type.starts_with('&')) return false;
  const auto inner = trim(type.substr(1));
  if (inner.starts_with("mut ")) return true;
  if (!inner.starts_with('\'')) return false;
  const std::size_t space = inner.find(' ');
  return space != std::string_view::npos && trim(inner.substr(space + 1)).starts_with("mut ");
}

std::optional<std::vector<std::string>> tuple_items(std::string_view type) {
  type = trim(type);
  // The opening parenthesis must close at the very end, so `(A, B)` qualifies but `(A) -> B` does
  // not; `()` gives no items and `(A)` gives the single item `A`.
  if (!type.starts_with('(') || closing(type, 0) != type.size() - 1) return std::nullopt;
  return split_top(type.substr(1, type.size() - 2));
}

std::optional<std::vector<std::string>> arguments(std::string_view type, std::string_view head) {
  type = trim(type);
  const std::size_t open = type.find('<');
  // Only the first `<` is used and it must close at the end, so `Option<u8>` matches while
  // `Vec<u8>::Item` does not. The head is compared by its last path segment: `std::vec::Vec<u8>`
  // matches head `Vec`.
  if (open == std::string_view::npos || closing(type, open) != type.size() - 1) return std::nullopt;
  std::string_view name = trim(type.substr(0, open));
  const std::size_t colons = name.rfind("::");
  if (colons != std::string_view::npos) name = name.substr(colons + 2);
  if (name != head) return std::nullopt;
  return split_top(type.substr(open + 1, type.size() - open - 2));
}

std::optional<std::string> element(std::string_view type) {
  type = trim(type);
  for (const std::string_view head : {"Vec", "VecDeque", "HashSet", "BTreeSet"}) {
    if (auto args = arguments(type, head); args && args->size() == 1) return args->front();
  }
  // `[T; N]` is cut at its first top-level `;`, so `[(u8, u8); 4]` gives `(u8, u8)`; a slice `[T]`
  // gives all of its inside.
  if (type.starts_with('[') && closing(type, 0) == type.size() - 1) {
    std::string_view inside = type.substr(1, type.size() - 2);
    int depth = 0;
    for (std::size_t i = 0; i < inside.size(); ++i) {
      const char c = inside[i];
      if (c == '<' || c == '(' || c == '[') ++depth;
      if ((c == '>' && (i == 0 || inside[i - 1] != '-')) || c == ')' || c == ']') --depth;
      if (c == ';' && depth == 0) return std::string(trim(inside.substr(0, i)));
    }
    return std::string(trim(inside));
  }
  return std::nullopt;
}

// Only types holding `{integer}` are built from real values, so that the `0` in them lets Rust
// infer the literal's type again; any other type comes from unwrapping a typed `None`. For `(f64,
// {integer})` this gives `(None::<f64>.unwrap(), 0, )`, whose trailing comma also keeps a one-item
// tuple a tuple.
std::string witness(std::string_view type) {
  type = trim(type);
  if (type == kInteger) return "0";
  if (type.find(kInteger) == std::string_view::npos) {
    return fmt::format("None::<{}>.unwrap()", type);
  }
  if (auto inner = referent(type)) return "&" + witness(*inner);
  if (auto items = tuple_items(type)) {
    std::string out = "(";
    for (const std::string& item : *items) out += witness(item) + ", ";
    return out + ")";
  }
  if (auto args = arguments(type, "Vec"); args && args->size() == 1) {
    return fmt::format("vec![{}]", witness(args->front()));
  }
  if (auto args = arguments(type, "Option"); args && args->size() == 1) {
    return fmt::format("Some({})", witness(args->front()));
  }
  // An array keeps its length text: for `[{integer}; 3]` the length is taken between the last `;`
  // and the closing `]`, and a slice with no `;` gets length 1.
  if (type.starts_with('[')) {
    if (auto item = element(type)) {
      const std::size_t semicolon = type.rfind(';');
      const std::string_view length =
          semicolon == std::string_view::npos ? "1"
                                              : trim(type.substr(semicolon + 1, type.size() - semicolon - 2));
      return fmt::format("[{}; {}]", witness(*item), length);
    }
  }
  return "0";
}

}  // namespace norvane_rust_extract::types
