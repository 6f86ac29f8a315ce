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

// The effect calls as the harness scan finds them: an effect name right
// before `(`; each as the position of its name and the byte offset just
// past its closing parenthesis.
std::vector<std::pair<Pos, std::size_t>> effect_calls(const std::vector<Token>& tokens,
                                                      const ast::Program& program) {
  std::vector<std::pair<Pos, std::size_t>> calls;
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    const auto import = program.imports.find(tokens[i].text);
    if (tokens[i].kind != Tok::Ident || import == program.imports.end() ||
        import->second != ast::Op::Effect || !tokens[i + 1].punct("(")) {
      continue;
    }
    int depth = 0;
    for (std::size_t j = i + 1; j < tokens.size(); ++j) {
      if (tokens[j].punct("(") || tokens[j].punct("[") || tokens[j].punct("{")) ++depth;
      if (tokens[j].punct(")") || tokens[j].punct("]") || tokens[j].punct("}")) --depth;
      if (depth == 0) {
        calls.emplace_back(tokens[i].span.start, tokens[j].span.finish);
        break;
      }
    }
  }
  return calls;
}

// The harness scan stops at its first error without a place: the first
// effect call whose text up to its end makes it fail is the one at fault.
[[noreturn]] void refuse_extraction(std::string_view source, const std::vector<Token>& tokens,
                                    const ast::Program& program, const std::string& error) {
  for (const auto& [pos, end] : effect_calls(tokens, program)) {
    const auto prefix = norvane_rust_extract::extract(source.substr(0, end));
    if (!prefix) refuse(pos, "{}", prefix.error());
  }
  refuse(Pos{}, "{}", error);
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
    const std::vector<Token> tokens = lex(source);
    const ast::Program program = parse(tokens);
    if (!program.refusals.empty()) return std::unexpected(report(program.refusals, file));
    const auto closures = norvane_rust_extract::extract(source);
    if (!closures) {
      try {
        refuse_extraction(source, tokens, program, closures.error());
      } catch (Refusal& refusal) {
        refusals.push_back(std::move(refusal));
      }
    }
    auto document = lower(program, closures ? &*closures : nullptr, std::string(file), refusals);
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
