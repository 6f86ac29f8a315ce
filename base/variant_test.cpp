// Checked when this file compiles.
#include "base/variant.hpp"

namespace nrx_base {
namespace {

struct A {};
struct B {};
enum class Kind { A, B };
using V = std::variant<A, B>;

static_assert(kinds_name_alternatives<V, Names<Kind::A, A>, Names<Kind::B, B>>);
static_assert(!kinds_name_alternatives<V, Names<Kind::A, B>, Names<Kind::B, A>>);  // swapped
static_assert(!kinds_name_alternatives<V, Names<Kind::A, A>>);                     // one left out

}  // namespace
}  // namespace nrx_base
