/*
 * Walks the tokens of one function to find its effect calls, record each call's closure and what
 * that closure captures from the function around it, and report the problems found along the way.
 * The Walker keeps a stack of scopes, pushed on entering a block, arm, loop, closure or nested
 * function and popped on leaving; expr steps through tokens and word routes each keyword form to a
 * method that walks its parts and binds the names it introduces, typed as far as plain_type and
 * its helpers can tell from the expression's shape and the file's tables. While an effect
 * closure's body is walked, capturing_ points at a Capturing record, and use_name turns each read
 * of a binding from outside that closure into a Capture or a Problem. Recursion is bounded by
 * kMaxDepth through Deeper.
 */
#include "rust_extract/walk.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <optional>

#include "rust_extract/messages.hpp"
#include "rust_extract/types.hpp"

namespace norvane_rust_extract {
namespace {

using Bound = Capture::Bound;

// Where a format string is among a macro's arguments.
constexpr std::array<std::pair<std::string_view, std::size_t>, 20> kFormatMacros = {{
    {"format", 0},        {"print", 0},         {"println", 0},     {"eprint", 0},
    {"eprintln", 0},      {"panic", 0},         {"format_args", 0}, {"unreachable", 0},
    {"todo", 0},          {"unimplemented", 0}, {"write", 1},       {"writeln", 1},
    {"assert", 1},        {"debug_assert", 1},  {"assert_eq", 2},   {"assert_ne", 2},
    {"debug_assert_eq", 2}, {"debug_assert_ne", 2}, {"bail", 0},    {"anyhow", 0},
}};

// Lower-case names that are no binding of the program: primitive types (in
// paths such as `f64::MAX` they are skipped anyway) and the prelude's
// function values.
constexpr std::array<std::string_view, 19> kPrelude = {
    "bool", "char", "str",  "f32", "f64", "i8",   "i16",   "i32",  "i64", "i128",
    "isize", "u8",  "u16",  "u32", "u64", "u128", "usize", "drop", "std"};

// Methods whose result type does not depend on the receiver's.
constexpr std::array<std::pair<std::string_view, std::string_view>, 25> kMethodTypes = {{
    {"to_string", "String"},   {"to_uppercase", "String"}, {"to_lowercase", "String"},
    {"repeat", "String"},      {"join", "String"},         {"concat", "String"},
    {"replace", "String"},     {"to_ascii_uppercase", "String"},
    {"to_ascii_lowercase", "String"}, {"len", "usize"},    {"count", "usize"},
    {"is_empty", "bool"},      {"contains", "bool"},       {"starts_with", "bool"},
    {"ends_with", "bool"},     {"is_some", "bool"},        {"is_none", "bool"},
    {"is_ok", "bool"},         {"is_err", "bool"},         {"any", "bool"},
    {"all", "bool"},           {"is_nan", "bool"},         {"is_finite", "bool"},
    {"contains_key", "bool"},  {"eq", "bool"},
}};

// Methods of a number that give a number of its type.
constexpr std::array<std::string_view, 16> kSameNumber = {
    "abs", "round", "floor", "ceil", "trunc", "sqrt", "powi", "powf",
    "min", "max",   "signum", "exp", "ln",    "clamp", "pow", "rem_euclid"};

// Any of these outside brackets makes made_of call the expression `bool`, ahead of the other
// rules.
constexpr std::array<std::string_view, 6> kComparisons = {"==", "!=", "<=", ">=", "&&", "||"};
// Binary operators whose operands decide an expression's type in arithmetic.
constexpr std::array<std::string_view, 5> kArithmetic = {"+", "-", "*", "/", "%"};

// How deep the walk follows nested constructs: the compiler refuses a
// program nested deeper, and the walk must not exhaust the stack first.
constexpr std::size_t kMaxDepth = 200;

// A name starting with a capital is taken for a type, variant or constant (`None`, `MAX`), never a
// binding.
bool is_upper(std::string_view word) { return !word.empty() && word.front() >= 'A' && word.front() <= 'Z'; }

// A name a pattern or a `let` can bind.
bool binding_name(std::string_view word) {
  return !word.empty() && !is_keyword(word) && !is_upper(word);
}

// One level deeper while it lives.
class Deeper {
 public:
  // Increments even past the limit so that the destructor always balances; each caller checks
  // `depth_ > kMaxDepth` right after constructing one and gives up on that branch.
  explicit Deeper(std::size_t& depth) : depth_(depth) { ++depth_; }
  ~Deeper() { --depth_; }
  Deeper(const Deeper&) = delete;
  Deeper& operator=(const Deeper&) = delete;

 private:
  std::size_t& depth_;
};

struct Binding {
  std::string name;
  // A capture reports this token's line and column, and the `&mut` refusal is placed here.
  std::size_t place = 0;  // the token that binds it: the `let`, or the name
  std::string type;
  bool is_mut = false;
  Bound bound = Bound::Let;
  bool item = false;  // a function or import of a block: never captured
};

// A range of tokens, [from, to).
struct Range {
  std::size_t from = 0;
  std::size_t to = 0;
  // Zero, not a wrapped-around count, when `to` is before `from`.
  std::size_t size() const { return to > from ? to - from : 0; }
};

class Walker {
 public:
  // Holds references only: the File and Found must outlive the Walker.
  Walker(const File& file, Found& found)
      : f_(file), t_(file.tokens), partner_(file.partner), found_(found) {}

  void function(const Item& fn) {
    // Each function starts with a single scope, so nothing bound in one function is seen in the
    // next; a missing parameter list or body is `tokens.size()` and is skipped.
    scopes_.assign(1, {});
    if (fn.params < t_.size()) parameters(Range{fn.params + 1, close_of(fn.params)}, Bound::Parameter);
    if (fn.body < t_.size()) block(fn.body);
  }

 private:
  // ---- tokens ----
  bool punct(std::size_t k, std::string_view p) const { return k < t_.size() && t_[k].punct(p); }
  bool ident(std::size_t k, std::string_view n) const { return k < t_.size() && t_[k].ident(n); }
  bool opens(std::size_t k) const { return punct(k, "(") || punct(k, "[") || punct(k, "{"); }
  bool closes(std::size_t k) const { return punct(k, ")") || punct(k, "]") || punct(k, "}"); }
  // The closer of the group opening at `k`, or the end of the tokens.
  std::size_t close_of(std::size_t k) const { return std::min(partner_[k], t_.size()); }
  std::size_t past(std::size_t k) const { return std::min(close_of(k) + 1, t_.size()); }

