/*
 * Routes a request URI to the first route in list order whose method and pattern fit. A URI is
 * split into segments and compared with the pattern's segments: a literal must be equal, ":name"
 * captures text and "#name" captures a non-negative integer into RouteParams. A route lists the
 * methods it allows as CRUD letters. The file also holds the setting-kind check and the byte
 * arithmetic for answer packets.
 */
#include "simulator/resource_table.hpp"

#include <charconv>
#include <cstdint>
#include <cstdio>

#include "firmware_api/core/errors.hpp"

namespace velmora::sim {

using quarnel_firmware_api::ValueError;

// Falls back to "UNKNOWN" for a value outside the four enumerators.
std::string_view method_name(Method method) {
  switch (method) {
    case Method::Get:
      return "GET";
    case Method::Post:
      return "POST";
    case Method::Put:
      return "PUT";
    case Method::Delete:
      return "DELETE";
  }
  return "UNKNOWN";
}

// Maps each method to its CRUD letter, which Route::allows looks up in a route's `methods` string,
// e.g. "CR" allows POST and GET.
char method_letter(Method method) {
  switch (method) {
    case Method::Post:
      return 'C';
    case Method::Get:
      return 'R';
    case Method::Put:
      return 'U';
    case Method::Delete:
      return 'D';
  }
  return '?';
}

std::int64_t RouteParams::at_index(std::string_view name) const {
  auto it = index.find(name);
  // Throws LookupError when the name was not captured by the matched pattern.
  if (it == index.end()) throw quarnel_firmware_api::LookupError("no index parameter " + std::string(name));
  return it->second;
}

const std::string& RouteParams::at_text(std::string_view name) const {
  auto it = text.find(name);
  if (it == text.end()) throw quarnel_firmware_api::LookupError("no text parameter " + std::string(name));
  return it->second;
}

bool Route::allows(Method method) const { return methods.find(method_letter(method)) != std::string::npos; }

// One leading slash is dropped: "/a/b" gives ["a","b"], "" gives [""], and "a//b" or "a/" keep
// their empty segments.
std::vector<std::string> split_uri(std::string_view uri) {
  if (!uri.empty() && uri.front() == '/') uri.remove_prefix(1);
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto slash = uri.find('/', start);
    parts.emplace_back(uri.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

ResourceTable::ResourceTable(std::vector<Route> routes) : routes_(std::move(routes)) {}

void ResourceTable::add(Route route) { routes_.push_back(std::move(route)); }

// Returns 1 for a match, 0 for no match and -1 for a malformed index.
int ResourceTable::match(const Route& route, const std::vector<std::string>& parts, RouteParams& params,
                         std::string& error) {
  auto pattern = split_uri(route.pattern);
  if (pattern.size() != parts.size()) return 0;
  int result = 1;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto& p = pattern[i];
    const auto& part = parts[i];
    // Any empty URI segment makes the route not match.
    if (part.empty()) return 0;
    if (p.front() == ':') {
      params.text[p.substr(1)] = part;
    } else if (p.front() == '#') {
      std::int64_t value = 0;
      auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
      if (ec != std::errc() || end != part.data() + part.size()) {
        error = "invalid index: " + part;
        result = -1;
      } else if (value < 0) {
        error = "index must be positive";
        result = -1;
      } else {
        params.index[p.substr(1)] = value;
      }
    } else if (p != part) {
      return 0;
    }
  }
  return result;
}

// Ignores the method and counts a malformed index as a fit, so this tells whether any route has
// this path shape.
bool ResourceTable::knows(std::string_view uri) const {
  auto parts = split_uri(uri);
  for (const auto& route : routes_) {
    RouteParams params;
    std::string error;
    if (match(route, parts, params, error) != 0) return true;
  }
  return false;
}

Answer ResourceTable::handle(Method method, std::string_view uri, const Json& body) const {
  auto parts = split_uri(uri);
  for (const auto& route : routes_) {
    if (!route.allows(method)) continue;
    RouteParams params;
    std::string error;
    int m = match(route, parts, params, error);
    if (m == 0) continue;
    // A malformed index answers 400 at once; later routes are not tried.
    if (m < 0) return Answer::error(400, "Bad request: " + error);
    return route.handler(method, uri, params, body);
  }
  return Answer::error(404, "View not found");
}

bool fits(const Json& value, const std::string& kind) {
  if (kind == "bool") return value.is_boolean();
  if (kind == "number") return value.is_number();
  if (kind == "text") return value.is_string() && value.get<std::string>().size() <= MAX_TEXT_SETTING;
  // "int:0:100" parses "0:100" as the bounds, so 101 fails. A kind that starts with "int" but
  // whose bounds do not parse accepts any 32-bit integer.
  if (kind.rfind("int", 0) == 0) {
    if (!value.is_number_integer()) return false;
    const auto v = value.get<std::int64_t>();
    if (v < INT32_MIN || v > INT32_MAX) return false;
    if (kind.size() > 4) {
      long long lo = 0, hi = 0;
      if (std::sscanf(kind.c_str() + 4, "%lld:%lld", &lo, &hi) == 2) return v >= lo && v <= hi;
    }
    return true;
  }
  return false;
}

namespace {
std::size_t separator_count(const Json& value) {
  std::size_t n = 0;
  if (value.is_object()) {
    // A compact dump has no spaces, so an object of n members needs n spaces after colons and n-1
    // after commas, 2n-1 in total.
    n += value.size() * 2;  // ": " after each key, ", " between members
    if (!value.empty()) n -= 1;
    for (const auto& [key, member] : value.items()) n += separator_count(member);
  } else if (value.is_array()) {
    if (!value.empty()) n += value.size() - 1;
    for (const auto& element : value) n += separator_count(element);
  }
  return n;
}
}  // namespace

// {"a":1,"b":[1,2]} dumps to 17 bytes and needs 3+1 separator spaces, so with the final 0 byte it
// is 22. For uri "/x" the packet is 7+2+1+22 = 32.
std::size_t wire_size(const Json& value) { return value.dump(-1, ' ', true).size() + separator_count(value) + 1; }

std::size_t answer_packet_size(std::string_view uri, const Json& value) {
  return 7 + uri.size() + 1 + wire_size(value);
}

}  // namespace velmora::sim
