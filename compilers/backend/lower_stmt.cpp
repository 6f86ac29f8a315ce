#include "compilers/backend/lower_stmt.hpp"

#include <algorithm>
#include <memory>

#include "compilers/backend/lower_expr.hpp"
#include "compilers/backend/lower_jumps.hpp"
#include "compilers/backend/lower_yields.hpp"

namespace nrx_backend::lower {
namespace {

void statement(Emitter& em, const ir::Stmt& stmt);

void declare(Emitter& em, const ir::Declare& node) {
  const BindingInfo& info = em.program.names().bindings.at(node.binding);
  if (info.captured && !info.hoisted) {
    env_of(em, node.binding);
    make_cell(em, node.binding, [&] {
      if (node.init) {
        expr(em, *node.init);
      } else {
        load_undefined(em);
      }
    });
  } else if (node.init) {
    store_binding(em, node.binding, [&] { expr(em, *node.init); });
  } else if (!info.captured && info.scope != &em.fn.def->body) {
    // A cell starts undefined, and so does a plain local of the
    // function's body in a new frame; one in an inner block may hold
    // the previous iteration's value.
    store_binding(em, node.binding, [&] { load_undefined(em); });
  }
}

void assign(Emitter& em, const ir::Assign& node) {
  const ir::Expr& target = *required(em, node.target, "target");
  const ir::Expr& value = *required(em, node.value, "value");
  Where where(em, target.span);
  auto compute = [&] {
    expr(em, value);
    if (node.op) binary_op(em, *node.op);
  };
  if (auto* ref = std::get_if<ir::BindingRef>(&target.node)) {
    store_binding(em, ref->binding, [&] {
      if (node.op) load_binding(em, ref->binding);
      compute();
    });
  } else if (auto* member = std::get_if<ir::Member>(&target.node)) {
    check_string(em.program.noted(), member->key, em.span, message::key_too_long);
    const ir::Expr& object = *required(em, member->object, "object");
    if (!node.op) {
      expr(em, object);
    } else if (is_stable(em, object)) {
      expr(em, object);
      expr(em, object);
      emit(em, I::GetProp{member->key});
    } else {
      Temp held(em);
      expr(em, object);
      emit(em, I::StoreLocal{held.local});
      emit(em, I::LoadLocal{held.local});
      emit(em, I::LoadLocal{held.local});
      emit(em, I::GetProp{member->key});
    }
    compute();
    emit(em, I::SetProp{member->key});
    emit(em, I::Pop{});
  } else if (auto* index = std::get_if<ir::Index>(&target.node)) {
    const ir::Expr& object = *required(em, index->object, "object");
    const ir::Expr& position = *required(em, index->index, "index");
    if (!node.op) {
      expr(em, object);
      expr(em, position);
    } else {
      // Each part evaluated once, in order, then loaded twice.
      std::optional<Temp> held_object, held_position;
      auto keep = [&](const ir::Expr& part, std::optional<Temp>& held) {
        if (is_stable(em, part)) return;
        held.emplace(em);
        expr(em, part);
        emit(em, I::StoreLocal{held->local});
      };
      auto reload = [&](const ir::Expr& part, std::optional<Temp>& held) {
        if (held) {
          emit(em, I::LoadLocal{held->local});
        } else {
          expr(em, part);
        }
      };
      keep(object, held_object);
      keep(position, held_position);
      reload(object, held_object);
      reload(position, held_position);
      reload(object, held_object);
      reload(position, held_position);
      emit(em, I::GetIndex{});
    }
    compute();
    emit(em, I::SetIndex{});
    emit(em, I::Pop{});
  } else {
    refuse_ir(em.span, message::bad_target);
  }
}

void if_statement(Emitter& em, const ir::If& node) {
  Label otherwise = label(em);
  branch(em, *required(em, node.test, "test"), false, otherwise);
  block(em, node.then);
  if (node.otherwise.empty()) {
    bind(em, otherwise);
    return;
  }
  Label end = label(em);
  jump(em, I::Jump{0}, end);
  bind(em, otherwise);
  block(em, node.otherwise);
  bind(em, end);
}

// A loop in a finally where no yield can go: its rounds would all run in
// one stretch of the budget, on the way out of the try.
void note_finally_loop(Emitter& em) {
  if (em.finally_depth > 0 && !em.may_yield) em.finally_loops.push_back(em.span);
}

void while_statement(Emitter& em, const ir::Stmt& stmt, const ir::While& node) {
  note_finally_loop(em);
  // The init's bindings belong to the loop: test, update and body see them.
  enter_scope(em, node.init, {});
  for (const ir::Stmt& init : node.init) statement(em, init);
  std::optional<Chunk> chunk = chunk_of(em, stmt);
  Label head = label(em), next = label(em), exit = label(em), again = label(em);
  LoopSite site;
  site.node = &stmt;
  site.chunk = chunk;
  // A chunked loop counts its rounds down in `left` and yields at zero.
  std::optional<Temp> left;
  if (chunk) {
    left.emplace(em);
    if (chunk->yield_first) yield_here(em);
    load_const(em, ConstValue{static_cast<double>(chunk->first)});
    emit(em, I::StoreLocal{left->local});
    site.entry.first = pc(em);
    jump(em, I::Jump{0}, head);
    bind(em, again);
    site.wrap.second = pc(em);
    load_const(em, ConstValue{static_cast<double>(chunk->every)});
    emit(em, I::StoreLocal{left->local});
  }
  bind(em, head);
  site.head = pc(em);
  site.entry.second = site.head;
  if (node.test) branch(em, *node.test, false, exit);
  {
    InContext loop(em, Context::loop_of(node.label, exit, next));
    block(em, node.body);
  }
  bind(em, next);
  if (node.fresh) {
    // Closures made in this iteration keep its cells; the next iteration
    // starts from copies of their values.
    for (ir::BindingId binding : em.program.names().scopes[&node.init].declared) {
      auto env = em.envs.find(binding);
      if (env == em.envs.end()) continue;
      make_cell(em, binding, [&] {
        emit(em, I::LoadLocal{env->second});
        emit(em, I::EnvGet{0});
      });
    }
  }
  block(em, node.update);
  bool goes_round = em.reachable;
  if (chunk && goes_round) {
    emit(em, I::LoadLocal{left->local});
    load_const(em, ConstValue{1.0});
    emit(em, I::Sub{});
    emit(em, I::StoreLocal{left->local});
    emit(em, I::LoadLocal{left->local});
    site.back = pc(em);
    jump(em, I::JumpIfTrue{0}, head);
    yield_here(em);
    site.wrap.first = pc(em);
    jump(em, I::Jump{0}, again);
  } else {
    site.back = pc(em);
    jump(em, I::Jump{0}, head);
  }
  bind(em, exit);
  exit_scope(em, node.init);
  if (goes_round) record_loop(em, site);
}

// The loop variable from the element at `position`, then the body, which
// `break` leaves at `exit` and `continue` at `next`.
void loop_body(Emitter& em, const ir::ForEach& node, const Temp& array, const Temp& position, Label exit,
               Label next) {
  InContext loop(em, Context::loop_of(node.label, exit, next));
  auto element = [&] {
    emit(em, I::LoadLocal{array.local});
    emit(em, I::LoadLocal{position.local});
    emit(em, I::GetIndex{});
  };
  const BindingInfo& info = em.program.names().bindings.at(node.binding);
  if (node.declare) {
    block(
        em, node.body,
        [&](ir::BindingId binding) -> std::function<void()> {
          if (binding != node.binding) return nullptr;
          return element;
        },
        [&] {
          if (!info.captured) store_binding(em, node.binding, element);
        });
  } else {
    store_binding(em, node.binding, element);
    block(em, node.body);
  }
}

// A for_each that yields every so many elements. The array cannot change
// while it is walked (WatchIter), so its length is read once; each chunk
// walks up to `end` with the test at the bottom, and only a chunk's end
// looks at the length again.
void for_each_chunked(Emitter& em, const ir::Stmt& stmt, const ir::ForEach& node, const Chunk& chunk) {
  Temp array(em), position(em), end(em), length(em);
  expr(em, *required(em, node.iterable, "iterable"));
  emit(em, I::WatchIter{});
  emit(em, I::StoreLocal{array.local});
  Label guard = label(em), check = label(em), again = label(em), head = label(em), next = label(em),
        exit = label(em), after = label(em), clamped = label(em);
  LoopSite site;
  site.node = &stmt;
  site.chunk = chunk;
  jump(em, I::PushTry{0, std::nullopt}, guard);
  load_const(em, ConstValue{0.0});
  emit(em, I::StoreLocal{position.local});
  emit(em, I::LoadLocal{array.local});
  emit(em, I::Length{});
  emit(em, I::StoreLocal{length.local});
  if (chunk.yield_first) yield_here(em);
  load_const(em, ConstValue{static_cast<double>(chunk.first)});
  emit(em, I::StoreLocal{end.local});
  site.entry.first = pc(em);
  jump(em, I::Jump{0}, check);
  bind(em, again);
  site.wrap.second = pc(em);
  emit(em, I::LoadLocal{position.local});
  load_const(em, ConstValue{static_cast<double>(chunk.every)});
  emit(em, I::Add{});
  emit(em, I::StoreLocal{end.local});
  bind(em, check);
  site.entry.second = pc(em);
  emit(em, I::LoadLocal{end.local});
  emit(em, I::LoadLocal{length.local});
  emit(em, I::Lt{});
  jump(em, I::JumpIfTrue{0}, clamped);
  emit(em, I::LoadLocal{length.local});
  emit(em, I::StoreLocal{end.local});
  bind(em, clamped);
  emit(em, I::LoadLocal{position.local});
  emit(em, I::LoadLocal{end.local});
  emit(em, I::Lt{});
  jump(em, I::JumpIfFalse{0}, exit);
  bind(em, head);
  site.head = pc(em);
  InContext region(em, Context::region_of(RegionKind::ForEachGuard, exit));
  loop_body(em, node, array, position, exit, next);
  bind(em, next);
  bool goes_round = em.reachable;
  emit(em, I::LoadLocal{position.local});
  load_const(em, ConstValue{1.0});
  emit(em, I::Add{});
  emit(em, I::StoreLocal{position.local});
  emit(em, I::LoadLocal{position.local});
  emit(em, I::LoadLocal{end.local});
  emit(em, I::Lt{});
  site.back = pc(em);
  jump(em, I::JumpIfTrue{0}, head);
  emit(em, I::LoadLocal{position.local});
  emit(em, I::LoadLocal{length.local});
  emit(em, I::Lt{});
  jump(em, I::JumpIfFalse{0}, exit);
  yield_here(em);
  site.wrap.first = pc(em);
  jump(em, I::Jump{0}, again);
  leave_watched_loop(em, region.close(), exit, guard, after);
  if (goes_round) record_loop(em, site);
}

void for_each(Emitter& em, const ir::Stmt& stmt, const ir::ForEach& node) {
  if (!node.bound) note_finally_loop(em);
  if (std::optional<Chunk> chunk = chunk_of(em, stmt)) {
    for_each_chunked(em, stmt, node, *chunk);
    return;
  }
  Temp array(em), position(em);
  expr(em, *required(em, node.iterable, "iterable"));
  // The guard stays until every way out has removed it: the funnel at the
  // exit, and a handler that removes it and rethrows.
  emit(em, I::WatchIter{});
  emit(em, I::StoreLocal{array.local});
  Label guard = label(em), head = label(em), next = label(em), exit = label(em), after = label(em);
  jump(em, I::PushTry{0, std::nullopt}, guard);
  load_const(em, ConstValue{0.0});
  emit(em, I::StoreLocal{position.local});
  bind(em, head);
  Pc head_pc = pc(em);
  emit(em, I::LoadLocal{position.local});
  emit(em, I::LoadLocal{array.local});
  emit(em, I::Length{});
  emit(em, I::Lt{});
  Pc exit_test = pc(em);
  jump(em, I::JumpIfFalse{0}, exit);
  InContext region(em, Context::region_of(RegionKind::ForEachGuard, exit));
  loop_body(em, node, array, position, exit, next);
  bind(em, next);
  emit(em, I::LoadLocal{position.local});
  load_const(em, ConstValue{1.0});
  emit(em, I::Add{});
  emit(em, I::StoreLocal{position.local});
  Pc back = pc(em);
  bool goes_round = em.reachable;
  jump(em, I::Jump{0}, head);
  leave_watched_loop(em, region.close(), exit, guard, after);
  if (node.bound) em.bounded.push_back(BoundedLoop{head_pc, back, exit_test, *node.bound});
  if (goes_round) {
    LoopSite site;
    site.node = &stmt;
    site.head = head_pc;
    site.back = back;
    site.bound = node.bound;
    record_loop(em, site);
  }
}

// The one copy of a finally: the body's and the catch body's ends reach it
// with `rethrowing` false, a throw at `rethrow`; after it, the throw goes
// on, or the ways out that crossed the try go where they lead.
void finally_clause(Emitter& em, const ir::Block& finally, Label rethrow, Label finally_at, const Temp& rethrowing,
                    const Temp& thrown, std::vector<Destination> leaving) {
  bind(em, rethrow);
  emit(em, I::StoreLocal{thrown.local});
  load_const(em, ConstValue{true});
  emit(em, I::StoreLocal{rethrowing.local});
  bind(em, finally_at);
  // A yield here is a durable step like any in the body: on the way to a
  // rethrow the thrown value waits in its local through it.
  ++em.finally_depth;
  block(em, finally);
  --em.finally_depth;
  if (!em.reachable) return;
  Label carry_on = label(em);
  emit(em, I::LoadLocal{rethrowing.local});
  jump(em, I::JumpIfFalse{0}, carry_on);
  emit(em, I::LoadLocal{thrown.local});
  emit(em, I::Throw{});
  bind(em, carry_on);
  Context merged = Context::region_of(RegionKind::TryBody, label(em), &finally);
  merged.leaving = std::move(leaving);
  dispatch(em, merged);
}

void try_statement(Emitter& em, const ir::Try& node) {
  if (!node.handler && !node.finally) refuse_ir(em.span, message::empty_try);
  const ir::Block* finally = node.finally ? &*node.finally : nullptr;
  Label handler = label(em), rethrow = label(em), end = label(em), finally_at = label(em);
  // Every way into a finally (the body's end, the catch body's end, a throw)
  // reaches its one copy; `rethrowing` says which way out it takes.
  std::optional<Temp> rethrowing, thrown;
  if (finally) {
    rethrowing.emplace(em);
    thrown.emplace(em);
  }
  auto enter_finally = [&](bool rethrow_after) {
    if (!em.reachable) return;
    load_const(em, ConstValue{rethrow_after});
    emit(em, I::StoreLocal{rethrowing->local});
    jump(em, I::Jump{0}, finally_at);
  };
  jump(em, I::PushTry{0, std::nullopt}, node.handler ? handler : rethrow);
  InContext body_region(em, Context::region_of(RegionKind::TryBody, label(em), finally));
  block(em, node.body);
  Context body = body_region.close();
  bind(em, body.funnel);
  emit(em, I::PopTry{});
  std::vector<Destination> leaving = std::move(body.leaving);
  if (finally) {
    enter_finally(false);
  } else {
    body.leaving = leaving;
    dispatch(em, body);
    jump(em, I::Jump{0}, end);
  }
  if (node.handler) {
    bind(em, handler);
    Temp caught_value(em);
    emit(em, I::StoreLocal{caught_value.local});
    // The catch body runs under a handler of its own when a finally must
    // follow it even if it throws.
    std::optional<InContext> caught_region;
    if (finally) {
      jump(em, I::PushTry{0, std::nullopt}, rethrow);
      caught_region.emplace(em, Context::region_of(RegionKind::CatchBody, label(em), finally));
    }
    std::optional<ir::BindingId> binding = node.handler->binding;
    block(
        em, node.handler->body,
        [&](ir::BindingId declared) -> std::function<void()> {
          if (declared != binding) return nullptr;
          return [&] { emit(em, I::LoadLocal{caught_value.local}); };
        },
        [&] {
          if (binding && !em.program.names().bindings.at(*binding).captured) {
            store_binding(em, *binding, [&] { emit(em, I::LoadLocal{caught_value.local}); });
          }
        });
    if (finally) {
      Context caught = caught_region->close();
      bind(em, caught.funnel);
      emit(em, I::PopTry{});
      // A destination's code fixes where it goes next, so the two lists merge.
      for (Destination& d : caught.leaving) {
        if (std::ranges::none_of(leaving, [&](const Destination& known) { return known.code == d.code; })) {
          leaving.push_back(d);
        }
      }
      enter_finally(false);
    } else {
      jump(em, I::Jump{0}, end);
    }
  }
  if (finally) finally_clause(em, *finally, rethrow, finally_at, *rethrowing, *thrown, std::move(leaving));
  bind(em, end);
}

void statement(Emitter& em, const ir::Stmt& stmt) {
  auto emit_node = [&](const auto& node) {
    using T = std::decay_t<decltype(node)>;
    if constexpr (std::is_same_v<T, ir::Declare>) {
      declare(em, node);
    } else if constexpr (std::is_same_v<T, ir::Assign>) {
      assign(em, node);
    } else if constexpr (std::is_same_v<T, ir::ExprStmt>) {
      expr(em, *required(em, node.value, "value"));
      emit(em, I::Pop{});
    } else if constexpr (std::is_same_v<T, ir::Push>) {
      expr(em, *required(em, node.array, "array"));
      expr(em, *required(em, node.value, "value"));
      emit(em, I::ArrayPush{});
      emit(em, I::Pop{});
    } else if constexpr (std::is_same_v<T, ir::If>) {
      if_statement(em, node);
    } else if constexpr (std::is_same_v<T, ir::While>) {
      while_statement(em, stmt, node);
    } else if constexpr (std::is_same_v<T, ir::ForEach>) {
      for_each(em, stmt, node);
    } else if constexpr (std::is_same_v<T, ir::Break> || std::is_same_v<T, ir::Continue> ||
                         std::is_same_v<T, ir::Return>) {
      leave(em, stmt);
    } else if constexpr (std::is_same_v<T, ir::Throw>) {
      expr(em, *required(em, node.value, "value"));
      emit(em, I::Throw{});
    } else if constexpr (std::is_same_v<T, ir::Try>) {
      try_statement(em, node);
    } else if constexpr (std::is_same_v<T, ir::BlockStmt>) {
      block(em, node.body);
    }
  };
  at_site(em, stmt, [&] { std::visit(emit_node, stmt.node); });
}

}  // namespace

void block(Emitter& em, const ir::Block& body, const Initial& initial, const std::function<void()>& prologue) {
  enter_scope(em, body, initial);
  if (prologue) prologue();
  for (const ir::Stmt& stmt : body) statement(em, stmt);
  exit_scope(em, body);
}

}  // namespace nrx_backend::lower
