/*
 * Reads Rust source into tokens, matched bracket partners and top-level items, and records
 * imported names, names reaching the effect roots, and the written types of functions, constants,
 * statics, struct fields and impl methods. extract then walks each top-level function and each
 * method of a top-level impl block for closures, and reports each capture that is bound nowhere or
 * lacks a type. From the closures' bodies and capture types it works out which items and use lines
 * the harness must copy, which of those only the bodies reach, and each crate root with the first
 * place that names it. Problems end sorted by position, ties keeping the order they were found in.
 */
#include "rust_extract/extract.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "rust_extract/items.hpp"
#include "rust_extract/messages.hpp"
#include "rust_extract/tokens.hpp"
#include "rust_extract/types.hpp"
#include "rust_extract/walk.hpp"

namespace norvane_rust_extract {
namespace {

using Kind = Item::Kind;

// Roots whose imports count as durable; a two-segment import of their effect module also becomes
// an alias.
constexpr std::array<std::string_view, 2> kEffectRoots = {"norvane", "nrx_rust_prelude"};
// Imports of the program itself and of the product's crates reach no effect.
constexpr std::array<std::string_view, 5> kOwnRoots = {"norvane", "nrx_rust_prelude", "crate",
                                                       "self", "super"};
// Imports that cost the harness nothing: it builds with these crates always.
constexpr std::array<std::string_view, 4> kFreeRoots = {"std", "core", "alloc", "serde_json"};
// The entry function is never copied as an item, even when a body names it.
constexpr std::string_view kEntry = "main";

template <std::size_t N>
bool among(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::ranges::find(list, word) != list.end();
}

// Source text from the start of token first to the end of token last, both included, so the
// spacing and comments between them are kept.
std::string text_of(const File& file, std::size_t first, std::size_t last) {
  const std::size_t begin = file.tokens[first].begin;
  return std::string(file.source.substr(begin, file.tokens[last].end - begin));
}

// `Self` in a method's result is the type of its `impl`.
std::string result_type(const File& file, const Item& fn, std::string_view self) {
  // A returns index past the tokens means no result type was written, which reads as unit "()".
  if (fn.returns >= file.tokens.size()) return "()";
  // The type ends at the body's opening brace, or after the last token. When that end comes no
  // later than returns, nothing follows the arrow and the type is empty.
  std::size_t end = std::min(fn.body, fn.last + 1);
  if (end <= fn.returns) return "";
  // Setting end to a `where` also ends the loop there, so the type stops at the first `where`.
  for (std::size_t k = fn.returns; k < end; ++k) {
    if (file.tokens[k].ident("where")) end = k;
  }
  std::vector<Token> tokens(file.tokens.begin() + static_cast<std::ptrdiff_t>(fn.returns),
                            file.tokens.begin() + static_cast<std::ptrdiff_t>(end));
  // The tokens are copied so that Self can be rewritten without touching the file: `->
  // Option<Self>` in `impl Line` becomes `Option<Line>`.
  for (Token& token : tokens) {
    if (token.ident("Self") && !self.empty()) token.text = std::string(self);
  }
  return types::join(tokens, 0, tokens.size());
}

// A constant's or static's written type.
std::string declared_type(const File& file, const Item& item) {
  // Finds the first colon from the keyword, then the first `=` after it, and takes the tokens
  // between as the type. With no colon before the last token the type is empty. With no `=` the
  // type runs up to, but not including, the last token.
  std::size_t colon = item.keyword;
  while (colon < item.last && !file.tokens[colon].punct(":")) ++colon;
  std::size_t equals = colon;
  while (equals < item.last && !file.tokens[equals].punct("=")) ++equals;
  return colon < item.last ? types::join(file.tokens, colon + 1, equals) : "";
}

// The types of a struct's named fields, as `Type.field`.
void add_fields(File& file, const Item& item) {
  // Fields are split at commas at the top level. Bracketed groups are jumped over through partner,
  // so the comma inside `(i32, i32)` does not split a field.
  if (item.body >= file.tokens.size()) return;
  const std::size_t close = std::min(file.partner[item.body], file.tokens.size());
  std::size_t k = item.body + 1;
  while (k < close) {
    std::size_t end = k;
    while (end < close && !file.tokens[end].punct(",")) {
      const bool opens = file.tokens[end].punct("(") || file.tokens[end].punct("[") ||
                         file.tokens[end].punct("{");
      end = opens ? std::min(file.partner[end], close) + 1 : end + 1;
    }
    std::size_t colon = k;
    while (colon < end && !file.tokens[colon].punct(":")) ++colon;
    // A field is the identifier directly before its first colon; a segment with no such identifier
    // records nothing.
    if (colon < end && colon > k && file.tokens[colon - 1].kind == Tok::Ident) {
      // Stored as `Type.field`, so `struct Line { text: String }` gives `Line.text` → `String`.
      file.types[item.name + "." + file.tokens[colon - 1].text] = types::join(file.tokens, colon + 1, end);
    }
    k = end + 1;
  }
}

File read_file(std::string_view source) {
  File file;
  file.source = source;
  file.tokens = tokenize(source);
  file.partner = partners(file.tokens);
  file.items = items_in(file.tokens, file.partner, 0, file.tokens.size());
  for (const Item& item : file.items) {
    switch (item.kind) {
      case Kind::Use:
        for (const UseLeaf& leaf : item.leaves) {
          // Glob and underscore imports bring in no usable name, so they are not recorded as
          // imported.
          if (leaf.local != "*" && leaf.local != "_") file.imported.insert(leaf.local);
          // A two-segment path from an effect root ending in `effect` records its local name,
          // renamed or not, as an alias.
          if (leaf.path.size() == 2 && among(kEffectRoots, leaf.path[0]) && leaf.path[1] == "effect") {
            file.aliases.push_back(leaf.local);
          }
          // Every leaf rooted at an effect crate counts as durable, whatever it names.
          if (among(kEffectRoots, leaf.path[0])) file.durable.insert(leaf.local);
        }
        break;
      case Kind::Fn:
        file.values.insert(item.name);
        // A free function has no impl, so Self in its result is left as written.
        file.types[item.name] = result_type(file, item, "");
        break;
      case Kind::Const:
      case Kind::Static:
        file.values.insert(item.name);
        file.types[item.name] = declared_type(file, item);
        break;
      case Kind::Struct:
        file.structs.insert(item.name);
        add_fields(file, item);
        break;
      case Kind::Impl:
        // An impl without a body in range is skipped. Methods are keyed `Type::method`, with Self
        // resolved to the impl's name.
        if (item.body >= file.tokens.size()) break;
        for (const Item& method :
             items_in(file.tokens, file.partner, item.body + 1, file.partner[item.body])) {
          if (method.kind == Kind::Fn) {
            file.types[item.name + "::" + method.name] = result_type(file, method, item.name);
          }
        }
        break;
      default:
        break;
    }
  }
  return file;
}

// The functions whose bodies may hold effect calls: the file's own and
// those of its `impl` blocks, in file order.
std::vector<Item> functions(const File& file) {
  std::vector<Item> out;
  for (const Item& item : file.items) {
    if (item.kind == Kind::Fn) out.push_back(item);
    if (item.kind == Kind::Impl && item.body < file.tokens.size()) {
      for (const Item& method :
           items_in(file.tokens, file.partner, item.body + 1, file.partner[item.body])) {
        if (method.kind == Kind::Fn) out.push_back(method);
      }
    }
  }
  return out;
}

// Crates by name, each with the first place that names it.
using Crates = std::map<std::string, std::pair<std::size_t, std::size_t>>;

// Keeps the earliest (line, column) for a name: a stored (3,5) stays when (7,1) is offered and
// gives way to (2,9).
void name_crate(Crates& crates, const std::string& name, const Token& at) {
  const auto [it, added] = crates.try_emplace(name, at.line, at.column);
  if (!added && std::pair(at.line, at.column) < it->second) it->second = {at.line, at.column};
}

// The names read in tokens [from, to), and the roots of the paths there.
void names_in(const File& file, std::size_t from, std::size_t to, std::set<std::string>& names,
              Crates& roots) {
  // Every identifier counts as a name. One is a path root when `::` follows it and none precedes
  // it, so in `a::b::c` only a is a root.
  for (std::size_t k = from; k < to && k < file.tokens.size(); ++k) {
    const Token& t = file.tokens[k];
    if (t.kind != Tok::Ident) continue;
    names.insert(t.text);
    const bool segment = k > 0 && file.tokens[k - 1].punct("::");
    if (!segment && k + 1 < file.tokens.size() && file.tokens[k + 1].punct("::")) {
      name_crate(roots, t.text, t);
    }
  }
}

// Of the `needed` items, those that only the bodies and each other name:
// only the harness runs them.
void add_effect_only(const File& file, const Found& found, const std::vector<bool>& needed,
                     Extraction& out) {
  // Starts from every needed item and drops one whenever its name appears outside the bodies and
  // outside the items still kept. Dropping an item uncovers its tokens, so the loop repeats until
  // nothing changes. If only bodies name A, and A names B, both stay; if main also names A, A
  // drops, and B then drops because A's tokens no longer count.
  std::vector<bool> only = needed;
  std::vector<bool> in_bodies(file.tokens.size(), false);
  for (const auto& [from, to] : found.bodies) {
    for (std::size_t k = from; k < to && k < in_bodies.size(); ++k) in_bodies[k] = true;
  }
  for (bool shrank = true; shrank;) {
    shrank = false;
    std::vector<bool> covered = in_bodies;
    for (std::size_t i = 0; i < file.items.size(); ++i) {
      if (!only[i]) continue;
      // An item's own tokens are covered, so an item naming itself, as in recursion, does not
      // count as outside use.
      for (std::size_t k = file.items[i].first; k <= file.items[i].last; ++k) covered[k] = true;
    }
    for (std::size_t i = 0; i < file.items.size(); ++i) {
      if (!only[i]) continue;
      for (std::size_t k = 0; k < file.tokens.size(); ++k) {
        if (!covered[k] && file.tokens[k].ident(file.items[i].name)) {
          only[i] = false;
          shrank = true;
          break;
        }
      }
    }
  }
  for (std::size_t i = 0; i < file.items.size(); ++i) {
    if (only[i]) {
      // Spans are byte offsets into the source, from the first token's start to the last token's
      // end.
      out.effect_only.emplace_back(file.tokens[file.items[i].first].begin,
                                   file.tokens[file.items[i].last].end);
    }
  }
}

// The items the bodies name, and what those name in turn; then the `use`
// lines they need.
void add_needs(const File& file, const Found& found, Extraction& out) {
  std::set<std::string> names;
  Crates roots;
  // Names start from the bodies; the roots found there decide later which crates and use lines
  // count.
  for (const auto& [from, to] : found.bodies) names_in(file, from, to, names, roots);
  // The captures' types name items too: `Vec<Line>` needs `Line`.
  for (const Closure& closure : found.closures) {
    for (const Capture& capture : closure.captures) {
      for (const Token& t : tokenize(capture.type_name)) {
        if (t.kind == Tok::Ident) names.insert(t.text);
      }
    }
  }
  std::vector<bool> needed(file.items.size(), false);
  // Each newly needed item adds the names and roots in its own text, which may pull in more items;
  // the loop repeats until a pass adds none.
  for (bool grew = true; grew;) {
    grew = false;
    for (std::size_t i = 0; i < file.items.size(); ++i) {
      const Item& item = file.items[i];
      // use, mod and other items are never copied as items.
      if (needed[i] || item.kind == Kind::Use || item.kind == Kind::Mod || item.kind == Kind::Other) {
        continue;
      }
      if (item.kind == Kind::Fn && item.name == kEntry) continue;
      if (!names.contains(item.name)) continue;
      needed[i] = true;
      grew = true;
      names_in(file, item.first, item.last + 1, names, roots);
    }
  }
  add_effect_only(file, found, needed, out);
  // A type's name a `use` brings in that nothing else in the file names is
  // a trait, read through its methods: the effects may need it.
  std::map<std::string, std::size_t> outside_uses;
  std::vector<bool> in_use(file.tokens.size(), false);
  for (const Item& item : file.items) {
    if (item.kind != Kind::Use) continue;
    for (std::size_t k = item.first; k <= item.last && k < in_use.size(); ++k) in_use[k] = true;
  }
  for (std::size_t k = 0; k < file.tokens.size(); ++k) {
    if (!in_use[k] && file.tokens[k].kind == Tok::Ident) ++outside_uses[file.tokens[k].text];
  }
  Crates crates;
  for (std::size_t i = 0; i < file.items.size(); ++i) {
    const Item& item = file.items[i];
    if (item.kind == Kind::Use) {
      // No use line is copied when there are no closures, or for a use without leaves.
      if (item.leaves.empty() || found.closures.empty()) continue;
      // The root comes from the first leaf only, and imports of the program's own crates are never
      // copied.
      const std::string& root = item.leaves.front().path.front();
      if (among(kOwnRoots, root)) continue;
      // Kept when the root is a free crate or a path root named in the needed text, or when any
      // leaf is named there or looks like a trait: a capitalised last segment imported as `_`, or
      // whose local name appears nowhere outside use lines.
      const bool wanted =
          among(kFreeRoots, root) || roots.contains(root) ||
          std::ranges::any_of(item.leaves, [&](const UseLeaf& leaf) {
            const std::string& name = leaf.path.back();
            const bool trait = !name.empty() && name.front() >= 'A' && name.front() <= 'Z' &&
                               (leaf.local == "_" || !outside_uses.contains(leaf.local));
            return names.contains(leaf.local) || trait;
          });
      if (!wanted) continue;
      out.imports.push_back(text_of(file, item.first, item.last));
      for (const UseLeaf& leaf : item.leaves) {
        // Each leaf's root is looked up in the use text to record where its crate is first named;
        // with no match the scan stops at the last token.
        std::size_t root = item.keyword + 1;
        while (root < item.last && !file.tokens[root].ident(leaf.path.front())) ++root;
        name_crate(crates, leaf.path.front(), file.tokens[root]);
      }
    } else if (needed[i]) {
      ProgramItem copy{text_of(file, item.first, item.last), file.tokens[item.first].line,
                       file.tokens[item.first].column, {}};
      // Copied structs and enums list which of Serialize and Deserialize their derives lack.
      if (item.kind == Kind::Struct || item.kind == Kind::Enum) {
        for (const std::string_view derive : {"Serialize", "Deserialize"}) {
          if (std::ranges::find(item.derives, derive) == item.derives.end()) {
            copy.missing_derives.emplace_back(derive);
          }
        }
      }
      out.items.push_back(std::move(copy));
    }
  }
  // Roots named in the needed text also count as crates when they begin with a lowercase letter
  // and are neither keywords nor the file's structs, so `rand::random` adds rand.
  for (const auto& [root, place] : roots) {
    if (!is_keyword(root) && !file.structs.contains(root) && root.front() >= 'a' &&
        root.front() <= 'z') {
      const auto [it, added] = crates.try_emplace(root, place);
      if (!added && place < it->second) it->second = place;
    }
  }
  // Crates come out sorted by name, the map's order.
  for (const auto& [name, place] : crates) out.crates.push_back({name, place.first, place.second});
}

}  // namespace

// The suggested fix depends on how the capture was bound (let, parameter, or otherwise), keeps
// `mut` when the binding had it, and uses a placeholder word when the type is empty.
std::string needs_type(const Closure& closure, const Capture& capture, std::string_view type) {
  const std::string_view written = type.empty() ? msg::kUnknownType : type;
  const std::string_view mut = capture.is_mut ? "mut " : "";
  std::string fix;
  switch (capture.bound) {
    case Capture::Bound::Let:
      fix = fmt::format(msg::kWriteTypeInLet, mut, capture.name, written);
      break;
    case Capture::Bound::Parameter:
      fix = fmt::format(msg::kWriteTypeOnParameter, mut, capture.name, written);
      break;
    default:
      fix = fmt::format(msg::kBindWithType, mut, capture.name, written);
      break;
  }
  return fmt::format(msg::kNeedsType, closure.line, capture.name, fix);
}

Extraction extract(std::string_view source) {
  const File file = read_file(source);
  Found found;
  // Every walk adds to the one Found, so closures and problems accumulate in file order.
  for (const Item& fn : functions(file)) walk_function(file, fn, found);
  Extraction out;
  for (const Closure& closure : found.closures) {
    for (const Capture& capture : closure.captures) {
      // A capture bound nowhere is reported where it is used, one bound but untyped where it is
      // bound; a bound capture with a type reports nothing.
      if (capture.bound == Capture::Bound::Nowhere) {
        found.problems.push_back(Problem{Problem::Kind::NotBound,
                                         fmt::format(msg::kNotBound, capture.name),
                                         capture.use_line, capture.use_column});
      } else if (capture.type_name.empty()) {
        found.problems.push_back(Problem{Problem::Kind::NeedsType, needs_type(closure, capture, ""),
                                         capture.line, capture.column});
      }
    }
  }
  // add_needs must run before the closures are moved out, since it reads their captures.
  add_needs(file, found, out);
  out.closures = std::move(found.closures);
  out.problems = std::move(found.problems);
  // stable_sort keeps the order in which problems were found when two share a position.
  std::ranges::stable_sort(out.problems, [](const Problem& a, const Problem& b) {
    return std::pair(a.line, a.column) < std::pair(b.line, b.column);
  });
  return out;
}

}  // namespace norvane_rust_extract
