#include "compilers/rust/compiler.hpp"

#include <algorithm>

#include "compilers/backend/backend.hpp"
#include "compilers/rust/lexer.hpp"
#include "compilers/rust/lower.hpp"
#include "compilers/rust/messages.hpp"
#include "compilers/rust/parser.hpp"
#include "rust_extract/extract.hpp"

namespace nrx_rust {
namespace {

// The largest source compiled: beyond it a file is refused unread.
constexpr std::size_t kMaxSource = std::size_t{1} << 20;
// Refusals listed after the first.
constexpr std::size_t kShownRefusals = 20;

// The items that only effect closures use run in the effect harness alone:
// the program is compiled without them.
std::vector<Token> without_effect_only(std::vector<Token> tokens,
                                       const norvane_rust_extract::Extraction& extraction) {
  std::erase_if(tokens, [&](const Token& token) {
    return std::ranges::any_of(extraction.effect_only, [&](const auto& range) {
      return token.span.begin >= range.first && token.span.begin < range.second;
    });
  });
  return tokens;
}

// A refusal at a place the effect scan names.
Refusal at(std::size_t line, std::size_t column, std::string message) {
  const Pos pos{static_cast<std::uint32_t>(line), static_cast<std::uint32_t>(column)};
  return Refusal{Span{pos, pos, 0, 0}, std::move(message)};
}

// What keeps the effect harness from building an effect, each at its
// place. A capture's type, or the binding it lacks, the lowering says with
// what it sees of the binding; the scan's own words stand where it did not
// get to say it.
void refuse_effects(const norvane_rust_extract::Extraction& extraction, bool lowered,
                    std::vector<Refusal>& refusals) {
  using Kind = norvane_rust_extract::Problem::Kind;
  for (const auto& problem : extraction.problems) {
    const bool lowering_says = problem.kind == Kind::NeedsType || problem.kind == Kind::NotBound;
    if (lowering_says != lowered) continue;
    const bool said = std::ranges::any_of(refusals, [&](const Refusal& refusal) {
      return refusal.span.start.line == problem.line && refusal.span.start.column == problem.column;
    });
    if (!lowered || !said) refusals.push_back(at(problem.line, problem.column, problem.message));
  }
}

// The refusals of a file as one error: the first in the file is the error's
// place and message; the others follow in its text, a line each.
nrx_backend::CompileError report(std::vector<Refusal> refusals, std::string_view file) {
  std::ranges::stable_sort(refusals, [](const Refusal& a, const Refusal& b) {
    return std::pair(a.span.start.line, a.span.start.column) <
           std::pair(b.span.start.line, b.span.start.column);
  });
  const auto [first, last] = std::ranges::unique(refusals, [](const Refusal& a, const Refusal& b) {
    return a.span.start == b.span.start && a.message == b.message;
  });
  refusals.erase(first, last);
  nrx_backend::CompileError error{refusals.front().message, std::string(file),
                                  refusals.front().span.start.line,
                                  refusals.front().span.start.column};
  const std::size_t shown = std::min(refusals.size(), kShownRefusals + 1);
  for (std::size_t i = 1; i < shown; ++i) {
    const Refusal& refusal = refusals[i];
    error.message += fmt::format("\n{}:{}:{}: {}", file, refusal.span.start.line,
                                 refusal.span.start.column, refusal.message);
  }
  if (refusals.size() > shown) {
    error.message += "\n" + fmt::format(msg::kMoreRefusals, refusals.size() - shown);
  }
  return error;
}

}  // namespace

std::expected<std::string, nrx_backend::CompileError> compile(std::string_view source,
                                                              std::string_view file) {
  // Checked first: a larger file is refused before any work on it.
  if (source.size() > kMaxSource) {
    return std::unexpected(nrx_backend::CompileError{
        fmt::format(msg::kTooLarge, source.size()), std::string(file), 1, 1});
  }
  std::vector<Refusal> refusals;
  try {
    const auto extraction = norvane_rust_extract::extract(source);
    const ast::Program program = parse(without_effect_only(lex(source), extraction));
    if (!program.refusals.empty()) {
      refusals = program.refusals;
      refuse_effects(extraction, false, refusals);
      refuse_effects(extraction, true, refusals);
      return std::unexpected(report(std::move(refusals), file));
    }
    refuse_effects(extraction, false, refusals);
    auto document = lower(program, &extraction.closures, std::string(file), refusals);
    refuse_effects(extraction, true, refusals);
    // What could be lowered goes to the back end all the same, for its
    // refusals of the same wave; it reports them with these.
    for (const Refusal& refusal : refusals) {
      document.refusals.push_back(nrx_backend::ir::Refused{
          "", refusal.span.start.line, refusal.span.start.column, refusal.message});
    }
    // A document that lists refusals is always refused, these among the errors.
    auto artifact = nrx_backend::compile(document);
    if (artifact) return std::move(*artifact);
    refusals.clear();
    for (const nrx_backend::CompileError& error : artifact.error()) {
      // A bound of the whole program names no node: the file is the place.
      const Pos at = error.line == 0 ? Pos{} : Pos{error.line, error.column};
      refusals.push_back(Refusal{Span{at, at, 0, 0}, error.message});
    }
    return std::unexpected(report(std::move(refusals), file));
  } catch (Refusal& refusal) {  // the text could not be read
    refusals.push_back(std::move(refusal));
    return std::unexpected(report(std::move(refusals), file));
  }
}

}  // namespace nrx_rust
