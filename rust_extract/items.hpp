// The items of a Rust file as the effect scan needs them: what each is
// called, where it stands, and for `use` what names it brings in.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "rust_extract/tokens.hpp"

namespace norvane_rust_extract {

// One name a `use` brings in: `use a::b::{c as d, e::*};` gives
// {[a, b, c], d} and {[a, b, e, *], *}.
struct UseLeaf {
  std::vector<std::string> path;  // from the root, the imported name last
  std::string local;              // the name it takes here: the alias, `*` or `_`
};

struct Item {
  enum class Kind { Use, Fn, Struct, Enum, Const, Static, Impl, Trait, Type, Mod, Macro, Other };
  Kind kind = Kind::Other;
  std::string name;         // an `impl`'s: the type it is for
  std::size_t first = 0;    // its first token, attributes included
  std::size_t keyword = 0;  // the token that says what it is (`fn`, `struct`, …)
  std::size_t last = 0;     // its last token
  // Fn: the `(` of its parameters, the first token of its result type (or
  // none), its body's `{` (or none); Impl, Trait, Mod: the `{` of its items.
  std::size_t params = 0;
  std::size_t returns = 0;
  std::size_t body = 0;
  std::vector<UseLeaf> leaves;       // Use
  std::vector<std::string> derives;  // Struct, Enum: the derives' last segments
};

// The items between tokens `from` and `to` (the whole file, or the inside
// of an `impl` block), in order. A missing part is `tokens.size()`.
std::vector<Item> items_in(const std::vector<Token>& tokens, const std::vector<std::size_t>& partner,
                           std::size_t from, std::size_t to);

// The item whose keyword (`fn`, `struct`, `use`, …) is token `at`, read up
// to `to` at most; false when no item starts there.
bool item_at(const std::vector<Token>& tokens, const std::vector<std::size_t>& partner,
             std::size_t at, std::size_t to, Item& item);

}  // namespace norvane_rust_extract
