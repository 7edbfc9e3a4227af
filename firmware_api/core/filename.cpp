/*
 * Turns arbitrary text into a file-name form in stages. Invalid UTF-8 bytes and NULs are dropped,
 * and the rest is NFKC-normalised with utf8proc into code points. Only letters, digits, "_", "-"
 * and white space are kept, white space is trimmed from both ends, and each run of white space and
 * hyphens becomes one "-".
 */
#include "firmware_api/core/filename.hpp"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

#include "firmware_api/core/errors.hpp"

namespace quarnel_firmware_api {

namespace {

// White space is the listed code points plus the Unicode space, line and paragraph separator
// categories. The same test drives filtering, trimming and run collapsing.
bool is_space(utf8proc_int32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x1F:
    case 0x85:
      return true;
    default:
      break;
  }
  auto category = utf8proc_category(cp);
  return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL || category == UTF8PROC_CATEGORY_ZP;
}

// Every letter and number general category counts, not just ASCII.
bool is_letter_or_digit(utf8proc_int32_t cp) {
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

// Copies the valid UTF-8 sequences of `text`, dropping every byte that does
// not start one, so normalisation never fails on outside input.
std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* data = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  std::size_t at = 0;
  while (at < text.size()) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(data + at, static_cast<utf8proc_ssize_t>(text.size() - at), &cp);
    // A failed decode skips only its first byte, so scanning resumes at the next byte.
    if (n <= 0 || cp < 0) {
      ++at;
      continue;
    }
    // A NUL would end the text for utf8proc; it is no file-name character anyway.
    if (cp != 0) out.append(text.substr(at, static_cast<std::size_t>(n)));
    at += static_cast<std::size_t>(n);
  }
  return out;
}

std::u32string nfkc_code_points(const std::string& utf8) {
  utf8proc_uint8_t* mapped = nullptr;
  auto length = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(utf8.c_str()), 0, &mapped,
      static_cast<utf8proc_option_t>(UTF8PROC_NULLTERM | UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT));
  // utf8proc_map's result must be released with free; owning it before the error check releases it
  // on both paths.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(mapped, &std::free);
  if (length < 0) throw ValueError(utf8proc_errmsg(length));
  std::u32string out;
  utf8proc_ssize_t at = 0;
  while (at < length) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(mapped + at, length - at, &cp);
    if (n <= 0) break;  // utf8proc's own output is valid
    out.push_back(static_cast<char32_t>(cp));
    at += n;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  utf8proc_uint8_t buffer[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buffer);
  out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

}  // namespace

std::string normalize_filename(std::string_view text) {
  auto code_points = nfkc_code_points(valid_utf8(text));

  std::u32string kept;
  for (char32_t cp : code_points) {
    auto c = static_cast<utf8proc_int32_t>(cp);
    if (is_letter_or_digit(c) || cp == U'_' || cp == U'-' || is_space(c)) kept.push_back(cp);
  }

  // Only white space is trimmed, so a leading or trailing "-" stays: "-a-" is kept as is.
  std::size_t first = 0;
  std::size_t last = kept.size();
  while (first < last && is_space(static_cast<utf8proc_int32_t>(kept[first]))) ++first;
  while (last > first && is_space(static_cast<utf8proc_int32_t>(kept[last - 1]))) --last;

  std::string out;
  bool in_run = false;
  // For example, "  My Sensor -- 2 " trims to "My Sensor -- 2", and the run " -- " collapses,
  // giving "My-Sensor-2".
  for (std::size_t i = first; i < last; ++i) {
    char32_t cp = kept[i];
    if (cp == U'-' || is_space(static_cast<utf8proc_int32_t>(cp))) {
      if (!in_run) out.push_back('-');
      in_run = true;
    } else {
      append_utf8(out, cp);
      in_run = false;
    }
  }
  return out;
}

}  // namespace quarnel_firmware_api
