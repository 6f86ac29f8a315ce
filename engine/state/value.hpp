#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/variant.hpp"


namespace nrx_state::value {

// The engine's runtime value. Inside a running execution collections live in
// heap cells and values name them by `Ref`; plain trees (inline `Object` and
// `Array`) exist only at host boundaries and before absorption.
class Value : public nrx_base::Tagged<Value> {
 public:
  struct Undefined {
    bool operator==(const Undefined&) const = default;
  };
  struct Null {
    bool operator==(const Null&) const = default;
  };
  using Bool = bool;
  using Number = double;
  using String = std::string;
  // std::string orders keys by their unsigned bytes, which is the order the
  // value JSON writes them in.
  using Object = std::map<std::string, Value>;
  using Array = std::vector<Value>;
  struct Ref {
    std::uint32_t index = 0;
    bool operator==(const Ref&) const = default;
  };

  // Alternatives in tag order 0 to 7.
  using Data = std::variant<Undefined, Null, Bool, Number, String, Object, Array, Ref>;
  enum class Kind : std::uint8_t { Undefined, Null, Bool, Number, String, Object, Array, Ref };

  Value() = default;
  explicit Value(Data data) : data(std::move(data)) {}
  // Values that own nothing are copied inline; strings and collections go
  // out of line, where g++ 12 cannot see them from callers and so does not
  // warn falsely (-Wmaybe-uninitialized, -Warray-bounds) about other
  // alternatives.
  Value(const Value& other) : data(other.owns_nothing() ? other.plain_data() : copy_data(other.data)) {}
  Value(Value&& other) noexcept
      : data(other.owns_nothing() ? other.plain_data() : move_data(std::move(other.data))) {}
  Value& operator=(const Value& other) {
    if (owns_nothing() && other.owns_nothing()) return assign_plain(other);
    return copy_assign(other);
  }
  Value& operator=(Value&& other) noexcept {
    if (owns_nothing() && other.owns_nothing()) return assign_plain(other);
    return move_assign(std::move(other));
  }
  ~Value() {
    if (is<Array>() || is<Object>()) dismantle();
  }

  static Value undefined() { return Value(); }
  static Value null() { return Value(std::in_place_type<Null>); }
  static Value boolean(bool b) { return Value(std::in_place_type<Bool>, b); }
  static Value number(double n) { return Value(std::in_place_type<Number>, n); }
  static Value string(std::string s) { return Value(std::in_place_type<String>, std::move(s)); }
  static Value object(Object members = {}) { return Value(std::in_place_type<Object>, std::move(members)); }
  static Value array(Array elements = {}) { return Value(std::in_place_type<Array>, std::move(elements)); }
  static Value ref(std::uint32_t index) { return Value(std::in_place_type<Ref>, Ref{index}); }

  template <class T, class... Args>
  explicit Value(std::in_place_type_t<T> type, Args&&... args) : data(type, std::forward<Args>(args)...) {}


  // Plain equality of two values as they are: numbers by bit pattern except
  // that every NaN equals every NaN, refs by index. Consults no heap and
  // allocates nothing for values of ordinary depth.
  static bool eq(const Value& a, const Value& b);

  Data data;

 private:
  // Undefined, Null, Bool, Number and Ref hold no memory of their own.
  bool owns_nothing() const {
    const Kind k = kind();
    return k <= Kind::Number || k == Kind::Ref;
  }
  // A fresh Data holding the same alternative as this value, which owns nothing.
  Data plain_data() const noexcept {
    switch (kind()) {
      case Kind::Null: return Data(std::in_place_index<1>);
      case Kind::Bool: return Data(std::in_place_index<2>, *std::get_if<Bool>(&data));
      case Kind::Number: return Data(std::in_place_index<3>, *std::get_if<Number>(&data));
      case Kind::Ref: return Data(std::in_place_index<7>, *std::get_if<Ref>(&data));
      default: return Data();
    }
  }
  Value& assign_plain(const Value& other) noexcept {
    if (this != &other) {
      std::destroy_at(&data);
      std::construct_at(&data, other.plain_data());
    }
    return *this;
  }
  static Data copy_data(const Data& data);
  static Data move_data(Data&& data) noexcept;
  Value& copy_assign(const Value& other);
  Value& move_assign(Value&& other) noexcept;
  void dismantle() noexcept;
};
static_assert(nrx_base::kinds_name_alternatives<
    Value::Data,
    nrx_base::Names<Value::Kind::Undefined, Value::Undefined>,
    nrx_base::Names<Value::Kind::Null, Value::Null>,
    nrx_base::Names<Value::Kind::Bool, Value::Bool>,
    nrx_base::Names<Value::Kind::Number, Value::Number>,
    nrx_base::Names<Value::Kind::String, Value::String>,
    nrx_base::Names<Value::Kind::Object, Value::Object>,
    nrx_base::Names<Value::Kind::Array, Value::Array>,
    nrx_base::Names<Value::Kind::Ref, Value::Ref>>);


}  // namespace nrx_state::value
