// The host interface: what answers the engine's requests, and its error.
#pragma once

#include <concepts>
#include <expected>
#include <string>
#include <utility>

#include "engine/core/error.hpp"
#include "engine/core/protocol.hpp"
#include "engine/ir/error.hpp"
#include "engine/state/error.hpp"

namespace nrx_host {

using nrx_core::protocol::HostRequest;
using nrx_core::protocol::HostResponse;

// The error of every host operation, effect provider and drive: one message,
// which is also its display text.
struct HostError {
  std::string message;

  // Lower errors cross into the host as their display text, unwrapped.
  static HostError from(const nrx_core::error::CoreError& error) { return {error.message()}; }
  static HostError from(const nrx_ir::IrError& error) { return {error.message()}; }
  static HostError from(const nrx_state::error::StateError& error) { return {nrx_state::error::to_string(error)}; }

  bool operator==(const HostError&) const = default;
};

// A host performs one request and answers it. It is used by one caller at a
// time and called directly (no virtual dispatch): drivers are templates over it.
template <class H>
concept Host = requires(H& host, HostRequest request) {
  { host.handle(std::move(request)) } -> std::same_as<std::expected<HostResponse, HostError>>;
};

}  // namespace nrx_host
