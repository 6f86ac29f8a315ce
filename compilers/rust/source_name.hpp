// The name nrx-rust-compile gives the file it compiles: `norvane` hands it a
// temporary copy named "norvane-{token}-{name}", and spans and refusals name
// only the name, so one source always gives one artifact.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>

namespace nrx_rust {

inline std::string source_name(std::string_view path) {
  constexpr std::string_view kTempPrefix = "norvane-";
  constexpr std::size_t kTokenLength = 48;
  const auto lower_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  const std::string name = std::filesystem::path(path).filename().string();
  const std::size_t token_end = kTempPrefix.size() + kTokenLength;
  if (name.size() > token_end + 1 && name.starts_with(kTempPrefix) && name[token_end] == '-' &&
      std::all_of(name.begin() + kTempPrefix.size(), name.begin() + token_end, lower_hex)) {
    return name.substr(token_end + 1);
  }
  return std::string(path);
}

}  // namespace nrx_rust
