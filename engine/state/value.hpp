#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace nrx_state::value {

// The engine's runtime value. Inside a running execution collections live in
// heap cells and values name them by `Ref`; plain trees (inline `Object` and
// `Array`) exist only at host boundaries and before absorption.
class Value {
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
  // Out of line: g++ 12 warns falsely (-Wmaybe-uninitialized,
  // -Warray-bounds) about other alternatives wherever it inlines the
  // variant's copies and moves into callers.
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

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

  Kind kind() const { return static_cast<Kind>(data.index()); }
  template <class T>
  bool is() const { return std::holds_alternative<T>(data); }
  template <class T>
  T* get_if() { return std::get_if<T>(&data); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&data); }

  // Plain equality of two values as they are: numbers by bit pattern except
  // that every NaN equals every NaN, refs by index. Consults no heap and
  // allocates nothing for values of ordinary depth.
  static bool eq(const Value& a, const Value& b);

  Data data;

 private:
  void dismantle() noexcept;
};

}  // namespace nrx_state::value
