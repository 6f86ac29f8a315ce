#include "compilers/rust/parser.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <set>

#include "compilers/rust/messages.hpp"

namespace nrx_rust {
namespace {

using ast::Expr;
using ast::ExprKind;
using ast::ExprPtr;

constexpr std::array<std::string_view, 12> kIntegerTypes = {
    "i8", "i16", "i32", "i64", "i128", "isize", "u8", "u16", "u32", "u64", "u128", "usize"};

// Items that have no place in the subset, refused by their keyword.
constexpr std::array<std::string_view, 5> kOtherItems = {"enum", "trait", "mod", "type", "extern"};

// Items only at the top of the file.
constexpr std::array<std::string_view, 9> kItems = {"fn",    "use",  "struct", "impl",  "const",
                                                    "static", "enum", "trait",  "mod"};

// The derives a struct may carry: what they add changes nothing the engine
// runs (`Clone` is tolerated, `.clone()` of a struct is refused).
constexpr std::array<std::string_view, 4> kDerives = {"Serialize", "Deserialize", "Debug",
                                                      "Clone"};

// Methods that hand their receiver on unchanged (what is refused, such as
// `.clone()` of a vector, is checked when lowering).
constexpr std::array<std::string_view, 5> kPassOn = {"clone", "to_owned", "iter", "into_iter",
                                                     "into"};

// Deepest nesting of constructs: each level costs stack in the recursive
// descent and in the lowering.
constexpr std::size_t kMaxNesting = 200;
// The most digits after the point that fixed-point formatting writes exactly.
constexpr int kMaxDigits = 11;

// The crates the operations are imported from.
constexpr std::array<std::string_view, 2> kAuthoringCrates = {"norvane", "nrx_rust_prelude"};

bool is_integer_type(std::string_view name) {
  return std::ranges::find(kIntegerTypes, name) != kIntegerTypes.end();
}

ExprPtr make(ExprKind kind, const Span& span) {
  auto expr = std::make_unique<Expr>();
  expr->kind = kind;
  expr->span = span;
  return expr;
}

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  ast::Program program() {
    // Imports first, wherever they are written: effect calls are read
    // differently from other calls, so their names must be known before
    // any function body is parsed.
    // Structs are read first as well: their names start struct literals.
    std::vector<std::size_t> functions;
    std::vector<std::size_t> later;  // `const`, `static` and `impl` items
    while (!at(Tok::End)) {
      try {
        const std::vector<std::string> derives = read_attributes();
        if (at(Tok::End)) break;
        const std::size_t start = at_;
        if (peek().ident("pub")) {
          next();
          if (peek().punct("(")) skip_balanced();
        }
        if (peek().ident("use")) {
          parse_use();
        } else if (peek().ident("fn") || peek().ident("async")) {
          skip_function();
          functions.push_back(start);
        } else if (peek().ident("struct")) {
          parse_struct(derives);
        } else if (peek().ident("const") || peek().ident("static") || peek().ident("impl")) {
          later.push_back(at_);
          skip_item();
        } else {
          refuse_item();
        }
      } catch (Refusal& refusal) {
        program_.refusals.push_back(std::move(refusal));
        const std::size_t refused = at_;
        skip_statement();
        if (at_ == refused) next();
      }
    }
    for (const std::size_t start : later) {
      at_ = start;
      depth_ = 0;
      try {
        if (peek().ident("impl")) {
          parse_impl();
        } else {
          parse_constant();
        }
      } catch (Refusal& refusal) {
        program_.refusals.push_back(std::move(refusal));
      }
    }
    for (const std::size_t start : functions) {
      at_ = start;
      depth_ = 0;
      try {
        program_.functions.push_back(parse_function());
      } catch (Refusal& refusal) {
        program_.refusals.push_back(std::move(refusal));
      }
    }
    return std::move(program_);
  }

 private:
  // --- Cursor ---------------------------------------------------------------

  const Token& peek(std::size_t ahead = 0) const {
    return tokens_[std::min(at_ + ahead, tokens_.size() - 1)];
  }
  bool at(Tok kind) const { return peek().kind == kind; }
  const Token& next() {
    const Token& token = peek();
    if (at_ < tokens_.size() - 1) ++at_;
    last_ = token.span;
    return token;
  }
  bool eat_punct(std::string_view p) {
    if (!peek().punct(p)) return false;
    next();
    return true;
  }
  bool eat_ident(std::string_view word) {
    if (!peek().ident(word)) return false;
    next();
    return true;
  }
  void expect_punct(std::string_view p) {
    if (!eat_punct(p)) refuse_expected(fmt::format("`{}`", p));
  }
  [[noreturn]] void refuse_expected(std::string_view what) const {
    refuse(peek().span, msg::kExpected, what, shown(peek()));
  }
  static std::string shown(const Token& token) {
    switch (token.kind) {
      case Tok::End: return "the end of the file";
      case Tok::String: return "a string";
      case Tok::Number: return fmt::format("`{}`", token.text);
      case Tok::Char: return "a character literal";
      case Tok::Lifetime: return fmt::format("`'{}`", token.text);
      default: return fmt::format("`{}`", token.text);
    }
  }
  std::string expect_name() {
    if (!at(Tok::Ident)) refuse_expected("a name");
    return next().text;
  }
  // A span from `start` to the end of the last token taken.
  Span from(const Span& start) const {
    Span span = start;
    span.end = last_.end;
    span.finish = last_.finish;
    return span;
  }

  // Skips a bracketed group, the opening bracket at the cursor.
  void skip_balanced() {
    int depth = 0;
    do {
      if (at(Tok::End)) refuse_expected("a closing bracket");
      const Token& token = next();
      if (token.punct("(") || token.punct("[") || token.punct("{")) ++depth;
      if (token.punct(")") || token.punct("]") || token.punct("}")) --depth;
    } while (depth > 0);
  }

  // After a refusal: on to the end of the statement or item refused, a `;`
  // or a `{…}` group outside brackets, or to the `}` that closes the block
  // around it. Brackets the refused part left open are passed over.
  void skip_statement() {
    int depth = 0;
    while (!at(Tok::End)) {
      const Token& token = peek();
      if (token.punct("(") || token.punct("[") || token.punct("{")) ++depth;
      if (token.punct(")") || token.punct("]")) depth = std::max(depth - 1, 0);
      if (token.punct("}")) {
        if (depth == 0) return;
        // A `{…}` group ends what was refused, unless its text goes on, as an
        // `if`'s does with `else`, or an operator.
        const Token& after = peek(1);
        const bool goes_on =
            after.ident("else") || (after.kind == Tok::Punct && !after.punct("{") &&
                                    !after.punct("}") && !after.punct("#"));
        if (--depth == 0 && !goes_on) {
          next();
          return;
        }
      }
      next();
      if (token.punct(";") && depth == 0) return;
    }
  }