  // The first token in [k, to) outside brackets that `stop` accepts, or the
  // closer of the group [k, to) lies in, or `to`.
  template <class Stop>
  std::size_t find(std::size_t k, std::size_t to, Stop stop) const {
    // Bracket groups are skipped whole and a closer ends the search, so it never leaves the group
    // it starts in: in `let v = [1; 3];` a search for `;` passes over the array and stops at the
    // last `;`.
    while (k < to) {
      if (closes(k) || stop(t_[k], k)) return k;
      k = opens(k) ? past(k) : k + 1;
    }
    return to;
  }
  std::size_t find_punct(std::size_t k, std::size_t to,
                         std::initializer_list<std::string_view> stops) const {
    return find(k, to, [&](const Token& t, std::size_t) {
      return std::ranges::any_of(stops, [&](std::string_view s) { return t.punct(s); });
    });
  }
  std::size_t find_ident(std::size_t k, std::size_t to, std::string_view word) const {
    return find(k, to, [&](const Token& t, std::size_t) { return t.ident(word); });
  }
  // The `{` that ends an `if`, `while`, `for` or `match` head.
  std::size_t find_brace(std::size_t k, std::size_t to) const {
    // Stops at the first `{` not inside another group, matching Rust's rule that a struct literal
    // in such a head needs parentheses.
    while (k < to) {
      if (punct(k, "{") || closes(k)) return k;
      k = opens(k) ? past(k) : k + 1;
    }
    return to;
  }
  // The pieces of [from, to) between its commas outside brackets.
  std::vector<Range> split(std::size_t from, std::size_t to) const {
    // `a, f(b, c)` gives two ranges; an empty span gives none, and a trailing comma adds no empty
    // last range, though `a,,b` keeps an empty middle one.
    std::vector<Range> out;
    while (from < to) {
      const std::size_t comma = find_punct(from, to, {","});
      out.push_back({from, std::min(comma, to)});
      // A closer ends the list even without a comma.
      if (comma >= to || !punct(comma, ",")) break;
      from = comma + 1;
    }
    return out;
  }
  // Past `<…>` whose `<` is at `k`; `>>` closes two.
  std::size_t past_angles(std::size_t k, std::size_t to) const {
    // Counts `<<` and `>>` as two each, so `::<Vec<u8>>` ends right after the `>>`; a nested
    // bracket group is jumped over, and `past(k) - 1` makes up for the loop's own `++k`.
    int depth = 0;
    for (; k < to; ++k) {
      if (punct(k, "<")) ++depth;
      if (punct(k, "<<")) depth += 2;
      if (punct(k, ">")) --depth;
      if (punct(k, ">>")) depth -= 2;
      if (depth <= 0) return k + 1;
      if (opens(k)) k = past(k) - 1;
    }
    return to;
  }

  // ---- scopes ----
  const Binding* lookup(std::string_view name, std::size_t* depth = nullptr) const {
    // Innermost scope first and, within a scope, the latest binding first, so two `let x` in a row
    // find the second. Scopes below barrier_ are invisible, which keeps a nested function from
    // seeing its surroundings; `depth`, when asked, receives the index of the scope where the name
    // was found.
    for (std::size_t s = scopes_.size(); s > barrier_; --s) {
      const auto& scope = scopes_[s - 1];
      for (auto it = scope.rbegin(); it != scope.rend(); ++it) {
        if (it->name == name) {
          if (depth != nullptr) *depth = s - 1;
          return &*it;
        }
      }
    }
    return nullptr;
  }
  void add(Binding binding) { scopes_.back().push_back(std::move(binding)); }

  // ---- walking ----

  // Walks [from, to): the bindings it makes go into the innermost scope.
  void expr(std::size_t from, std::size_t to) {
    const Deeper deeper(depth_);
    // Every recursive walker constructs a Deeper first; past kMaxDepth the rest of this range is
    // left unwalked.
    if (depth_ > kMaxDepth) return;
    to = std::min(to, t_.size());
    for (std::size_t k = from; k < to;) {
      const Token& tok = t_[k];
      // String tokens are skipped here; only macro reads names out of a format string.
      if (tok.kind == Tok::String) {
        ++k;
      } else if (tok.kind == Tok::Punct) {
        // An unmatched `{` is stepped over rather than opening a scope that could not close.
        if (tok.text == "{" && partner_[k] < t_.size()) {
          k = block(k);
        } else if ((tok.text == "|" || tok.text == "||") && closure_starts(k)) {
          k = closure(k, to);
        } else if (tok.text == "::" && punct(k + 1, "<")) {
          // Skips a turbofish such as `::<Vec<f64>>` so the type names in it are never read as
          // values.
          k = past_angles(k + 1, to);
        } else if (tok.text == "#" && punct(k + 1, "[")) {
          // Attributes such as `#[allow(…)]` are passed over whole.
          k = past(k + 1);
        } else {
          ++k;
        }
      } else if (tok.kind == Tok::Ident) {
        k = word(k, to);
      } else {
        ++k;
      }
    }
  }

  std::size_t word(std::size_t k, std::size_t to) {
    // The order of tests matters: each keyword form is routed before the final case, which treats
    // the word as a value being read.
    const std::string& w = t_[k].text;
    if (w == "let") return let_statement(k, to);
    if ((w == "if" || w == "while") && ident(k + 1, "let")) return conditional_let(k, to);
    // `for<'a>` is a higher-ranked bound, not a loop.
    if (w == "for" && !punct(k + 1, "<")) return for_loop(k, to);
    if (w == "match") return match_expression(k, to);
    if (w == "move" && (punct(k + 1, "|") || punct(k + 1, "||"))) return closure(k + 1, to);
    if (w == "fn") return nested_function(k, to);
    // `type` and `const` count as items only when a name follows (and, for `const`, a name then
    // `:`), which leaves `*const T` and `const fn` to the other cases.
    if (w == "struct" || w == "enum" || w == "trait" || w == "impl" || w == "mod" ||
        w == "use" || w == "static" || (w == "type" && k + 1 < to && t_[k + 1].kind == Tok::Ident) ||
        (w == "const" && k + 2 < to && t_[k + 1].kind == Tok::Ident && punct(k + 2, ":"))) {
      return nested_item(k, to);
    }
    if (w == "as") return skip_type(k + 1, to);
    // A macro invocation with any bracket, such as `vec![…]` or `println!(…)`.
    if (punct(k + 1, "!") && opens(k + 2)) return macro(k);
    // An effect call is an alias of the file called directly, not as a method after `.` or a path
    // segment after `::`. Inside an effect closure capturing_ is set, so a nested call of the
    // alias is read as an ordinary called name instead.
    if (capturing_ == nullptr && std::ranges::find(f_.aliases, w) != f_.aliases.end() &&
        punct(k + 1, "(") && !(k > 0 && (punct(k - 1, ".") || punct(k - 1, "::")))) {
      return effect_call(k);
    }
    use(k);
    return k + 1;
  }

  std::size_t block(std::size_t open) {
    // Bindings made in the block live in its own scope and vanish when it closes; the result is
    // the token after the `}`.
    const std::size_t close = close_of(open);
    scopes_.emplace_back();
    expr(open + 1, close);
    scopes_.pop_back();
    return std::min(close + 1, t_.size());
  }

  // A bar that starts a closure: where a value starts, not an `or`.
  bool closure_starts(std::size_t k) const {
    // A bar at a value's start opens a closure; after an identifier it does so only for `return`
    // or `move`, so `a | b` stays a bitwise or.
    if (k == 0) return true;
    const Token& prev = t_[k - 1];
    if (prev.kind == Tok::Ident) return prev.text == "return" || prev.text == "move";
    // After a literal, a lifetime or any punctuation not listed below, the bar is an operator.
    if (prev.kind != Tok::Punct) return false;
    static constexpr std::array<std::string_view, 13> kBefore = {
        "(", "[", "{", ",", ";", "=", "=>", ":", "!", "&", "+=", "-=", "*="};
    return std::ranges::find(kBefore, prev.text) != kBefore.end();
  }

