#include "rust_extract/extract.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace norvane_rust_extract {
namespace {

// Positions count code points, so that the masked text and the source line
// up character for character whatever the source holds.
using Text = std::u32string;
using View = std::u32string_view;

constexpr std::string_view kUnclosedCall = "Unclosed effect call.";
constexpr std::string_view kDuplicateKey = "Duplicate effect key `{}`.";
constexpr std::string_view kNotAClosure = "An effect callback must be a closure.";
constexpr std::string_view kHasParameters =
    "Effect closures take captured bindings, not parameters.";
constexpr std::string_view kNeedsType =
    "Effect capture `{0}` needs a type ascription (`let {0}: f64`, `bool`, or `String`).";
constexpr std::string_view kUnbindableType =
    "Effect capture `{}` has type `{}`, which the harness cannot bind. Use f64, bool, or String.";
// The class takes blanks, commas and colons, so a type found in a parameter
// list runs on over the parameters after it.
constexpr std::string_view kTypePattern =
    R"((?:let\s+(?:mut\s+)?|[(,]\s*){}\s*:\s*([A-Za-z0-9_:<>,\s]+))";

constexpr View kUse = U"use ";
constexpr View kLet = U"let ";
constexpr View kMove = U"move";
constexpr View kAs = U" as ";
constexpr std::array<View, 2> kEffectRoots = {U"norvane", U"nrx_rust_prelude"};
constexpr std::array<View, 4> kStringPrefixes = {U"br", U"r", U"b", U"c"};
// Type names a binding can hardly take: a word such as `f64` in `x as f64`
// names the type.
constexpr std::array<std::string_view, 17> kPrimitiveTypes = {
    "bool", "char", "str",  "f32", "f64", "i8",  "i16", "i32",  "i64",
    "i128", "isize", "u8", "u16", "u32", "u64", "u128", "usize"};
constexpr std::array<std::string_view, 50> kKeywords = {
    "as",     "async",    "await",   "break", "const", "continue", "crate",  "else",     "enum",
    "extern", "false",    "fn",      "for",   "if",    "impl",     "in",     "let",      "loop",
    "match",  "mod",      "move",    "mut",   "pub",   "ref",      "return", "self",     "Self",
    "static", "struct",   "super",   "trait", "true",  "type",     "unsafe", "use",      "where",
    "while",  "abstract", "become",  "box",   "do",    "final",    "macro",  "override", "priv",
    "typeof", "unsized",  "virtual", "yield", "try"};

// The split arguments of one call.
struct Call {
  std::vector<View> args;  // each trimmed
  std::size_t end = 0;     // position of the closing parenthesis
};

// Ill-formed sequences become U+FFFD.
Text decode(std::string_view bytes) {
  Text out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto step = nrx_base::utf8::step(bytes, i);
    out.push_back(step.valid ? nrx_base::utf8::code_point(bytes, i, step.length) : U'\uFFFD');
    i += step.length;
  }
  return out;
}

std::string encode(View text) {
  std::string out;
  out.reserve(text.size());
  for (const char32_t c : text) nrx_base::utf8::append(out, c);
  return out;
}

bool is_space(char32_t c) { return nrx_base::text::is_white_space(c); }

bool is_ident_start(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || c == U'_';
}

bool is_ident_char(char32_t c) { return is_ident_start(c) || (c >= U'0' && c <= U'9'); }

