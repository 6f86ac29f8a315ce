// A kind enumeration kept beside a variant: `kind()` casts the variant's index
// to the enumeration, so the two must list their members in the same order.
#pragma once

#include <cstddef>
#include <type_traits>
#include <variant>

namespace nrx_base {

// One enumerator with the alternative it stands for.
template <auto kind, class Alternative>
struct Names {};

// True when the pairs cover every alternative of `Variant` and each enumerator
// is the index of its alternative.
template <class Variant, class... Pairs>
inline constexpr bool kinds_name_alternatives = false;

template <class Variant, auto... kinds, class... Alternatives>
inline constexpr bool kinds_name_alternatives<Variant, Names<kinds, Alternatives>...> =
    sizeof...(kinds) == std::variant_size_v<Variant> &&
    (std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(kinds), Variant>,
                    Alternatives> &&
     ...);

}  // namespace nrx_base
