// The reader is instantiated here only. g++ 12 reports a false
// maybe-uninitialized inside std::variant when it inlines it; the pragma must
// come before the standard headers, where the warning points.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "engine/state/json.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

namespace nrx_state::json {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void write_unicode_escape(std::string& out, unsigned code_point) {
  out += "\\u00";
  out.push_back(kHexDigits[(code_point >> 4) & 0xF]);
  out.push_back(kHexDigits[code_point & 0xF]);
}

// The shortest digits that read back as `value`, laid out positionally: the
// scientific form gives the digits and the exponent, never the layout.
void write_number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0) {
    out += std::signbit(value) ? "-0" : "0";
    return;
  }
  char buffer[32];
  char* end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  const char* cursor = buffer;
  if (*cursor == '-') {
    out.push_back('-');
    ++cursor;
  }
  // Digits: the one before the point, then those after it up to the 'e'.
  char digits[24];
  std::size_t count = 0;
  for (; *cursor != 'e'; ++cursor) {
    if (*cursor != '.') digits[count++] = *cursor;
  }
  int exponent = 0;
  std::from_chars(cursor + (cursor[1] == '+' ? 2 : 1), end, exponent);
  std::string_view shortest(digits, count);
  long point = exponent + 1L;  // how many digits stand before the point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += shortest;
  } else if (static_cast<std::size_t>(point) >= count) {
    out += shortest;
    out.append(static_cast<std::size_t>(point) - count, '0');
  } else {
    out += shortest.substr(0, static_cast<std::size_t>(point));
    out.push_back('.');
    out += shortest.substr(static_cast<std::size_t>(point));
  }
}

constexpr double kTwoTo63 = 9223372036854775808.0;

void write_number(std::string& out, double value, Numbers numbers) {
  if (numbers == Numbers::Int64 && std::isfinite(value) && value == std::trunc(value) &&
      value >= -kTwoTo63 && value <= kTwoTo63) {
    // 2^63 itself does not fit; it saturates.
    const std::int64_t n = value == kTwoTo63 ? std::numeric_limits<std::int64_t>::max()
                                             : static_cast<std::int64_t>(value);
    fmt::format_to(std::back_inserter(out), "{}", n);
    return;
  }
  write_number(out, value);
}

// Bytes that write_string copies without a second look; 0xC2 may start a C1 control.
bool is_plain(unsigned char byte) {
  return byte >= 0x20 && byte != '"' && byte != '\\' && byte != 0x7F && byte != 0xC2;
}

}  // namespace

void write_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t run = i;
    while (run < text.size() && is_plain(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text, i, run - i);
    if (run == text.size()) break;
    i = run;
    auto byte = static_cast<unsigned char>(text[i++]);
    switch (byte) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    auto next = i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
    if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
      // U+0080 to U+009F, the C1 controls, are two bytes in UTF-8.
      write_unicode_escape(out, next);
      ++i;
    } else if (byte == 0xC2) {
      out.push_back(static_cast<char>(byte));
    } else {
      write_unicode_escape(out, byte);
    }
  }
  out.push_back('"');
}

void write_json(std::string& out, const Json& value, Numbers numbers) {
  switch (value.kind()) {
    case Json::Kind::Null: out += "null"; break;
    case Json::Kind::Bool: out += value.bool_value() ? "true" : "false"; break;
    case Json::Kind::Number: write_number(out, value.number(), numbers); break;
    case Json::Kind::String: write_string(out, value.string()); break;
    case Json::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Json& element : value.array()) {
        if (!first) out.push_back(',');
        first = false;
        write_json(out, element, numbers);
      }
      out.push_back(']');
      break;
    }
    case Json::Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.object()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, key);
        out.push_back(':');
        write_json(out, member, numbers);
      }
      out.push_back('}');
      break;
    }
  }
}

std::string Json::stringify() const {
  std::string out;
  write_json(out, *this);
  return out;
}

}  // namespace nrx_state::json

// The one instantiation of the state reader.
template std::expected<nrx_state::json::Json, std::string_view>
nrx_ir::json::Parser::parse_document<nrx_state::json::Json>();