  std::size_t let_statement(std::size_t k, std::size_t to) {
    // Splits `let pattern: Type = init else { … };` into its parts. The initializer is walked
    // before the pattern is bound, so in `let x = x + 1;` the `x` read is still the outer one. A
    // written type wins; without one it is guessed from the initializer. Returns past the `;`.
    const std::size_t end = find_punct(k + 1, to, {";"});
    // find skips bracket groups, so the `:` in a struct pattern such as `let P { x: a } = p;` is
    // not taken for the type's colon.
    std::size_t stop = find_punct(k + 1, end, {":", "="});
    const std::size_t pattern_end = stop;
    std::string type;
    if (punct(stop, ":")) {
      const std::size_t equals = find_punct(stop + 1, end, {"="});
      type = types::join(t_, stop + 1, equals);
      stop = equals;
    }
    if (punct(stop, "=")) {
      // `let … else { … };`: an `else` right after a block belongs to an `if`.
      const std::size_t otherwise = find(stop + 1, end, [&](const Token& t, std::size_t at) {
        return t.ident("else") && !punct(at - 1, "}");
      });
      if (type.empty()) type = plain_type(Range{stop + 1, otherwise});
      expr(stop + 1, otherwise);
      // The `else` block runs where the pattern did not match, so it is walked before the
      // pattern's names are bound.
      if (otherwise < end && punct(otherwise + 1, "{")) block(otherwise + 1);
    }
    bind(Range{k + 1, pattern_end}, type, k, Bound::Let);
    return end < to && punct(end, ";") ? end + 1 : end;
  }

  std::size_t conditional_let(std::size_t k, std::size_t to) {
    // Handles `if let` and `while let`: the pattern's names get a scope that covers only the body,
    // so an `else` branch, walked later by expr, cannot see them. With no `{` found nothing is
    // bound.
    const std::size_t equals = find_punct(k + 2, to, {"="});
    const std::size_t brace = find_brace(equals + 1, to);
    const std::string type = plain_type(Range{equals + 1, brace});
    expr(equals + 1, brace);
    if (!punct(brace, "{")) return brace;
    scopes_.emplace_back();
    // The place 0 is unused: for a pattern binding, bind records the name's own token.
    bind(Range{k + 2, equals}, type, 0, Bound::Pattern);
    const std::size_t next = block(brace);
    scopes_.pop_back();
    return next;
  }

  std::size_t for_loop(std::size_t k, std::size_t to) {
    // The iterated expression is walked outside the loop's scope and its element type types the
    // pattern. For `for (i, x) in v.iter().enumerate()` with `v: Vec<f64>` the element is `(usize,
    // &f64)`, so `i` is `usize` and `x` is `&f64`.
    const std::size_t in = find_ident(k + 1, to, "in");
    const std::size_t brace = find_brace(in + 1, to);
    const std::string type = element_type(Range{in + 1, brace});
    expr(in + 1, brace);
    if (!punct(brace, "{")) return brace;
    scopes_.emplace_back();
    bind(Range{k + 1, in}, type, 0, Bound::Pattern);
    const std::size_t next = block(brace);
    scopes_.pop_back();
    return next;
  }

  std::size_t match_expression(std::size_t k, std::size_t to) {
    // Each arm gets its own scope: the pattern, bound against the scrutinee's type, then the
    // guard, which can read its names, then the body, either a block with an optional comma after
    // it or an expression up to the next top-level comma.
    const std::size_t brace = find_brace(k + 1, to);
    const std::string type = plain_type(Range{k + 1, brace});
    expr(k + 1, brace);
    if (!punct(brace, "{")) return brace;
    const std::size_t close = close_of(brace);
    for (std::size_t arm = brace + 1; arm < close;) {
      const std::size_t arrow = find_punct(arm, close, {"=>"});
      // An arm without `=>` ends the scan; the rest of the braces is not walked.
      if (!punct(arrow, "=>")) break;
      const std::size_t guard = find_ident(arm, arrow, "if");
      scopes_.emplace_back();
      bind(Range{arm, std::min(guard, arrow)}, type, 0, Bound::Pattern);
      if (guard < arrow) expr(guard + 1, arrow);
      std::size_t next;
      if (punct(arrow + 1, "{")) {
        next = block(arrow + 1);
        if (punct(next, ",")) ++next;
      } else {
        const std::size_t end = find_punct(arrow + 1, close, {","});
        expr(arrow + 1, end);
        next = end < close ? end + 1 : close;
      }
      scopes_.pop_back();
      arm = next;
    }
    return std::min(close + 1, t_.size());
  }

  std::size_t closure(std::size_t k, std::size_t to) {
    // `|a, b| body` or `|| body`, any `move` already passed by the caller. With a `-> T`
    // annotation the body is the next `{`. An expression body ends at the first top-level `,` or
    // `;`, or at a closer, which is where the walk resumes.
    std::size_t body = k + 1;
    Range params{k + 1, k + 1};
    if (punct(k, "|")) {
      // `||` is a token of its own, so searching for `|` only finds the closing bar of a parameter
      // list.
      const std::size_t bar = find_punct(k + 1, to, {"|"});
      params.to = bar;
      body = bar + 1;
    }
    if (punct(body, "->")) {
      while (body < to && !punct(body, "{")) body = opens(body) ? past(body) : body + 1;
    }
    scopes_.emplace_back();
    parameters(params, Bound::Pattern);
    std::size_t next;
    if (punct(body, "{")) {
      next = block(body);
    } else {
      next = find_punct(body, to, {",", ";"});
      expr(body, next);
    }
    scopes_.pop_back();
    return next;
  }

  // A function inside a block sees none of the bindings around it.
  std::size_t nested_function(std::size_t k, std::size_t to) {
    // The function's name goes into the current scope as an item, never captured; barrier_ hides
    // every outer scope from lookups inside, and in_function_ stops use_name from recording
    // anything there. Both are saved and restored, so functions nest.
    Item item;
    if (!item_at(t_, partner_, k, to, item)) return k + 1;
    add(Binding{item.name, k, "", false, Bound::Let, true});
    const std::size_t saved = barrier_;
    const bool nested = in_function_;
    barrier_ = scopes_.size();
    in_function_ = true;
    scopes_.emplace_back();
    if (item.params < to) parameters(Range{item.params + 1, close_of(item.params)}, Bound::Parameter);
    if (item.body < to) block(item.body);
    scopes_.pop_back();
    barrier_ = saved;
    in_function_ = nested;
    return std::min(item.last + 1, to);
  }

  std::size_t nested_item(std::size_t k, std::size_t to) {
    // Names from a local `use` and a local item's name shadow outer bindings as items, so reading
    // one inside an effect closure is never taken for a capture.
    Item item;
    if (!item_at(t_, partner_, k, to, item)) return k + 1;
    for (const UseLeaf& leaf : item.leaves) add(Binding{leaf.local, k, "", false, Bound::Let, true});
    if (!item.name.empty()) add(Binding{item.name, k, "", false, Bound::Let, true});
    return std::min(item.last + 1, to);
  }

  // Past the type that starts at `k`: `&mut Vec<f64>`, `[u8; 4]`, `(f64, bool)`.
  std::size_t skip_type(std::size_t k, std::size_t to) {
    // After `as`: reference, pointer, `dyn` and `impl` prefixes, then either one bracket group or
    // a path with its generic arguments, as in `x as &mut Vec<f64>`.
    while (k < to && (punct(k, "&") || punct(k, "&&") || punct(k, "*") || ident(k, "mut") ||
                      ident(k, "const") || ident(k, "dyn") || ident(k, "impl") ||
                      t_[k].kind == Tok::Lifetime)) {
      ++k;
    }
    if (punct(k, "(") || punct(k, "[")) return past(k);
    while (k < to && (t_[k].kind == Tok::Ident || punct(k, "::"))) {
      ++k;
      if (punct(k, "<")) k = past_angles(k, to);
    }
    return k;
  }