View trim(View s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::size_t skip_spaces(View s, std::size_t i) {
  while (i < s.size() && is_space(s[i])) ++i;
  return i;
}

std::size_t identifier_end(View s, std::size_t i) {
  while (i < s.size() && is_ident_char(s[i])) ++i;
  return i;
}

Text replace_all(View text, View from, View to) {
  Text out;
  std::size_t start = 0;
  for (std::size_t at = text.find(from); at != View::npos; at = text.find(from, start)) {
    out.append(text.substr(start, at - start)).append(to);
    start = at + from.size();
  }
  return out.append(text.substr(start));
}

// Strings and comments become blanks (line breaks kept), so nothing written
// inside them is taken for an import or a call.
Text mask(View source) {
  Text out;
  out.reserve(source.size());
  const std::size_t n = source.size();
  const auto blank = [&](std::size_t i) { out.push_back(source[i] == U'\n' ? U'\n' : U' '); };
  for (std::size_t i = 0; i < n;) {
    if (source[i] == U'"') {
      out.push_back(U' ');
      for (++i; i < n;) {
        if (source[i] == U'\\') {
          // The escaped character goes with its backslash: \" does not close.
          const std::size_t pair = std::min<std::size_t>(2, n - i);
          out.append(pair, U' ');
          i += pair;
        } else if (source[i] == U'"') {
          out.push_back(U' ');
          ++i;
          break;
        } else {
          blank(i++);
        }
      }
    } else if (source.substr(i, 2) == U"//") {
      for (; i < n && source[i] != U'\n'; ++i) out.push_back(U' ');
    } else if (source.substr(i, 2) == U"/*") {
      out.append(2, U' ');
      for (i += 2; i < n;) {
        if (source.substr(i, 2) == U"*/") {
          out.append(2, U' ');
          i += 2;
          break;
        }
        blank(i++);
      }
    } else {
      out.push_back(source[i++]);
    }
  }
  return out;
}

std::vector<View> split(View text, char32_t separator) {
  std::vector<View> pieces;
  std::size_t start = 0;
  for (std::size_t at = text.find(separator); at != View::npos; at = text.find(separator, start)) {
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

// The local names under which `effect` is imported from the product's crates.
std::vector<Text> effect_aliases(View masked) {
  std::vector<Text> aliases;
  for (std::size_t at = masked.find(kUse); at != View::npos; at = masked.find(kUse, at + 1)) {
    const std::size_t start = at + kUse.size();
    const std::size_t semicolon = masked.find(U';', start);
    if (semicolon == View::npos) continue;
    const View statement = trim(masked.substr(start, semicolon - start));
    const std::size_t separator = statement.find(U"::");
    if (separator == View::npos) continue;
    const View root = statement.substr(0, separator);
    if (std::find(kEffectRoots.begin(), kEffectRoots.end(), root) == kEffectRoots.end()) continue;
    const View rest = trim(statement.substr(separator + 2));
    std::vector<View> items = {rest};
    if (!rest.empty() && rest.front() == U'{') {
      const std::size_t close = rest.rfind(U'}');
      if (close == View::npos) continue;
      items = split(rest.substr(1, close - 1), U',');
    }
    for (View item : items) {
      item = trim(item);
      const std::size_t as = item.find(kAs);
      const View imported = trim(item.substr(0, as));
      View local = imported;
      if (as != View::npos) {
        const View after = item.substr(as + kAs.size());
        local = trim(after.substr(0, after.find(kAs)));
      }
      if (imported == U"effect") aliases.emplace_back(local);
    }
  }
  return aliases;
}

// Splits the arguments of the call whose opening parenthesis is at `open`, by
// bracket depth over the source itself.
std::expected<Call, std::string> split_call(View source, std::size_t open) {
  Call call;
  std::size_t depth = 1;
  std::size_t from = open + 1;
  for (std::size_t i = open + 1; i < source.size(); ++i) {
    switch (source[i]) {
      case U'(':
      case U'[':
      case U'{':
        ++depth;
        break;
      case U')':
      case U']':
      case U'}':
        if (--depth == 0) {
          const View last = trim(source.substr(from, i - from));
          if (!last.empty()) call.args.push_back(last);
          call.end = i;
          return call;
        }
        break;
      case U',':
        if (depth == 1) {
          call.args.push_back(trim(source.substr(from, i - from)));
          from = i + 1;
        }
        break;
      default:
        break;
    }
  }
  return std::unexpected(std::string(kUnclosedCall));
}

// Length of the character literal at `i` (a single quote), or 0 when the
// quote starts a lifetime.
std::size_t char_literal_length(View body, std::size_t i) {
  const View rest = body.substr(i);
  if (rest.size() >= 2 && rest[1] == U'\\') {
    if (rest.substr(2, 2) == U"u{") {
      const std::size_t close = rest.find(U'}', 4);
      if (close != View::npos && close + 1 < rest.size() && rest[close + 1] == U'\'') {
        return close + 2;
      }
    }
    if (rest.size() >= 4 && rest[3] == U'\'') return 4;
  }
  if (rest.size() >= 3 && rest[2] == U'\'') return 3;
  return 0;
}

// The end of the number literal that starts at `i` (a digit), suffix and
// exponent included: `2.0f64` and `1e-3` hold no word of their own.
std::size_t number_end(View body, std::size_t i) {
  while (i < body.size()) {
    const char32_t c = body[i];
    const bool fraction = c == U'.' && i + 1 < body.size() && body[i + 1] >= U'0' &&
                          body[i + 1] <= U'9';
    const bool exponent_sign = (c == U'+' || c == U'-') &&
                               (body[i - 1] == U'e' || body[i - 1] == U'E') &&
                               i + 1 < body.size() && body[i + 1] >= U'0' && body[i + 1] <= U'9';
    if (!is_ident_char(c) && !fraction && !exponent_sign) break;
    ++i;
  }
  return i;
}

// Scans the string literal whose contents start at `i` for inline format
// arguments; returns the position after its closing quote.
std::size_t scan_string(View body, std::size_t i, const std::vector<std::string>& declared,
                        std::vector<std::string>& captures) {
  while (i < body.size()) {
    const char32_t c = body[i];
    if (c == U'\\') {
      i += 2;
    } else if (c == U'"') {
      return i + 1;
    } else if (c == U'{' && i + 1 < body.size() && body[i + 1] == U'{') {
      i += 2;
    } else if (c == U'{' && i + 1 < body.size() && is_ident_start(body[i + 1])) {
      const std::size_t end = identifier_end(body, i + 1);
      if (end < body.size() && (body[end] == U':' || body[end] == U'}')) {
        consider_capture(encode(body.substr(i + 1, end - i - 1)), U'{', std::nullopt, declared,
                         captures);
        i = end;
      } else {
        ++i;
      }
    } else {
      ++i;
    }
  }
  return body.size();
}

// A closure body with its string and character literals blanked, read as
// the capture scan reads them.
Text blank_literals(View body) {
  Text out(body);
  for (std::size_t i = 0; i < out.size();) {
    std::size_t end = i + 1;
    if (body[i] == U'"') {
      for (; end < body.size() && body[end] != U'"'; ++end) {
        if (body[end] == U'\\') ++end;
      }
      end = std::min(end + 1, body.size());
    } else if (body[i] == U'\'') {
      end = i + std::max<std::size_t>(1, char_literal_length(body, i));
    }
    if (end > i + 1) std::fill(out.begin() + static_cast<std::ptrdiff_t>(i),
                               out.begin() + static_cast<std::ptrdiff_t>(end), U' ');
    i = end;
  }
  return out;
}

std::vector<std::string> scan_captures(View body, const std::vector<std::string>& declared) {
  std::vector<std::string> captures;
  for (std::size_t i = 0; i < body.size();) {
    const char32_t c = body[i];
    if (c == U'"') {
      i = scan_string(body, i + 1, declared, captures);
    } else if (c == U'\'') {
      i += std::max<std::size_t>(1, char_literal_length(body, i));
    } else if (c >= U'0' && c <= U'9') {
      i = number_end(body, i);
    } else if (is_ident_start(c)) {
      const std::size_t end = identifier_end(body, i);
      const View word = body.substr(i, end - i);
      const std::optional<char32_t> previous =
          i > 0 ? std::optional<char32_t>(body[i - 1]) : std::nullopt;
      const std::size_t after = skip_spaces(body, end);
      const std::optional<char32_t> next =
          after < body.size() ? std::optional<char32_t>(body[after]) : std::nullopt;
      const bool string_prefix = std::find(kStringPrefixes.begin(), kStringPrefixes.end(), word) !=
                                     kStringPrefixes.end() &&
                                 (next == U'"' || next == U'#');
      if (!string_prefix) consider_capture(encode(word), previous, next, declared, captures);
      i = end;
    } else {
      ++i;
    }
  }
  return captures;
}

// The type declared for `name` last before the call, from a `let` or a
// parameter list, accepted only when the harness can bind it.
std::expected<std::string, std::string> capture_type(const std::string& before_call,
                                                     const std::string& name) {
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 pattern(fmt::format(kTypePattern, name), options);
  if (!pattern.ok()) return std::unexpected(pattern.error());
  re2::StringPiece input(before_call);
  std::string group;
  std::optional<std::string> last;
  while (RE2::FindAndConsume(&input, pattern, &group)) last = group;
  if (!last) return std::unexpected(fmt::format(kNeedsType, name));
  // A parameter's type ends at the comma before the next parameter; a comma
  // inside angle brackets belongs to the type.
  int angles = 0;
  std::size_t end = 0;
  for (; end < last->size(); ++end) {
    const char c = (*last)[end];
    if (c == '<') ++angles;
    if (c == '>') --angles;
    if (c == ',' && angles <= 0) break;
  }
  const std::string type = encode(trim(decode(last->substr(0, end))));
  if (type == "f64" || type == "bool" || type == "String") return type;
  if (type == "std::string::String") return "String";
  return std::unexpected(fmt::format(kUnbindableType, name, type));
}

// Checks the closure of one effect call and collects its captures.
std::expected<Closure, std::string> read_closure(View source, std::size_t open, View key,
                                                 View callback) {
  if (callback.size() >= kMove.size() && callback.starts_with(kMove)) {
    callback = trim(callback.substr(kMove.size()));
  }
  const std::size_t bar =
      callback.empty() || callback.front() != U'|' ? View::npos : callback.find(U'|', 1);
  if (bar == View::npos) return std::unexpected(std::string(kNotAClosure));
  if (!trim(callback.substr(1, bar - 1)).empty()) {
    return std::unexpected(std::string(kHasParameters));
  }
  const View body = trim(callback.substr(bar + 1));
  Closure closure{encode(key), encode(body), {}};
  const View before = source.substr(0, static_cast<std::size_t>(body.data() - source.data()));
  const std::size_t newline = before.rfind(U'\n');
  closure.line = static_cast<std::size_t>(std::ranges::count(before, U'\n')) + 1;
  closure.column = newline == View::npos ? before.size() + 1 : before.size() - newline;
  const std::vector<std::string> declared = declared_in_body(closure.body);
  const std::string before_call = encode(source.substr(0, open));
  for (std::string& name : scan_captures(body, declared)) {
    auto type = capture_type(before_call, name);
    if (!type) return std::unexpected(std::move(type.error()));
    closure.captures.push_back({std::move(name), std::move(*type)});
  }
  return closure;
}

}  // namespace

std::expected<std::vector<Closure>, std::string> extract(std::string_view source_text) {
  const Text source = decode(source_text);
  const Text masked = mask(source);
  const std::vector<Text> aliases = effect_aliases(masked);
  std::vector<Closure> closures;
  std::vector<Text> keys;
  for (std::size_t i = 0; i < masked.size();) {
    if (!is_ident_start(masked[i])) {
      ++i;
      continue;
    }
    const std::size_t end = identifier_end(masked, i);
    const View word = View(masked).substr(i, end - i);
    const bool alias = std::find(aliases.begin(), aliases.end(), word) != aliases.end();
    const std::size_t open = skip_spaces(masked, end);
    if (!alias || (i > 0 && is_ident_char(masked[i - 1])) || open >= masked.size() ||
        masked[open] != U'(') {
      i = end;
      continue;
    }
    auto call = split_call(source, open);
    if (!call) return std::unexpected(std::move(call.error()));
    i = call->end;
    const View first = call->args.empty() ? View() : call->args[0];
    if (call->args.size() < 2 || first.size() < 2 || first.front() != U'"' ||
        first.back() != U'"') {
      continue;
    }
    Text key =
        replace_all(replace_all(first.substr(1, first.size() - 2), U"\\\"", U"\""), U"\\\\", U"\\");
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
      return std::unexpected(fmt::format(kDuplicateKey, encode(key)));
    }
    auto closure = read_closure(source, open, key, call->args[1]);
    if (!closure) return std::unexpected(std::move(closure.error()));
    keys.push_back(std::move(key));
    closures.push_back(std::move(*closure));
  }
  return closures;
}

std::vector<std::string> imports(std::string_view source_text) {
  const Text source = decode(source_text);
  const Text masked = mask(source);
  const View text(masked);
  std::vector<std::string> found;
  // Only the file's own `use` lines: one inside a function or a closure
  // (within braces) imports for that block alone.
  std::size_t depth = 0;
  for (std::size_t line = 0; line < text.size();) {
    const std::size_t start = skip_spaces(text, line);
    std::size_t at = start;
    if (text.substr(at, 4) == U"pub ") at = skip_spaces(text, at + 4);
    const std::size_t semicolon = text.find(U';', at);
    std::size_t end = text.find(U'\n', start);
    if (depth == 0 && text.substr(at, kUse.size()) == kUse && semicolon != View::npos) {
      const View path = trim(text.substr(at + kUse.size(), semicolon - at - kUse.size()));
      const View root = path.substr(0, std::min(path.find(U"::"), path.find(U'{')));
      const bool own = root == U"crate" || root == U"self" || root == U"super" ||
                       std::find(kEffectRoots.begin(), kEffectRoots.end(), trim(root)) !=
                           kEffectRoots.end();
      if (!own) found.push_back(encode(View(source).substr(start, semicolon + 1 - start)));
      end = text.find(U'\n', semicolon);  // its braces are its own
    } else {
      for (std::size_t i = start; i < std::min(end, text.size()); ++i) {
        if (text[i] == U'{') ++depth;
        if (text[i] == U'}' && depth > 0) --depth;
      }
    }
    line = end == View::npos ? text.size() : end + 1;
  }
  return found;
}

std::vector<std::string> declared_in_body(std::string_view body_text) {
  const Text body = blank_literals(decode(body_text));
  const View text(body);
  std::vector<std::string> names;
  // The names of a pattern: every word but `mut`, `ref` and the names of
  // tuple structs and variants (`Some(x)` binds only `x`).
  const auto pattern = [&](View pattern_text) {
    for (std::size_t i = 0; i < pattern_text.size();) {
      if (!is_ident_start(pattern_text[i])) {
        const bool digit = pattern_text[i] >= U'0' && pattern_text[i] <= U'9';
        i = digit ? number_end(pattern_text, i) : i + 1;
        continue;
      }
      const std::size_t end = identifier_end(pattern_text, i);
      const View word = pattern_text.substr(i, end - i);
      const std::size_t after = skip_spaces(pattern_text, end);
      const bool path = after < pattern_text.size() &&
                        (pattern_text[after] == U'(' || pattern_text[after] == U':' ||
                         pattern_text[after] == U'{');
      if (word != U"mut" && word != U"ref" && word != U"_" && !path) names.push_back(encode(word));
      i = end;
    }
  };
  // The text from `start` up to the first of `stops` outside brackets.
  const auto until = [&](std::size_t start, View stops) {
    int depth = 0;
    std::size_t i = start;
    for (; i < text.size(); ++i) {
      const char32_t c = text[i];
      if (depth == 0 && stops.find(c) != View::npos) break;
      if (c == U'(' || c == U'[' || c == U'{') ++depth;
      if (c == U')' || c == U']' || c == U'}') --depth;
      if (depth < 0) break;
    }
    return text.substr(start, i - start);
  };
  const auto word_at = [&](std::size_t i, View word) {
    return text.substr(i, word.size()) == word && (i == 0 || !is_ident_char(text[i - 1])) &&
           (i + word.size() >= text.size() || !is_ident_char(text[i + word.size()]));
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, kLet.size()) == kLet) {
      // `let x`, `let mut x`, `let (a, b)`: the pattern ends at its type or value.
      pattern(until(i + kLet.size(), U":=;"));
    } else if (word_at(i, U"for")) {
      const View rest = text.substr(i + 3);
      const std::size_t in = rest.find(U" in ");
      if (in != View::npos) pattern(rest.substr(0, in));
    } else if (text[i] == U'|' && (i + 1 >= text.size() || text[i + 1] != U'|') &&
               (i == 0 || text[i - 1] != U'|')) {
      // A closure's parameters: a bar where a value starts, not an `or`.
      std::size_t before = i;
      while (before > 0 && is_space(text[before - 1])) --before;
      const View head = text.substr(0, before);
      const bool value_starts = before == 0 ||
                                View(U"(,={[;").find(text[before - 1]) != View::npos ||
                                head.ends_with(kMove) || head.ends_with(U"return");
      const std::size_t close = text.find(U'|', i + 1);
      if (!value_starts || close == View::npos) continue;
      // Each parameter's pattern, without its type.
      std::size_t from = i + 1;
      while (from < close) {
        pattern(until(from, U":,|"));
        from += until(from, U",|").size() + 1;
      }
      i = close;
    }
  }
  return names;
}

void consider_capture(std::string_view word, std::optional<char32_t> previous,
                      std::optional<char32_t> next, const std::vector<std::string>& declared,
                      std::vector<std::string>& captures) {
  // A call, a macro, a path or a field label; then a field or method.
  if (next == U'(' || next == U'!' || next == U':') return;
  if (previous == U'.') return;
  if (std::find(kKeywords.begin(), kKeywords.end(), word) != kKeywords.end()) return;
  // Types, variants and constants (`Vec`, `None`, `MAX`) start with a capital
  // letter; a binding does not.
  if (!word.empty() && word.front() >= 'A' && word.front() <= 'Z') return;
  if (std::find(kPrimitiveTypes.begin(), kPrimitiveTypes.end(), word) != kPrimitiveTypes.end()) {
    return;
  }
  if (std::find(declared.begin(), declared.end(), word) != declared.end()) return;
  if (std::find(captures.begin(), captures.end(), word) != captures.end()) return;
  captures.emplace_back(word);
}

}  // namespace norvane_rust_extract