  // One level deeper: a construct inside another. Past the limit the whole
  // function is refused once, not each block on the way out: the refusal
  // passes every block by.
  struct TooDeep : Refusal {};
  void enter(const Span& at) {
    if (++depth_ > kMaxNesting) throw TooDeep{{at, std::string(msg::kTooDeep)}};
  }

  // A level entered for the extent of a construct.
  struct Nested {
    Parser& parser;
    Nested(Parser& p, const Span& at) : parser(p) { parser.enter(at); }
    ~Nested() { --parser.depth_; }
    Nested(const Nested&) = delete;
    Nested& operator=(const Nested&) = delete;
  };

  // `#[…]` and `#![…]`: attributes change nothing the engine runs.
  void skip_attributes() {
    while (peek().punct("#")) {
      next();
      eat_punct("!");
      if (!peek().punct("[")) refuse_expected("`[`");
      skip_balanced();
    }
  }

  // The attributes before an item: the names it derives. `serde`
  // attributes would rename or skip fields in the result: refused.
  std::vector<std::string> read_attributes() {
    std::vector<std::string> derives;
    while (peek().punct("#")) {
      next();
      eat_punct("!");
      if (!peek().punct("[")) refuse_expected("`[`");
      if (peek(1).ident("serde")) refuse(peek(1).span, msg::kSerdeAttribute);
      if (peek(1).ident("derive") && peek(2).punct("(")) {
        const std::size_t end = at_;
        at_ += 3;
        while (!peek().punct(")") && !at(Tok::End)) {
          if (at(Tok::Ident) && !peek(1).punct("::")) derives.push_back(peek().text);
          next();
        }
        at_ = end;
      }
      skip_balanced();
    }
    return derives;
  }

  // Skips an item: a constant up to its `;`, an `impl` block past its
  // closing brace.
  void skip_item() {
    const bool block = peek().ident("impl");
    while (!(block ? peek().punct("{") : peek().punct(";"))) {
      if (at(Tok::End)) refuse_expected(block ? "`{`" : "`;`");
      if (peek().punct("(") || peek().punct("[") || peek().punct("{")) {
        skip_balanced();
      } else {
        next();
      }
    }
    if (block) {
      skip_balanced();
    } else {
      next();
    }
  }

  // `struct Name { field: Type, … }`, its derives checked.
  void parse_struct(const std::vector<std::string>& derives) {
    const Span start = peek().span;
    next();  // struct
    ast::Struct item;
    item.name = expect_name();
    for (const auto& derive : derives) {
      if (std::ranges::find(kDerives, derive) == kDerives.end()) {
        refuse(start, msg::kDerive, derive);
      }
    }
    if (peek().punct("<")) refuse(peek().span, msg::kGenericStruct);
    if (!peek().punct("{")) refuse(peek().span, msg::kTupleStruct);
    next();
    while (!eat_punct("}")) {
      read_attributes();
      if (eat_ident("pub") && peek().punct("(")) skip_balanced();
      std::string field = expect_name();
      expect_punct(":");
      item.fields.emplace_back(std::move(field), parse_type());
      if (!peek().punct("}")) expect_punct(",");
    }
    item.span = from(start);
    structs_.insert(item.name);
    program_.structs.push_back(std::move(item));
  }

  // `const NAME: Type = value;` and `static NAME: Type = value;`.
  void parse_constant() {
    const Span start = peek().span;
    const bool is_static = next().text == "static";
    if (is_static && peek().ident("mut")) refuse(peek().span, msg::kStaticMut);
    ast::Constant constant;
    constant.name = expect_name();
    if (eat_punct(":")) constant.type = parse_type();
    expect_punct("=");
    constant.value = parse_expr();
    expect_punct(";");
    constant.span = from(start);
    program_.constants.push_back(std::move(constant));
  }

  // `impl Type { fn … }`: each method a function named `Type::method`.
  void parse_impl() {
    const Span start = peek().span;
    next();  // impl
    if (peek().punct("<")) refuse(peek().span, msg::kGenericStruct);
    const std::string type = expect_name();
    if (peek().ident("for") || peek().punct("<") || peek().punct("::")) {
      refuse(start, msg::kTraitImpl);
    }
    if (!structs_.contains(type)) refuse(start, msg::kImplNotStruct, type);
    expect_punct("{");
    self_type_ = type;
    while (!eat_punct("}")) {
      read_attributes();
      if (at(Tok::End)) refuse_expected("`}`");
      try {
        ast::Function method = parse_function();
        method.owner = type;
        method.name = type + "::" + method.name;
        program_.functions.push_back(std::move(method));
      } catch (TooDeep&) {
        throw;
      } catch (Refusal& refusal) {
        program_.refusals.push_back(std::move(refusal));
        skip_statement();
        eat_punct("}");
      }
    }
    self_type_.clear();
  }

  [[noreturn]] void refuse_item() const {
    const Token& token = peek();
    if (token.kind == Tok::Ident &&
        std::ranges::find(kOtherItems, token.text) != kOtherItems.end()) {
      refuse(token.span, msg::kItem, token.text);
    }
    refuse(token.span, msg::kExpectedItem, shown(token));
  }

  // --- Items ----------------------------------------------------------------

  // Only the operations imported by name straight from the authoring crate
  // count, the way the effect harness reads imports; other imports name
  // what the subset does not call.
  void parse_use() {
    next();  // use
    const bool authoring =
        std::ranges::find(kAuthoringCrates, peek().text) != kAuthoringCrates.end() &&
        at(Tok::Ident) && peek(1).punct("::");
    std::vector<std::string> path;
    parse_use_tree(path, authoring);
    expect_punct(";");
  }

  void parse_use_tree(std::vector<std::string>& path, bool authoring) {
    const Nested nested(*this, peek().span);
    if (peek().punct("*")) {
      if (authoring && path.size() == 1) refuse(peek().span, msg::kGlobImport, path.front());
      next();
      return;
    }
    if (eat_punct("{")) {
      while (!eat_punct("}")) {
        std::vector<std::string> branch = path;
        parse_use_tree(branch, authoring);
        if (!peek().punct("}")) expect_punct(",");
      }
      return;
    }
    path.push_back(expect_name());
    if (eat_punct("::")) {
      parse_use_tree(path, authoring);
      return;
    }
    std::string local = path.back();
    if (eat_ident("as")) local = expect_name();
    if (!authoring || path.size() != 2) return;
    for (const auto& [name, op] : ast::kOperations) {
      if (path.back() == name) program_.imports[local] = op;
    }
  }

