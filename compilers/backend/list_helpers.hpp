// The shared helpers that walk a list (search, join, slice, the least and
// the greatest, sum, sort), each written once in the core IR under each
// language's rules. Each takes the list first.
#pragma once

#include "compilers/backend/builtins.hpp"
#include "compilers/backend/helper_text.hpp"

namespace nrx_backend::helpers {

using builtins::Helper;
using builtins::Lang;

// Each takes the list and the value sought.
Helper contains(Lang lang);
Helper index_of(Lang lang);

// The list and a test, a closure of one argument (TypeScript's also takes
// the index and the list).
Helper find_index(Lang lang);

// The list and the separator.
Helper join(Lang lang);

// The list, the start and the end.
Helper slice(Lang lang);

// Each takes the list and a key, a closure of one argument, or null for the
// items themselves.
Helper min_of(Lang lang);
Helper max_of(Lang lang);

// The list and the start of the total.
Helper sum(Lang lang);

// The list and the order, a closure of two arguments: order(a, b) > 0 puts
// b before a.
Helper sort(Lang lang);

}  // namespace nrx_backend::helpers
