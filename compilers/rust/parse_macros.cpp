#include "compilers/rust/parse_macros.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>
#include <utility>

#include "base/utf8.hpp"
#include "compilers/rust/messages.hpp"
#include "compilers/rust/parse_exprs.hpp"

namespace nrx_rust::parsing {
namespace {

using ast::ExprKind;
using ast::ExprPtr;

// The most digits after the point that fixed-point formatting writes exactly.
constexpr int kMaxDigits = 11;
// The widest padding taken: its table of fill texts is built at the start
// of every execution, a few instructions an entry.
constexpr int kMaxWidth = 32;

// json!'s values: objects and arrays in JSON's form, null, or any
// expression. A JSON array is a vector of values, never copied as Rust's
// arrays are.
ExprPtr parse_json(Parser& p) {
  const Span start = p.peek().span;
  const Nested nested(p, start);
  if (p.peek().punct("{")) {
    p.next();
    auto object = make(ExprKind::Object, start);
    while (!p.eat_punct("}")) {
      if (!p.at(Tok::String) || !p.peek().prefix.empty()) refuse(p.peek().span, msg::kJsonKey);
      object->keys.push_back(p.next().text);
      p.expect_punct(":");
      object->items.push_back(parse_json(p));
      if (!p.peek().punct("}")) p.expect_punct(",");
    }
    object->span = p.from(start);
    return object;
  }
  if (p.peek().punct("[")) {
    p.next();
    auto array = make(ExprKind::Vec, start);
    while (!p.eat_punct("]")) {
      array->items.push_back(parse_json(p));
      if (!p.peek().punct("]")) p.expect_punct(",");
    }
    array->span = p.from(start);
    return array;
  }
  if (p.eat_ident("null")) return make(ExprKind::Unit, p.from(start));
  return parse_expr(p);
}

// The arguments after a format string, by position and by name.
struct FormatArgs {
  using Named = std::pair<std::string, ExprPtr>;
  std::vector<ExprPtr> positional;
  std::vector<Named> named;
};

FormatArgs parse_format_args(Parser& p, const std::string& close) {
  FormatArgs args;
  while (!p.eat_punct(close)) {
    p.expect_punct(",");
    if (p.eat_punct(close)) break;
    if (p.at(Tok::Ident) && p.peek(1).punct("=")) {
      std::string name = p.next().text;
      p.next();  // =
      args.named.emplace_back(std::move(name), parse_expr(p));
    } else {
      args.positional.push_back(parse_expr(p));
    }
  }
  return args;
}

// What a `{…}` holds: the argument it names (empty for the next one) and
// what the subset takes of a format spec: a precision `.N`, and a width
// with its fill and alignment or the `0` flag, `[[fill]align][0][width][.N]`.
struct Placeholder {
  std::string spec;
  std::optional<int> digits;
  std::optional<int> width;
  std::string fill = " ";
  std::string align = ">";  // numbers go right; "=" puts zeros after the sign
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The digits at the front of `text`, taken off it.
std::optional<int> take_number(std::string_view& text, std::size_t most) {
  std::size_t count = 0;
  while (count < text.size() && is_digit(text[count])) ++count;
  if (count == 0 || count > most) return std::nullopt;
  const int value = std::stoi(std::string(text.substr(0, count)));
  text.remove_prefix(count);
  return value;
}

Placeholder read_placeholder(const std::string& whole, const Span& format_span) {
  Placeholder placeholder;
  placeholder.spec = whole;
  const std::size_t colon = whole.find(':');
  if (colon == std::string::npos) return placeholder;
  placeholder.spec = whole.substr(0, colon);
  std::string_view spec = std::string_view(whole).substr(colon + 1);
  const auto aligns = [](char c) { return c == '<' || c == '^' || c == '>'; };
  const std::size_t first = spec.empty() ? 0 : nrx_base::utf8::step(spec, 0).length;
  if (spec.size() > first && aligns(spec[first])) {
    placeholder.fill = spec.substr(0, first);
    placeholder.align = spec[first];
    spec.remove_prefix(first + 1);
  } else if (!spec.empty() && aligns(spec.front())) {
    placeholder.align = spec.front();
    spec.remove_prefix(1);
  }
  if (spec.starts_with('0')) {  // sign-aware zero padding, whatever the alignment
    placeholder.fill = "0";
    placeholder.align = "=";
    spec.remove_prefix(1);
  }
  if (!spec.empty() && is_digit(spec.front())) {
    placeholder.width = take_number(spec, 3);
    if (!placeholder.width || *placeholder.width > kMaxWidth) {
      refuse(format_span, msg::kFormatWidth, whole, kMaxWidth);
    }
  }
  if (spec.starts_with('.')) {
    spec.remove_prefix(1);
    placeholder.digits = take_number(spec, 3);
    if (!placeholder.digits) refuse(format_span, msg::kFormatSpec, whole);
    if (*placeholder.digits > kMaxDigits) {
      refuse(format_span, msg::kFormatDigits, whole, kMaxDigits);
    }
  }
  if (!spec.empty()) refuse(format_span, msg::kFormatSpec, whole);
  return placeholder;
}

// The argument a placeholder names. A plain name may be written out more
// than once; any other argument is evaluated once, so it may be used once.
ExprPtr take_argument(FormatArgs& args, const std::string& spec, std::size_t& next_arg,
                      const Span& format_span) {
  const auto take = [&](ExprPtr& slot) -> ExprPtr {
    if (!slot) refuse(format_span, msg::kFormatReuse);
    if (slot->kind != ExprKind::Name) return std::move(slot);
    auto copy = make(ExprKind::Name, format_span);
    copy->text = slot->text;
    copy->segments = slot->segments;
    return copy;
  };
  if (spec.empty() || std::ranges::all_of(spec, [](char d) { return d >= '0' && d <= '9'; })) {
    std::size_t index = next_arg;
    if (spec.empty()) {
      ++next_arg;
    } else if (std::from_chars(spec.data(), spec.data() + spec.size(), index).ec != std::errc{}) {
      refuse(format_span, msg::kFormatArgument, spec);  // too large for any argument list
    }
    if (index >= args.positional.size()) refuse(format_span, msg::kFormatArgument, spec);
    return take(args.positional[index]);
  }
  if (const auto found = std::ranges::find(args.named, spec, &FormatArgs::Named::first);
      found != args.named.end()) {
    return take(found->second);
  }
  auto arg = make(ExprKind::Name, format_span);  // an inline argument names a binding
  arg->text = spec;
  arg->segments = {spec};
  return arg;
}

// An argument with a width: the hidden method `kPadded`, its arguments
// the precision (-1 for none), the width, the fill and the alignment.
ExprPtr padded(ExprPtr arg, const Placeholder& placeholder, const Span& format_span) {
  auto method = make(ExprKind::Method, format_span);
  method->text = std::string(ast::kPadded);
  method->a = std::move(arg);
  for (const int value : {placeholder.digits.value_or(-1), *placeholder.width}) {
    auto number = make(ExprKind::Number, format_span);
    number->number = value;
    method->items.push_back(std::move(number));
  }
  for (const std::string& text : {placeholder.fill, placeholder.align}) {
    auto string = make(ExprKind::String, format_span);
    string->text = text;
    method->items.push_back(std::move(string));
  }
  return method;
}

// format!: the literal pieces and the arguments, in the order they are
// written out. `{}`, `{0}`, `{name}` and `{{`/`}}`, each with or without
// a precision and a width (above); no other format specs.
ExprPtr parse_format(Parser& p, const Span& start, const std::string& close) {
  p.next();  // the opening bracket
  const Token& text = p.peek();
  if (!p.at(Tok::String) || (!text.prefix.empty() && text.prefix != "r")) {
    refuse(text.span, msg::kFormatString);
  }
  const std::string format = p.next().text;
  const Span format_span = p.last;
  FormatArgs args = parse_format_args(p, close);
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
    const Placeholder placeholder = read_placeholder(format.substr(i + 1, end - i - 1), format_span);
    i = end;
    flush();
    ExprPtr arg = take_argument(args, placeholder.spec, next_arg, format_span);
    if (placeholder.width) {
      arg = padded(std::move(arg), placeholder, format_span);
    } else if (placeholder.digits) {
      auto fixed = make(ExprKind::Method, format_span);
      fixed->text = std::string(ast::kFixed);
      fixed->number = *placeholder.digits;
      fixed->a = std::move(arg);
      arg = std::move(fixed);
    }
    node->items.push_back(std::move(arg));
  }
  flush();
  node->span = p.from(start);
  return node;
}

}  // namespace

ExprPtr parse_macro(Parser& p, const std::string& name, const Span& start) {
  p.next();  // !
  const Token& open = p.peek();
  const std::string close = open.punct("(")   ? ")"
                            : open.punct("[") ? "]"
                            : open.punct("{") ? "}"
                                              : "";
  if (close.empty()) p.refuse_expected("`(`, `[` or `{`");
  if (name == "vec") {
    auto vec = make(ExprKind::Vec, start);
    vec->items = parse_args(p, close);
    vec->span = p.from(start);
    return vec;
  }
  if (name == "format") return parse_format(p, start, close);
  if (name == "json") {
    p.next();  // the opening bracket
    ExprPtr value = parse_json(p);
    p.expect_punct(close);
    value->span = p.from(start);
    value->json = true;
    return value;
  }
  refuse_macro({name}, start);
}

// Those that run futures at once are the group operations.
void refuse_macro(const std::vector<std::string>& path, const Span& start) {
  std::string name;
  for (const auto& segment : path) name += (name.empty() ? "" : "::") + segment;
  const std::string& last = path.back();
  if (last == "join" || last == "try_join") refuse(start, msg::kJoinMacro, name);
  if (last == "select") refuse(start, msg::kSelectMacro, name);
  refuse(start, msg::kMacro, name);
}

}  // namespace nrx_rust::parsing
