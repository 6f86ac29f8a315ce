#include "engine/state/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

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
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  // The exponent of a finite double fits comfortably in an int.
  int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  long point = static_cast<long>(exponent) + 1;  // digits before the point
  long count = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
}

}  // namespace

void write_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    switch (byte) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (byte < 0x20 || byte == 0x7F) {
      write_unicode_escape(out, byte);
    } else if (byte == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      // U+0080 to U+009F, the C1 controls, are two bytes in UTF-8.
      write_unicode_escape(out, static_cast<unsigned char>(text[++i]));
    } else {
      out.push_back(static_cast<char>(byte));
    }
  }
  out.push_back('"');
}

void write_json(std::string& out, const Json& value) {
  switch (value.kind()) {
    case Json::Kind::Null: out += "null"; break;
    case Json::Kind::Bool: out += value.bool_value() ? "true" : "false"; break;
    case Json::Kind::Number: write_number(out, value.number()); break;
    case Json::Kind::String: write_string(out, value.string()); break;
    case Json::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Json& element : value.array()) {
        if (!first) out.push_back(',');
        first = false;
        write_json(out, element);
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
        write_json(out, member);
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
