#include "adapters/model.hpp"

namespace norvane_adapters::model {
namespace {

constexpr std::size_t kSlugLimit = 64;

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Works on bytes: every byte of a non-ASCII character is >= 0x80, so such a
// character is neither a letter nor a digit here, exactly as it would be
// when taken whole.
CliResult<std::string> program_slug(std::string_view id) {
  // A hyphen before a capital that ends a lower-case word or a number.
  std::string words;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i > 0 && is_upper(id[i]) && (is_lower(id[i - 1]) || is_digit(id[i - 1]))) words += '-';
    words += id[i];
  }
  std::string slug;
  bool separated = false;
  for (const char c : words) {
    if (!is_lower(c) && !is_upper(c) && !is_digit(c)) {
      separated = true;
      continue;
    }
    if (separated && !slug.empty()) slug += '-';
    separated = false;
    slug += is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (slug.size() > kSlugLimit) slug.resize(kSlugLimit);
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  // What remains holds only a-z, 0-9 and single inner hyphens.
  if (slug.empty() || !is_lower(slug.front())) {
    return std::unexpected(
        CliError("Invalid program name")
            .detail("Program", std::string(id))
            .detail("Reason",
                    "Cloud program names must be lowercase slugs starting with a letter."));
  }
  return slug;
}

bool chosen_by(const Program& program, std::string_view name) {
  if (program.id == name) return true;
  const auto slug = program_slug(program.id);
  return slug && *slug == name;
}

}  // namespace norvane_adapters::model
