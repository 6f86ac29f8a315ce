// A service file that reaches into a sibling module.
#include "cli/output.hpp"
