// CliError: the one error type of every operation of `norvane`.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace norvane_cli {

// A labelled fact of an error, printed as one aligned line.
struct Detail {
  std::string label;
  std::string value;
};

// Built step by step so a call site reads as one expression:
//   CliError("Not authenticated").detail("Reason", why).hint(what_next)
class CliError {
 public:
  explicit CliError(std::string title) : title_(std::move(title)) {}

  // "Command failed" with one "Reason" detail.
  static CliError plain(std::string reason);
  // A command-line parser failure: printed alone, unchanged, exit code 2.
  static CliError parse_failure(std::string text);

  CliError detail(std::string label, std::string value) &&;
  CliError message(std::string text) &&;
  CliError hint(std::string text) &&;

  const std::string& title() const { return title_; }
  // The text form of an error is its title alone.
  const std::string& display() const { return title_; }
  const std::vector<Detail>& details() const { return details_; }
  // What the error says beyond its title: its message, else its "Reason"
  // detail; none when it has neither.
  std::optional<std::string> reason() const;
  const std::optional<std::string>& message() const { return message_; }
  const std::optional<std::string>& hint() const { return hint_; }
  std::int32_t code() const { return code_; }
  // Print the message alone instead of the rendered form.
  bool raw() const { return raw_; }

 private:
  std::string title_;
  std::vector<Detail> details_;
  std::optional<std::string> message_;
  std::optional<std::string> hint_;
  std::int32_t code_ = 1;
  bool raw_ = false;
};

static_assert(nrx_base::DisplayedError<CliError>);

template <class T = void>
using CliResult = std::expected<T, CliError>;

}  // namespace norvane_cli
