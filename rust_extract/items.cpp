/*
 * Splits a token range of Rust source into its top-level items and records each one's kind and
 * name. For each it also records token indices: where it starts, where its keyword, parameters,
 * return type and body stand, and its last token. `Reader` carries the tokens, a table giving each
 * opening bracket's closer, and the range's end, and it jumps whole bracket groups so separators
 * inside them are not taken for an item's end. `items_in` takes attributes with their derive
 * names, then visibility and qualifiers, asks `item` to read the keyword, and resumes after the
 * item's last token. `item_at` reads the one item whose keyword is at a given index.
 */
#include "rust_extract/items.hpp"

#include <algorithm>
#include <array>

namespace norvane_rust_extract {
namespace {

using Kind = Item::Kind;

// These words may stand between visibility and an item's keyword, as in `pub const unsafe fn`.
// `items_in` skips them, except a `const` that begins a constant.
constexpr std::array<std::string_view, 5> kQualifiers = {"async", "const", "unsafe", "extern",
                                                         "default"};

// `punct`, `ident` and `name_at` check `to`, so a look past the range gets false or an empty name.
// `past` treats a closer at or beyond `to` as unclosed and returns `to`.
struct Reader {
  const std::vector<Token>& t;
  const std::vector<std::size_t>& partner;
  std::size_t to;

  bool punct(std::size_t k, std::string_view p) const { return k < to && t[k].punct(p); }
  bool ident(std::size_t k, std::string_view name) const { return k < to && t[k].ident(name); }
  std::string name_at(std::size_t k) const {
    return k < to && t[k].kind == Tok::Ident ? t[k].text : std::string();
  }

  // Past the bracket group that opens at `k`: its closer's next token.
  std::size_t past(std::size_t k) const { return partner[k] < to ? partner[k] + 1 : to; }
  bool opens(std::size_t k) const {
    return punct(k, "(") || punct(k, "[") || punct(k, "{");
  }

  // The first of `stops` from `k` outside brackets, or `to`.
  std::size_t find(std::size_t k, std::initializer_list<std::string_view> stops) const {
    // Groups are jumped whole, so a `;` inside `[u8; 2]` or a block is never the one found.
    while (k < to) {
      for (const std::string_view stop : stops) {
        if (t[k].punct(stop)) return k;
      }
      k = opens(k) ? past(k) : k + 1;
    }
    return to;
  }

  // Past `<…>` at `k` (generic parameters), counting `>>` as two closers.
  std::size_t past_angles(std::size_t k) const {
    // Example `<A<B>>`: `<` gives depth 1, the next `<` gives 2 and `>>` gives 0, so it returns
    // just past `>>`. When `k` is not at `<`, depth stays 0 and the result is k + 1, so callers
    // check for `<` first.
    int depth = 0;
    for (; k < to; ++k) {
      if (t[k].punct("<")) ++depth;
      if (t[k].punct("<<")) depth += 2;
      if (t[k].punct(">")) --depth;
      if (t[k].punct(">>")) depth -= 2;
      if (depth <= 0) return k + 1;
      if (opens(k)) k = past(k) - 1;
    }
    return to;
  }

  // Groups nested deeper than any program writes are not read.
  void use_tree(std::size_t k, std::size_t end, std::vector<std::string> path,
                std::vector<UseLeaf>& leaves, std::size_t depth = 0) const {
    if (depth > 64) return;
    // `path` is taken by value, so each part of a braced group extends its own copy.
    while (k < end) {
      if (t[k].punct("::")) {
        ++k;
      } else if (t[k].punct("{")) {
        // Each comma-separated part is read with the prefix built so far: `use norvane::{sleep,
        // effect as run};` yields `norvane::sleep` named `sleep` and `norvane::effect` named
        // `run`.
        const std::size_t close = std::min(partner[k], end);
        std::size_t part = k + 1;
        while (part < close) {
          std::size_t comma = part;
          while (comma < close && !t[comma].punct(",")) comma = opens(comma) ? past(comma) : comma + 1;
          use_tree(part, std::min(comma, close), path, leaves, depth + 1);
          // After the last part `comma` equals `close`, so `part` passes it and the loop stops.
          part = comma + 1;
        }
        return;
      } else if (t[k].punct("*")) {
        path.emplace_back("*");
        leaves.push_back({std::move(path), "*"});
        return;
      } else if (t[k].kind == Tok::Ident) {
        if (k + 1 < end && t[k + 1].punct("::")) {
          path.push_back(t[k].text);
          k += 2;
          continue;
        }
        std::string name = t[k].text;
        // `self` inside a group names its module: `a::b::{self}` gives path `a::b` with local name
        // `b`.
        if (name == "self" && !path.empty()) name = path.back();
        else path.push_back(name);
        std::string local = name;
        if (k + 2 < end && t[k + 1].ident("as")) local = t[k + 2].text;
        leaves.push_back({std::move(path), std::move(local)});
        return;
      } else {
        ++k;
      }
    }
  }

