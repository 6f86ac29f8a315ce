/*
 * Reads top-level items into p.program: use declarations fill the imports table that maps a local
 * name to an engine operation, structs and constants are appended to their lists, and each method
 * of an impl becomes a function named `Type::method`. Attributes come first; their derive names go
 * to parse_struct, and serde attributes are refused. parse_methods records a refused method and
 * reads on, while TooDeep passes out. skip_item and skip_function move past an item without
 * reading it, keeping brackets balanced.
 */
#include "compilers/rust/parse_items.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "compilers/rust/messages.hpp"
#include "compilers/rust/parse_exprs.hpp"
#include "compilers/rust/parse_patterns.hpp"
#include "compilers/rust/parse_stmts.hpp"
#include "compilers/rust/parse_types.hpp"

namespace nrx_rust::parsing {
namespace {

// Items that have no place in the subset, refused by their keyword.
constexpr std::array<std::string_view, 5> kOtherItems = {"enum", "trait", "mod", "type", "extern"};

// Items only at the top of the file.
constexpr std::array<std::string_view, 9> kItems = {"fn",    "use",  "struct", "impl",  "const",
                                                    "static", "enum", "trait",  "mod"};

// The derives a struct may carry: what they add changes nothing the engine
// runs (`Clone` is tolerated, `.clone()` of a struct is refused).
constexpr std::array<std::string_view, 4> kDerives = {"Serialize", "Deserialize", "Debug",
                                                      "Clone"};

// The crates the operations are imported from.
constexpr std::array<std::string_view, 2> kAuthoringCrates = {"norvane", "nrx_rust_prelude"};

// Walks one branch of a use tree under the segments in `path`. A braced group gives each branch
// its own copy, a `::` extends the same path, and a leaf's local name is its last segment or its
// `as` alias. Example: `use norvane::{x as y}` ends with path {norvane, x}, size 2, so imports[y]
// becomes the operation named x if kOperations has one; `use norvane::a::x` has size 3 and imports
// nothing.
void parse_use_tree(Parser& p, std::vector<std::string>& path, bool authoring) {
  const Nested nested(p, p.peek().span);
  if (p.peek().punct("*")) {
    // Only a glob straight under the authoring crate is refused; any other glob imports nothing.
    if (authoring && path.size() == 1) refuse(p.peek().span, msg::kGlobImport, path.front());
    p.next();
    return;
  }
  if (p.eat_punct("{")) {
    while (!p.eat_punct("}")) {
      std::vector<std::string> branch = path;
      parse_use_tree(p, branch, authoring);
      if (!p.peek().punct("}")) p.expect_punct(",");
    }
    return;
  }
  path.push_back(p.expect_name());
  if (p.eat_punct("::")) {
    parse_use_tree(p, path, authoring);
    return;
  }
  std::string local = path.back();
  if (p.eat_ident("as")) local = p.expect_name();
  // Tested before `authoring`, so a futures path maps to JoinAll as well.
  if (futures_join_all(path)) p.program.imports[local] = ast::Op::JoinAll;
  if (!authoring || path.size() != 2) return;
  for (const auto& [name, op] : ast::kOperations) {
    if (path.back() == name) p.program.imports[local] = op;
  }
}

// `self`, `&self`, `&mut self`, `mut self`: the method's first parameter.
bool parse_self_param(Parser& p, ast::Function& function) {
  // Looks ahead without moving the cursor: `&mut self` gives at = 2, with self at peek(2). On
  // false the cursor is untouched.
  std::size_t at = 0;
  if (p.peek(at).punct("&")) ++at;
  if (p.peek(at).ident("mut")) ++at;
  if (!p.peek(at).ident("self")) return false;
  const Span start = p.peek().span;
  p.position += at + 1;
  ast::Param self;
  self.pattern.name = "self";
  self.pattern.span = p.from(start);
  // The type of self is the impl's struct, whatever reference form was written.
  self.type = ast::Type{};
  self.type->kind = ast::Kind::Struct;
  self.type->name = p.self_type;
  self.type->span = self.pattern.span;
  function.params.push_back(std::move(self));
  if (!p.peek().punct(")")) p.expect_punct(",");
  return true;
}

// The methods of an `impl` block up to its `}`; a refused method is noted
// and passed over.
void parse_methods(Parser& p, const std::string& type) {
  while (!p.eat_punct("}")) {
    read_attributes(p);
    if (p.at(Tok::End)) p.refuse_expected("`}`");
    try {
      ast::Function method = parse_function(p);
      method.owner = type;
      method.name = type + "::" + method.name;
      p.program.functions.push_back(std::move(method));
    } catch (TooDeep&) {
      throw;
    } catch (Refusal& refusal) {
      // Any other refusal is kept and reading resumes after the method, so one refused method does
      // not lose the others.
      p.program.refusals.push_back(std::move(refusal));
      p.skip_statement();
      p.eat_punct("}");
    }
  }
}

}  // namespace

// `serde` attributes would rename or skip fields in the result: refused.
std::vector<std::string> read_attributes(Parser& p) {
  std::vector<std::string> derives;
  while (p.peek().punct("#")) {
    p.next();
    p.eat_punct("!");
    if (!p.peek().punct("[")) p.refuse_expected("`[`");
    if (p.peek(1).ident("serde")) refuse(p.peek(1).span, msg::kSerdeAttribute);
    // For derive, the cursor is saved at `[` and moved past `[`, `derive` and `(`. The identifiers
    // up to `)` are collected, and a path keeps only its last segment, so `#[derive(Debug,
    // serde::Serialize)]` adds Debug and Serialize. The cursor then returns to `[`, so
    // skip_balanced takes the whole bracket.
    if (p.peek(1).ident("derive") && p.peek(2).punct("(")) {
      const std::size_t end = p.position;
      p.position += 3;
      while (!p.peek().punct(")") && !p.at(Tok::End)) {
        if (p.at(Tok::Ident) && !p.peek(1).punct("::")) derives.push_back(p.peek().text);
        p.next();
      }
      p.position = end;
    }
    p.skip_balanced();
  }
  return derives;
}

void skip_attributes(Parser& p) {
  while (p.peek().punct("#")) {
    p.next();
    p.eat_punct("!");
    if (!p.peek().punct("[")) p.refuse_expected("`[`");
    p.skip_balanced();
  }
}

// Only the operations imported by name straight from the authoring crate
// count, the way the effect harness reads imports; other imports name
// what the subset does not call.
void parse_use(Parser& p) {
  p.next();  // use
  // The first segment must be one of kAuthoringCrates followed by `::`; `use norvane;` alone is
  // not an authoring import.
  const bool authoring =
      std::ranges::find(kAuthoringCrates, p.peek().text) != kAuthoringCrates.end() &&
      p.at(Tok::Ident) && p.peek(1).punct("::");
  std::vector<std::string> path;
  parse_use_tree(p, path, authoring);
  p.expect_punct(";");
}

// `struct Name { field: Type, … }`, its derives checked.
void parse_struct(Parser& p, const std::vector<std::string>& derives) {
  const Span start = p.peek().span;
  p.next();  // struct
  ast::Struct item;
  item.name = p.expect_name();
  for (const auto& derive : derives) {
    if (std::ranges::find(kDerives, derive) == kDerives.end()) {
      refuse(start, msg::kDerive, derive);
    }
  }
  if (p.peek().punct("<")) refuse(p.peek().span, msg::kGenericStruct);
  // A tuple struct, or a unit struct ending in `;`, is refused.
  if (!p.peek().punct("{")) refuse(p.peek().span, msg::kTupleStruct);
  p.next();
  while (!p.eat_punct("}")) {
    read_attributes(p);
    // `pub(crate)` and the like are skipped whole.
    if (p.eat_ident("pub") && p.peek().punct("(")) p.skip_balanced();
    std::string field = p.expect_name();
    p.expect_punct(":");
    item.fields.emplace_back(std::move(field), parse_type(p));
    if (!p.peek().punct("}")) p.expect_punct(",");
  }
  item.span = p.from(start);
  p.structs.insert(item.name);
  p.program.structs.push_back(std::move(item));
}

// `const NAME: Type = value;` and `static NAME: Type = value;`.
void parse_constant(Parser& p) {
  const Span start = p.peek().span;
  const bool is_static = p.next().text == "static";
  if (is_static && p.peek().ident("mut")) refuse(p.peek().span, msg::kStaticMut);
  ast::Constant constant;
  constant.name = p.expect_name();
  if (p.eat_punct(":")) constant.type = parse_type(p);
  p.expect_punct("=");
  constant.value = parse_expr(p);
  p.expect_punct(";");
  constant.span = p.from(start);
  p.program.constants.push_back(std::move(constant));
}

// `impl Type { fn … }`: each method a function named `Type::method`.
void parse_impl(Parser& p) {
  const Span start = p.peek().span;
  p.next();  // impl
  if (p.peek().punct("<")) refuse(p.peek().span, msg::kGenericStruct);
  const std::string type = p.expect_name();
  // `for` marks a trait impl, and `<` or `::` a generic or path type; all of them are refused as
  // trait impls.
  if (p.peek().ident("for") || p.peek().punct("<") || p.peek().punct("::")) {
    refuse(start, msg::kTraitImpl);
  }
  if (!p.structs.contains(type)) refuse(start, msg::kImplNotStruct, type);
  p.expect_punct("{");
  // self_type is set for the methods and restored when the guard goes. Because of this,
  // parse_function reads a self parameter only inside an impl, and only in first place.
  const SelfType self(p, type);
  parse_methods(p, type);
}

ast::Function parse_function(Parser& p) {
  ast::Function function;
  const Span start = p.peek().span;
  if (p.eat_ident("pub")) {
    function.is_pub = true;
    if (p.peek().punct("(")) p.skip_balanced();
  }
  function.is_async = p.eat_ident("async");
  if (!p.eat_ident("fn")) refuse_item(p);
  function.name_span = p.peek().span;
  function.name = p.expect_name();
  if (p.peek().punct("<")) refuse(p.peek().span, msg::kGenericFunction);
  p.expect_punct("(");
  if (!p.self_type.empty()) function.has_self = parse_self_param(p, function);
  while (!p.eat_punct(")")) {
    // A `self`, `&self` or `&mut self` that was not read as a method's first parameter is refused.
    if (p.peek().ident("self") ||
        (p.peek().punct("&") && (p.peek(1).ident("self") || p.peek(2).ident("self")))) {
      refuse(p.peek().span, msg::kSelfParam);
    }
    function.params.push_back(parse_param(p, true));
    if (!p.peek().punct(")")) p.expect_punct(",");
  }
  if (p.eat_punct("->")) function.returns = parse_type(p);
  if (p.peek().ident("where")) refuse(p.peek().span, msg::kGenericFunction);
  function.body = parse_block(p);
  function.span = p.from(start);
  return function;
}

void skip_item(Parser& p) {
  const bool block = p.peek().ident("impl");
  // Bracketed groups are skipped whole, so `const X: [u8; 2] = [1, 2];` ends at the last `;`, not
  // at the one inside `[u8; 2]`.
  while (!(block ? p.peek().punct("{") : p.peek().punct(";"))) {
    if (p.at(Tok::End)) p.refuse_expected(block ? "`{`" : "`;`");
    if (p.peek().punct("(") || p.peek().punct("[") || p.peek().punct("{")) {
      p.skip_balanced();
    } else {
      p.next();
    }
  }
  if (block) {
    p.skip_balanced();
  } else {
    p.next();
  }
}

void skip_function(Parser& p) {
  while (!p.peek().punct("{")) {
    // A `;` before any body is refused, the same as the end of input.
    if (p.at(Tok::End) || p.peek().punct(";")) p.refuse_expected("`{`");
    if (p.peek().punct("(") || p.peek().punct("[")) {
      p.skip_balanced();
    } else {
      p.next();
    }
  }
  p.skip_balanced();
}

bool starts_item(const Token& token) {
  return token.kind == Tok::Ident &&
         (std::ranges::find(kItems, token.text) != kItems.end() ||
          std::ranges::find(kOtherItems, token.text) != kOtherItems.end());
}

void refuse_item(const Parser& p) {
  const Token& token = p.peek();
  // An item keyword outside the subset gets a message naming it; any other token gets the generic
  // one.
  if (token.kind == Tok::Ident &&
      std::ranges::find(kOtherItems, token.text) != kOtherItems.end()) {
    refuse(token.span, msg::kItem, token.text);
  }
  refuse(token.span, msg::kExpectedItem, shown(token));
}

}  // namespace nrx_rust::parsing