  void skip_function() {
    while (!peek().punct("{")) {
      if (at(Tok::End) || peek().punct(";")) refuse_expected("`{`");
      if (peek().punct("(") || peek().punct("[")) {
        skip_balanced();
      } else {
        next();
      }
    }
    skip_balanced();
  }

  ast::Function parse_function() {
    ast::Function function;
    const Span start = peek().span;
    if (eat_ident("pub")) {
      function.is_pub = true;
      if (peek().punct("(")) skip_balanced();
    }
    function.is_async = eat_ident("async");
    if (!eat_ident("fn")) refuse_item();
    function.name_span = peek().span;
    function.name = expect_name();
    if (peek().punct("<")) refuse(peek().span, msg::kGenericFunction);
    expect_punct("(");
    if (!self_type_.empty()) function.has_self = parse_self_param(function);
    while (!eat_punct(")")) {
      if (peek().ident("self") || (peek().punct("&") && (peek(1).ident("self") ||
                                                         peek(2).ident("self")))) {
        refuse(peek().span, msg::kSelfParam);
      }
      function.params.push_back(parse_param(true));
      if (!peek().punct(")")) expect_punct(",");
    }
    if (eat_punct("->")) function.returns = parse_type();
    if (peek().ident("where")) refuse(peek().span, msg::kGenericFunction);
    function.body = parse_block();
    function.span = from(start);
    return function;
  }

  // `self`, `&self`, `&mut self`, `mut self`: the method's first parameter.
  bool parse_self_param(ast::Function& function) {
    std::size_t at = 0;
    if (peek(at).punct("&")) ++at;
    if (peek(at).ident("mut")) ++at;
    if (!peek(at).ident("self")) return false;
    const Span start = peek().span;
    at_ += at + 1;
    ast::Param self;
    self.pattern.name = "self";
    self.pattern.span = from(start);
    self.type = ast::Type{ast::Kind::Struct, false, false, self_type_, self.pattern.span};
    function.params.push_back(std::move(self));
    if (!peek().punct(")")) expect_punct(",");
    return true;
  }

  ast::Param parse_param(bool typed) {
    ast::Param param;
    param.pattern = parse_pattern();
    if (eat_punct(":")) {
      param.type = parse_type();
    } else if (typed) {
      refuse_expected("`:` and a type");
    }
    return param;
  }

  ast::Pattern parse_pattern() {
    ast::Pattern pattern;
    const Span start = peek().span;
    const Nested nested(*this, start);
    if (eat_punct("(")) {
      pattern.shape = ast::Pattern::Shape::Tuple;
      while (!eat_punct(")")) {
        pattern.items.push_back(parse_pattern());
        if (!peek().punct(")")) expect_punct(",");
      }
    } else if (eat_punct("&") || eat_punct("&&")) {  // references are read through
      return parse_pattern();
    } else {
      eat_ident("mut");
      if (peek().ident("ref") || peek().punct("&") || peek().punct("[")) {
        refuse(peek().span, msg::kPattern);
      }
      pattern.name = expect_name();
      if (pattern.name == "_") pattern.shape = ast::Pattern::Shape::Wild;
      if (peek().punct("(") || peek().punct("{") || peek().punct("::")) {
        refuse(start, msg::kPattern);
      }
    }
    pattern.span = from(start);
    return pattern;
  }

  // --- Types ----------------------------------------------------------------

  ast::Type parse_type() {
    const Span start = peek().span;
    const Nested nested(*this, start);
    ast::Type type;
    if (eat_punct("&") || eat_punct("&&")) {
      if (at(Tok::Lifetime)) next();
      eat_ident("mut");
      type = parse_type();
    } else if (eat_punct("(")) {
      while (!eat_punct(")")) {
        parse_type();
        if (!peek().punct(")")) expect_punct(",");
      }
    } else if (eat_punct("[")) {
      type.kind = ast::Kind::Vec;
      parse_type();
      if (eat_punct(";")) {
        while (!peek().punct("]")) {
          if (at(Tok::End)) refuse_expected("`]`");
          next();
        }
      }
      expect_punct("]");
    } else if (eat_punct("!") || eat_ident("_")) {
      // the never type and an inferred one: nothing to check
    } else if (eat_ident("impl") || eat_ident("dyn")) {
      parse_bounds();
    } else if (eat_ident("fn")) {
      parse_type_list("(", ")");
      if (eat_punct("->")) parse_type();
    } else {
      type = parse_type_path();
    }
    type.span = from(start);
    return type;
  }

  void parse_bounds() {
    do {
      if (at(Tok::Lifetime)) {
        next();
      } else {
        eat_punct("?");
        parse_type_path();
      }
    } while (eat_punct("+"));
  }

  ast::Type parse_type_path() {
    ast::Type type;
    eat_punct("::");
    std::string last;
    do {
      const Token& name = peek();
      last = expect_name();
      if (is_integer_type(last)) refuse(name.span, msg::kIntegerType, last);
      if (last == "f32") refuse(name.span, msg::kF32);
      if (peek().punct("<") || (peek().punct("::") && peek(1).punct("<"))) {
        eat_punct("::");
        parse_generic_args();
      } else if (peek().punct("(")) {  // Fn(f64) -> f64
        parse_type_list("(", ")");
        if (eat_punct("->")) parse_type();
      }
    } while (eat_punct("::"));
    if (last == "f64") type.kind = ast::Kind::Number;
    if (last == "String" || last == "str") type.kind = ast::Kind::String;
    if (last == "bool") type.kind = ast::Kind::Bool;
    if (last == "Vec") type.kind = ast::Kind::Vec;
    if (last == "Self" && !self_type_.empty()) last = self_type_;
    if (structs_.contains(last)) {
      type.kind = ast::Kind::Struct;
      type.name = last;
    }
    type.result = last == "Result";
    type.option = last == "Option";
    return type;
  }

  void parse_type_list(std::string_view open, std::string_view close) {
    expect_punct(open);
    while (!eat_punct(close)) {
      parse_type();
      if (!peek().punct(close)) expect_punct(",");
    }
  }

  void parse_generic_args() {
    expect_punct("<");
    while (!eat_closing_angle()) {
      if (at(Tok::Lifetime)) {
        next();
      } else {
        parse_type();
        if (eat_punct("=")) parse_type();  // Iterator<Item = f64>
      }
      if (!peek().punct(">") && !peek().punct(">>") && !peek().punct(">=") &&
          !peek().punct(">>=")) {
        expect_punct(",");
      }
    }
  }