  // The derives of `#[derive(A, serde::B)]` whose `[` is at `k`.
  void derives(std::size_t k, std::vector<std::string>& out) const {
    // A name counts only when a comma or the closing `)` follows it, so `serde::B` yields `B`:
    // `serde` is followed by `::`.
    if (!ident(k + 1, "derive") || !punct(k + 2, "(")) return;
    const std::size_t close = std::min(partner[k + 2], to);
    for (std::size_t j = k + 3; j < close; ++j) {
      if (t[j].kind == Tok::Ident && (t[j + 1].punct(",") || j + 1 == close)) out.push_back(t[j].text);
    }
  }

  // The type an `impl` block is for: the last name of its path, the one
  // after `for` when it implements a trait.
  std::string impl_type(std::size_t k, std::size_t body) const {
    // Example `impl<T> fmt::Display for Wrapper<T>` is read after its generics. `fmt` is taken,
    // then `Display` after `::`, then `for` clears it. `Wrapper` is taken next and `<T>` is passed
    // by the angle count, giving `Wrapper`.
    std::string name;
    int angles = 0;
    for (; k < body; ++k) {
      if (t[k].punct("<")) ++angles;
      if (t[k].punct(">")) --angles;
      if (t[k].punct(">>")) angles -= 2;
      if (angles > 0) continue;
      if (t[k].ident("where")) break;
      if (t[k].ident("for")) name.clear();
      else if (t[k].kind == Tok::Ident && name.empty() ) name = t[k].text;
      else if (t[k].kind == Tok::Ident && k > 0 && t[k - 1].punct("::")) name = t[k].text;
    }
    return name;
  }

