#include "simulator/sensor_answer.hpp"

#include <charconv>
#include <cstdint>
#include <cstdio>

#include "firmware_api/core/errors.hpp"

namespace velmora::sim {

namespace qfa = quarnel_firmware_api;
using quarnel_firmware_api::ValueError;

std::int64_t RouteParams::at_index(std::string_view name) const {
  auto it = index.find(name);
  if (it == index.end()) throw quarnel_firmware_api::LookupError("no index parameter " + std::string(name));
  return it->second;
}

const std::string& RouteParams::at_text(std::string_view name) const {
  auto it = text.find(name);
  if (it == text.end()) throw quarnel_firmware_api::LookupError("no text parameter " + std::string(name));
  return it->second;
}

bool Route::allows(Method method) const { return qfa::MethodSet(std::string_view(methods)).contains(method); }

ResourceTable::ResourceTable(std::vector<Route> routes) {
  for (auto& route : routes) add(std::move(route));
}

void ResourceTable::add(Route route) {
  patterns_.push_back(qfa::RoutePattern::parse(route.pattern));
  routes_.push_back(std::move(route));
}

int ResourceTable::match(const qfa::RoutePattern& pattern, const std::vector<std::string>& parts, RouteParams& params,
                         std::string& error) {
  if (pattern.parts().size() != parts.size()) return 0;
  int result = 1;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto& p = pattern.parts()[i];
    const auto& part = parts[i];
    if (part.empty()) return 0;
    switch (p.kind) {
      case qfa::RoutePattern::Kind::LITERAL:
        if (p.text != part) return 0;
        break;
      case qfa::RoutePattern::Kind::TEXT:
        params.text[p.text] = part;
        break;
      case qfa::RoutePattern::Kind::INDEX:
        try {
          params.index[p.text] = qfa::parse_index(part);
        } catch (const qfa::ValueError& e) {
          error = e.what();
          result = -1;
        }
        break;
    }
  }
  return result;
}

bool ResourceTable::knows(std::string_view uri) const {
  const auto parts = qfa::split_uri(uri);
  for (const auto& pattern : patterns_) {
    RouteParams params;
    std::string error;
    if (match(pattern, parts, params, error) != 0) return true;
  }
  return false;
}

Answer ResourceTable::handle(Method method, std::string_view uri, const Json& body) const {
  const auto parts = qfa::split_uri(uri);
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    const auto& route = routes_[i];
    if (!route.allows(method)) continue;
    RouteParams params;
    std::string error;
    int m = match(patterns_[i], parts, params, error);
    if (m == 0) continue;
    if (m < 0) return Answer::error(400, "Bad request: " + error);
    return route.handler(method, uri, params, body);
  }
  return Answer::error(404, "View not found");
}

bool fits(const Json& value, const std::string& kind) {
  if (kind == "bool") return value.is_boolean();
  if (kind == "number") return value.is_number();
  if (kind == "text") return value.is_string() && value.get<std::string>().size() <= MAX_TEXT_SETTING;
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

std::size_t wire_size(const Json& value) { return value.dump(-1, ' ', true).size() + separator_count(value) + 1; }

std::size_t answer_packet_size(std::string_view uri, const Json& value) {
  return 7 + uri.size() + 1 + wire_size(value);
}

}  // namespace velmora::sim