  // A `>` that closes generic arguments may be the first half of `>>`,
  // `>=` or `>>=`: the rest stays as the next token.
  bool eat_closing_angle() {
    Token& token = tokens_[at_];
    if (token.punct(">")) {
      next();
      return true;
    }
    if (token.kind != Tok::Punct || !token.text.starts_with('>') || token.text.size() < 2) {
      return false;
    }
    token.text.erase(0, 1);
    ++token.span.start.column;
    ++token.span.begin;
    return true;
  }

  // --- Statements -----------------------------------------------------------

  // A refused statement is noted and passed over, so that one compile
  // reports the refusals of every statement.
  ast::Block parse_block() {
    ast::Block block;
    const Span start = peek().span;
    const Nested nested(*this, start);
    const NoStruct guard(*this, false);
    expect_punct("{");
    for (;;) {
      if (at(Tok::End)) refuse_expected("`}`");
      const std::size_t depth = depth_;
      try {
        skip_attributes();
        if (eat_punct("}")) break;
        if (eat_punct(";")) continue;
        ast::Stmt stmt = parse_stmt();
        if (!stmt.let && !stmt.semicolon && peek().punct("}")) {
          block.tail = std::move(stmt.expr);
          continue;
        }
        block.stmts.push_back(std::move(stmt));
      } catch (TooDeep&) {
        throw;
      } catch (Refusal& refusal) {
        program_.refusals.push_back(std::move(refusal));
        depth_ = depth;
        skip_statement();
      }
    }
    block.span = from(start);
    return block;
  }

  ast::Stmt parse_stmt() {
    ast::Stmt stmt;
    const Span start = peek().span;
    if (eat_ident("let")) {
      stmt.let = parse_pattern();
      if (eat_punct(":")) stmt.type = parse_type();
      if (eat_punct("=")) stmt.expr = parse_expr();
      if (peek().ident("else")) refuse(peek().span, msg::kLetElse);
      expect_punct(";");
      stmt.semicolon = true;
      stmt.span = from(start);
      return stmt;
    }
    if (at(Tok::Ident) && (std::ranges::find(kItems, peek().text) != kItems.end() ||
                           std::ranges::find(kOtherItems, peek().text) != kOtherItems.end())) {
      refuse(peek().span, msg::kNestedItem);
    }
    const Token& first = peek();
    if (first.ident("if") || first.ident("while") || first.ident("loop") || first.ident("for") ||
        first.ident("match") || first.punct("{") || first.kind == Tok::Lifetime) {
      // A block-like expression ends its statement: what follows it starts
      // the next one.
      stmt.expr = parse_primary();
      stmt.semicolon = eat_punct(";");
    } else {
      stmt.expr = parse_expr();
      stmt.semicolon = eat_punct(";");
      if (!stmt.semicolon && !peek().punct("}")) refuse_expected("`;`");
    }
    stmt.span = from(start);
    return stmt;
  }

  // --- Expressions ----------------------------------------------------------

  ExprPtr parse_expr() {
    const Span start = peek().span;
    const Nested nested(*this, start);
    ExprPtr target = parse_range();
    static constexpr std::array<std::string_view, 6> kAssign = {"=", "+=", "-=", "*=", "/=", "%="};
    for (const std::string_view op : kAssign) {
      if (!peek().punct(op)) continue;
      next();
      auto assign = make(ExprKind::Assign, start);
      assign->op = op;
      assign->a = std::move(target);
      assign->b = parse_expr();
      assign->span = from(start);
      return assign;
    }
    return target;
  }

  ExprPtr parse_range() {
    const Span start = peek().span;
    if (peek().punct("..") || peek().punct("..=")) refuse(peek().span, msg::kOpenRange);
    ExprPtr left = parse_binary(0);
    if (!peek().punct("..") && !peek().punct("..=")) return left;
    auto range = make(ExprKind::Range, start);
    range->inclusive = next().text == "..=";
    range->a = std::move(left);
    if (peek().punct("{") || peek().punct(")") || peek().punct("]") || peek().punct(";")) {
      refuse(range->span, msg::kOpenRange);
    }
    range->b = parse_binary(0);
    range->span = from(start);
    return range;
  }

  // Binary operators by precedence, lowest first; comparisons do not chain.
  ExprPtr parse_binary(int level) {
    static const std::vector<std::vector<std::string_view>> kLevels = {
        {"||"}, {"&&"}, {"==", "!=", "<", "<=", ">", ">="}, {"+", "-"}, {"*", "/", "%"}};
    if (level == static_cast<int>(kLevels.size())) return parse_cast();
    const Span start = peek().span;
    ExprPtr left = parse_binary(level + 1);
    const auto& ops = kLevels[static_cast<std::size_t>(level)];
    for (;;) {
      const Token& token = peek();
      if (token.kind == Tok::Punct &&
          (token.text == "&" || token.text == "|" || token.text == "^" || token.text == "<<" ||
           token.text == ">>")) {
        refuse(token.span, msg::kBitOperator, token.text);
      }
      if (token.kind != Tok::Punct || std::ranges::find(ops, token.text) == ops.end()) return left;
      auto binary = make(ExprKind::Binary, start);
      binary->op = next().text;
      binary->a = std::move(left);
      binary->b = parse_binary(level + 1);
      binary->span = from(start);
      left = std::move(binary);
      if (level == 2 && peek().kind == Tok::Punct &&
          std::ranges::find(ops, peek().text) != ops.end()) {
        refuse(peek().span, msg::kChainedComparison);
      }
    }
  }

  ExprPtr parse_cast() {
    const Span start = peek().span;
    ExprPtr value = parse_unary();
    while (eat_ident("as")) {
      auto cast = make(ExprKind::Cast, start);
      cast->a = std::move(value);
      cast->type = parse_type();
      cast->span = from(start);
      value = std::move(cast);
    }
    return value;
  }

  ExprPtr parse_unary() {
    const Span start = peek().span;
    for (const std::string_view op : {"-", "!", "*", "&", "&&"}) {
      if (!peek().punct(op)) continue;
      next();
      if (op == "&" || op == "&&") eat_ident("mut");
      auto unary = make(ExprKind::Unary, start);
      unary->op = op == "&&" ? "&" : op;
      const Nested nested(*this, peek().span);
      unary->a = parse_unary();
      unary->span = from(start);
      return unary;
    }
    return parse_postfix(parse_primary());
  }

