// What the simulated sensor answers, and the limits an answer must keep.
//
// The sensor's resources are routes of the library's REST modules
// (firmware_api/rest): the same patterns, methods and matching as the device
// side of the request protocol, on the wire and in-process. Its parts compute
// an `Answer` (status, JSON value, a short text for the log) that converts to
// the library's `RouteResult` and back; only the status and the value travel.
//
// Also here: the size an answer takes on the wire, so that every answer can be checked
// against the packet payload limit.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "firmware_api/core/bytes.hpp"
#include "firmware_api/rest/rest.hpp"
#include "firmware_api/rest/rest_server.hpp"

namespace velmora::sim {

using Json = nlohmann::ordered_json;
using quarnel_firmware_api::Bytes;
using quarnel_firmware_api::ByteView;

// The request methods and the route patterns are the library's
// (firmware_api/rest), so the simulated sensor routes exactly as the device
// side of the request protocol does.
using Method = quarnel_firmware_api::RequestMethod;

// The largest transfer packet one transmission frame carries; an answer's
// packet (head, URI, JSON payload) must fit in it.
inline constexpr std::size_t MAX_ANSWER_PACKET_BYTES = 230;

// What a handler answers: a status code (200, 400, 404, 503 ...), the JSON
// value, and for error statuses a short text for the server's log.
struct Answer {
  int status = 200;
  Json body = Json::object();
  std::string message;

  static Answer ok(Json body = Json::object()) { return Answer{200, std::move(body), {}}; }
  static Answer error(int status, std::string message) { return Answer{status, Json::object(), std::move(message)}; }
  // What a route gave: its JSON value (an empty object for none) and status.
  static Answer of(quarnel_firmware_api::RouteResult result);
  bool is_ok() const { return status == 200; }
  // A refusal carries its status alone (its text stays in `reason`).
  operator quarnel_firmware_api::RouteResult() const;  // NOLINT: implicit on purpose
};

// The JSON body of a request, an empty object when it has none.
Json request_body(quarnel_firmware_api::RestCall& call);

// The longest text a sensor setting takes.
inline constexpr std::size_t MAX_TEXT_SETTING = 32;

// Whether a value fits a setting's kind: "bool", "number", "text" (at most
// MAX_TEXT_SETTING bytes), "int" (32 bits) or "int:min:max".
bool fits(const Json& value, const std::string& kind);

// Bytes the value takes as the packet serializer writes it: JSON text with
// ", " and ": " separators, non-ASCII as \u escapes, plus the final 0 byte.
std::size_t wire_size(const Json& value);
// Bytes of the transfer packet that answers `uri` with `value`: 7 bytes of
// head, the URI with its 0 byte, the JSON payload with its 0 byte.
std::size_t answer_packet_size(std::string_view uri, const Json& value);

}  // namespace velmora::sim
