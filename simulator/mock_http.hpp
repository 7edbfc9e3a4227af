// The HTTP plumbing under the mock servers: the answer every mock endpoint
// builds (`Reply`) with its helpers (JSON, {"detail": text}, field errors,
// HTML pages), the request bits they read (parameters, ids, the token in the
// "Authorization" header, fields of a JSON body), and `LoopbackHttpServer`, which binds on a
// loopback address only and serves a fixed set of routes on its own thread.
//
// Threads: the helpers are pure and callable from any thread. A
// `LoopbackHttpServer` is started and stopped from any thread (one at a time:
// a mutex serialises them); its handlers run on the HTTP server's threads and
// must guard their own state. `start` blocks until the server accepts
// connections; `stop` blocks until its threads have ended. An exception a
// handler throws is logged and answered 500; it never reaches the server.
//
// Ownership: the server owns its httplib server and thread; the routes given
// to it are kept (by value) for every later start.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "firmware_api/core/log.hpp"

namespace httplib {
struct Request;
class Server;
}  // namespace httplib

namespace velmora::sim {

// One answer of a mock endpoint.
struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
};

Reply json_reply(const nlohmann::ordered_json& value, int status = 200);
// {"detail": text} with the status.
Reply detail(int status, std::string_view text);
// 400 with {"<field>": ["text"], ...}.
Reply field_errors(const nlohmann::ordered_json& errors);
Reply field_error(std::string_view field, std::string_view text);
// 404 {"detail": "Not found."}.
Reply not_found();
// "Not Found" for 404 and so on; "Error" for a status without a phrase here.
std::string_view reason_phrase(int status);
// A small HTML page with the title as its heading.
std::string html_page(std::string_view title, std::string_view body);

// The query parameters of a request.
std::map<std::string, std::string> params_of(const httplib::Request& req);
// A positive decimal id of at most nine digits, else nothing.
std::optional<int> parse_id(std::string_view text);
// "2024-05-01T12:00:00.000Z".
std::string iso_time(std::chrono::system_clock::time_point tp);
// "localhost", "::1" and 127.x.x.x.
bool is_loopback(std::string_view host);
// 40 letters and digits from the system's random source.
std::string random_token();
// The "Authorization" header against the token: "none" (missing or not
// "Token <credentials>"), "valid" or "invalid". The comparison takes the same
// time however much of a guess is right. `token` is never empty.
std::string authorization(const httplib::Request& req, std::string_view token);

// The value when it is a JSON object; ValueError "Expected a JSON object" otherwise.
const nlohmann::json& require_object(const nlohmann::json& value);
// Sets `target` from the object's field when it is there; ValueError "Field
// '<key>' has the wrong type" when it does not convert.
template <typename T>
void read_field(const nlohmann::json& object, std::string_view key, T& target);

class LoopbackHttpServer {
 public:
  using Handler = std::function<Reply(const httplib::Request&)>;

  struct Options {
    std::string host = "127.0.0.1";  // must be a loopback address
    int port = 0;                    // 0: any free port
    std::chrono::seconds keep_alive_timeout{1};
    std::size_t max_payload_bytes = 0;  // 0: the library's default
  };

  // ValueError for a host that is not loopback. `log_name` starts each log
  // line ("mock_servers: serving on ...").
  LoopbackHttpServer(Options options, std::string log_name);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // Serves `handler` for these methods on paths matching `pattern` (a regular
  // expression over the whole path). Takes effect at the next start.
  void route(std::vector<std::string> methods, std::string pattern, Handler handler);

  // Binds and serves; IOError when the port cannot be bound. Does nothing
  // while running. A stopped server may be started again (on a new port when
  // the port is 0).
  void start();
  void stop();
  int port() const { return port_.load(); }  // 0 while stopped
  // "http://<host>:<port>"; RuntimeError while stopped.
  std::string base_url() const;

 private:
  struct Route {
    std::vector<std::string> methods;
    std::string pattern;
    Handler handler;
  };
  void install(httplib::Server& server);

  Options options_;
  std::string log_name_;
  quarnel_firmware_api::log::Logger logger_;
  std::vector<Route> routes_;

  std::mutex server_mutex_;  // serialises start and stop
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<int> port_{0};
  std::atomic<bool> listen_ended_{false};
};

// ---------------------------------------------------------------------------

[[noreturn]] void throw_wrong_field_type(std::string_view key);

template <typename T>
void read_field(const nlohmann::json& object, std::string_view key, T& target) {
  auto it = object.find(std::string(key));
  if (it == object.end()) return;
  try {
    target = it->get<T>();
  } catch (const nlohmann::json::exception&) {
    throw_wrong_field_type(key);
  }
}

}  // namespace velmora::sim
