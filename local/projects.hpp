// Helpers of the project and program operations that tests reach directly.
#pragma once

#include <string>
#include <string_view>

namespace norvane_local {

// ASCII letters in lower case and digits are kept; every run of other
// characters becomes one "-"; no "-" at either end.
std::string slugify(std::string_view source);

}  // namespace norvane_local
