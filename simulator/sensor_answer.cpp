/*
 * Converts between the simulator's Answer and the library's RouteResult, reads a request's JSON
 * body, and checks setting values and answer sizes against the packet limit. Conversion keeps the
 * status and the JSON value; the text stays on the refusal as its reason.
 */
#include "simulator/sensor_answer.hpp"

#include <cstdint>
#include <cstdio>

#include "firmware_api/core/errors.hpp"

namespace velmora::sim {

namespace qfa = quarnel_firmware_api;

Answer Answer::of(qfa::RouteResult result) {
  Answer answer{result.status_code, Json::object(), std::move(result.reason)};
  // A result whose value is not JSON leaves the body as an empty object.
  if (auto* json = std::get_if<Json>(&result.value)) answer.body = std::move(*json);
  return answer;
}

Answer::operator qfa::RouteResult() const {
  // Only status 200 carries the body; any other status carries its code and message, and the body
  // is dropped.
  if (status == 200) return qfa::RouteResult(body);
  qfa::RouteResult refused(status);
  refused.reason = message;
  return refused;
}

Json request_body(qfa::RestCall& call) {
  const Json& body = call.json();
  // Handlers can rely on an object even when the request sent no body.
  return body.is_null() ? Json::object() : body;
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

// Worked example: the value [] dumps to 2 bytes, needs no separators, and takes 3 bytes with the
// final 0.
std::size_t wire_size(const Json& value) { return value.dump(-1, ' ', true).size() + separator_count(value) + 1; }

std::size_t answer_packet_size(std::string_view uri, const Json& value) {
  return 7 + uri.size() + 1 + wire_size(value);
}

}  // namespace velmora::sim
