#include "compilers/rust/parser.hpp"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "compilers/rust/parse_items.hpp"
#include "compilers/rust/parse_state.hpp"

namespace nrx_rust {
namespace {

using parsing::Parser;

// Where the items read after the first pass start.
struct Later {
  std::vector<std::size_t> functions;
  std::vector<std::size_t> others;  // `const`, `static` and `impl` items
};

// The first pass: imports and structs read, the other items passed over
// and noted. A refused item is noted and passed over.
Later read_top_level(Parser& p) {
  Later later;
  while (!p.at(Tok::End)) {
    try {
      const std::vector<std::string> derives = parsing::read_attributes(p);
      if (p.at(Tok::End)) break;
      const std::size_t start = p.position;
      if (p.peek().ident("pub")) {
        p.next();
        if (p.peek().punct("(")) p.skip_balanced();
      }
      if (p.peek().ident("use")) {
        parsing::parse_use(p);
      } else if (p.peek().ident("fn") || p.peek().ident("async")) {
        parsing::skip_function(p);
        later.functions.push_back(start);
      } else if (p.peek().ident("struct")) {
        parsing::parse_struct(p, derives);
      } else if (p.peek().ident("const") || p.peek().ident("static") || p.peek().ident("impl")) {
        later.others.push_back(p.position);
        parsing::skip_item(p);
      } else {
        parsing::refuse_item(p);
      }
    } catch (Refusal& refusal) {
      p.program.refusals.push_back(std::move(refusal));
      const std::size_t refused = p.position;
      p.skip_statement();
      if (p.position == refused) p.next();
    }
  }
  return later;
}

// Reads one item from `start`, at the top level: a refusal for nesting too
// deep leaves the levels it entered counted.
template <class Read>
void read_item(Parser& p, std::size_t start, Read read) {
  p.position = start;
  p.depth = 0;
  try {
    read();
  } catch (Refusal& refusal) {
    p.program.refusals.push_back(std::move(refusal));
  }
}

}  // namespace

// Imports first, wherever they are written: effect calls are read
// differently from other calls, so their names must be known before any
// function body is parsed. Structs are read first as well: their names
// start struct literals. Then constants and `impl` blocks, then functions.
ast::Program parse(std::vector<Token> tokens) {
  Parser p(std::move(tokens));
  const Later later = read_top_level(p);
  for (const std::size_t start : later.others) {
    read_item(p, start, [&] {
      if (p.peek().ident("impl")) {
        parsing::parse_impl(p);
      } else {
        parsing::parse_constant(p);
      }
    });
  }
  for (const std::size_t start : later.functions) {
    read_item(p, start, [&] { p.program.functions.push_back(parsing::parse_function(p)); });
  }
  return std::move(p.program);
}

}  // namespace nrx_rust
