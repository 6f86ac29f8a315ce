/*
 * Checks the host protocol's fixed tables: request and response names in variant order, which
 * responses each request accepts, which responses wake a suspended execution, the format of ids
 * the engine builds, and the display text of every CoreError kind. Two helpers build one value of
 * each request and response kind in variant order. The table tests walk those values and compare
 * them against expected names, pair by pair where needed.
 */
#include "engine/core/protocol.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "engine/core/error.hpp"

namespace nrx_core::protocol {
namespace {

using error::CoreError;

// Default payloads are enough because the tests read only each request's kind, through name() and
// accepts(). The list order must match the variant order that NamesFollowTheVariantOrder asserts.
std::vector<HostRequest> one_request_of_each_kind() {
  return {
      {HostRequest::PersistCheckpoint{}}, {HostRequest::RunEffect{}},    {HostRequest::PersistEffect{}},
      {HostRequest::RegisterTimer{}},     {HostRequest::RegisterWait{}}, {HostRequest::CreateChild{}},
      {HostRequest::FetchArtifact{}},
  };
}

// The payload arguments (1, "x", "{}") are placeholders. The tests look only at each response's
// kind, in variant order.
std::vector<HostResponse> one_response_of_each_kind() {
  return {HostResponse::ack(),
          HostResponse::persist_confirmed(1),
          HostResponse::effect_result(Value()),
          HostResponse::effect_failed("x"),
          HostResponse::event_payload(Value()),
          HostResponse::timer_fired(),
          HostResponse::child_result(Value()),
          HostResponse::cancel(),
          HostResponse::artifact("{}")};
}

TEST(Protocol, NamesFollowTheVariantOrder) {
  std::vector<std::string> requests, responses;
  for (const auto& r : one_request_of_each_kind()) requests.emplace_back(r.name());
  for (const auto& r : one_response_of_each_kind()) responses.emplace_back(r.name());
  EXPECT_EQ(requests, (std::vector<std::string>{"persist_checkpoint", "run_effect", "persist_effect", "register_timer",
                                                "register_wait", "create_child", "fetch_artifact"}));
  EXPECT_EQ(responses,
            (std::vector<std::string>{"ack", "persist_confirmed", "effect_result", "effect_failed", "event_payload",
                                      "timer_fired", "child_result", "cancel", "artifact"}));
}

// Every pairing is tested, seven requests by nine responses, so 63 checks. A response absent from
// a row must be refused; fetch_artifact's empty row means it accepts none of the nine.
TEST(Protocol, EachRequestAcceptsItsAnswers) {
  // Row: request, then the responses it accepts, by name.
  const std::map<std::string, std::set<std::string>> accepted = {
      {"persist_checkpoint", {"persist_confirmed", "ack"}},
      {"run_effect", {"effect_result", "effect_failed"}},
      {"persist_effect", {"ack"}},
      {"register_timer", {"ack"}},
      {"register_wait", {"ack"}},
      {"create_child", {"ack"}},
      {"fetch_artifact", {}},
  };
  for (const auto& request : one_request_of_each_kind()) {
    for (const auto& response : one_response_of_each_kind()) {
      // at() throws for a request name missing from the table, so a new request kind makes the
      // test fail until it gets a row.
      bool expected = accepted.at(std::string(request.name())).contains(std::string(response.name()));
      // The streamed names identify the failing pair, such as "run_effect / ack".
      EXPECT_EQ(accepts(request, response), expected) << request.name() << " / " << response.name();
    }
  }
}

TEST(Protocol, OnlyEventsTimersChildrenAndCancelWake) {
  std::set<std::string> wakes;
  for (const auto& response : one_response_of_each_kind()) {
    if (is_wake(response)) wakes.emplace(response.name());
  }
  // The other five responses (ack, persist_confirmed, effect_result, effect_failed, artifact) must
  // report no wake.
  EXPECT_EQ(wakes, (std::set<std::string>{"event_payload", "timer_fired", "child_result", "cancel"}));
}

TEST(Protocol, EngineMadeIds) {
  struct Row {
    std::string made;
    std::string expected;
  };
  // The site is built once so that branch_id's row extends the same text: "run1:3:0" plus branch 1
  // gives "run1:3:0:1".
  std::string site = group_site("run1", 3, 0);
  // Worked shapes: wait_id puts a double colon before the number ("run1:approve::7"). invoke_id
  // leaves out its third argument when it is 0 ("run1:invoke:12") and appends it otherwise
  // ("run1:invoke:12:2").
  const Row rows[] = {
      {idempotency_key("run1", "charge"), "run1:charge"},
      {wait_id("run1", "approve", 7), "run1:approve::7"},
      {invoke_id("run1", 12, 0), "run1:invoke:12"},
      {invoke_id("run1", 12, 2), "run1:invoke:12:2"},
      {child_execution_id(invoke_id("run1", 12, 0)), "child:run1:invoke:12"},
      {site, "run1:3:0"},
      {branch_id(site, 1), "run1:3:0:1"},
      {group_site("run1", 3, 2), "run1:3:2"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.made, row.expected);
}

TEST(CoreErrorText, EveryVariantDisplaysItsText) {
  struct Row {
    CoreError error;
    std::string text;
  };
  const Row rows[] = {
      {{CoreError::Ir{nrx_ir::IrError{nrx_ir::IrError::NoFunctions{}}}}, "artifact has no functions"},
      {{CoreError::ArtifactPinned{"old", "new"}}, "continuation is pinned to artifact `old`, got `new`"},
      {{CoreError::FormatVersion{2, 1}}, "continuation format version 2 is incompatible with engine format 1"},
      {{CoreError::HostProtocolVersionRequired{}}, "host_protocol_version is required"},
      {{CoreError::UnsupportedHostProtocolVersion{3, 1}}, "unsupported host_protocol_version 3 (engine supports 1)"},
      {{CoreError::LanguageMismatch{"py.subset.v1", "ts.subset.v1"}},
       "continuation language_semantics_version `py.subset.v1` does not match artifact `ts.subset.v1`"},
      {{CoreError::ResumeFrames{"frame function 9 is missing"}}, "frame function 9 is missing"},
      {{CoreError::ResponseMismatch{"ack", "run_effect"}},
       "host response `ack` does not match outstanding request `run_effect`"},
      {CoreError::stack_underflow(), "operand stack underflow"},
      {CoreError::runtime("nested concurrent groups are not supported"), "nested concurrent groups are not supported"},
      {CoreError::unknown_instruction(4, 17), "unknown instruction in function 4 at pc 17"},
      {CoreError::no_active_frame(), "no active frame"},
  };
  // The twelve rows and this count of twelve kinds are kept in step, so adding a CoreError kind
  // stops compilation until the assert and the table are both updated.
  static_assert(std::variant_size_v<CoreError::Kind> == 12);
  for (const Row& row : rows) EXPECT_EQ(row.error.display(), row.text);
}

}  // namespace
}  // namespace nrx_core::protocol
