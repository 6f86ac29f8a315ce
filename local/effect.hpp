// The HTTP effect callback: each effect a drive runs is announced on standard
// output and posted to the effect server, whose reply is its result.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "engine/host-sqlite/host.hpp"
#include "http.hpp"
#include "output.hpp"
#include "service_state.hpp"

namespace norvane_local {

using nrx_host::HostError;
using nrx_state::value::Value;

// Where an effect callback URL points: plain HTTP only.
struct EffectTarget {
  std::string host;  // as written, brackets of an IPv6 literal included
  std::string port;
  std::string path;  // "/" when the URL has none
};

std::expected<EffectTarget, HostError> parse_effect_url(std::string_view url);

// The request bytes of one callback.
std::string effect_request(const EffectTarget& target, std::string_view secret, std::string_view body);

inline constexpr std::chrono::seconds kEffectReadTimeout{60};
// A reply is bounded like a request body.
inline constexpr std::size_t kEffectReplyLimit = kBodyLimit;

// Sends the request on a fresh connection and reads the reply until the
// server closes it, waiting at most kEffectReadTimeout for each read; a reply
// above kEffectReplyLimit bytes fails.
std::expected<std::string, HostError> call_effect(const EffectTarget& target, std::string_view request);

// The result in a reply: its "error" text fails, else its "value" (null
// when absent). The status line and headers are not looked at.
std::expected<Value, HostError> effect_reply_value(std::string_view reply);

// The EffectProvider of one drive. Each effect goes out under the execution
// it runs for: a child run inside the drive has its own id and the program it
// was invoked as, so that the effect server finds the child's handler; the
// driven execution itself runs as the program the request named.
class HttpEffectProvider {
 public:
  HttpEffectProvider(std::string program_id, EffectEndpoint endpoint, Emitter emitter)
      : program_id_(std::move(program_id)), endpoint_(std::move(endpoint)), emitter_(std::move(emitter)) {}

  std::expected<Value, HostError> operator()(std::string_view key, const Value& input,
                                             const nrx_host_sqlite::EffectCaller& caller);

 private:
  std::string program_id_;
  EffectEndpoint endpoint_;
  Emitter emitter_;
};

}  // namespace norvane_local
