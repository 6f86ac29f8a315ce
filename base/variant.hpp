// A kind enumeration kept beside a variant: `kind()` casts the variant's index
// to the enumeration, so the two must list their members in the same order.
// `Tagged` gives every such type the same accessors; `kinds_name_alternatives`
// checks the order at compile time.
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

// The accessors of a struct `Self` that holds a variant `data` and a `Kind`
// enumeration in the variant's order: derive from `Tagged<Self>`.
template <class Self>
struct Tagged {
  auto kind() const { return static_cast<typename Self::Kind>(self().data.index()); }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(self().data);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&self().data);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&self().data);
  }

 private:
  const Self& self() const { return static_cast<const Self&>(*this); }
  Self& self() { return static_cast<Self&>(*this); }
};

}  // namespace nrx_base
