// What the phases of the lowering share: the program being lowered, and the
// emission of one of its functions (its code and labels so far, its locals,
// the cursors of the node being emitted). Each cursor is set and restored in
// one place: its guard below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "compilers/backend/ir.hpp"
#include "compilers/backend/lower.hpp"
#include "compilers/backend/lower_checks.hpp"
#include "compilers/backend/lower_names.hpp"
#include "compilers/backend/messages.hpp"
#include "compilers/backend/refusal.hpp"
#include "engine/ir/artifact.hpp"

namespace nrx_backend::lower {

using nrx_ir::ConstValue;
using nrx_ir::FuncId;
using nrx_ir::Instruction;
using nrx_ir::Pc;
using I = nrx_ir::Instruction;

// The whole program: its document, where it yields, its names, and the
// functions that lowering adds after the program's own (helpers, adapters).
class Program {
 public:
  Program(const ir::Document& document, const YieldPlan& plan) : document_(document), plan_(plan), names_(document) {}

  Lowered run();

  const ir::Document& document() const { return document_; }
  const YieldPlan& plan() const { return plan_; }
  Names& names() { return names_; }
  Noted& noted() { return noted_; }

  // The closure that passes its arguments on to a top-level function.
  FuncId adapter_for(const FuncInfo& target);
  FuncId helper_id(ir::BuiltinName name) const {
    return static_cast<FuncId>(names_.functions.size() + names_.helper_index(name));
  }

 private:
  nrx_ir::Function helper(ir::BuiltinName name, FuncId id);
  nrx_ir::Function adapter(const FuncInfo& target, FuncId id);

  const ir::Document& document_;
  const YieldPlan& plan_;
  Names names_;
  std::vector<std::pair<const FuncInfo*, FuncId>> adapters_;
  Noted noted_;
};

struct Label {
  std::size_t id;
};

struct LabelState {
  std::optional<Pc> at;
  std::vector<Pc> fixups;
};

enum class RegionKind : std::uint8_t { ForEachGuard, TryBody, CatchBody };

// Where a break, continue or return that leaves try blocks or loops goes:
// each region it leaves has a funnel (its closing PopTry and clean-up) that
// then dispatches on the completion local to the next funnel or the target.
struct Destination {
  std::uint32_t code;
  Label next;           // the next funnel out
  bool final = false;   // next is the target itself
  bool is_return = false;
  Label target;         // for a final break or continue
};

// A loop or a region around the code being emitted.
struct Context {
  bool loop = false;
  // A loop:
  std::optional<std::string> label;
  Label break_to{0};
  Label continue_to{0};
  // A region: code that must run (PopTry, UnwatchIter, a finally) on the way out.
  RegionKind region = RegionKind::TryBody;
  Label funnel{0};
  const ir::Block* finally = nullptr;
  std::vector<Destination> leaving;

  static Context loop_of(const std::optional<std::string>& label, Label break_to, Label continue_to) {
    Context c;
    c.loop = true;
    c.label = label;
    c.break_to = break_to;
    c.continue_to = continue_to;
    return c;
  }
  static Context region_of(RegionKind kind, Label funnel, const ir::Block* finally = nullptr) {
    Context c;
    c.region = kind;
    c.funnel = funnel;
    c.finally = finally;
    return c;
  }
};

// The emission of one function.
struct Emitter {
  Emitter(Program& program, FuncInfo& function)
      : program(program), fn(function), may_yield(function.parent == nullptr && function.def->entry) {}

  Program& program;
  FuncInfo& fn;

  // Code and labels.
  std::vector<Instruction> code;
  std::vector<std::optional<nrx_ir::SourceSpan>> spans;  // parallel to code
  std::vector<LabelState> labels;
  bool reachable = true;  // false after a return, throw or jump, until a label that is jumped to

