/*
 * Asks the version endpoint for a newer release and compares dotted versions numerically. `fetch`
 * performs the GET with name=device_gui and turns any exception or non-object body into none.
 * `string_member` picks a string member out of that result. `exists_new_version` and
 * `get_download_info` each call `fetch`, so each makes its own request. The argument-less
 * overloads read the VERSION_URL setting and use VERSION_CHECK_TIMEOUT.
 */
#include "device_gui/ops/version_check.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

#include "device_gui/ops/settings.hpp"
#include "firmware_api/cloud/http_client.hpp"

namespace device_gui::ops {
namespace qfa = quarnel_firmware_api;

namespace {

// Every piece between dots must be non-empty and all digits: "1..2", "1.", "" and "1.2a" give
// none, as does a piece beyond 64 bits.
std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text) {
  std::vector<std::uint64_t> parts;
  std::size_t start = 0;
  while (true) {
    auto end = text.find('.', start);
    // The last piece, with no dot after it, runs to the end of the text.
    auto piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (piece.empty() || ec != std::errc() || ptr != piece.data() + piece.size()) return std::nullopt;
    parts.push_back(value);
    if (end == std::string_view::npos) return parts;
    // A trailing dot makes the next piece empty, which is refused above.
    start = end + 1;
  }
}

// The endpoint's JSON object; absent on any failure.
std::optional<nlohmann::json> fetch(std::string_view base_url, std::chrono::milliseconds timeout) {
  // An empty base address is refused before any network use.
  if (base_url.empty()) return std::nullopt;
  try {
    qfa::HttpOptions options;
    options.query = {{"name", "device_gui"}};
    options.timeout = timeout;
    auto body = qfa::http_get(version_endpoint(base_url), options).json();
    if (!body.is_object()) return std::nullopt;
    return body;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> string_member(const std::optional<nlohmann::json>& body, const char* name) {
  if (!body) return std::nullopt;
  auto it = body->find(name);
  // A member that is present but not a string, such as a number, counts as absent.
  if (it == body->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto left = parse_version(a);
  auto right = parse_version(b);
  if (!left || !right) return std::nullopt;
  // The shorter version is padded with zeros: "1.0" against "1" gives 0; "0.3.10" against "0.3.9"
  // gives 1, since 10 > 9.
  auto n = std::max(left->size(), right->size());
  for (std::size_t i = 0; i < n; ++i) {
    auto x = i < left->size() ? (*left)[i] : 0;
    auto y = i < right->size() ? (*right)[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

std::string version_endpoint(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::string(base_url) + "/api/versions";
}

bool exists_new_version(std::string_view current_version, std::string_view base_url,
                        std::chrono::milliseconds timeout) {
  auto remote = string_member(fetch(base_url, timeout), "version");
  if (!remote) return false;
  // Remote first, so only a strictly newer remote version returns true; equal or uncomparable
  // versions give false.
  auto order = compare_versions(*remote, current_version);
  return order && *order > 0;
}

std::optional<std::string> get_download_info(std::string_view base_url, std::chrono::milliseconds timeout) {
  return string_member(fetch(base_url, timeout), "info");
}

bool exists_new_version(std::string_view current_version) {
  return exists_new_version(current_version, setting_value(Setting::VERSION_URL), VERSION_CHECK_TIMEOUT);
}

std::optional<std::string> get_download_info() {
  return get_download_info(setting_value(Setting::VERSION_URL), VERSION_CHECK_TIMEOUT);
}

}  // namespace device_gui::ops
