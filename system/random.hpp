// Random tokens for secrets and names no one can guess.
#pragma once

#include <string>

namespace norvane_system::paths {

// 24 random bytes as 48 lower-case hexadecimal digits. A failing random
// source ends the program.
std::string random_token();

}  // namespace norvane_system::paths