  // Each operator applied to the value nests it one level deeper, except a
  // method that hands its receiver on unchanged (`.clone()`): a chain of
  // those becomes one node, so a long chain costs no depth.
  ExprPtr parse_postfix(ExprPtr value) {
    const Span start = value->span;
    const std::size_t depth = depth_;
    for (;;) {
      if (!peek().punct("?") && !peek().punct("(") && !peek().punct("[") && !peek().punct(".")) {
        depth_ = depth;
        return value;
      }
      if (!(peek().punct(".") && passes_on(peek(1)))) enter(peek().span);
      if (eat_punct("?")) {
        value = wrap(ExprKind::Try, std::move(value), start);
      } else if (peek().punct("(")) {
        auto call = make(ExprKind::Call, start);
        const bool effect = value->kind == ExprKind::Name && imported(value->text, ast::Op::Effect);
        call->a = std::move(value);
        call->items = effect ? parse_effect_args() : parse_args(")");
        call->span = from(start);
        value = std::move(call);
      } else if (eat_punct("[")) {
        auto index = make(ExprKind::Index, start);
        index->a = std::move(value);
        index->b = parse_expr();
        expect_punct("]");
        index->span = from(start);
        value = std::move(index);
      } else {
        value = parse_dot(std::move(value), start);
      }
    }
  }

  // Whether `name` is a method that hands its receiver on unchanged, called
  // without arguments.
  bool passes_on(const Token& name) const {
    return name.kind == Tok::Ident && std::ranges::find(kPassOn, name.text) != kPassOn.end() &&
           peek(2).punct("(") && peek(3).punct(")");
  }

  ExprPtr wrap(ExprKind kind, ExprPtr inner, const Span& start) {
    auto outer = make(kind, start);
    outer->a = std::move(inner);
    outer->span = from(start);
    return outer;
  }

  ExprPtr parse_dot(ExprPtr value, const Span& start) {
    next();  // .
    if (eat_ident("await")) return wrap(ExprKind::Await, std::move(value), start);
    const Token& member = peek();
    if (member.kind == Tok::Number && member.integer && member.suffix.empty()) {
      auto field = make(ExprKind::Field, start);
      field->a = std::move(value);
      field->number = next().number;
      field->span = from(start);
      return field;
    }
    const std::string name = expect_name();
    if (peek().punct("::")) {
      next();
      parse_generic_args();
    }
    if (!peek().punct("(")) {
      auto field = make(ExprKind::Member, start);
      field->a = std::move(value);
      field->text = name;
      field->span = from(start);
      return field;
    }
    const bool merged = value->kind == ExprKind::Method && value->items.empty() &&
                        std::ranges::find(kPassOn, value->text) != kPassOn.end() &&
                        std::ranges::find(kPassOn, name) != kPassOn.end() && peek(1).punct(")");
    if (merged) {
      // `.clone()` or `.to_owned()` anywhere in the chain is what it checks.
      next();
      next();
      if (value->text != "clone" && value->text != "to_owned") value->text = name;
      value->span = from(start);
      return value;
    }
    auto method = make(ExprKind::Method, start);
    method->a = std::move(value);
    method->text = name;
    method->items = parse_args(")");
    method->span = from(start);
    return method;
  }

  bool imported(const std::string& name, ast::Op op) const {
    const auto found = program_.imports.find(name);
    return found != program_.imports.end() && found->second == op;
  }

  // Arguments up to `close`, the opening bracket at the cursor.
  std::vector<ExprPtr> parse_args(std::string_view close) {
    const NoStruct guard(*this, false);
    const Pos open = peek().span.start;
    next();  // the opening bracket
    std::vector<ExprPtr> args;
    while (!eat_punct(close)) {
      args.push_back(parse_expr());
      // [x; n] repeats: the engine has no array of a given length.
      if (close == "]" && args.size() == 1 && peek().punct(";")) refuse(open, msg::kRepeatArray);
      if (!peek().punct(close)) expect_punct(",");
    }
    return args;
  }

  // The key, then the closure passed over token by token: the effect
  // harness compiles it, with whatever Rust it holds.
  std::vector<ExprPtr> parse_effect_args() {
    const Span open = peek().span;
    next();  // (
    std::vector<ExprPtr> args;
    if (peek().punct(")")) refuse(open, msg::kEffectArguments);
    args.push_back(parse_expr());
    expect_punct(",");
    const Span start = peek().span;
    refuse_closure_return_type();
    int depth = 0;
    while (depth > 0 || !(peek().punct(")") || peek().punct(","))) {
      if (at(Tok::End)) refuse(open, msg::kEffectArguments);
      const Token& token = next();
      if (token.punct("(") || token.punct("[") || token.punct("{")) ++depth;
      if (token.punct(")") || token.punct("]") || token.punct("}")) --depth;
    }
    if (peek().span.begin == start.begin) refuse(start, msg::kEffectArguments);
    args.push_back(make(ExprKind::Skipped, from(start)));
    eat_punct(",");
    if (!eat_punct(")")) refuse(peek().span, msg::kEffectArguments);
    return args;
  }

  // The harness takes an effect closure's body as the value's expression:
  // a return type has no place there.
  void refuse_closure_return_type() const {
    std::size_t at = peek().ident("move") ? 1 : 0;
    if (peek(at).punct("||")) {
      ++at;
    } else if (peek(at).punct("|")) {
      for (++at; !peek(at).punct("|"); ++at) {
        if (peek(at).kind == Tok::End) return;
      }
      ++at;
    } else {
      return;
    }
    if (peek(at).punct("->")) refuse(peek(at).span, msg::kEffectReturnType);
  }