  std::size_t macro(std::size_t k) {
    // `macro_rules!` definitions are skipped. For a format macro the format string at its known
    // position is read for names; named arguments such as `width = w` are walked only on their
    // right side, and their names are kept out of the format string's reads. `matches!(e, P if g)`
    // binds P in a scope seen by its guard. Any other macro's arguments are walked as an
    // expression.
    const std::string& name = t_[k].text;
    const std::size_t open = k + 2;
    const std::size_t close = close_of(open);
    if (name == "macro_rules") return std::min(close + 1, t_.size());
    const std::vector<Range> args = split(open + 1, close);
    const auto format = std::ranges::find_if(kFormatMacros, [&](const auto& m) { return m.first == name; });
    if (format != kFormatMacros.end()) {
      std::vector<std::string> named;
      for (const Range& arg : args) {
        // `name = value` needs at least one token after `=` to count as a named argument.
        if (arg.size() > 2 && t_[arg.from].kind == Tok::Ident && punct(arg.from + 1, "=")) {
          named.push_back(t_[arg.from].text);
        }
      }
      for (std::size_t a = 0; a < args.size(); ++a) {
        const Range& arg = args[a];
        // The format string is read only when it is a lone string literal at the macro's format
        // position, such as argument 1 of `write!(f, "…")`.
        if (a == format->second && arg.size() == 1 && t_[arg.from].kind == Tok::String) {
          format_arguments(arg.from, named);
        } else if (arg.size() > 2 && t_[arg.from].kind == Tok::Ident && punct(arg.from + 1, "=")) {
          expr(arg.from + 2, arg.to);
        } else {
          expr(arg.from, arg.to);
        }
      }
    } else if (name == "matches" && args.size() >= 2) {
      expr(args[0].from, args[0].to);
      // The guard may run up to the macro's closer, past the pattern argument.
      const std::size_t guard = find_ident(args[1].from, close, "if");
      scopes_.emplace_back();
      bind(Range{args[1].from, std::min(guard, args[1].to)}, "", 0, Bound::Pattern);
      if (guard < close) expr(guard + 1, close);
      scopes_.pop_back();
    } else {
      expr(open + 1, close);
    }
    return std::min(close + 1, t_.size());
  }

  // The names a format string reads: `{name}`, `{name:>8.2}`, `{:width$}`.
  void format_arguments(std::size_t at, const std::vector<std::string>& named) {
    // `{{` is an escaped brace. In `{total:>8.2}` the part before `:` is read as a name, and in
    // `{:width$}` each run of letters, digits and `_` before a `$` is. An empty name, as in `{}`,
    // reads nothing; an unclosed `{` ends the scan.
    const std::string& s = t_[at].text;
    const auto read = [&](std::string_view name) {
      if (!binding_name(name) || std::ranges::find(named, name) != named.end()) return;
      // The use is placed at the string token, since the name has no token of its own.
      use_name(std::string(name), at, false);
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] != '{') continue;
      if (i + 1 < s.size() && s[i + 1] == '{') {
        ++i;
        continue;
      }
      const std::size_t close = s.find('}', i);
      if (close == std::string::npos) return;
      const std::string_view inside = std::string_view(s).substr(i + 1, close - i - 1);
      const std::size_t colon = inside.find(':');
      read(inside.substr(0, colon));
      if (colon != std::string_view::npos) {
        const std::string_view spec = inside.substr(colon + 1);
        for (std::size_t dollar = spec.find('$'); dollar != std::string_view::npos;
             dollar = spec.find('$', dollar + 1)) {
          std::size_t start = dollar;
          while (start > 0 && (std::isalnum(static_cast<unsigned char>(spec[start - 1])) ||
                               spec[start - 1] == '_')) {
            --start;
          }
          read(spec.substr(start, dollar - start));
        }
      }
      i = close;
    }
  }

  // An identifier where a value is read.
  void use(std::size_t k) {
    // Skips what cannot be a local's value: keywords, capitalised names, a field or method after
    // `.`, a later path segment after `::`, a path root before `::` and a label before `:`. A
    // following `(` marks the name as called.
    const std::string& w = t_[k].text;
    if (is_keyword(w) || is_upper(w)) return;
    if (k > 0 && (punct(k - 1, ".") || punct(k - 1, "::"))) return;
    if (punct(k + 1, "::") || punct(k + 1, ":")) return;  // a path's root; a field's label
    use_name(w, k, punct(k + 1, "("));
  }

  void use_name(const std::string& name, std::size_t at, bool called) {
    // Acts only while an effect closure is walked and not inside a nested function. A bound name
    // is ignored when it is an item, bound inside the closure, or already handled; otherwise it is
    // refused when called or of a closure or function type, refused when a `&mut` borrow, and
    // captured with its type if not. An unbound name is refused as a durable call, ignored when
    // called, file-level or in the prelude, and otherwise captured as bound nowhere.
    if (capturing_ == nullptr || in_function_) return;
    Closure& closure = found_.closures[capturing_->closure];
    const auto seen = [&] {
      return std::ranges::any_of(closure.captures, [&](const Capture& c) { return c.name == name; }) ||
             std::ranges::find(capturing_->refused, name) != capturing_->refused.end();
    };
    std::size_t depth = 0;
    const Binding* binding = lookup(name, &depth);
    if (binding != nullptr) {
      // Capturing::depth is the index of the closure's own first scope: with the parameter scope 0
      // and the body scope 1, an effect there records depth 2, so a `let` inside the closure is
      // found at depth 2 or more and is not a capture.
      if (binding->item || depth >= capturing_->depth || seen()) return;
      if (called || binding->type == types::kClosure || binding->type.find("Fn(") != std::string::npos ||
          binding->type.starts_with("fn(")) {
        // Refused names are remembered so that each is reported once per closure, not at every
        // use.
        capturing_->refused.push_back(name);
        problem(Problem::Kind::Unbindable, fmt::format(msg::kCapturedClosure, name), at);
        return;
      }
      if (types::is_mut_reference(binding->type)) {
        capturing_->refused.push_back(name);
        problem(Problem::Kind::Unbindable,
                fmt::format(msg::kMutCapture, closure.line, name), binding->place);
        return;
      }
      Capture capture{name, binding->type, binding->is_mut, binding->bound,
                      t_[binding->place].line, t_[binding->place].column, t_[at].line,
                      t_[at].column};
      closure.captures.push_back(std::move(capture));
      return;
    }
    // Reached only when no visible binding has the name, so a local that shadows a durable
    // operation is captured instead.
    if (called && f_.durable.contains(name)) {
      problem(Problem::Kind::Call, fmt::format(msg::kDurableInEffect, name), at);
      return;
    }
    // Calls of unbound names, file-level values, structs and imports, and prelude names are not
    // captures.
    if (called || seen() || f_.values.contains(name) || f_.structs.contains(name) ||
        f_.imported.contains(name) ||
        std::ranges::find(kPrelude, name) != kPrelude.end()) {
      return;
    }
    // A name found nowhere is still recorded, bound nowhere, with no type and zero for the
    // binding's line and column.
    closure.captures.push_back(
        Capture{name, "", false, Bound::Nowhere, 0, 0, t_[at].line, t_[at].column});
  }

