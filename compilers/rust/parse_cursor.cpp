#include <algorithm>

#include "compilers/rust/messages.hpp"
#include "compilers/rust/parse_state.hpp"

namespace nrx_rust::parsing {
namespace {

// Deepest nesting of constructs: each level costs stack in the recursive
// descent and in the lowering.
constexpr std::size_t kMaxNesting = 200;

}  // namespace

const Token& Parser::peek(std::size_t ahead) const {
  return tokens[std::min(position + ahead, tokens.size() - 1)];
}

const Token& Parser::next() {
  const Token& token = peek();
  if (position < tokens.size() - 1) ++position;
  last = token.span;
  return token;
}

bool Parser::eat_punct(std::string_view p) {
  if (!peek().punct(p)) return false;
  next();
  return true;
}

bool Parser::eat_ident(std::string_view word) {
  if (!peek().ident(word)) return false;
  next();
  return true;
}

void Parser::expect_punct(std::string_view p) {
  if (!eat_punct(p)) refuse_expected(fmt::format("`{}`", p));
}

void Parser::refuse_expected(std::string_view what) const {
  refuse(peek().span, msg::kExpected, what, shown(peek()));
}

std::string Parser::expect_name() {
  if (!at(Tok::Ident)) refuse_expected("a name");
  return next().text;
}

Span Parser::from(const Span& start) const {
  Span span = start;
  span.end = last.end;
  span.finish = last.finish;
  return span;
}

void Parser::skip_balanced() {
  int open = 0;
  do {
    if (at(Tok::End)) refuse_expected("a closing bracket");
    const Token& token = next();
    if (token.punct("(") || token.punct("[") || token.punct("{")) ++open;
    if (token.punct(")") || token.punct("]") || token.punct("}")) --open;
  } while (open > 0);
}

// A `;` or a `{…}` group outside brackets ends it, or the `}` that closes
// the block around it. Brackets the refused part left open are passed over.
void Parser::skip_statement() {
  int open = 0;
  while (!at(Tok::End)) {
    const Token& token = peek();
    if (token.punct("(") || token.punct("[") || token.punct("{")) ++open;
    if (token.punct(")") || token.punct("]")) open = std::max(open - 1, 0);
    if (token.punct("}")) {
      if (open == 0) return;
      // A `{…}` group ends what was refused, unless its text goes on, as an
      // `if`'s does with `else`, or an operator.
      const Token& after = peek(1);
      const bool goes_on =
          after.ident("else") || (after.kind == Tok::Punct && !after.punct("{") &&
                                  !after.punct("}") && !after.punct("#"));
      if (--open == 0 && !goes_on) {
        next();
        return;
      }
    }
    next();
    if (token.punct(";") && open == 0) return;
  }
}

void Parser::enter(const Span& where) {
  if (++depth > kMaxNesting) throw TooDeep{{where, std::string(msg::kTooDeep)}};
}

std::string shown(const Token& token) {
  switch (token.kind) {
    case Tok::End: return "the end of the file";
    case Tok::String: return "a string";
    case Tok::Number: return fmt::format("`{}`", token.text);
    case Tok::Char: return "a character literal";
    case Tok::Lifetime: return fmt::format("`'{}`", token.text);
    default: return fmt::format("`{}`", token.text);
  }
}

}  // namespace nrx_rust::parsing
