// The answering side of the request protocol: takes request packets from a
// transmission, finds the handler registered for the method and URI, runs it
// and sends the answer back. The simulated sensor is built on it.
//
// Routes: a URI pattern split at "/" (one leading "/" removed); a part
// ":name" is a text parameter, "#name" an index parameter (a non-negative
// integer), anything else a literal. Handlers take a `RestCall` (URI,
// method, decoded body, parameters) and return a `RouteResult` (a JSON value,
// bytes, or a status code with a value):
//
//   auto info = std::make_shared<RestModule>();
//   info->route("/info/settings", "RU", [&](RestCall& call) -> RouteResult {
//     if (call.method() == RequestMethod::PUT) settings = call.json();
//     return settings;
//   });
//   info->route("/hr/ble/pair/#index", "R", [](RestCall& call) { return Json(call.index("index")); });
//   auto registration = server.register_module(info);
//
// Handlers may also be coroutines (`route_async`); they interleave on the
// server's loop, plain handlers block it while they run. A handler raising a
// ValueError is answered 400, a RequestError with its status, anything else
// 500. Views are looked up in module registration order, then route order.
//
// `call_route` answers a request through the same routing in the caller's
// thread, without packets: for peers that live in the same process as the
// device side (a simulated sensor's own tools, tests).
//
// Threads: the server runs on one io_context: its own (a thread started by
// the constructor) or one given by the caller. `start`/`stop` block from
// plain threads; coroutines on any loop use `async_start`/`async_stop`.
// `register_module` may be called from any thread at any time.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "firmware_api/concurrency/asyncio_util.hpp"
#include "firmware_api/link/communication.hpp"
#include "firmware_api/concurrency/event.hpp"
#include "firmware_api/rest/rest.hpp"

namespace quarnel_firmware_api {

// ---------------------------------------------------------------------------
// Route patterns

// Splits a URI at "/" after removing one leading "/".
std::vector<std::string> split_uri(std::string_view uri);

class RoutePattern {
 public:
  enum class Kind { LITERAL, TEXT, INDEX };
  struct Part {
    Kind kind;
    std::string text;  // the literal, or the parameter's name
    bool operator==(const Part&) const = default;
  };

  // ValueError "all uri parts must be non-empty".
  static RoutePattern parse(std::string_view pattern);
  const std::vector<Part>& parts() const { return parts_; }
  const std::string& text() const { return text_; }

 private:
  std::vector<Part> parts_;
  std::string text_;
};

// One matched parameter: its name and the URI part. A text match gives the
// part; an index match gives it as an integer (ValueError "index must be
// positive" for a negative number, the integer parser's error otherwise).
class RoutePartMatch {
 public:
  RoutePartMatch(RoutePattern::Kind kind, std::string name, std::string part)
      : kind_(kind), name_(std::move(name)), part_(std::move(part)) {}
  RoutePattern::Kind kind() const { return kind_; }
  const std::string& name() const { return name_; }
  const std::string& part() const { return part_; }
  std::variant<std::string, std::int64_t> value() const;
  bool operator==(const RoutePartMatch&) const = default;

 private:
  RoutePattern::Kind kind_;
  std::string name_;
  std::string part_;
};

// Parses an index parameter the way the sensor's firmware expects it.
std::int64_t parse_index(std::string_view part);

// ---------------------------------------------------------------------------
// Handlers

// The methods a route allows: CRUD letters ("R", "CRUD") or a list.
class MethodSet {
 public:
  MethodSet(const char* letters) : MethodSet(std::string_view(letters)) {}  // NOLINT: implicit on purpose
  MethodSet(std::string_view letters);                                      // NOLINT
  MethodSet(std::initializer_list<RequestMethod> methods) : methods_(methods) {}
  bool contains(RequestMethod method) const { return methods_.contains(method); }
  const std::set<RequestMethod>& methods() const { return methods_; }

