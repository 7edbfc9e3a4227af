// The simulated sensor's resources as a table of handlers keyed by URI pattern.
//
// Every resource of the simulated sensor is a `Route`: a URI pattern in the
// routing syntax of the device-side REST server (the library's
// `RoutePattern`) ("/hr/ble/pair/#index": "#name"
// is a non-negative index, ":name" a text part, anything else a literal), the
// allowed methods as CRUD letters, the resource group it belongs to (one
// `RestModule` per group when wired to a server) and a handler
// `(method, uri, params, body) -> Answer`. `ResourceTable::handle` answers a
// request the way the sensor's router does: 404 when no route takes the URI
// and method, 400 for an index part that is not a non-negative integer.
//
// Also here: the size an answer takes on the wire, so that every answer can be checked
// against the packet payload limit.
//
// Thread safety: a `ResourceTable` is immutable after it is built; `handle`
// may be called from any thread as long as the handlers allow it (the sensor
// model's handlers lock the model).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  bool is_ok() const { return status == 200; }
};

// Values of the parameter parts of a matched URI, by parameter name.
struct RouteParams {
  std::map<std::string, std::string, std::less<>> text;
  std::map<std::string, std::int64_t, std::less<>> index;

  std::int64_t at_index(std::string_view name) const;
  const std::string& at_text(std::string_view name) const;
};

using Handler = std::function<Answer(Method method, std::string_view uri, const RouteParams& params, const Json& body)>;

struct Route {
  std::string pattern;  // "/mem/r/#idx/c"
  std::string methods;  // CRUD letters, e.g. "RU" (C = POST, R = GET, U = PUT, D = DELETE)
  std::string group;    // resource group, e.g. "mem"
  Handler handler;

  bool allows(Method method) const;
};

class ResourceTable {
 public:
  ResourceTable() = default;
  explicit ResourceTable(std::vector<Route> routes);

  void add(Route route);
  const std::vector<Route>& routes() const { return routes_; }
  // True when some route's pattern takes the URI, whatever the method.
  bool knows(std::string_view uri) const;
  // Answers one request; never throws for bad input (400/404 instead).
  Answer handle(Method method, std::string_view uri, const Json& body) const;

 private:
  // 1: matched, 0: no match, -1: matched a pattern but an index part is bad.
  static int match(const quarnel_firmware_api::RoutePattern& pattern, const std::vector<std::string>& parts,
                   RouteParams& params, std::string& error);
  std::vector<Route> routes_;
  std::vector<quarnel_firmware_api::RoutePattern> patterns_;  // parsed, one per route
};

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
