// The control API of the mock servers (below "/control/"): a table of routes
// that tests, demos and the simulation add to, and the built-in routes that
// list and steer the servers themselves. JSON in and out; `matches` are the
// capture groups of the route's pattern.
//
// Built-in routes:
//   GET    /control/                          the list of control routes
//   GET    /control/uploads                   uploads kept, oldest first; DELETE clears them
//   GET    /control/devices                   registered devices
//   PUT    /control/devices/<device id>       add or replace a device (fields of `DmsDevice`)
//   DELETE /control/devices/<device id>       forget a device
//   PUT    /control/devices/<device id>/faults  faults of that device; DELETE clears them
//   GET    /control/faults                    {"global": ..., "devices": {...}}
//   PUT    /control/faults                    global faults; DELETE clears every fault
//   GET    /control/version, PUT /control/version  the version endpoint's answer
//   GET    /control/jobs                      update jobs, cleaned-up ones included
//   GET    /control/channels                  channels with their releases
//   POST   /control/channels/<tid>/releases   {"version", "draft", "release_notes"}: add a release
//   GET    /control/requests                  requests received (never their token); DELETE clears
// Faults in JSON: {"up_to_date": bool, "fail_jobs": bool, "failure_reason": any,
//                  "errors": {"<endpoint name>": status or {"status": n, "times": k}}}.
// The control API takes no token: it is a test facility on loopback only and
// never shows the DMS token.
//
// Threads: `add` and `handle` from any thread (a mutex guards the table;
// handlers run without it, on the HTTP server's threads). An exception a
// handler throws becomes an error answer (ValueError 400, LookupError 404,
// anything else 500) and is logged.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "firmware_api/core/log.hpp"
#include "simulator/mock_http.hpp"

namespace velmora::sim {

struct ControlRequest {
  std::string method;
  std::string path;                  // after "/control/"
  std::vector<std::string> matches;  // capture groups of the route pattern
  std::map<std::string, std::string> params;
  std::string body;
  // The body as JSON; ValueError when it is not JSON (an empty body is null).
  nlohmann::json json() const;
};

struct ControlResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  static ControlResponse json(const nlohmann::ordered_json& value, int status = 200);
};

using ControlHandler = std::function<ControlResponse(const ControlRequest&)>;

class ControlRoutes {
 public:
  // Starts with the route that lists the table (GET "").
  ControlRoutes();

  // Adds (or replaces: same method and pattern) a route. `pattern` is a
  // regular expression over the path after "/control/", matched whole;
  // ValueError for a bad one. Routes added later are tried first, so a
  // specific route may shadow an earlier one.
  void add(std::string method, std::string pattern, ControlHandler handler);
  // Answers one request for `path` (after "/control/"): 404 for a path no
  // route takes, 405 for a path taken only with other methods.
  Reply handle(const std::string& method, const std::string& path, std::map<std::string, std::string> params,
               const std::string& body);

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::regex regex;
    ControlHandler handler;
  };
  quarnel_firmware_api::log::Logger logger_;
  mutable std::mutex mutex_;  // guards the table
  std::vector<Route> routes_;
};

class MockServers;
// Adds the built-in routes above to the servers' control API.
void add_builtin_control_routes(MockServers& servers);

}  // namespace velmora::sim