 private:
  std::set<RequestMethod> methods_;
};

// What a handler returns: nothing (null), a JSON value or raw bytes, with
// status 200 unless another code is given.
using RouteValue = std::variant<std::monostate, Json, Bytes>;
struct RouteResult {
  RouteResult() = default;
  RouteResult(std::nullptr_t) {}                                  // NOLINT: implicit on purpose
  RouteResult(Json value) : value(std::move(value)) {}            // NOLINT
  RouteResult(Bytes value) : value(std::move(value)) {}           // NOLINT
  RouteResult(int status, RouteValue value = {}) : status_code(status), value(std::move(value)) {}

  int status_code = STATUS_CODE_OK;
  RouteValue value;
  // Why a handler refused, for in-process callers and logs; the server sends
  // the status code alone.
  std::string reason;
};

// One request as a handler sees it.
class RestCall {
 public:
  RestCall(RequestDataSerializer& request, std::map<std::string, std::variant<std::string, std::int64_t>> params)
      : request_(request), params_(std::move(params)) {}

  const std::string& uri() const { return request_.uri(); }
  RequestMethod method() const { return request_.method(); }
  // The body serializer of the route.
  RequestDataSerializer& request() { return request_; }
  // The decoded body of a JSON route (ValueError for other routes).
  const Json& json();
  // The body bytes as they came.
  Bytes bytes() const { return packet_data_bytes(request_.raw_body()); }
  // Route parameters by name (LookupError for an unknown name or kind).
  const std::string& text(std::string_view name) const;
  std::int64_t index(std::string_view name) const;
  const std::map<std::string, std::variant<std::string, std::int64_t>>& params() const { return params_; }

 private:
  RequestDataSerializer& request_;
  std::map<std::string, std::variant<std::string, std::int64_t>> params_;
};

using Handler = std::function<RouteResult(RestCall&)>;
using AsyncHandler = std::function<asio::awaitable<RouteResult>(RestCall&)>;

using RequestSerializerFactory =
    std::function<std::unique_ptr<RequestDataSerializer>(std::string uri, RequestMethod method, PacketData raw_body)>;
using ResponseSerializerFactory = std::function<std::unique_ptr<ResponseDataSerializer>(
    std::string uri, int status_code, std::optional<std::string> status_message, RouteValue value)>;

// The serializer factories of the two encodings.
RequestSerializerFactory json_request_factory();
ResponseSerializerFactory json_response_factory();
RequestSerializerFactory raw_request_factory();
ResponseSerializerFactory raw_response_factory();

// Per-route serializers; empty means the server's defaults.
struct RouteOptions {
  RequestSerializerFactory request_serializer;
  ResponseSerializerFactory response_serializer;
};

struct RestServerRouteInfo {
  RoutePattern parts;
  MethodSet allowed_methods;
  RouteOptions options;
  bool is_async = false;
  Handler callable;
  AsyncHandler async_callable;
};

// The URI parts a route's parameters take, by parameter name, when the route
// allows the method and its pattern takes the URI (already split); nullopt
// otherwise. The one matcher of the server and of `call_route`.
std::optional<std::map<std::string, std::string>> match_route(const RestServerRouteInfo& route, RequestMethod method,
                                                              const std::vector<std::string>& uri_parts);
// The parameters of a matched route as its handler sees them (ValueError for
// an index part that is no index, see `RoutePartMatch`).
std::map<std::string, std::variant<std::string, std::int64_t>> route_params(
    const RestServerRouteInfo& route, const std::map<std::string, std::string>& parts);

// A group of routes. Build it (in a subclass constructor or from outside)
// before registering it; routes are matched in the order they were added.
class RestModule {
 public:
  virtual ~RestModule() = default;

  RestModule& route(std::string_view pattern, MethodSet methods, Handler handler, RouteOptions options = {});
  RestModule& route_async(std::string_view pattern, MethodSet methods, AsyncHandler handler,
                          RouteOptions options = {});
  std::vector<RestServerRouteInfo> get_routes() const;

