// Finding the effect calls of a Rust program in its source text.
//
// Read from the program's tokens, comments and literals apart: each call of
// a name under which `effect` is imported yields its key, its closure body,
// the bindings the body captures (its free variables, as rustc finds them)
// with the type each has where it is bound, and the program's own items and
// `use` lines that the bodies name. `nrx-rust-compile` builds an effect's
// input from these captures and the effect harness binds them back and
// builds the bodies with those items, so both use this one scan.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvane_rust_extract {

// A binding the closure body uses from outside the closure.
struct Capture {
  enum class Bound { Let, Parameter, Pattern, Nowhere };
  std::string name;
  // The type to bind it with, as Rust writes it (`f64`, `Vec<String>`,
  // `&str`); `{integer}` for an integer literal's; empty when the scan
  // cannot tell.
  std::string type_name;
  bool is_mut = false;  // declared `mut`: the closure may change its copy
  Bound bound = Bound::Nowhere;
  // Where it is bound (the `let`, the parameter or the pattern's name) and
  // where the body first uses it; from 1, columns counting characters.
  std::size_t line = 0;
  std::size_t column = 0;
  std::size_t use_line = 0;
  std::size_t use_column = 0;
};

// One effect call, in source order.
struct Closure {
  std::string key;
  std::string body;               // the closure's body as written, from its first token to its last
  std::vector<Capture> captures;  // in order of first use in the body
  // Where the body starts, and where the call's name stands.
  std::size_t line = 0;
  std::size_t column = 0;
  std::size_t call_line = 0;
  std::size_t call_column = 0;
};

// An item of the program that an effect body names, directly or through
// another such item.
struct ProgramItem {
  std::string text;  // as written, attributes included
  std::size_t line = 0;
  std::size_t column = 0;
  // A struct's: the serde derives it lacks, which the harness adds so that
  // it can cross as an input or a result (`Serialize`, `Deserialize`).
  std::vector<std::string> missing_derives;
};

// What keeps an effect from being built, at its place.
struct Problem {
  enum class Kind {
    Call,      // the call itself: no closure, parameters, a key used twice
    NeedsType, // a capture whose type the scan cannot tell
    NotBound,  // a name the body uses that nothing binds
    Unbindable // a capture that no effect input can carry
  };
  Kind kind = Kind::Call;
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
};

// A crate the bodies, the items they need or their imports name, where
// first named.
struct CrateUse {
  std::string name;  // as Rust writes it: `serde_json`
  std::size_t line = 0;
  std::size_t column = 0;
};

struct Extraction {
  std::vector<Closure> closures;
  std::vector<ProgramItem> items;    // in file order
  std::vector<std::string> imports;  // the program's `use` lines the bodies and items need
  std::vector<CrateUse> crates;      // by name
  std::vector<Problem> problems;     // in file order
  // The byte ranges of the items among `items` that nothing but the
  // bodies and each other name: the harness alone runs them, so they are
  // any Rust that rustc builds.
  std::vector<std::pair<std::size_t, std::size_t>> effect_only;
};

Extraction extract(std::string_view source);

// Why `capture` needs its type written where it is bound, proposing `type`
// (a placeholder when empty): the scan says it without a type, the
// compiler with the one it sees.
std::string needs_type(const Closure& closure, const Capture& capture, std::string_view type);

}  // namespace norvane_rust_extract
