/*
 * Checks the host contract from both sides: HostError carries lower errors as their display text,
 * and the Host concept demands a handle returning exactly std::expected<HostResponse, HostError>.
 * A generic driver alternates run_until_host with handle until the engine stops asking.
 */
#include "engine/host/host.hpp"

#include <gtest/gtest.h>

#include "engine/core/test_support.hpp"

namespace nrx_host {
namespace {

using nrx_core::test::FunctionBuilder;

// Confirms every checkpoint; refuses everything else.
struct ConfirmingHost {
  int handled = 0;
  std::expected<HostResponse, HostError> handle(HostRequest request) {
    ++handled;
    if (const auto* persist = request.get_if<HostRequest::PersistCheckpoint>()) {
      // Confirms the same revision the engine asked to persist.
      return HostResponse::persist_confirmed(persist->revision);
    }
    return std::unexpected(HostError{"no effect for `" + std::string(request.name()) + "`"});
  }
};
static_assert(Host<ConfirmingHost>);

struct NotAHost {
  // Returns a bare HostResponse rather than the expected wrapper, so the concept rejects it.
  HostResponse handle(HostRequest) { return HostResponse::ack(); }
};
static_assert(!Host<NotAHost>);

TEST(HostError, CarriesLowerErrorsAsTheirText) {
  EXPECT_EQ(HostError::from(nrx_core::error::CoreError::stack_underflow()).display(), "operand stack underflow");
  EXPECT_EQ(HostError::from(nrx_ir::IrError{nrx_ir::IrError::EmptyArtifactHash{}}).display(),
            "artifact hash must not be empty");
  EXPECT_EQ(HostError::from(nrx_state::error::StateError::invalid("bool value")).display(),
            "continuation encoding is invalid: bool value");
}

// A driver written against the concept runs an engine to its end.
template <Host H>
nrx_core::engine::EngineOutcome drive(H& host, nrx_core::engine::Engine& engine) {
  for (;;) {
    auto outcome = engine.run_until_host(nrx_core::engine::kDriverBudget);
    auto* request = outcome.get_if<nrx_core::engine::EngineOutcome::Request>();
    // Any outcome other than a request, whether completion or failure, ends the drive.
    if (!request) return outcome;
    auto response = host.handle(std::move(request->request));
    // A refused request, or a response the engine rejects, stops the loop and hands back the
    // request outcome itself, so the caller sees which request stopped it.
    if (!response || !engine.apply_host_response(std::move(*response))) return outcome;
  }
}

TEST(Host, AnswersTheEngine) {
  auto engine = nrx_core::test::start(nrx_core::test::program(FunctionBuilder().num(2).num(3).mul().ret()));
  ASSERT_TRUE(engine);
  ConfirmingHost host;
  EXPECT_EQ(nrx_core::test::show(drive(host, *engine)), "completed 6");
  // Completing with one handled request means that request was answered, and this host answers
  // only checkpoints; any other request would have been refused and left the drive stopped at it.
  EXPECT_EQ(host.handled, 1);
}

}  // namespace
}  // namespace nrx_host