  ExprPtr parse_primary() {
    const Token& token = peek();
    const Span start = token.span;
    switch (token.kind) {
      case Tok::Number: return parse_number();
      case Tok::String: {
        if (!token.prefix.empty() && token.prefix != "r") refuse(start, msg::kByteString);
        auto string = make(ExprKind::String, start);
        string->text = token.text;
        string->raw = token.raw;
        string->prefix = token.prefix;
        next();
        return string;
      }
      case Tok::Char: refuse(start, msg::kCharLiteral);
      case Tok::Lifetime: return parse_labelled();
      case Tok::End: refuse_expected("an expression");
      case Tok::Punct: return parse_punct_primary();
      case Tok::Ident: break;
    }
    if (token.ident("true") || token.ident("false")) {
      auto boolean = make(ExprKind::Bool, start);
      boolean->number = next().text == "true" ? 1 : 0;
      return boolean;
    }
    if (token.ident("if")) return parse_if();
    if (token.ident("while")) return parse_while(std::nullopt, start);
    if (token.ident("loop")) return parse_loop(std::nullopt, start);
    if (token.ident("for")) return parse_for(std::nullopt, start);
    if (token.ident("move")) {
      next();
      return parse_closure(start);
    }
    if (token.ident("return")) {
      next();
      auto ret = make(ExprKind::Return, start);
      if (starts_expression()) ret->a = parse_expr();
      ret->span = from(start);
      return ret;
    }
    if (token.ident("break") || token.ident("continue")) {
      next();
      auto jump = make(token.text == "break" ? ExprKind::Break : ExprKind::Continue, start);
      if (at(Tok::Lifetime)) jump->label = next().text;
      if (starts_expression()) refuse(peek().span, msg::kBreakValue);
      jump->span = from(start);
      return jump;
    }
    if (token.ident("match")) return parse_match();
    if (token.ident("self") && !self_type_.empty()) {
      next();
      auto self = make(ExprKind::Name, start);
      self->text = "self";
      self->segments = {"self"};
      return self;
    }
    for (const std::string_view word :
         {"unsafe", "async", "let", "self", "Self", "super", "crate"}) {
      if (token.ident(word) && !(word == "Self" && !self_type_.empty())) {
        refuse(start, msg::kKeyword, word);
      }
    }
    return parse_path();
  }

  // Whether the next token can begin an expression (after `return`).
  bool starts_expression() const {
    const Token& token = peek();
    if (token.kind == Tok::End) return false;
    if (token.kind != Tok::Punct) return !token.ident("else");
    return !(token.punct(";") || token.punct("}") || token.punct(")") || token.punct("]") ||
             token.punct(","));
  }

  ExprPtr parse_number() {
    const Token& token = next();
    if (is_integer_type(token.suffix)) refuse(token.span, msg::kIntegerLiteral, token.text);
    if (token.suffix == "f32") refuse(token.span, msg::kF32);
    if (!token.suffix.empty() && token.suffix != "f64") {
      refuse(token.span, msg::kNumberSuffix, token.suffix);
    }
    auto number = make(ExprKind::Number, token.span);
    number->number = token.number;
    return number;
  }

  ExprPtr parse_punct_primary() {
    const Span start = peek().span;
    const NoStruct guard(*this, false);
    if (peek().punct("||") || peek().punct("|")) return parse_closure(start);
    if (peek().punct("{")) return parse_block_expr();
    if (peek().punct("[")) {
      auto array = make(ExprKind::Array, start);
      array->items = parse_args("]");
      array->span = from(start);
      return array;
    }
    if (eat_punct("(")) {
      if (eat_punct(")")) return make(ExprKind::Unit, from(start));
      ExprPtr first = parse_expr();
      if (eat_punct(")")) return first;
      auto tuple = make(ExprKind::Tuple, start);
      tuple->items.push_back(std::move(first));
      while (!eat_punct(")")) {
        expect_punct(",");
        if (eat_punct(")")) break;
        tuple->items.push_back(parse_expr());
      }
      tuple->span = from(start);
      return tuple;
    }
    if (peek().punct("::")) return parse_path();
    refuse_expected("an expression");
  }

  // `'label: loop`, `'label: while`, `'label: for`.
  ExprPtr parse_labelled() {
    const Span start = peek().span;
    std::string label = next().text;
    expect_punct(":");
    if (peek().ident("while")) return parse_while(std::move(label), start);
    if (peek().ident("loop")) return parse_loop(std::move(label), start);
    if (peek().ident("for")) return parse_for(std::move(label), start);
    refuse(start, msg::kLabel);
  }

  ExprPtr parse_if() {
    const Span start = peek().span;
    const Nested nested(*this, start);
    next();  // if
    if (eat_ident("let")) return parse_if_let(start);
    auto node = make(ExprKind::If, start);
    node->a = parse_condition();
    node->block = std::make_unique<ast::Block>(parse_block());
    node->b = parse_else();
    node->span = from(start);
    return node;
  }

  // What follows an `if`'s blocks: `else if …`, `else { … }`, or null.
  ExprPtr parse_else() {
    if (!eat_ident("else")) return nullptr;
    return peek().ident("if") ? parse_if() : parse_block_expr();
  }

  // A `{ … }` block as an expression.
  ExprPtr parse_block_expr() {
    const Span start = peek().span;
    auto block = make(ExprKind::Block, start);
    block->block = std::make_unique<ast::Block>(parse_block());
    block->span = from(start);
    return block;
  }

  // `if let P = e { … } else …`: a match of two arms, the second `_`.
  ExprPtr parse_if_let(const Span& start) {
    auto node = make(ExprKind::Match, start);
    ast::Arm arm;
    arm.pattern = parse_match_pattern();
    expect_punct("=");
    node->a = parse_condition();
    arm.body = parse_block_expr();
    node->arms.push_back(std::move(arm));
    ast::Arm otherwise;
    otherwise.pattern.shape = ast::Pattern::Shape::Wild;
    otherwise.body = parse_else();
    if (!otherwise.body) {
      otherwise.body = make(ExprKind::Block, last_);
      otherwise.body->block = std::make_unique<ast::Block>();
    }
    node->arms.push_back(std::move(otherwise));
    node->span = from(start);
    return node;
  }

  ExprPtr parse_match() {
    const Span start = peek().span;
    const Nested nested(*this, start);
    next();  // match
    auto node = make(ExprKind::Match, start);
    node->a = parse_condition();
    expect_punct("{");
    const NoStruct guard(*this, false);
    while (!eat_punct("}")) {
      ast::Arm arm;
      arm.pattern = parse_match_pattern();
      if (eat_ident("if")) arm.guard = parse_expr();
      expect_punct("=>");
      const bool block = peek().punct("{");
      arm.body = block ? parse_primary() : parse_expr();
      if (!eat_punct(",") && !block && !peek().punct("}")) expect_punct(",");
      node->arms.push_back(std::move(arm));
    }
    node->span = from(start);
    return node;
  }

  // An arm's pattern: alternatives of literals, ranges, names, `_` and the
  // variants of Option and Result.
  ast::Pattern parse_match_pattern() {
    const Span start = peek().span;
    eat_punct("|");
    ast::Pattern first = parse_single_pattern();
    if (!peek().punct("|")) return first;
    ast::Pattern any;
    any.shape = ast::Pattern::Shape::Or;
    any.items.push_back(std::move(first));
    while (eat_punct("|")) any.items.push_back(parse_single_pattern());
    any.span = from(start);
    return any;
  }