  // The item whose keyword is at `k`; false when `k` starts none.
  bool item(std::size_t k, Item& item) const {
    // Token indices are stored, not text. `t.size()` marks a part the item lacks, since it is
    // never below `to`.
    item.keyword = k;
    const std::string& word = t[k].kind == Tok::Ident ? t[k].text : std::string();
    if (word == "use") {
      item.kind = Kind::Use;
      item.last = find(k + 1, {";"});
      use_tree(k + 1, item.last, {}, item.leaves);
    } else if (word == "fn") {
      item.kind = Kind::Fn;
      item.name = name_at(k + 1);
      std::size_t j = k + 2;
      if (punct(j, "<")) j = past_angles(j);
      const std::size_t none = t.size();
      item.params = punct(j, "(") ? j : none;
      j = item.params < to ? past(item.params) : j;
      item.returns = punct(j, "->") ? j + 1 : none;
      while (j < to && !t[j].punct("{") && !t[j].punct(";")) j = opens(j) && !t[j].punct("{") ? past(j) : j + 1;
      item.body = punct(j, "{") ? j : none;
      item.last = item.body < to ? std::min(partner[j], to - 1) : std::min(j, to - 1);
    } else if (word == "struct" || word == "enum" || word == "union" || word == "trait" ||
               word == "mod") {
      item.kind = word == "struct" || word == "union" ? Kind::Struct
                  : word == "enum"                    ? Kind::Enum
                  : word == "trait"                   ? Kind::Trait
                                                      : Kind::Mod;
      item.name = name_at(k + 1);
      std::size_t j = k + 2;
      while (j < to && !t[j].punct("{") && !t[j].punct(";")) j = opens(j) ? past(j) : j + 1;
      item.body = punct(j, "{") ? j : t.size();
      item.last = item.body < to ? std::min(partner[j], to - 1) : std::min(j, to - 1);
    } else if (word == "impl") {
      item.kind = Kind::Impl;
      std::size_t j = k + 1;
      if (punct(j, "<")) j = past_angles(j);
      const std::size_t head = j;
      while (j < to && !t[j].punct("{")) j = punct(j, "<") ? past_angles(j) : j + 1;
      item.name = impl_type(head, j);
      item.body = j < to ? j : t.size();
      item.last = j < to ? std::min(partner[j], to - 1) : to - 1;
    } else if (word == "const" || word == "static" || word == "type") {
      item.kind = word == "type" ? Kind::Type : word == "const" ? Kind::Const : Kind::Static;
      item.name = name_at(ident(k + 1, "mut") ? k + 2 : k + 1);
      // `const X: [u8; 2] = [1, 2];` ends at its final `;`, because the brackets are jumped.
      item.last = std::min(find(k + 1, {";"}), to - 1);
    } else if (word == "macro_rules" && punct(k + 1, "!")) {
      item.kind = Kind::Macro;
      item.name = name_at(k + 2);
      const std::size_t group = k + 3;
      item.last = opens(group) ? std::min(partner[group], to - 1) : std::min(group, to - 1);
      // The `( … );` and `[ … ];` forms take their trailing `;` as their last token.
      if (!punct(group, "{") && punct(item.last + 1, ";")) ++item.last;
    } else {
      return false;
    }
    return true;
  }
};

}  // namespace

std::vector<Item> items_in(const std::vector<Token>& tokens, const std::vector<std::size_t>& partner,
                           std::size_t from, std::size_t to) {
  // Clamping `to` to the token count keeps every checked read inside the vector.
  const Reader r{tokens, partner, std::min(to, tokens.size())};
  std::vector<Item> items;
  std::size_t k = from;
  while (k < r.to) {
    Item item;
    // `first` takes in attributes and `pub`, so an item's text and place start at them.
    item.first = k;
    // Attributes: an inner one belongs to the file, an outer one to the
    // item after it.
    while (k < r.to && (r.punct(k, "#") || r.punct(k, "#!")) && r.punct(k + 1, "[")) {
      // `#![…]` belongs to the enclosing file, so `first` moves past it and it never joins the
      // next item. Each outer attribute adds its derive names.
      if (r.punct(k, "#!")) item.first = r.past(k + 1);
      else r.derives(k + 1, item.derives);
      k = r.past(k + 1);
    }
    if (r.ident(k, "pub")) k = r.punct(k + 1, "(") ? r.past(k + 1) : k + 1;
    // This test tells `const fn`, `const unsafe fn` and the like, where `const` is a qualifier,
    // from `const NAME`, which `item` reads as Kind::Const.
    while (k < r.to && std::ranges::find(kQualifiers, r.name_at(k)) != kQualifiers.end() &&
           !(r.ident(k, "const") && r.t[k + 1].kind == Tok::Ident && !r.ident(k + 1, "fn") &&
             !r.ident(k + 1, "unsafe") && !r.ident(k + 1, "async") &&
             !r.ident(k + 1, "extern"))) {
      ++k;
      if (k < r.to && r.t[k].kind == Tok::String) ++k;  // extern "C"
    }
    if (k >= r.to) break;
    if (!r.item(k, item)) {
      // Nothing this scan knows: a stray token, or a macro's call.
      k = r.opens(k) ? r.past(k) : k + 1;
      continue;
    }
    // Scanning resumes after the last token, so items nested in a body are not listed on their
    // own.
    k = item.last + 1;
    items.push_back(std::move(item));
  }
  return items;
}

// Unlike `items_in`, this skips no attributes, `pub` or qualifiers, so `at` must be the keyword
// itself.
bool item_at(const std::vector<Token>& tokens, const std::vector<std::size_t>& partner,
             std::size_t at, std::size_t to, Item& item) {
  const Reader r{tokens, partner, std::min(to, tokens.size())};
  item.first = at;
  return at < r.to && r.item(at, item);
}

}  // namespace norvane_rust_extract
