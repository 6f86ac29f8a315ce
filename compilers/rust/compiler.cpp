#include "compilers/rust/compiler.hpp"

#include <algorithm>
#include <filesystem>

#include "compilers/backend/backend.hpp"
#include "compilers/rust/lexer.hpp"
#include "compilers/rust/lower.hpp"
#include "compilers/rust/parser.hpp"
#include "rust_extract/extract.hpp"

namespace nrx_rust {
namespace {

constexpr std::string_view kTempPrefix = "norvane-";
constexpr std::size_t kTokenLength = 48;

bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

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

}  // namespace

std::string source_name(std::string_view path) {
  const std::string name = std::filesystem::path(path).filename().string();
  const std::size_t token_end = kTempPrefix.size() + kTokenLength;
  if (name.size() > token_end + 1 && name.starts_with(kTempPrefix) && name[token_end] == '-' &&
      std::all_of(name.begin() + kTempPrefix.size(), name.begin() + token_end, lower_hex)) {
    return name.substr(token_end + 1);
  }
  return std::string(path);
}

std::expected<std::string, nrx_backend::CompileError> compile(std::string_view source,
                                                              std::string_view file) {
  try {
    const std::vector<Token> tokens = lex(source);
    const ast::Program program = parse(tokens);
    const auto closures = norvane_rust_extract::extract(source);
    if (!closures) refuse_extraction(source, tokens, program, closures.error());
    return nrx_backend::compile(lower(program, *closures, std::string(file)));
  } catch (const Refusal& refusal) {
    return std::unexpected(nrx_backend::CompileError{refusal.message, std::string(file),
                                                     refusal.pos.line, refusal.pos.column});
  }
}

}  // namespace nrx_rust