  ast::Pattern parse_single_pattern() {
    using Shape = ast::Pattern::Shape;
    const Span start = peek().span;
    const Nested nested(*this, start);
    ast::Pattern pattern;
    const auto literal = [&]() -> std::shared_ptr<Expr> {
      const Span where = peek().span;
      if (eat_punct("-")) {
        if (!at(Tok::Number)) refuse(where, msg::kMatchPattern);
        auto value = make(ExprKind::Unary, where);
        value->op = "-";
        value->a = parse_number();
        value->span = from(where);
        return value;
      }
      return parse_primary();
    };
    const bool is_literal = at(Tok::Number) || at(Tok::String) || peek().punct("-") ||
                            peek().ident("true") || peek().ident("false");
    if (is_literal) {
      pattern.shape = Shape::Literal;
      pattern.low = literal();
      if (peek().punct("..=")) {
        next();
        pattern.shape = Shape::Range;
        pattern.high = literal();
      } else if (peek().punct("..")) {
        refuse(peek().span, msg::kMatchPattern);
      }
    } else if (peek().ident("_")) {
      next();
      pattern.shape = Shape::Wild;
    } else if (peek().ident("None")) {
      next();
      pattern.shape = Shape::None;
    } else if ((peek().ident("Some") || peek().ident("Ok") || peek().ident("Err")) &&
               peek(1).punct("(")) {
      const std::string variant = next().text;
      pattern.shape = variant == "Some" ? Shape::Some : variant == "Ok" ? Shape::Ok : Shape::Err;
      next();  // (
      pattern.items.push_back(parse_match_pattern());
      expect_punct(")");
    } else if (at(Tok::Ident) && !peek(1).punct("(") && !peek(1).punct("{") &&
               !peek(1).punct("::") && !peek(1).punct("@")) {
      eat_ident("mut");
      if (peek().ident("ref")) refuse(peek().span, msg::kMatchPattern);
      pattern.name = expect_name();
    } else {
      refuse(start, msg::kMatchPattern);
    }
    pattern.span = from(start);
    return pattern;
  }

  // `Name { field: value, field }` of a struct the program declares.
  ExprPtr parse_struct_literal(const std::string& name, const Span& start) {
    auto node = make(ExprKind::Struct, start);
    node->text = name;
    next();  // {
    while (!eat_punct("}")) {
      if (peek().punct("..")) refuse(peek().span, msg::kStructBase);
      const Span field_span = peek().span;
      std::string field = expect_name();
      if (eat_punct(":")) {
        node->items.push_back(parse_expr());
      } else {  // shorthand: the binding of the same name
        auto value = make(ExprKind::Name, field_span);
        value->text = field;
        value->segments = {field};
        node->items.push_back(std::move(value));
      }
      node->keys.push_back(std::move(field));
      if (!peek().punct("}")) expect_punct(",");
    }
    node->span = from(start);
    return node;
  }

  ExprPtr parse_while(std::optional<std::string> label, const Span& start) {
    next();  // while
    if (peek().ident("let")) refuse(peek().span, msg::kWhileLet);
    auto node = make(ExprKind::While, start);
    node->label = std::move(label);
    node->a = parse_condition();
    node->block = std::make_unique<ast::Block>(parse_block());
    node->span = from(start);
    return node;
  }

  ExprPtr parse_loop(std::optional<std::string> label, const Span& start) {
    next();  // loop
    auto node = make(ExprKind::Loop, start);
    node->label = std::move(label);
    node->block = std::make_unique<ast::Block>(parse_block());
    node->span = from(start);
    return node;
  }

  ExprPtr parse_for(std::optional<std::string> label, const Span& start) {
    next();  // for
    auto node = make(ExprKind::For, start);
    node->label = std::move(label);
    node->pattern = parse_pattern();
    if (!eat_ident("in")) refuse_expected("`in`");
    node->a = parse_condition();
    node->block = std::make_unique<ast::Block>(parse_block());
    node->span = from(start);
    return node;
  }

  ExprPtr parse_closure(const Span& start) {
    auto node = make(ExprKind::Closure, start);
    node->closure = std::make_unique<ast::Closure>();
    if (!eat_punct("||")) {
      expect_punct("|");
      while (!eat_punct("|")) {
        node->closure->params.push_back(parse_param(false));
        if (!peek().punct("|")) expect_punct(",");
      }
    }
    if (eat_punct("->")) {
      const ast::Type returns = parse_type();
      (void)returns;
      if (!peek().punct("{")) refuse_expected("`{`");
    }
    node->closure->body = parse_expr();
    node->span = from(start);
    return node;
  }

  // A name, a path such as `String::from`, or a macro call.
  ExprPtr parse_path() {
    const Span start = peek().span;
    if (peek().punct("::")) refuse(start, msg::kPath, "::");
    std::vector<std::string> segments{expect_name()};
    if (segments.front() == "Self") segments.front() = self_type_;
    if (segments.size() == 1 && structs_.contains(segments.front()) && peek().punct("{") &&
        !no_struct_) {
      return parse_struct_literal(segments.front(), start);
    }
    for (;;) {
      if (segments.size() == 1 && peek().punct("::") &&
          imported(segments.front(), ast::Op::Effect)) {
        refuse(peek().span, msg::kEffectTurbofish);
      }
      if (peek().punct("::") && peek(1).punct("<")) {
        next();
        parse_generic_args();
      } else if (eat_punct("::")) {
        segments.push_back(expect_name());
      } else {
        break;
      }
    }
    if (peek().punct("!") && segments.size() == 1) return parse_macro(segments.front(), start);
    if (peek().punct("!")) refuse_macro(segments, start);
    auto path = make(segments.size() == 1 ? ExprKind::Name : ExprKind::Path, start);
    path->text = segments.front();
    path->segments = std::move(segments);
    path->span = from(start);
    return path;
  }

  ExprPtr parse_macro(const std::string& name, const Span& start) {
    next();  // !
    const Token& open = peek();
    const std::string close = open.punct("(")   ? ")"
                              : open.punct("[") ? "]"
                              : open.punct("{") ? "}"
                                                : "";
    if (close.empty()) refuse_expected("`(`, `[` or `{`");
    if (name == "vec") {
      auto vec = make(ExprKind::Vec, start);
      vec->items = parse_args(close);
      vec->span = from(start);
      return vec;
    }
    if (name == "format") return parse_format(start, close);
    if (name == "json") {
      next();  // the opening bracket
      ExprPtr value = parse_json();
      expect_punct(close);
      value->span = from(start);
      return value;
    }
    refuse_macro({name}, start);
  }

