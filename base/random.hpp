// Random bytes from the kernel, for tokens and identifiers.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <span>
#include <system_error>

namespace nrx_base::random {

// A random source of getrandom's shape, so that a test can stand in for the kernel.
using Source = ssize_t (*)(void* buffer, std::size_t length, unsigned int flags);

// Fills `bytes` from the kernel's random source. An interrupted or short read
// is continued; a failure is returned as the system's error, and a source that
// gives nothing at all counts as an I/O error rather than being asked forever.
std::expected<void, std::error_code> fill(std::span<unsigned char> bytes);
std::expected<void, std::error_code> fill(std::span<unsigned char> bytes, Source source);

}  // namespace nrx_base::random
