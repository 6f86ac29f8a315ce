/*
 * Fills 24 bytes from the system random source and writes each one as two lower-case hexadecimal
 * digits, giving a 48-character token; a failed fill prints a message and aborts.
 */
#include "system/random.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "base/random.hpp"

namespace norvane_system::paths {
namespace {

constexpr std::size_t kTokenBytes = 24;

}  // namespace

std::string random_token() {
  std::array<unsigned char, kTokenBytes> bytes{};
  if (!nrx_base::random::fill(bytes)) {
    std::fputs("norvane: the system random source failed\n", stderr);
    std::abort();
  }
  std::string token;
  token.reserve(2 * bytes.size());
  for (const unsigned char byte : bytes) token += fmt::format("{:02x}", byte);
  return token;
}

}  // namespace norvane_system::paths