  // A macro outside the subset; those that run futures at once are the
  // group operations.
  [[noreturn]] static void refuse_macro(const std::vector<std::string>& path, const Span& start) {
    std::string name;
    for (const auto& segment : path) name += (name.empty() ? "" : "::") + segment;
    const std::string& last = path.back();
    if (last == "join" || last == "try_join") refuse(start, msg::kJoinMacro, name);
    if (last == "select") refuse(start, msg::kSelectMacro, name);
    refuse(start, msg::kMacro, name);
  }

  // json!'s values: objects and arrays in JSON's form, null, or any
  // expression.
  ExprPtr parse_json() {
    const Span start = peek().span;
    const Nested nested(*this, start);
    if (peek().punct("{")) {
      next();
      auto object = make(ExprKind::Object, start);
      while (!eat_punct("}")) {
        if (!at(Tok::String) || !peek().prefix.empty()) refuse(peek().span, msg::kJsonKey);
        object->keys.push_back(next().text);
        expect_punct(":");
        object->items.push_back(parse_json());
        if (!peek().punct("}")) expect_punct(",");
      }
      object->span = from(start);
      return object;
    }
    if (peek().punct("[")) {
      next();
      auto array = make(ExprKind::Array, start);
      while (!eat_punct("]")) {
        array->items.push_back(parse_json());
        if (!peek().punct("]")) expect_punct(",");
      }
      array->span = from(start);
      return array;
    }
    if (eat_ident("null")) return make(ExprKind::Unit, from(start));
    return parse_expr();
  }

  // format!: the literal pieces and the arguments, in the order they are
  // written out. `{}`, `{0}`, `{name}` and `{{`/`}}`, each with or without
  // a precision `:.N`; no other format specs.
  ExprPtr parse_format(const Span& start, const std::string& close) {
    next();  // the opening bracket
    const Token& text = peek();
    if (!at(Tok::String) || (!text.prefix.empty() && text.prefix != "r")) {
      refuse(text.span, msg::kFormatString);
    }
    const std::string format = next().text;
    const Span format_span = last_;
    std::vector<ExprPtr> positional;
    using NamedArg = std::pair<std::string, ExprPtr>;
    std::vector<NamedArg> named;
    while (!eat_punct(close)) {
      expect_punct(",");
      if (eat_punct(close)) break;
      if (at(Tok::Ident) && peek(1).punct("=")) {
        std::string name = next().text;
        next();  // =
        named.emplace_back(std::move(name), parse_expr());
      } else {
        positional.push_back(parse_expr());
      }
    }
    // A plain name may be written out more than once; any other argument
    // is evaluated once, so it may be used once.
    const auto take = [&](ExprPtr& slot) -> ExprPtr {
      if (!slot) refuse(format_span, msg::kFormatReuse);
      if (slot->kind != ExprKind::Name) return std::move(slot);
      auto copy = make(ExprKind::Name, format_span);
      copy->text = slot->text;
      copy->segments = slot->segments;
      return copy;
    };
    auto node = make(ExprKind::Format, start);
    std::string piece;
    std::size_t next_arg = 0;
    const auto flush = [&] {
      if (piece.empty()) return;
      auto literal = make(ExprKind::String, format_span);
      literal->text = std::move(piece);
      piece.clear();
      node->items.push_back(std::move(literal));
    };
    for (std::size_t i = 0; i < format.size(); ++i) {
      const char c = format[i];
      if ((c == '{' || c == '}') && i + 1 < format.size() && format[i + 1] == c) {
        piece += c;
        ++i;
        continue;
      }
      if (c == '}') refuse(format_span, msg::kFormatBrace);
      if (c != '{') {
        piece += c;
        continue;
      }
      const std::size_t end = format.find('}', i);
      if (end == std::string::npos) refuse(format_span, msg::kFormatBrace);
      const std::string whole = format.substr(i + 1, end - i - 1);
      i = end;
      // `{:.N}`: N digits after the point, the one specification taken.
      std::string spec = whole;
      std::optional<int> digits;
      if (const std::size_t colon = whole.find(':'); colon != std::string::npos) {
        const std::string precision = whole.substr(colon + 1);
        if (precision.size() < 2 || precision.size() > 3 || precision[0] != '.' ||
            !std::all_of(precision.begin() + 1, precision.end(),
                         [](char d) { return d >= '0' && d <= '9'; })) {
          refuse(format_span, msg::kFormatSpec, whole);
        }
        digits = std::stoi(precision.substr(1));
        if (*digits > kMaxDigits) refuse(format_span, msg::kFormatDigits, whole, kMaxDigits);
        spec = whole.substr(0, colon);
      }
      flush();
      ExprPtr arg;
      if (spec.empty() || std::ranges::all_of(spec, [](char d) { return d >= '0' && d <= '9'; })) {
        const std::size_t index = spec.empty() ? next_arg++ : std::stoul(spec);
        if (index >= positional.size()) refuse(format_span, msg::kFormatArgument, spec);
        arg = take(positional[index]);
      } else if (const auto found = std::ranges::find(named, spec, &NamedArg::first);
                 found != named.end()) {
        arg = take(found->second);
      } else {  // an inline argument names a binding
        arg = make(ExprKind::Name, format_span);
        arg->text = spec;
        arg->segments = {spec};
      }
      if (digits) {
        auto fixed = make(ExprKind::Method, format_span);
        fixed->text = std::string(ast::kFixed);
        fixed->number = *digits;
        fixed->a = std::move(arg);
        arg = std::move(fixed);
      }
      node->items.push_back(std::move(arg));
    }
    flush();
    node->span = from(start);
    return node;
  }

  // Where a `{` opens a block, not a struct literal: an `if`'s or `while`'s
  // condition, a `for`'s iterable, a `match`'s scrutinee.
  struct NoStruct {
    Parser& parser;
    bool saved;
    NoStruct(Parser& p, bool value) : parser(p), saved(p.no_struct_) { p.no_struct_ = value; }
    ~NoStruct() { parser.no_struct_ = saved; }
    NoStruct(const NoStruct&) = delete;
    NoStruct& operator=(const NoStruct&) = delete;
  };
  ExprPtr parse_condition() {
    const NoStruct guard(*this, true);
    return parse_expr();
  }

  std::vector<Token> tokens_;
  std::set<std::string> structs_;
  std::string self_type_;  // inside an `impl`
  bool no_struct_ = false;
  std::size_t at_ = 0;
  std::size_t depth_ = 0;
  Span last_;
  ast::Program program_;
};

}  // namespace

ast::Program parse(std::vector<Token> tokens) { return Parser(std::move(tokens)).program(); }

}  // namespace nrx_rust
