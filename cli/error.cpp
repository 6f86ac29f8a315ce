/*
 * Builds CliError values: plain gives a titled error with one Reason detail, parse_failure gives
 * an untitled raw error with exit code 2, and the rvalue-only builders each change one part and
 * move the whole error onward. reason prefers the message over a Reason detail.
 */
#include "cli/error.hpp"

namespace norvane_cli {
namespace {

constexpr std::string_view kPlainTitle = "Command failed";
constexpr std::string_view kReasonLabel = "Reason";
constexpr std::int32_t kParseFailureCode = 2;

}  // namespace

CliError CliError::plain(std::string reason) {
  return CliError(std::string(kPlainTitle)).detail(std::string(kReasonLabel), std::move(reason));
}

CliError CliError::parse_failure(std::string text) {
  CliError error{std::string()};
  error.message_ = std::move(text);
  error.code_ = kParseFailureCode;
  error.raw_ = true;
  return error;
}

std::optional<std::string> CliError::reason() const {
  if (message_) return *message_;
  for (const Detail& detail : details_) {
    // The first Reason detail wins, and any later ones are ignored.
    if (detail.label == kReasonLabel) return detail.value;
  }
  return std::nullopt;
}

CliError CliError::detail(std::string label, std::string value) && {
  details_.push_back(Detail{std::move(label), std::move(value)});
  return std::move(*this);
}

CliError CliError::message(std::string text) && {
  message_ = std::move(text);
  return std::move(*this);
}

CliError CliError::hint(std::string text) && {
  hint_ = std::move(text);
  return std::move(*this);
}

}  // namespace norvane_cli
