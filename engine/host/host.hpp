// The host interface: what answers the engine's requests, and its error.
#pragma once

#include <concepts>
#include <expected>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "engine/core/error.hpp"
#include "engine/core/protocol.hpp"
#include "engine/ir/error.hpp"
#include "engine/state/error.hpp"

namespace nrx_host {

using nrx_core::protocol::HostRequest;
using nrx_core::protocol::HostResponse;

// The error of every host operation, effect provider and drive: one message,
// which is also its display text.
class HostError {
 public:
  explicit HostError(std::string message) : message_(std::move(message)) {}

  // Lower errors cross into the host as their display text, unwrapped.
  static HostError from(const nrx_core::error::CoreError& error) { return HostError(error.display()); }
  static HostError from(const nrx_ir::IrError& error) { return HostError(error.display()); }
  static HostError from(const nrx_state::error::StateError& error) { return HostError(error.display()); }

  const std::string& display() const { return message_; }

  bool operator==(const HostError&) const = default;

 private:
  std::string message_;
};
static_assert(nrx_base::DisplayedError<HostError>);

// A host performs one request and answers it. It is used by one caller at a
// time and called directly (no virtual dispatch): the engine's driver takes
// the SQLite host itself, and the engine's own tests drive scripted hosts
// through templates over this concept.
template <class H>
concept Host = requires(H& host, HostRequest request) {
  { host.handle(std::move(request)) } -> std::same_as<std::expected<HostResponse, HostError>>;
};

}  // namespace nrx_host
