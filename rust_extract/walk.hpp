// The walk over a function's body that finds its effect calls and what each
// closure captures: the bindings in scope, each with the type it has where
// it is bound, written or told by what it is made of.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rust_extract/extract.hpp"
#include "rust_extract/items.hpp"
#include "rust_extract/tokens.hpp"

namespace norvane_rust_extract {

// What the walk knows of the file.
struct File {
  std::string_view source;
  std::vector<Token> tokens;
  std::vector<std::size_t> partner;
  std::vector<Item> items;                  // at the top level
  std::vector<std::string> aliases;         // the names `effect` is imported under
  std::set<std::string> durable;            // every name imported from the product's crates
  std::set<std::string> imported;           // every name a top-level `use` brings in
  std::set<std::string> values;             // the file's functions, constants and statics
  std::set<std::string> structs;
  // A constant's or a function's type by name, a method's result by
  // `Type::f`, a field's type by `Type.field`.
  std::map<std::string, std::string> types;
};

// What the walks found, in the order found.
struct Found {
  std::vector<Closure> closures;
  std::vector<std::pair<std::size_t, std::size_t>> bodies;  // each closure's tokens
  std::vector<Problem> problems;
};

// Walks the body of the function `fn` (an item of `file`).
void walk_function(const File& file, const Item& fn, Found& found);

}  // namespace norvane_rust_extract