 private:
  mutable std::mutex mutex_;
  std::vector<RestServerRouteInfo> routes_;
};

// Answers one request with a JSON body through the modules' routes, in
// module order, then route order, in the caller's thread. Like the server:
// 404 "View not found" when no route takes the method and URI, 400 for an
// index part that is no index or a handler's ValueError, a RequestError's
// status; the refusal's text is the result's `reason`. Other exceptions pass
// to the caller. Only plain handlers (RuntimeError for a coroutine route).
RouteResult call_route(const std::vector<std::shared_ptr<RestModule>>& modules, RequestMethod method,
                       std::string_view uri, Json body);

// ---------------------------------------------------------------------------
// The server

class RestServer : public PinCoroutinesToLoopMixin {
 public:
  struct Defaults {
    RequestSerializerFactory request_serializer;
    ResponseSerializerFactory response_serializer;
  };

  // Without `loop` the server runs its own io_context on a thread of its own.
  RestServer(std::shared_ptr<Transmission> transmission, std::shared_ptr<const PacketSerializer> packet_serializer,
             std::optional<asio::any_io_executor> loop = std::nullopt, Defaults defaults = {});
  ~RestServer() override;
  RestServer(const RestServer&) = delete;
  RestServer& operator=(const RestServer&) = delete;

  // Starts the transmission, then the consumer; "only once".
  void start();
  // Cancels the requests in progress, closes the transmission and waits for
  // its end. Later calls do nothing.
  void stop();
  asio::awaitable<void> async_start();
  asio::awaitable<void> async_stop();

  // Calls `start` now and `stop` when it leaves its scope.
  class Scope {
   public:
    explicit Scope(RestServer& server) : server_(&server) { server.start(); }
    ~Scope() {
      if (server_) server_->stop();
    }
    Scope(Scope&& other) noexcept : server_(std::exchange(other.server_, nullptr)) {}
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    Scope& operator=(Scope&&) = delete;

   private:
    RestServer* server_;
  };
  [[nodiscard]] Scope scoped() { return Scope(*this); }

  struct Registry;
  // Removes the module's routes when unregistered or destroyed.
  class ModuleRegistration {
   public:
    ModuleRegistration() = default;
    ModuleRegistration(std::weak_ptr<Registry> registry, std::shared_ptr<RestModule> module)
        : registry_(std::move(registry)), module_(std::move(module)) {}
    ~ModuleRegistration() { unregister(); }
    ModuleRegistration(ModuleRegistration&& other) noexcept = default;
    ModuleRegistration& operator=(ModuleRegistration&& other) noexcept {
      if (this != &other) {
        unregister();
        registry_ = std::move(other.registry_);
        module_ = std::move(other.module_);
      }
      return *this;
    }
    ModuleRegistration(const ModuleRegistration&) = delete;
    ModuleRegistration& operator=(const ModuleRegistration&) = delete;

    void unregister();
    const std::shared_ptr<RestModule>& module() const { return module_; }
    bool operator==(const ModuleRegistration& other) const { return module_ == other.module_; }

   private:
    std::weak_ptr<Registry> registry_;
    std::shared_ptr<RestModule> module_;
  };

  // From any thread. Registering the same module object twice raises
  // RuntimeError "module instance already registered".
  [[nodiscard]] ModuleRegistration register_module(std::shared_ptr<RestModule> module);

  asio::any_io_executor executor() const { return loop_; }

 protected:
  asio::any_io_executor get_own_loop() const override { return loop_; }

 private:
  struct State;

  std::unique_ptr<asio::io_context> own_io_;
  asio::any_io_executor loop_;
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<State> state_;
  std::thread own_thread_;
};

// A server for JSON resources; without a packet serializer it reads and
// writes JSON text carried in raw transfer packets.
class JsonRestServer : public RestServer {
 public:
  explicit JsonRestServer(std::shared_ptr<Transmission> transmission,
                          std::shared_ptr<const PacketSerializer> packet_serializer = nullptr,
                          std::optional<asio::any_io_executor> loop = std::nullopt);
};

}  // namespace quarnel_firmware_api
