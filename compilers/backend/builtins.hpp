// The back end's built-ins, one row each (builtins.cpp): the word a
// `builtin` node names, what a call takes and gives, the languages that have
// it, and the function that writes its helper. Every question the back end
// asks of a built-in is a read of its row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "compilers/backend/ir.hpp"

namespace nrx_backend::builtins {

// The rules a document runs under: its `semantics`.
enum class Lang : std::uint8_t { Ts, Py, Rust };

Lang lang_of(std::string_view semantics);

// A set of languages.
class Langs {
 public:
  constexpr Langs() = default;
  constexpr Langs(std::initializer_list<Lang> langs) {
    for (Lang lang : langs) bits_ |= bit(lang);
  }
  constexpr bool has(Lang lang) const { return (bits_ & bit(lang)) != 0; }

 private:
  static constexpr std::uint8_t bit(Lang lang) { return static_cast<std::uint8_t>(1u << static_cast<unsigned>(lang)); }
  std::uint8_t bits_ = 0;
};

// How a call is lowered. Every built-in is a call of its helper, a hidden
// function emitted once per artifact; one that walks a list is brought into
// the entry function instead, as the loop it is, so that it can yield.
enum class Lowering : std::uint8_t { Call, LoopInEntry };

// What a call gives.
enum class Gives : std::uint8_t {
  Number,
  Text,
  Boolean,
  List,   // the list itself (sort) or a new one (slice)
  Index,  // a place in the list; none: -1 (TypeScript) or null (Rust)
  Item,   // what the list holds, or its key (the least, the greatest, the total)
};

// What a call does to the list it takes first.
enum class ListUse : std::uint8_t { None, Reads, Writes };

// A helper's one function: its parameters' bindings in the order of the
// call's arguments, and its body, as core IR text.
struct Helper {
  std::vector<int> params;
  std::vector<std::string> body;
};
using Writer = Helper (*)(Lang);

struct Builtin {
  ir::BuiltinName name;
  std::string_view word;  // in the IR's JSON
  std::size_t arity;      // arguments of a call
  Writer write;           // the helper under a language's rules
  Lowering lowering;
  Gives gives;
  Langs exists;  // a call under another language is a core IR refusal
  // Where the helper throws of its own, beyond what a closure it calls or
  // the engine's operations throw.
  Langs raises;
  ListUse list;
  // Where it takes the table of the ten digit strings as a hidden first
  // argument: Python's `+` cannot turn a number into text.
  Langs digits;

  bool loops_in_entry() const { return lowering == Lowering::LoopInEntry; }
};

const Builtin& of(ir::BuiltinName name);

// Every row, in the order of ir::BuiltinName.
std::span<const Builtin> all();

// The row whose word this is; null for none.
const Builtin* named(std::string_view word);

}  // namespace nrx_backend::builtins
