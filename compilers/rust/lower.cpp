/*
 * Lowers a whole parsed program into one IR document. lower builds the Lowering state, and
 * lower_program fills the struct table, the Err flag and the function table, checks constants and
 * lowers each function with its list position as its id. The helpers that lowering asked for
 * follow the program's own functions, and the constants it found it needs come last. Refusals are
 * gathered in the caller's vector, so one run can report several.
 */
#include "compilers/rust/lower.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "compilers/rust/lower_borrows.hpp"
#include "compilers/rust/lower_copies.hpp"
#include "compilers/rust/lower_ints.hpp"
#include "compilers/rust/lower_match.hpp"
#include "compilers/rust/lower_nodes.hpp"
#include "compilers/rust/lower_refusals.hpp"
#include "compilers/rust/lower_scope.hpp"
#include "compilers/rust/lower_state.hpp"
#include "compilers/rust/lower_stmt.hpp"
#include "compilers/rust/messages.hpp"

namespace nrx_rust {
namespace lowering {

// Keeps pointers into `closures`, so that vector must outlive the Lowering. A null vector leaves
// the map empty with closures_known false, while an empty vector sets it true. When keys repeat,
// the first closure stays.
Lowering::Lowering(const ast::Program& program,
                   const std::vector<norvane_rust_extract::Closure>* closures,
                   std::vector<Refusal>& refusals)
    : program(program), refusals(refusals), closures_known(closures != nullptr) {
  if (closures != nullptr) {
    for (const auto& closure : *closures) this->closures.emplace(closure.key, &closure);
  }
}

namespace {

constexpr std::string_view kFrontend = "rust";
constexpr std::string_view kSemantics = "rust.subset.v1";
constexpr std::string_view kEntry = "main";

// A borrow handed out of a function is no place the caller could follow.
void check_returned_borrow(const ast::Function& function) {
  const auto& returns = function.returns;
  if (returns && returns->borrow == ast::Type::Borrow::Mut && !borrows_collection(*returns)) {
    refuse(returns->span, msg::kBorrowReturn);
  }
}

// The function scope is built from whether this is the entry and whether the declared return is an
// Option. The inner scope holds the parameters, which are declared before the body is lowered with
// its tail as the result. Both scopes close only after `out` is built.
ir::Function lower_function(Lowering& lo, const ast::Function& function, std::uint32_t id) {
  noting(lo, [&] { check_returned_borrow(function); });
  ir::Function out;
  out.id = id;
  out.name = function.name;
  out.entry = function.name == kEntry;
  out.span = span_of(function.span);
  const FunctionScope body(lo, Context{out.entry, {}, function.returns && function.returns->option});
  const Scope scope(lo);
  lower_params(lo, function.params, out);
  lower_block_into(lo, function.body, Tail::Result, 0, out.body);
  return out;
}

// The function every vector element is read through, after the program's
// own: `(vector, index)`, the element, or the panic's message thrown.
ir::Function checked_index_function(const Lowering& lo) {
  // Its id is the count of the program's functions, and check_index calls it by that same id. A
  // vector of 3 read at 5 or at -1 takes the throw, whose message carries the length 3 and the
  // index; read at 2, it returns the element.
  const auto& [vector, index, span] = *lo.checked_index;
  const auto ref = [&](ir::BindingId id) { return node(ir::BindingRef{id}, span); };
  const auto length = [&] { return node(ir::Length{ref(vector)}, span); };
  ir::Function out;
  out.id = static_cast<std::uint32_t>(lo.program.functions.size());
  out.name = "checked_index";
  out.span = span_of(span);
  out.params = {ir::Param{vector, std::nullopt}, ir::Param{index, std::nullopt}};
  ir::If past_end;
  past_end.test = node(ir::Logical{ir::LogicalOp::Or,
                                   binary(ir::BinaryOp::Lt, ref(index), number(0, span), span),
                                   binary(ir::BinaryOp::Ge, ref(index), length(), span)},
                       span);
  auto message = binary(ir::BinaryOp::Add, string(std::string(msg::kIndexPastEnd), span),
                        length(), span);
  message =
      binary(ir::BinaryOp::Add, std::move(message), string(" but the index is ", span), span);
  message = binary(ir::BinaryOp::Add, std::move(message), ref(index), span);
  past_end.then.push_back(stmt(ir::Throw{std::move(message)}, span));
  out.body.push_back(stmt(std::move(past_end), span));
  out.body.push_back(stmt(ir::Return{node(ir::Index{ref(vector), ref(index)}, span)}, span));
  return out;
}

// The flag that an Err of the program raises, where some `match` takes
// Results: element 0 of a constant vector.
void declare_err_flag(Lowering& lo, ir::Document& document) {
  // One flag serves the whole program, and the first matching function is enough. It is set before
  // any function is lowered.
  for (const ast::Function& function : lo.program.functions) {
    if (matches_result(function.body)) {
      lo.err_flag = fresh(lo);
      break;
    }
  }
  if (!lo.err_flag) return;
  ir::ArrayLit flag;
  flag.elements.push_back(constant({false}, Span{}));
  document.constants.push_back(ir::Constant{*lo.err_flag, node(std::move(flag), Span{}), {}});
}

// The functions by name, each defined once, and the entry's shape.
void declare_functions(Lowering& lo) {
  const ast::Function* entry = nullptr;
  // Ids are positions in the program's list, the same ids lowering gives. A repeated name is
  // refused but keeps its first id, and the loop goes on, so each duplicate is reported. If
  // several functions are named main, the last one is the entry.
  for (std::uint32_t id = 0; id < lo.program.functions.size(); ++id) {
    const ast::Function& function = lo.program.functions[id];
    if (!lo.functions.emplace(function.name, id).second) {
      lo.refusals.push_back(
          Refusal{function.name_span, fmt::format(msg::kDuplicateFunction, function.name)});
    }
    if (function.name == kEntry) entry = &function;
  }
  if (entry == nullptr) {
    lo.refusals.push_back(Refusal{Span{}, std::string(msg::kNoEntry)});
  } else if (!entry->is_pub || !entry->is_async || !entry->returns || !entry->returns->result) {
    lo.refusals.push_back(Refusal{entry->name_span, std::string(msg::kEntryShape)});
  }
}

// Element k is k copies of `fill`, up to `most`: what padding reads.
ir::Constant pad_table(const std::string& fill, int most, ir::BindingId binding) {
  ir::ArrayLit table;
  std::string pad;
  // The pad grows after each push, so element 0 is empty and the table holds most + 1 texts: fill
  // "*" with most 2 gives "", "*", "**".
  for (int k = 0; k <= most; ++k, pad += fill) table.elements.push_back(ir::make(ir::Const{{pad}}));
  return ir::Constant{binding, ir::make(std::move(table)), std::nullopt};
}

ir::Document lower_program(Lowering& lo, std::string file) {
  ir::Document document;
  document.frontend = kFrontend;
  document.semantics = kSemantics;
  document.file = std::move(file);
  for (const ast::Struct& item : lo.program.structs) lo.structs.emplace(item.name, &item);
  declare_err_flag(lo, document);
  for (const ast::Constant& constant : lo.program.constants) {
    noting(lo, [&] { check_constant(lo, constant); });
  }
  // Calls find their callees' ids in this table, so it is filled before any body is lowered.
  declare_functions(lo);
  for (std::uint32_t id = 0; id < lo.program.functions.size(); ++id) {
    document.functions.push_back(lower_function(lo, lo.program.functions[id], id));
  }
  // The checker goes first among the helpers, so its id is the program's function count.
  if (lo.checked_index) document.functions.push_back(checked_index_function(lo));
  for (ir::Function& copier : copy_functions(lo)) document.functions.push_back(std::move(copier));
  for (ir::Function& op : integer_functions(lo)) document.functions.push_back(std::move(op));
  // The constants read in place, built once at the start of the execution.
  for (const ast::Constant& constant : lo.program.constants) {
    // Only constants that lowering recorded in `shared` are emitted, so this loop must run after
    // every function is lowered.
    const auto shared = lo.shared.find(constant.name);
    if (shared == lo.shared.end()) continue;
    document.constants.push_back(
        ir::Constant{shared->second, lower_constant(lo, constant), span_of(constant.span)});
  }
  // Tables are requested while format widths are lowered, one per fill text and size.
  for (const auto& [key, binding] : lo.pads) {
    document.constants.push_back(pad_table(key.first, key.second, binding));
  }
  return document;
}

}  // namespace
}  // namespace lowering

nrx_backend::ir::Document lower(const ast::Program& program,
                                const std::vector<norvane_rust_extract::Closure>* closures,
                                std::string file, std::vector<Refusal>& refusals) {
  lowering::Lowering lo(program, closures, refusals);
  return lowering::lower_program(lo, std::move(file));
}

}  // namespace nrx_rust