  // Locals.
  std::unordered_map<ir::BindingId, std::uint32_t> envs;  // captured bindings in scope
  std::unordered_map<ir::BindingId, std::uint32_t> locals;
  std::map<ir::BindingId, std::uint32_t> building;  // constants read while the environment is built
  std::vector<std::uint32_t> free_locals;
  std::uint32_t next_local = 0;
  std::optional<std::uint32_t> completion;  // where a funnel finds where to go next
  std::optional<std::uint32_t> returned;    // the value a return carries through funnels

  // The code of each destination of a break, continue or return that
  // leaves through funnels: by loop (-1 for a return) and kind.
  std::uint32_t next_code = 1;
  std::map<std::pair<std::int64_t, bool>, std::uint32_t> codes;

  // What the budget check and the yield planner learn of the code.
  std::vector<BoundedLoop> bounded;
  std::vector<LoopSite> loops;
  std::vector<Site> sites;
  std::vector<Span> finally_loops;  // loops of a finally where no yield can go

  // Cursors.
  std::vector<Context> contexts;  // the loops and regions around, innermost last: InContext
  bool may_yield;                 // NoYield
  int finally_depth = 0;          // finally bodies around
  Span span;                      // the innermost node's: Where
};

// The span of the innermost node being emitted, while it lives; a node
// without one keeps its parent's. Names has already bounded how deeply
// nodes nest.
struct Where {
  Emitter& em;
  Span saved;
  Where(Emitter& emitter, const Span& span) : em(emitter), saved(emitter.span) {
    if (span) em.span = span;
  }
  ~Where() { em.span = saved; }
  Where(const Where&) = delete;
  Where& operator=(const Where&) = delete;
};

// Yields of the back end's own: only in the entry function, never between
// a Fork and its join. None while it lives.
struct NoYield {
  Emitter& em;
  bool saved;
  explicit NoYield(Emitter& emitter) : em(emitter), saved(emitter.may_yield) { em.may_yield = false; }
  ~NoYield() { em.may_yield = saved; }
  NoYield(const NoYield&) = delete;
  NoYield& operator=(const NoYield&) = delete;
};

// A loop or region around the code emitted while it lives. close() ends it
// early and hands back what it gathered: the ways out that crossed it.
class InContext {
 public:
  InContext(Emitter& em, Context context) : em_(em) { em_.contexts.push_back(std::move(context)); }
  ~InContext() {
    if (open_) em_.contexts.pop_back();
  }
  InContext(const InContext&) = delete;
  InContext& operator=(const InContext&) = delete;

  Context close() {
    open_ = false;
    Context out = std::move(em_.contexts.back());
    em_.contexts.pop_back();
    return out;
  }

 private:
  Emitter& em_;
  bool open_ = true;
};

// Locals: a freed one is taken again before a new one is counted.
inline std::uint32_t new_local(Emitter& em) {
  if (!em.free_locals.empty()) {
    std::uint32_t local = em.free_locals.back();
    em.free_locals.pop_back();
    return local;
  }
  return em.next_local++;
}

inline void free_local(Emitter& em, std::uint32_t local) { em.free_locals.push_back(local); }

// A local held while it lives.
struct Temp {
  Emitter& em;
  std::uint32_t local;
  explicit Temp(Emitter& emitter) : em(emitter), local(new_local(emitter)) {}
  ~Temp() { free_local(em, local); }
  Temp(const Temp&) = delete;
  Temp& operator=(const Temp&) = delete;
};

// A refusal at the node being emitted; the emission goes on.
template <class... Args>
void note_here(Emitter& em, fmt::format_string<Args...> format, Args&&... args) {
  note(em.program.noted(), em.span, format, std::forward<Args>(args)...);
}

// The operand a node must have, or a refusal naming the member it lacks.
inline const ir::ExprPtr& required(const Emitter& em, const ir::ExprPtr& expr, std::string_view member) {
  if (!expr) refuse_ir(em.span, message::missing_member, member);
  return expr;
}

}  // namespace nrx_backend::lower
