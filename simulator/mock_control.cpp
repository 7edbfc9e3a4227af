/*
 * Serves the mock servers' control interface. Each route is an HTTP method plus a regex over the
 * path, and a request goes to the newest route whose regex matches the whole path and whose method
 * is equal. ControlRoutes keeps the routes under a mutex but calls handlers on a copy, so a
 * handler may list or add routes. Handler exceptions become error replies.
 * add_builtin_control_routes registers the routes that inspect and change the uploads, devices,
 * faults, version answer, jobs, channels and requests of MockServers.
 */
#include "simulator/mock_control.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "firmware_api/core/errors.hpp"
#include "simulator/mock_servers.hpp"

namespace velmora::sim {

namespace qfa = quarnel_firmware_api;
using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

// An empty body is JSON null. The parse does not throw; a body that fails it raises ValueError,
// which handle answers with 400.
json ControlRequest::json() const {
  if (body.empty()) return nullptr;
  auto value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) throw qfa::ValueError("Body is not JSON");
  return value;
}

ControlResponse ControlResponse::json(const ojson& value, int status) {
  return ControlResponse{status, value.dump(), "application/json"};
}

// ---------------------------------------------------------------------------

ControlRoutes::ControlRoutes() : logger_(qfa::log::get("mock_servers")) {
  // The empty pattern matches only the empty path and lists every route, oldest first. It takes
  // mutex_ itself, which works because handle releases the lock before calling handlers.
  add("GET", "", [this](const ControlRequest&) {
    ojson routes = ojson::array();
    std::lock_guard lock(mutex_);
    for (const auto& r : routes_) routes.push_back(r.method + " /control/" + r.pattern);
    return ControlResponse::json(ojson{{"routes", routes}});
  });
}

void ControlRoutes::add(std::string method, std::string pattern, ControlHandler handler) {
  // The pattern is compiled before the lock is taken; a bad one throws ValueError and leaves the
  // routes unchanged.
  if (!handler) throw qfa::ValueError("A control route needs a handler");
  std::regex regex;
  try {
    regex = std::regex(pattern);
  } catch (const std::regex_error& e) {
    throw qfa::ValueError(fmt::format("Bad control route pattern '{}': {}", pattern, e.what()));
  }
  // Methods are stored upper-case. A route with the same method and pattern is replaced, and the
  // new one goes to the end, where handle looks first.
  std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return std::toupper(c); });
  std::lock_guard lock(mutex_);
  std::erase_if(routes_, [&](const Route& r) { return r.method == method && r.pattern == pattern; });
  routes_.push_back(Route{std::move(method), std::move(pattern), std::move(regex), std::move(handler)});
}

Reply ControlRoutes::handle(const std::string& method, const std::string& path,
                            std::map<std::string, std::string> params, const std::string& body) {
  std::vector<Route> routes;
  {
    std::lock_guard lock(mutex_);
    // A copy, so handlers run without the lock and routes added meanwhile apply from the next
    // request.
    routes = routes_;
  }
  bool path_known = false;
  // Newest first: of two overlapping patterns, the later added wins.
  for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
    std::smatch m;
    if (!std::regex_match(path, m, it->regex)) continue;
    // A matching path with no matching method gives 405 rather than 404. The request method is
    // compared as given against the upper-cased stored one.
    path_known = true;
    if (it->method != method) continue;
    ControlRequest request{method, path, {}, std::move(params), body};
    // Capture groups in order, without the whole match, so matches.at(0) is the first group.
    for (std::size_t i = 1; i < m.size(); ++i) request.matches.push_back(m[i].str());
    // Value and lookup errors are how handlers answer 400 and 404; other failures are logged and
    // answered with 500.
    try {
      auto response = it->handler(request);
      return Reply{response.status, std::move(response.body), std::move(response.content_type), {}};
    } catch (const qfa::ValueError& e) {
      return detail(400, e.what());
    } catch (const qfa::LookupError& e) {
      return detail(404, e.what());
    } catch (const std::exception& e) {
      qfa::log::log_error(logger_, spdlog::level::err, fmt::format("mock_servers: control {} {} failed", method, path),
                          std::current_exception());
      return detail(500, e.what());
    } catch (...) {
      logger_->error("mock_servers: control {} {} failed", method, path);
      return detail(500, "Control handler failed.");
    }
  }
  return path_known ? detail(405, fmt::format("Method \"{}\" not allowed.", method)) : not_found();
}

// ---------------------------------------------------------------------------