  void problem(Problem::Kind kind, std::string message, std::size_t at) {
    found_.problems.push_back(Problem{kind, std::move(message), t_[at].line, t_[at].column});
  }

  std::size_t effect_call(std::size_t k) {
    // Expects `alias("key", closure, …)`. An unclosed call is reported and returns the end of the
    // tokens, so nothing after it in the current range is walked. Without a plain string key and a
    // second argument the call is walked as ordinary code. A non-closure, parameters or a reused
    // key are reported, yet the closure is still recorded.
    const std::size_t open = k + 1;
    const std::size_t close = partner_[open];
    if (close >= t_.size()) {
      problem(Problem::Kind::Call, std::string(msg::kUnclosedCall), k);
      return t_.size();
    }
    const std::vector<Range> args = split(open + 1, close);
    // The key must be one string token without prefix: `r"k"` or `b"k"` do not qualify.
    const bool keyed = !args.empty() && args[0].size() == 1 &&
                       t_[args[0].from].kind == Tok::String && t_[args[0].from].prefix.empty();
    if (!keyed || args.size() < 2) {
      expr(open + 1, close);  // no effect of the harness's: the compiler says why
      return close + 1;
    }
    const Range callback = args[1];
    std::size_t bars = callback.from;
    if (ident(bars, "move")) ++bars;
    Range params{bars + 1, bars + 1};
    std::size_t body = bars + 1;
    bool closure_ok = true;
    if (punct(bars, "|")) {
      params.to = find_punct(bars + 1, callback.to, {"|"});
      body = params.to + 1;
    } else if (!punct(bars, "||")) {
      closure_ok = false;
    }
    std::string key = unescape_key(t_[args[0].from].text);
    // `effect("k", ||)` has bars but no body, and is refused like a non-closure.
    if (!closure_ok || body >= callback.to) {
      // Kept as an effect without captures: the call is refused here once.
      problem(Problem::Kind::Call, std::string(msg::kNotAClosure), callback.from);
      // With no usable closure the recorded body is the whole second argument.
      body = callback.from;
      params = Range{body, body};
    }
    if (params.size() > 0) problem(Problem::Kind::Call, std::string(msg::kHasParameters), bars);
    // Compared with every closure already in found_, so the later use of a key is the one
    // reported.
    if (std::ranges::any_of(found_.closures, [&](const Closure& c) { return c.key == key; })) {
      problem(Problem::Kind::Call, fmt::format(msg::kDuplicateKey, key), args[0].from);
    }
    Closure closure;
    closure.key = std::move(key);
    // The body text is cut from the source by byte offsets, from the body's first token to the end
    // of the argument's last, so comments and spacing inside survive: for `move || amount * 2.0`
    // it is `amount * 2.0`.
    closure.body = std::string(
        f_.source.substr(t_[body].begin, t_[callback.to - 1].end - t_[body].begin));
    closure.line = t_[body].line;
    closure.column = t_[body].column;
    closure.call_line = t_[k].line;
    closure.call_column = t_[k].column;
    found_.closures.push_back(std::move(closure));
    if (!closure_ok) {
      expr(open + 1, close);
      return close + 1;
    }
    // Only closures of the right shape get their token range in found_.bodies.
    found_.bodies.emplace_back(body, callback.to);

    // capturing_ points at this stack object only while the body is walked and is reset right
    // after, before the remaining arguments are walked as ordinary code.
    Capturing capturing{scopes_.size(), found_.closures.size() - 1, {}};
    capturing_ = &capturing;
    scopes_.emplace_back();
    // Parameters are bound, though refused above, so their names are never taken for captures.
    parameters(params, Bound::Pattern);
    expr(body, callback.to);
    scopes_.pop_back();
    capturing_ = nullptr;
    for (std::size_t a = 2; a < args.size(); ++a) expr(args[a].from, args[a].to);
    return close + 1;
  }

