// The sizes of the tests' long runs. Under the sanitizers every engine step
// and every stored checkpoint costs many times more, so the long-loop and
// differential tables run there at sizes that still reach every path (a
// loop that yields several times, a sort that merges); the plain build runs
// them at full size. Compiled into tests only.
#pragma once

namespace nrx_base::test {

#ifdef __SANITIZE_ADDRESS__
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// `full` in the plain build, `sanitized` under the sanitizers.
constexpr int sized(int full, int sanitized) { return kSanitized ? sanitized : full; }

}  // namespace nrx_base::test