void add_builtin_control_routes(MockServers& servers) {
  // Each handler holds servers by reference, so servers must outlive its routes.
  auto add = [&servers](const char* method, const char* pattern, ControlHandler handler) {
    servers.add_control_route(method, pattern, std::move(handler));
  };
  add("GET", "uploads", [&servers](const ControlRequest&) {
    ojson list = ojson::array();
    for (const auto& u : servers.uploads()) list.push_back(to_json(u));
    return ControlResponse::json(list);
  });
  add("DELETE", "uploads", [&servers](const ControlRequest&) {
    // Counted before clearing, so the answer says how many uploads were dropped.
    auto n = servers.uploads().size();
    servers.clear_uploads();
    return ControlResponse::json(ojson{{"cleared", n}});
  });
  add("GET", "devices", [&servers](const ControlRequest&) {
    ojson list = ojson::array();
    for (const auto& d : servers.devices()) list.push_back(to_json(d));
    return ControlResponse::json(list);
  });
  add("PUT", "devices/([^/]+)", [&servers](const ControlRequest& r) {
    servers.put_device(device_from_json(r.json(), r.matches.at(0)));
    // Answers with the device as servers then hold it, found by the id from the path.
    return ControlResponse::json(to_json(*servers.device(r.matches.at(0))));
  });
  add("DELETE", "devices/([^/]+)", [&servers](const ControlRequest& r) {
    // An unknown id becomes a 404 through LookupError.
    if (!servers.remove_device(r.matches.at(0))) throw qfa::LookupError("Not found.");
    return ControlResponse::json(ojson{{"removed", r.matches.at(0)}});
  });
  add("PUT", "devices/([^/]+)/faults", [&servers](const ControlRequest& r) {
    auto faults = faults_from_json(r.json());
    // Serialised before the faults are moved into servers.
    auto answer = to_json(faults);
    servers.set_device_faults(r.matches.at(0), std::move(faults));
    return ControlResponse::json(answer);
  });
  add("DELETE", "devices/([^/]+)/faults", [&servers](const ControlRequest& r) {
    servers.clear_device_faults(r.matches.at(0));
    return ControlResponse::json(ojson{{"cleared", r.matches.at(0)}});
  });
  add("GET", "faults", [&servers](const ControlRequest&) {
    ojson per_device = ojson::object();
    for (const auto& [id, f] : servers.device_faults()) per_device[id] = to_json(f);
    return ControlResponse::json(ojson{{"global", to_json(servers.faults())}, {"devices", per_device}});
  });
  add("PUT", "faults", [&servers](const ControlRequest& r) {
    auto faults = faults_from_json(r.json());
    auto answer = to_json(faults);
    servers.set_faults(std::move(faults));
    return ControlResponse::json(answer);
  });
  add("DELETE", "faults", [&servers](const ControlRequest&) {
    servers.clear_faults();
    return ControlResponse::json(ojson{{"cleared", true}});
  });
  add("GET", "version",
      [&servers](const ControlRequest&) { return ControlResponse::json(to_json(servers.version_answer())); });
  add("PUT", "version", [&servers](const ControlRequest& r) {
    servers.set_version_answer(version_answer_from_json(r.json()));
    // Answers with the version answer as stored after the change.
    return ControlResponse::json(to_json(servers.version_answer()));
  });
  add("GET", "jobs", [&servers](const ControlRequest&) {
    ojson list = ojson::array();
    for (const auto& j : servers.jobs()) list.push_back(to_json(j));
    return ControlResponse::json(list);
  });
  add("GET", "channels", [&servers](const ControlRequest&) {
    ojson list = ojson::array();
    for (const auto& c : servers.channels()) list.push_back(to_json(c));
    return ControlResponse::json(list);
  });
  add("POST", "channels/([^/]+)/releases", [&servers](const ControlRequest& r) {
    // Version, draft and release notes are read from the body into these variables, which start
    // empty and false. The reply has status 201 and the id that add_release returns.
    const auto body = r.json();
    require_object(body);
    std::string version;
    bool draft = false;
    std::string notes;
    read_field(body, "version", version);
    read_field(body, "draft", draft);
    read_field(body, "release_notes", notes);
    auto id = servers.add_release(r.matches.at(0), version, draft, notes);
    return ControlResponse::json(
        ojson{{"id", id}, {"channel", r.matches.at(0)}, {"version", version}, {"draft", draft}}, 201);
  });
  add("GET", "requests", [&servers](const ControlRequest&) {
    ojson list = ojson::array();
    for (const auto& q : servers.requests()) list.push_back(to_json(q));
    return ControlResponse::json(list);
  });
  add("DELETE", "requests", [&servers](const ControlRequest&) {
    servers.clear_requests();
    return ControlResponse::json(ojson{{"cleared", true}});
  });
}

}  // namespace velmora::sim