  // The key as the harness reads it: only `\"` and `\\` are undone.
  static std::string unescape_key(std::string_view raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 1 < raw.size() && (raw[i + 1] == '"' || raw[i + 1] == '\\')) ++i;
      out += raw[i];
    }
    return out;
  }

  // ---- patterns ----

  // The parameters of a function or a closure, each `pattern: Type`.
  void parameters(Range params, Bound bound) {
    // Receivers such as `self`, `&self`, `&'a mut self` and `mut self` bind nothing here. Each
    // other parameter is split at its first top-level `:`; a closure parameter with no type gets
    // an empty one, and a pattern parameter like `(a, b): (u8, f64)` is typed item by item by
    // bind.
    for (const Range& param : split(params.from, params.to)) {
      if (param.size() == 0) continue;
      std::size_t self = param.from;
      while (self < param.to && (punct(self, "&") || ident(self, "mut") ||
                                 t_[self].kind == Tok::Lifetime)) {
        ++self;
      }
      if (ident(self, "self")) continue;
      const std::size_t colon = find_punct(param.from, param.to, {":"});
      const std::string type = colon < param.to ? types::join(t_, colon + 1, param.to) : "";
      bind(Range{param.from, std::min(colon, param.to)}, type, param.from, bound);
    }
  }

  // Adds the names `pattern` binds, typed as far as `type` tells.
  void bind(Range pattern, const std::string& type, std::size_t place, Bound bound) {
    // Peels `mut` and `ref`, then takes the pattern by shape: a lone name gets the whole type;
    // `&p` and `&&p` drop one or two reference levels from the type; a parenthesized tuple pairs
    // its items with the type's items; `Some`, `Ok` and `Err` take the matching argument of
    // `Option` or `Result`; anything else binds its names untyped.
    const Deeper deeper(depth_);
    if (depth_ > kMaxDepth) return;
    std::size_t k = pattern.from;
    bool is_mut = false;
    while (k < pattern.to && (ident(k, "mut") || ident(k, "ref"))) {
      is_mut = is_mut || ident(k, "mut");
      ++k;
    }
    const Range rest{k, pattern.to};
    if (rest.size() == 0) return;
    // A `let` binding is placed at its `let` token, any other at its name.
    const auto at = [&](std::size_t name) { return bound == Bound::Let ? place : name; };
    // `let mut total: f64 = 0.0;` reaches this with `mut` peeled: `total`, type `f64`, is_mut
    // true.
    if (rest.size() == 1 && t_[k].kind == Tok::Ident && binding_name(t_[k].text)) {
      add(Binding{t_[k].text, at(k), type, is_mut, bound});
      return;
    }
    if (punct(k, "&") || punct(k, "&&")) {
      std::string inner = types::referent(type).value_or("");
      if (punct(k, "&&")) inner = types::referent(inner).value_or("");
      const std::size_t from = ident(k + 1, "mut") ? k + 2 : k + 1;
      bind(Range{from, rest.to}, inner, place, bound);
      return;
    }
    // The whole pattern must be one group, so `(a, b) | (b, a)` goes to the generic case instead.
    if (punct(k, "(") && close_of(k) == rest.to - 1) {
      const std::vector<Range> parts = split(k + 1, rest.to - 1);
      const auto items = types::tuple_items(type);
      for (std::size_t i = 0; i < parts.size(); ++i) {
        // Items are typed only when the counts agree: `(i, x)` against `(usize, &f64)` gives
        // `usize` and `&f64`; against an unknown or differently sized type both stay untyped.
        const bool typed = items && items->size() == parts.size();
        bind(parts[i], typed ? (*items)[i] : "", place, bound);
      }
      return;
    }
    if (t_[k].kind == Tok::Ident && punct(k + 1, "(") && close_of(k + 1) == rest.to - 1 &&
        (t_[k].text == "Some" || t_[k].text == "Ok" || t_[k].text == "Err")) {
      const std::string& variant = t_[k].text;
      std::string inner;
      if (auto args = types::arguments(type, variant == "Some" ? "Option" : "Result")) {
        // `Err(e)` takes the second argument of `Result<T, E>`; `Ok` and `Some` take the first.
        const std::size_t index = variant == "Err" ? 1 : 0;
        if (index < args->size()) inner = (*args)[index];
      }
      bind(Range{k + 2, rest.to - 1}, inner, place, bound);
      return;
    }
    // Anything else (struct and slice patterns, alternatives, `x @ …`):
    // its names, untyped, each once.
    const std::size_t before = scopes_.back().size();
    for (std::size_t j = k; j < rest.to; ++j) {
      if (t_[j].kind != Tok::Ident || !binding_name(t_[j].text)) continue;
      if (j > k && (punct(j - 1, "::") || punct(j - 1, "."))) continue;
      // A name before `(`, `{`, `::` or `!` is a variant, struct, path or macro, and one before
      // `:` is a field label: in `Point { x: px }` only `px` is bound.
      if (punct(j + 1, "(") || punct(j + 1, "{") || punct(j + 1, "::") || punct(j + 1, ":") ||
          punct(j + 1, "!")) {
        continue;
      }
      const auto& scope = scopes_.back();
      if (std::any_of(scope.begin() + static_cast<std::ptrdiff_t>(before), scope.end(),
                      [&](const Binding& b) { return b.name == t_[j].text; })) {
        continue;  // the same name in another alternative
      }
      add(Binding{t_[j].text, at(j), "", ident(j - 1, "mut"), bound});
    }
  }

  // ---- types ----

  // What a value made by [from, to) is, as far as it tells plainly.
  std::string plain_type(Range r) const {
    // An empty string means the type is unknown, here and in each type helper below. A trailing
    // `?` is stripped and the first argument of the resulting `Result` or `Option` taken:
    // `s.parse::<f64>()?` gives `Result<f64, _>`, then `f64`.
    const Deeper deeper(depth_);
    if (depth_ > kMaxDepth) return "";
    if (r.size() == 0) return "";
    const bool question = punct(r.to - 1, "?");
    if (question) --r.to;
    std::string type = made_of(r);
    if (!question) return type;
    for (const std::string_view wrapper : {"Result", "Option"}) {
      if (auto args = types::arguments(type, wrapper); args && !args->empty()) return args->front();
    }
    return "";
  }

  // The last `.method(…)` or `.method::<T>(…)` of [from, to) outside
  // brackets: the dot's index, and T.
  std::size_t last_call(Range r, std::string* turbofish = nullptr) const {
    // Starts at the final `)` and steps back from its `(`. For `v.iter().sum::<f64>()` the token
    // before `(` is `>`, the walk back reaches a `<` preceded by `::`, the turbofish is `f64` and
    // the name `sum`; a `.` before the name is required and its index returned, or `r.to` when the
    // shape does not fit.
    if (!punct(r.to - 1, ")")) return r.to;
    std::size_t name = partner_[r.to - 1];
    if (name >= r.to || name < r.from + 2) return r.to;
    --name;
    if (punct(name, ">") || punct(name, ">>")) {
      int depth = 0;
      std::size_t k = name + 1;
      while (k > r.from) {
        --k;
        if (punct(k, ">")) ++depth;
        if (punct(k, ">>")) depth += 2;
        if (punct(k, "<")) --depth;
        if (depth == 0) break;
      }
      // Room is needed before `<` for the `.`, the name and `::`.
      if (depth != 0 || k < r.from + 3 || !punct(k - 1, "::")) return r.to;
      if (turbofish != nullptr) *turbofish = types::join(t_, k + 1, name);
      name = k - 2;
    }
    if (t_[name].kind != Tok::Ident || name < r.from + 1 || !punct(name - 1, ".")) return r.to;
    return name - 1;
  }

  std::string made_of(Range r) const {
    // Guesses an expression's type from its shape, trying in order: a single token, an awaited
    // effect call, operators outside brackets, closures, unary `!` and `-`, references, tuples and
    // parentheses, arrays and `vec!`, `format!`, struct literals, path calls, function calls,
    // indexing, fields and finally the last method call. The first shape that fits decides, even
    // when it yields nothing.
    const std::size_t k = r.from;
    if (r.size() == 1) return token_type(k);
    // Exactly `alias(…).await`: the call's `)` followed by `.` and `await` as the range's last two
    // tokens.
    if (std::ranges::find(f_.aliases, t_[k].text) != f_.aliases.end() && punct(k + 1, "(") &&
        close_of(k + 1) + 3 == r.to && punct(r.to - 2, ".") && ident(r.to - 1, "await")) {
      return effect_type(k);
    }
    // Operators outside brackets decide first.
    std::vector<std::size_t> operators;
    bool compares = false;
    std::size_t cast = r.to;
    // Groups are skipped, so operators inside calls and brackets do not count.
    for (std::size_t j = k; j < r.to; j = opens(j) ? past(j) : j + 1) {
      if (t_[j].kind == Tok::Punct) {
        if (std::ranges::find(kComparisons, t_[j].text) != kComparisons.end() ||
            (t_[j].text == "<" || t_[j].text == ">")) {
          compares = true;
        }
        // An operator is binary only when a value comes before it (a non-punctuation token, a
        // closer or `?`), so `a - b` counts while the leading `-` of `-b` does not.
        if (std::ranges::find(kArithmetic, t_[j].text) != kArithmetic.end() && j > k &&
            (t_[j - 1].kind != Tok::Punct || closes(j - 1) || punct(j - 1, "?"))) {
          operators.push_back(j);
        }
        // Generic arguments after `::` are skipped, so a `<` left over is read as a comparison.
        if (t_[j].text == "::" && punct(j + 1, "<")) j = past_angles(j + 1, r.to) - 1;
        if (t_[j].text == "|" || t_[j].text == "||") {
          if (j == k || (j == k + 1 && ident(k, "move"))) return std::string(types::kClosure);
        }
      }
      // The last `as` wins, so `x as i64 as f64` is `f64`; a comparison still beats it, so `a as
      // f64 < b` is `bool`.
      if (t_[j].ident("as")) cast = j;
    }
    if (compares) return "bool";
    if (cast < r.to) return types::join(t_, cast + 1, r.to);
    if (!operators.empty()) return arithmetic(r, operators);
    if (ident(k, "move") && (punct(k + 1, "|") || punct(k + 1, "||"))) return std::string(types::kClosure);
    if (punct(k, "!")) {
      const std::string inner = plain_type(Range{k + 1, r.to});
      // `!flag` is `bool`, but `!n` keeps a known inner type, since on integers `!` is bitwise.
      return inner.empty() ? "bool" : inner;
    }
    if (punct(k, "-") && r.size() == 2) return token_type(k + 1);
    if (punct(k, "&")) {
      const bool mut = ident(k + 1, "mut");
      const std::string inner = plain_type(Range{mut ? k + 2 : k + 1, r.to});
      return inner.empty() ? "" : (mut ? "&mut " : "&") + inner;
    }
    if (punct(k, "(") && close_of(k) == r.to - 1) {
      const std::vector<Range> parts = split(k + 1, r.to - 1);
      // `(x)` is just parentheses, while `(x,)` and `(a, b)` are tuples; one unknown item makes
      // the whole tuple unknown.
      const bool tuple = parts.size() > 1 || punct(r.to - 2, ",");
      if (!tuple) return parts.empty() ? "" : plain_type(parts.front());
      std::vector<std::string> items;
      for (const Range& part : parts) {
        items.push_back(plain_type(part));
        if (items.back().empty()) return "";
      }
      return fmt::format("({})", fmt::join(items, ", "));
    }
    if ((punct(k, "[") && close_of(k) == r.to - 1) ||
        (ident(k, "vec") && punct(k + 1, "!") && punct(k + 2, "[") && close_of(k + 2) == r.to - 1)) {
      // The first element decides: `[1.5, 2.0]` is `[f64; 2]`, `[0u8; n]` is `[u8; n]`, and
      // `vec![…]` is `Vec<T>`.
      const std::size_t open = punct(k, "[") ? k : k + 2;
      const std::size_t semicolon = find_punct(open + 1, r.to - 1, {";"});
      const std::vector<Range> parts = split(open + 1, std::min(semicolon, r.to - 1));
      if (parts.empty()) return "";
      const std::string item = plain_type(parts.front());
      if (item.empty()) return "";
      if (open != k) return fmt::format("Vec<{}>", item);
      if (punct(semicolon, ";")) return fmt::format("[{}; {}]", item, types::join(t_, semicolon + 1, r.to - 1));
      return fmt::format("[{}; {}]", item, parts.size());
    }
    if (ident(k, "format") && punct(k + 1, "!")) return "String";
    if (t_[k].kind == Tok::Ident && f_.structs.contains(t_[k].text) && punct(k + 1, "{") &&
        close_of(k + 1) == r.to - 1) {
      return t_[k].text;
    }
    // `Type::f(…)` and `Vec::<T>::new()`.
    if (t_[k].kind == Tok::Ident && punct(k + 1, "::")) return path_call(r);
    // A call of a file-level function, unless a local binding shadows its name.
    if (t_[k].kind == Tok::Ident && punct(k + 1, "(") && close_of(k + 1) == r.to - 1) {
      const auto found = f_.types.find(t_[k].text);
      if (lookup(t_[k].text) == nullptr && found != f_.types.end()) return found->second;
      return "";
    }
    // `v[i]`, `line.price`, `pair.0`.
    const std::size_t last = r.to - 1;
    // Indexing by a range is slicing and gives unknown; otherwise the element of the indexed
    // value's type, one reference removed: `v[i]` for `v: &Vec<f64>` is `f64`.
    if (punct(last, "]") && partner_[last] > k && partner_[last] < last) {
      const std::size_t open = partner_[last];
      if (find_punct(open + 1, last, {"..", "..="}) < last) return "";
      const std::string of = plain_type(Range{k, open});
      return types::element(types::referent(of).value_or(of)).value_or("");
    }
    // A field or tuple index at the end, provided no `(` follows the range, which would make it a
    // method name. `pair.1` with `pair: (String, f64)` gives `f64`; a named field is looked up as
    // `Type.field` in f_.types.
    if (last > k + 1 && punct(last - 1, ".") && !punct(r.to, "(")) {
      const std::string of = plain_type(Range{k, last - 1});
      const std::string owned = types::referent(of).value_or(of);
      if (t_[last].kind == Tok::Number) {
        const auto items = types::tuple_items(owned);
        const std::size_t index = std::strtoul(t_[last].text.c_str(), nullptr, 10);
        return items && index < items->size() ? (*items)[index] : "";
      }
      const auto field = f_.types.find(owned + "." + t_[last].text);
      return field != f_.types.end() ? field->second : "";
    }
    std::string turbofish;
    const std::size_t dot = last_call(r, &turbofish);
    // `fold` with no turbofish takes its initial value's type.
    if (dot < r.to && turbofish.empty() && t_[dot + 1].text == "fold") return fold_type(dot);
    if (dot < r.to) return method_type(Range{k, dot}, t_[dot + 1].text, turbofish);
    return "";
  }

  // What `effect("k", || value).await` gives: the closure's value, an Ok's
  // for a Result, as a Result for the `?` after it. A body that binds
  // names of its own tells nothing here.
  std::string effect_type(std::size_t k) const {
    // Only `alias(key, || value)` with exactly two arguments is read. For a block body, the value
    // is what follows the last top-level `;`, so `|| { log(); total * 2 }` gives `total * 2`. With
    // `amount: f64` and body `amount * 2.0` the result is `Result<f64, String>`; a body already
    // giving `Result<T, …>` gives `Result<T, String>`.
    const std::vector<Range> args = split(k + 2, close_of(k + 1));
    if (args.size() != 2) return "";
    std::size_t body = ident(args[1].from, "move") ? args[1].from + 1 : args[1].from;
    if (!punct(body, "||")) return "";
    Range value{body + 1, args[1].to};
    if (punct(value.from, "{") && close_of(value.from) == value.to - 1) {
      for (std::size_t j = value.from + 1; j < value.to - 1; j = opens(j) ? past(j) : j + 1) {
        if (ident(j, "let") || ident(j, "fn")) return "";
        if (punct(j, ";")) value.from = j;
      }
      value = Range{value.from + 1, value.to - 1};
    }
    std::string type = plain_type(value);
    if (auto args = types::arguments(type, "Result"); args && !args->empty()) type = args->front();
    return type.empty() ? "" : fmt::format("Result<{}, String>", type);
  }

  std::string path_call(Range r) const {
    // `Type::f(…)` or `Type::<T>::f(…)`, where the call must span the rest of the range:
    // `String::new()` is `String`, `Vec::<u8>::new()` is `Vec<u8>`, `f64::from(x)` and
    // `f64::max(a, b)` are `f64`; anything else is looked up as `Type::f` in f_.types.
    const std::size_t k = r.from;
    const std::string& head = t_[k].text;
    std::size_t name = k + 2;
    std::string argument;
    if (punct(name, "<")) {
      const std::size_t end = past_angles(name, r.to);
      argument = types::join(t_, name + 1, end - 1);
      if (!punct(end, "::")) return "";
      name = end + 1;
    }
    if (!punct(name + 1, "(") || close_of(name + 1) != r.to - 1) return "";
    const std::string& function = t_[name].text;
    if (head == "String" && (function == "new" || function == "from" || function == "with_capacity")) {
      return "String";
    }
    if (head == "Vec" && !argument.empty() && (function == "new" || function == "with_capacity")) {
      return fmt::format("Vec<{}>", argument);
    }
    if (std::ranges::find(kPrelude, head) != kPrelude.end() && head != "drop" && head != "std" &&
        (function == "from" || std::ranges::find(kSameNumber, function) != kSameNumber.end())) {
      return head;
    }
    const auto found = f_.types.find(head + "::" + function);
    return found != f_.types.end() ? found->second : "";
  }

  std::string method_type(Range receiver, std::string_view method, const std::string& turbofish) const {
    // A turbofish decides `sum`, `product`, `collect` and `parse`; then the fixed table; then the
    // receiver's type with one reference removed: clones keep it (`str` clones to `String`),
    // `map_err`, `ok_or` and `ok` rewrap the inner value, the unwraps take it out, and number
    // methods keep the number's type; last, `Type::method` in f_.types.
    if (!turbofish.empty() && (method == "sum" || method == "product" || method == "collect")) {
      return turbofish;
    }
    if (!turbofish.empty() && method == "parse") return fmt::format("Result<{}, _>", turbofish);
    for (const auto& [name, type] : kMethodTypes) {
      if (name == method) return std::string(type);
    }
    const std::string of = plain_type(receiver);
    const std::string owned = types::referent(of).value_or(of);
    if (method == "clone" || method == "to_owned") return owned == "str" ? "String" : owned;
    const auto inner = [&](std::string_view wrapper) {
      auto args = types::arguments(owned, wrapper);
      return args && !args->empty() ? std::optional(args->front()) : std::nullopt;
    };
    if (method == "map_err") {
      if (auto value = inner("Result")) return fmt::format("Result<{}, _>", *value);
    }
    if (method == "ok_or" || method == "ok_or_else") {
      if (auto value = inner("Option")) return fmt::format("Result<{}, _>", *value);
    }
    if (method == "ok") {
      if (auto value = inner("Result")) return fmt::format("Option<{}>", *value);
    }
    if (method == "unwrap" || method == "expect" || method == "unwrap_or" ||
        method == "unwrap_or_default" || method == "unwrap_or_else") {
      for (const std::string_view wrapper : {"Option", "Result"}) {
        if (auto args = types::arguments(owned, wrapper); args && !args->empty()) return args->front();
      }
      return "";
    }
    // A bare integer literal's type is not known here, so this rule gives it no answer.
    if (std::ranges::find(kSameNumber, method) != kSameNumber.end() && owned != types::kInteger) {
      return owned;
    }
    const auto own = f_.types.find(owned + "::" + std::string(method));
    return own != f_.types.end() ? own->second : "";
  }

  // `.fold(init, f)` gives a value of its first argument's type.
  std::string fold_type(std::size_t dot) const {
    const std::size_t open = dot + 2;
    const std::vector<Range> args = split(open + 1, close_of(open));
    return args.empty() ? "" : plain_type(args.front());
  }

  std::string arithmetic(Range r, const std::vector<std::size_t>& operators) const {
    // Splits at the operators and types each operand: any `String` or `str` operand gives
    // `String`, and otherwise the first concrete type wins. `x * 2` with `x: f64` is `f64`; `1 +
    // 2` is `{integer}`; `{integer}` next to an unknown operand is unknown.
    std::vector<std::string> operands;
    std::size_t from = r.from;
    for (const std::size_t op : operators) {
      operands.push_back(plain_type(Range{from, op}));
      from = op + 1;
    }
    operands.push_back(plain_type(Range{from, r.to}));
    bool integer = false;
    for (const std::string& type : operands) {
      const std::string owned = types::referent(type).value_or(type);
      if (owned == "String" || owned == "str") return "String";
      if (owned == types::kInteger) integer = true;
      else if (!owned.empty()) return owned;
    }
    return integer && std::ranges::none_of(operands, &std::string::empty) ? std::string(types::kInteger) : "";
  }

  std::string token_type(std::size_t k) const {
    // Literals by their form: a suffix names the type, a float is `f64` and any other number
    // `{integer}`; plain and raw strings are `&str`, byte and C strings unknown; `'a'` is `char`
    // and `b'a'` is `u8`. A name takes a local binding's type first, then a file-level value's.
    const Token& t = t_[k];
    switch (t.kind) {
      case Tok::Number:
        if (!t.suffix.empty()) return t.suffix;
        return t.is_float ? "f64" : std::string(types::kInteger);
      case Tok::String: return t.prefix.empty() || t.prefix == "r" ? "&str" : "";
      case Tok::Char: return t.prefix.empty() ? "char" : "u8";
      case Tok::Ident: {
        if (t.text == "true" || t.text == "false") return "bool";
        if (const Binding* b = lookup(t.text)) return b->type;
        const auto found = f_.types.find(t.text);
        return found != f_.types.end() && f_.values.contains(t.text) ? found->second : "";
      }
      default: return "";
    }
  }

  // What a `for` over [from, to) binds.
  std::string element_type(Range r) const {
    // For a range the first concretely typed end decides: `0..n` with `n: usize` gives `usize`,
    // `0..10` gives `{integer}`. `&v` yields `&T` and `&mut v` unknown; `enumerate()` pairs
    // `usize` with the inner element, `copied()` and `cloned()` drop a reference, `chars()` gives
    // `char`, `iter()` gives `&T`, and `into_iter()` gives `T`, or `&T` on a reference.
    const Deeper deeper(depth_);
    if (depth_ > kMaxDepth) return "";
    if (r.size() == 0) return "";
    const std::size_t range = find_punct(r.from, r.to, {"..", "..="});
    if (range < r.to && (punct(range, "..") || punct(range, "..="))) {
      const std::string low = plain_type(Range{r.from, range});
      const std::string high = plain_type(Range{range + 1, r.to});
      for (const std::string& side : {low, high}) {
        if (!side.empty() && side != types::kInteger) return side;
      }
      return low.empty() && high.empty() ? "" : std::string(types::kInteger);
    }
    if (punct(r.from, "&")) {
      if (ident(r.from + 1, "mut")) return "";
      const std::string of = plain_type(Range{r.from + 1, r.to});
      const auto item = types::element(types::referent(of).value_or(of));
      return item ? "&" + *item : "";
    }
    const std::size_t dot = last_call(r);
    // Only methods without arguments, whose `(` is followed directly by `)`.
    if (dot < r.to && punct(dot + 2, "(") && close_of(dot + 2) == dot + 3) {
      const std::string& method = t_[dot + 1].text;
      const Range receiver{r.from, dot};
      if (method == "enumerate") {
        const std::string item = element_type(receiver);
        return item.empty() ? "" : fmt::format("(usize, {})", item);
      }
      if (method == "copied" || method == "cloned") {
        const std::string item = element_type(receiver);
        return types::referent(item).value_or("");
      }
      if (method == "chars") return "char";
      if (method == "iter" || method == "into_iter") {
        const std::string of = plain_type(receiver);
        const auto reference = types::referent(of);
        const auto item = types::element(reference.value_or(of));
        if (!item) return "";
        return method == "iter" || reference ? "&" + *item : *item;
      }
      return "";
    }
    const std::string of = plain_type(r);
    const auto reference = types::referent(of);
    const auto item = types::element(reference.value_or(of));
    if (!item) return "";
    return reference ? "&" + *item : *item;
  }

  // Set up by effect_call for the one closure body being walked.
  struct Capturing {
    std::size_t depth;    // scopes from here on are the closure's own
    std::size_t closure;  // its index in found_.closures
    std::vector<std::string> refused;  // names already refused
  };

  const File& f_;
  const std::vector<Token>& t_;
  const std::vector<std::size_t>& partner_;
  Found& found_;
  std::vector<std::vector<Binding>> scopes_;
  std::size_t barrier_ = 0;  // lookups stop here: a nested function's scopes start
  bool in_function_ = false;  // inside a nested function: nothing is captured
  // Mutable because the type helpers are const yet recurse through Deeper.
  mutable std::size_t depth_ = 0;  // of the walk's recursion: Deeper
  // Non-null only while effect_call walks a closure body.
  Capturing* capturing_ = nullptr;
};

}  // namespace

void walk_function(const File& file, const Item& fn, Found& found) {
  // A new Walker for each function, so scopes start empty, while found collects whatever each walk
  // adds to it.
  Walker(file, found).function(fn);
}

}  // namespace norvane_rust_extract
