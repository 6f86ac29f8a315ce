/*
 * Makes random version 4 UUIDs and turns Unix milliseconds into UTC calendar text. The date
 * conversion counts days in 400-year eras of 146'097 days, from years that start on 1 March, so
 * each leap day falls at the end of a year.
 */
#include "ids.hpp"

#include <array>
#include <chrono>
#include <ctime>

#include <fmt/core.h>

#include "base/random.hpp"

namespace norvane_local {
namespace {

constexpr std::int64_t kMsPerDay = 86'400'000;
// 0000-01-01 and 10000-01-01 in days from the epoch: the four-digit years.
constexpr std::int64_t kFirstDay = -719'528;
constexpr std::int64_t kEndDay = 2'932'897;

// Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
struct Date {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

Date civil_from_days(std::int64_t days) {
  // Traced for day 0: adding 719'468 shifts it to 0000-03-01, giving era 4, day of era 135'080,
  // year of era 369, day of year 306 and mp 10, which yields 1 January 1970.
  days += 719'468;
  const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
  const auto doe = static_cast<unsigned>(days - era * 146'097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  // Rounds toward minus infinity: -1 ms gives day -1 and in_day 86'399'999, which is
  // 1969-12-31T23:59:59.999Z.
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

std::expected<std::string, LocalError> uuid_v4() {
  std::array<unsigned char, 16> b{};
  if (auto filled = nrx_base::random::fill(b); !filled) {
    return std::unexpected(LocalError::from_os(filled.error().value()));
  }
  // Sets the version nibble to 4 and the top two bits of byte 8 to 10, the variant.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 hex digits, 36 characters in
    // all.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text += fmt::format("{:02x}", b[i]);
  }
  return text;
}

std::string format_timestamp(std::int64_t unix_ms) {
  const std::int64_t days = floor_div(unix_ms, kMsPerDay);
  if (days < kFirstDay || days >= kEndDay) return "1970-01-01T00:00:00.000Z";
  const std::int64_t in_day = unix_ms - days * kMsPerDay;
  const Date date = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", date.year, date.month, date.day,
                     in_day / 3'600'000, in_day / 60'000 % 60, in_day / 1000 % 60, in_day % 1000);
}

std::string now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return format_timestamp(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

}  // namespace norvane_local
