/*
 * Routes request packets from a transmission to module handlers and sends each answer back, and
 * `call_route` runs the same routing in the caller's thread without packets. Route patterns are
 * split into parts, and `match_route` compares them against the method and the split URI.
 * `route_params` then turns the matched parts into the text and integer parameters a `RestCall`
 * gives its handler. The server's shared `State` lives on one executor; transmission events are
 * posted there, and each incoming packet becomes a `process` coroutine tracked in `in_progress`
 * with its own cancellation signal. `start` must come before `stop`, and `stop` cancels those
 * coroutines, waits until none remain, closes the transmission and waits for its end.
 */
#include "firmware_api/rest/rest_server.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <charconv>

#include "firmware_api/core/log.hpp"
#include "firmware_api/core/error_text.hpp"

namespace quarnel_firmware_api {
namespace {

log::Logger logger() { return log::get("quarnel.device.rest"); }

// Only ASCII letters and underscores qualify, so ":id2" or ":" is not a parameter and `parse`
// keeps it as a literal part.
bool is_param_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_')) return false;
  return true;
}

// Renders an absent status message as None in log lines.
std::string quoted(const std::optional<std::string>& text) { return text ? "'" + *text + "'" : "None"; }

}  // namespace

// ---------------------------------------------------------------------------
// Route patterns

std::vector<std::string> split_uri(std::string_view uri) {
  // Only one slash is dropped: "/a/b" gives ["a","b"], "//a" gives ["","a"], and "" or "/" gives
  // [""].
  if (uri.starts_with('/')) uri.remove_prefix(1);
  std::vector<std::string> parts;
  while (true) {
    auto slash = uri.find('/');
    parts.emplace_back(uri.substr(0, slash));
    // The last piece is pushed before this exit, so a trailing slash yields a final empty part:
    // "/a/" gives ["a",""].
    if (slash == std::string_view::npos) break;
    uri.remove_prefix(slash + 1);
  }
  return parts;
}

RoutePattern RoutePattern::parse(std::string_view pattern) {
  RoutePattern out;
  out.text_ = std::string(pattern);
  for (auto& part : split_uri(pattern)) {
    // Catches "", "/" and doubled or trailing slashes; it also makes `part[0]` below safe.
    if (part.empty()) throw ValueError("all uri parts must be non-empty");
    const std::string_view name = std::string_view(part).substr(1);
    // A part counts as a parameter only if the marker is followed by a valid name; otherwise the
    // whole part, marker included, stays a literal.
    if (part[0] == ':' && is_param_name(name))
      out.parts_.push_back({Kind::TEXT, std::string(name)});
    else if (part[0] == '#' && is_param_name(name))
      out.parts_.push_back({Kind::INDEX, std::string(name)});
    else
      out.parts_.push_back({Kind::LITERAL, std::move(part)});
  }
  return out;
}

std::int64_t parse_index(std::string_view part) {
  std::string_view digits = part;
  bool negative = false;
  // Only one sign is stripped here, and "-0" still yields 0 because only a nonzero negative value
  // is refused below.
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Requires the whole remaining text to be digits: "12" gives 12, while "" or "12a" raise the
  // integer parser's message quoting the original part.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
    throw ValueError(fmt::format("invalid literal for int() with base 10: '{}'", part));
  if (negative && value != 0) throw ValueError("index must be positive");
  return value;
}

std::variant<std::string, std::int64_t> RoutePartMatch::value() const {
  // TEXT and LITERAL kinds both return the URI part unchanged.
  if (kind_ == RoutePattern::Kind::INDEX) return parse_index(part_);
  return part_;
}

MethodSet::MethodSet(std::string_view letters) {
  // Letters map one by one through `from_method_char` into a set, so "RR" gives the same set as
  // "R".
  for (char c : letters) methods_.insert(from_method_char(c));
}

// ---------------------------------------------------------------------------
// Handlers

const Json& RestCall::json() {
  // Only routes whose request serializer is `JsonRequestDataSerializer` have a decoded JSON body;
  // for any other serializer this cast fails.
  auto* json = dynamic_cast<JsonRequestDataSerializer*>(&request_);
  if (!json) throw ValueError("the request body of this route is not JSON");
  return json->body();
}

const std::string& RestCall::text(std::string_view name) const {
  auto it = params_.find(std::string(name));
  // The stored variant's type must also match, so `text("index")` on a "#index" route raises
  // LookupError even though the name exists.
  if (it == params_.end() || !std::holds_alternative<std::string>(it->second))
    throw LookupError(fmt::format("no text parameter '{}'", name));
  return std::get<std::string>(it->second);
}

std::int64_t RestCall::index(std::string_view name) const {
  auto it = params_.find(std::string(name));
  if (it == params_.end() || !std::holds_alternative<std::int64_t>(it->second))
    throw LookupError(fmt::format("no index parameter '{}'", name));
  return std::get<std::int64_t>(it->second);
}

RequestSerializerFactory json_request_factory() {
  // Builds the JSON serializer with no body (nullopt) and the raw bytes, leaving decoding to its
  // `decode` call.
  return [](std::string uri, RequestMethod method, PacketData raw) {
    return std::make_unique<JsonRequestDataSerializer>(std::move(uri), method, std::nullopt, std::move(raw));
  };
}

ResponseSerializerFactory json_response_factory() {
  return [](std::string uri, int status, std::optional<std::string> message, RouteValue value) {
    std::optional<PacketData> raw;
    std::optional<Json> response;
    // A monostate value leaves both the raw data and the JSON response empty.
    if (auto* json = std::get_if<Json>(&value)) {
      // A handler's string is a JSON string, not JSON text.
      raw = json->is_string() ? PacketData(dump_json(*json)) : json_serialize(*json);
      response = std::move(*json);
    } else if (auto* bytes = std::get_if<Bytes>(&value)) {
      raw = std::move(*bytes);
    }
    return std::make_unique<JsonResponseDataSerializer>(std::move(uri), status, std::move(message),
                                                        std::move(response), std::move(raw));
  };
}

RequestSerializerFactory raw_request_factory() {
  return [](std::string uri, RequestMethod method, PacketData raw) {
    return std::make_unique<RawRequestDataSerializer>(std::move(uri), method, std::nullopt, std::move(raw));
  };
}

ResponseSerializerFactory raw_response_factory() {
  return [](std::string uri, int status, std::optional<std::string> message, RouteValue value) {
    RawValue response;
    // A JSON value is sent as its dumped text and bytes pass through; a monostate value leaves
    // `response` default-constructed.
    if (auto* json = std::get_if<Json>(&value))
      response = PacketData(dump_json(*json));
    else if (auto* bytes = std::get_if<Bytes>(&value))
      response = PacketData(std::move(*bytes));
    return std::make_unique<RawResponseDataSerializer>(std::move(uri), status, std::move(message),
                                                       std::move(response));
  };
}

RestModule& RestModule::route(std::string_view pattern, MethodSet methods, Handler handler, RouteOptions options) {
  // The pattern is parsed before the lock is taken, so an invalid pattern throws and adds nothing.
  RestServerRouteInfo info{RoutePattern::parse(pattern), std::move(methods), std::move(options), false,
                           std::move(handler), {}};
  std::lock_guard lock(mutex_);
  routes_.push_back(std::move(info));
  return *this;
}

RestModule& RestModule::route_async(std::string_view pattern, MethodSet methods, AsyncHandler handler,
                                    RouteOptions options) {
  RestServerRouteInfo info{RoutePattern::parse(pattern), std::move(methods), std::move(options), true, {},
                           std::move(handler)};
  std::lock_guard lock(mutex_);
  routes_.push_back(std::move(info));
  return *this;
}

// Returns a copy under the lock, so callers can iterate it while other threads add routes.
std::vector<RestServerRouteInfo> RestModule::get_routes() const {
  std::lock_guard lock(mutex_);
  return routes_;
}

std::optional<std::map<std::string, std::string>> match_route(const RestServerRouteInfo& route, RequestMethod method,
                                                              const std::vector<std::string>& uri_parts) {
  if (!route.allowed_methods.contains(method)) return std::nullopt;
  const auto& pattern = route.parts.parts();
  // Part counts must be equal, so "/info" never matches "/info/settings" and there is no prefix
  // matching.
  if (pattern.size() != uri_parts.size()) return std::nullopt;
  std::map<std::string, std::string> params;
  for (std::size_t i = 0; i < uri_parts.size(); ++i) {
    if (pattern[i].kind == RoutePattern::Kind::LITERAL) {
      if (pattern[i].text != uri_parts[i]) return std::nullopt;
    } else {
      // A parameter needs a non-empty part: pattern "/pair/#index" takes "/pair/3" as
      // {"index":"3"} but not "/pair/".
      if (uri_parts[i].empty()) return std::nullopt;
      // Index parts are not validated here; `route_params` converts them and raises ValueError, so
      // a non-number URI still picks the route.
      params[pattern[i].text] = uri_parts[i];
    }
  }
  return params;
}

std::map<std::string, std::variant<std::string, std::int64_t>> route_params(
    const RestServerRouteInfo& route, const std::map<std::string, std::string>& parts) {
  std::map<std::string, std::variant<std::string, std::int64_t>> params;
  for (const auto& part : route.parts.parts()) {
    // `parts` comes from `match_route` for this same route, so `at` finds every parameter name.
    if (part.kind == RoutePattern::Kind::LITERAL) continue;
    params[part.text] = RoutePartMatch(part.kind, part.text, parts.at(part.text)).value();
  }
  return params;
}

RouteResult call_route(const std::vector<std::shared_ptr<RestModule>>& modules, RequestMethod method,
                       std::string_view uri, Json body) {
  const auto uri_parts = split_uri(uri);
  for (const auto& module : modules) {
    // The first route that matches decides the answer; a refusal from it does not fall through to
    // later routes.
    for (const auto& route : module->get_routes()) {
      auto parts = match_route(route, method, uri_parts);
      if (!parts) continue;
      if (route.is_async) throw RuntimeError("call_route takes plain handlers only");
      RouteResult refused;
      // `route_params` runs inside the try, so an index part like "x" becomes a 400 refusal rather
      // than an exception for the caller.
      try {
        // `body` is moved only on this path, which always returns.
        JsonRequestDataSerializer request{std::string(uri), method, std::move(body)};
        RestCall call(request, route_params(route, *parts));
        return route.callable(call);
      } catch (const RequestError& e) {
        // A RequestError without a status code is reported as 500, and without a status message
        // its `what()` text becomes the reason.
        refused.status_code = e.status_code().value_or(STATUS_CODE_INTERR);
        refused.reason = e.status_message().value_or(e.what());
      } catch (const ValueError&) {
        refused.status_code = STATUS_CODE_BADREQ;
        refused.reason = "Bad request: " + exception_to_oneliner(std::current_exception());
      }
      return refused;
    }
  }
  // Reached only when no route of any module takes the method and URI.
  RouteResult not_found(STATUS_CODE_NOTFOUND);
  not_found.reason = "View not found";
  return not_found;
}

// ---------------------------------------------------------------------------
// The server

struct RestServer::Registry {
  std::mutex mutex;
  // Each module is paired with the routes it had when it was registered, so routes added to the
  // module later are not served.
  std::vector<std::pair<std::shared_ptr<RestModule>, std::vector<RestServerRouteInfo>>> modules;
};

void RestServer::ModuleRegistration::unregister() {
  auto registry = registry_.lock();
  // Clearing the weak pointer first makes a second `unregister` call, or the destructor after it,
  // do nothing.
  registry_.reset();
  // A registration whose server registry is already destroyed has nothing to remove from.
  if (!registry || !module_) return;
  std::lock_guard lock(registry->mutex);
  // Entries are compared by module pointer, which `register_module` keeps unique.
  std::erase_if(registry->modules, [&](const auto& entry) { return entry.first == module_; });
}

RestServer::ModuleRegistration RestServer::register_module(std::shared_ptr<RestModule> module) {
  // The module's snapshot is taken before the registry lock, so the module's mutex is never held
  // together with the registry's.
  auto routes = module->get_routes();
  {
    std::lock_guard lock(registry_->mutex);
    for (const auto& entry : registry_->modules)
      if (entry.first == module) throw RuntimeError("module instance already registered");
    registry_->modules.emplace_back(module, std::move(routes));
  }
  // The registration holds only a weak pointer, so it may outlive the server.
  return ModuleRegistration(registry_, std::move(module));
}

struct RestServer::State : std::enable_shared_from_this<RestServer::State> {
  struct View {
    // A copy of the matched route, so the registry lock need not be held while the request runs.
    RestServerRouteInfo route;
    // The raw URI parts from `match_route`, converted later by `route_params` inside the handler
    // phase of `process`.
    std::map<std::string, std::string> params;  // name -> URI part
    std::vector<RoutePattern::Part> kinds;
  };
  struct Answer {
    int status_code;
    std::optional<std::string> message;
    // What `process` sends back: a status, an optional status message and the handler's value.
    RouteValue value;
  };

  State(const asio::any_io_executor& loop, std::shared_ptr<Transmission> transmission,
        std::shared_ptr<const PacketSerializer> serializer, Defaults defaults, std::shared_ptr<Registry> registry)
      : loop(loop),
        owner(std::move(transmission)),
        serializer(std::move(serializer)),
        defaults(std::move(defaults)),
        registry(std::move(registry)),
        idle(loop),
        closed(loop) {
    // Starts set because nothing is in progress, so `stop` before any request does not wait on it.
    idle.set();
  }

  ~State() {
    // Waits for the consumer thread when the state is destroyed, so no consumer callback outlives
    // it.
    if (consumer) consumer->join();
  }

  asio::any_io_executor loop;
  // The transmission as given; `transmission` below holds it only between `start` and the end
  // event.
  std::shared_ptr<Transmission> owner;
  std::shared_ptr<const PacketSerializer> serializer;
  Defaults defaults;
  std::shared_ptr<Registry> registry;

  // Touched only on the loop; `started`/`stopped` also under `lifecycle`.
  std::mutex lifecycle;
  bool started = false;
  bool stopped = false;
  std::shared_ptr<Transmission> transmission;
  bool running = false;
  bool accepting = false;
  std::uint64_t counter = 0;
  // Each running `process` coroutine, by id, with the signal `stop` emits to cancel it.
  std::map<std::uint64_t, std::shared_ptr<asio::cancellation_signal>> in_progress;
  AsyncEvent idle;
  AsyncEvent closed;
  std::optional<EventConsumerThread> consumer;

  std::optional<View> find_view(RequestMethod method, const std::string& uri) {
    const auto parts = split_uri(uri);
    // Holding the registry mutex keeps concurrent `register_module` and `unregister` calls from
    // changing the list while it is searched.
    std::lock_guard lock(registry->mutex);
    for (const auto& [module, routes] : registry->modules) {
      for (const auto& route : routes) {
        if (auto params = match_route(route, method, parts)) return View{route, std::move(*params), {}};
      }
    }
    return std::nullopt;
  }

  asio::awaitable<void> start() {
    {
      std::lock_guard lock(lifecycle);
      // Checked and set under `lifecycle` so the destructor, which reads these flags from another
      // thread, sees a consistent pair.
      if (started) throw RuntimeError("only once");
      started = true;
    }
    owner->start();
    transmission = owner;
    // The consumer callbacks capture a weak pointer so that events posted after the state is gone
    // are dropped instead of touching freed memory.
    std::weak_ptr<State> weak = weak_from_this();
    consumer.emplace(
        *owner,
        [weak, loop = loop](const Event& event) {
          // Events arrive on the consumer's thread; posting them moves all handling onto the loop,
          // where the unlocked fields are touched.
          asio::post(loop, [weak, event] {
            if (auto self = weak.lock()) self->on_event(event);
          });
        },
        nullptr,
        [weak, loop = loop] {
          asio::post(loop, [weak] {
            if (auto self = weak.lock()) self->on_end();
          });
        });
    consumer->start();
    running = true;
    accepting = true;
    logger()->info("RestServer started");
    co_return;
  }

  asio::awaitable<void> stop() {
    {
      std::lock_guard lock(lifecycle);
      // Returns at once when the server never started or is already stopping, so later calls do
      // nothing.
      if (!started || stopped) co_return;
      stopped = true;
    }
    logger()->info("Shutting down RestServer ...");
    // Requests spawned but not yet parsed are answered 502 "Server is shutting down" instead of
    // running their handler.
    running = false;
    while (!in_progress.empty()) {
      logger()->debug("Trying to cancel {} requests that are being processed", in_progress.size());
      // Requests arriving while the running ones are cancelled are dropped.
      accepting = false;
      // Each signal cancels its coroutine's awaits; the completion handlers then call
      // `on_finished`, which sets `idle` once the map is empty.
      for (auto& [id, signal] : in_progress) signal->emit(asio::cancellation_type::all);
      co_await idle.wait();
    }
    logger()->info("Shutting down transmission ...");
    // `transmission` is null if its end already arrived, and then `closed` is already set.
    if (transmission) transmission->close();
    // `on_end` sets `closed` once the consumer reports the transmission's end.
    co_await closed.wait();
    logger()->info("RestServer stopped");
  }

  void on_event(const Event& event) {
    // Once `on_end` has cleared the transmission, every later event is ignored.
    if (!transmission) return;
    if (event.meta && *event.meta == Transmission::META_INCOMING) {
      if (!accepting) {
        logger()->info("Discarding incoming packet while shutting down.");
        return;
      }
      // Ids increase per request and name it in logs; `idle` is cleared before the spawn so `stop`
      // waits for this request.
      const auto id = counter++;
      auto signal = std::make_shared<asio::cancellation_signal>();
      in_progress.emplace(id, signal);
      idle.clear();
      // The completion handler holds a strong pointer, keeping the state alive until `on_finished`
      // has run.
      auto self = shared_from_this();
      asio::co_spawn(loop, process(event.data),
                     asio::bind_cancellation_slot(signal->slot(), [self, id](const std::exception_ptr& error) {
                       self->on_finished(id, error);
                     }));
      return;
    }
    // Error events carry the response packet that failed to send; it is decoded only to log its
    // URI and the reason.
    if (Transmission::is_error_meta(event.meta)) {
      try {
        const auto answer = serializer->deserialize_response(event.data);
        std::string_view reason = "Transmission error";
        if (*event.meta == Transmission::META_ERROR_TO) reason = "Timeout";
        if (*event.meta == Transmission::META_ERROR_NACK) reason = "Nack";
        if (*event.meta == Transmission::META_ERROR_CLOSE) reason = "Transmission is closed";
        // A failure caused by closing is expected during shutdown, so it is logged at info rather
        // than warn.
        const auto level =
            *event.meta == Transmission::META_ERROR_CLOSE ? spdlog::level::info : spdlog::level::warn;
        logger()->log(level, "Sending response for \"{}\" failed: {}", answer.uri, reason);
      } catch (const ValueError&) {
        logger()->warn("Buffer decoding error: {}", exception_to_oneliner(std::current_exception()));
      }
    }
  }

  void on_finished(std::uint64_t id, const std::exception_ptr& error) {
    in_progress.erase(id);
    // Wakes a `stop` waiting for in-flight requests to drain.
    if (in_progress.empty()) idle.set();
    if (!error) {
      logger()->debug("Request {} finished", id);
      return;
    }
    try {
      std::rethrow_exception(error);
    } catch (const std::system_error& e) {
      if (e.code() == asio::error::operation_aborted) {
        logger()->debug("Request {} cancelled", id);
        return;
      }
    } catch (...) {
    }
    // Logged only at debug level because `process` has already logged and answered the failure.
    log::log_error(logger(), spdlog::level::debug, fmt::format("Request {} failed with exception", id), error);
  }

  void on_end() {
    logger()->debug("Transmission shutdown");
    // Clearing `transmission` makes `on_event` and `process` stop pushing to a finished
    // transmission.
    transmission.reset();
    running = false;
    closed.set();
  }

  ResponseSerializerFactory response_factory(const RestServerRouteInfo* route) const {
    // The route's own factory wins over the server default; with a null route (no view matched)
    // only the default applies.
    if (route && route->options.response_serializer) return route->options.response_serializer;
    if (defaults.response_serializer) return defaults.response_serializer;
    throw RuntimeError("no response serializer for this route");
  }

  asio::awaitable<void> process(Bytes packet) {
    // Read at the start so the catch-all branch can tell a cancelled request from a failing one.
    auto cancellation = co_await asio::this_coro::cancellation_state;
    std::optional<std::string> uri;
    std::string name = "Request";
    std::optional<View> view;
    std::unique_ptr<RequestDataSerializer> body;
    std::optional<Answer> answer;
    std::exception_ptr error;   // to be classified below
    std::exception_ptr ending;  // the task ends with this one
    // True until the handler phase begins, so a ValueError is logged as a parsing failure (info)
    // or a processing failure (warn).
    bool parsing = true;

    try {
      auto decoded = serializer->deserialize_request(packet);
      // `uri` is set only once the packet is decoded; a packet that cannot be decoded is never
      // answered, since every answer needs a URI.
      uri = decoded.uri;
      name = fmt::format("Request {} {}", to_string(decoded.method), decoded.uri);
      logger()->debug("Got request {} {} ", to_string(decoded.method), decoded.uri);
      // While stopping, a request is answered 502 without matching a view, so the default response
      // factory is used.
      if (!running) {
        answer = Answer{STATUS_CODE_BADGATE, "Server is shutting down", {}};
      } else {
        view = find_view(decoded.method, decoded.uri);
        if (!view)
          throw NotFoundError("View not found",
                              RequestErrorInfo{decoded.method, decoded.uri, STATUS_CODE_NOTFOUND, "View not found"});
        logger()->debug("Matched view {}", view->route.parts.text());
        // The route's request factory takes precedence over the server default; with neither, the
        // RuntimeError is answered as an internal error.
        auto factory = view->route.options.request_serializer ? view->route.options.request_serializer
                                                              : defaults.request_serializer;
        if (!factory) throw RuntimeError("no request serializer for this route");
        body = factory(decoded.uri, decoded.method, std::move(decoded.data));
        // A body that does not decode raises here, while `parsing` is still true.
        body->decode();
      }
    } catch (...) {
      error = std::current_exception();
    }

    if (!error && view) {
      parsing = false;
      try {
        // `route_params` runs here, so a bad index part is answered 400 and logged as a processing
        // failure.
        RestCall call(*body, route_params(view->route, view->params));
        RouteResult result;
        // Not a conditional expression: GCC 12 mishandles co_await inside one.
        if (view->route.is_async)
          result = co_await view->route.async_callable(call);
        else
          result = view->route.callable(call);
        answer = Answer{result.status_code, std::nullopt, std::move(result.value)};
      } catch (...) {
        error = std::current_exception();
      }
    }

    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const RequestError& e) {
        logger()->info("Processing {} failed: status_code={} message={}", name,
                       e.status_code() ? std::to_string(*e.status_code()) : "None", quoted(e.status_message()));
        if (uri) {
          const int status = e.status_code().value_or(STATUS_CODE_INTERR);
          // Without a status message the standard text of the status is used, or "<unknown>" for a
          // code that has none; e.g. 404 without a message takes the text `status_code_message`
          // gives for 404.
          answer = Answer{status, e.status_message() ? *e.status_message() : status_code_message(status).value_or("<unknown>"), {}};
        }
      } catch (const ValueError& e) {
        const auto text = exception_to_oneliner(error);
        if (parsing) {
          logger()->info("Parsing {} failed: {}", name, text);
        } else {
          logger()->warn("Processing {} failed: {}", name, text);
        }
        if (uri) answer = Answer{STATUS_CODE_BADREQ, "Bad request: " + text, {}};
      } catch (...) {
        if (cancellation.cancelled() != asio::cancellation_type::none) {
          logger()->info("Processing {} cancelled", name);
          // A cancelled request still gets an answer, 502 "Cancelled", before the task ends with
          // the error.
          answer = Answer{STATUS_CODE_BADGATE, "Cancelled", {}};
        } else {
          log::log_error(logger(), spdlog::level::err, fmt::format("Processing {} failed", name), error);
          if (uri) answer = Answer{STATUS_CODE_INTERR, "Internal Error: " + exception_to_oneliner(error), {}};
        }
        // Unexpected errors and cancellations are rethrown after the answer is sent, so
        // `on_finished` sees them; RequestError and ValueError end the task normally.
        ending = error;
      }
    }

    // No answer is sent once the transmission has ended.
    if (answer && transmission) {
      auto factory = response_factory(view ? &view->route : nullptr);
      auto response = factory(*uri, answer->status_code, answer->message, std::move(answer->value));
      transmission->push(serializer->serialize_response(*response));
    }
    if (ending) std::rethrow_exception(ending);
  }
};

RestServer::RestServer(std::shared_ptr<Transmission> transmission,
                       std::shared_ptr<const PacketSerializer> packet_serializer,
                       std::optional<asio::any_io_executor> loop, Defaults defaults)
    : registry_(std::make_shared<Registry>()) {
  // An empty executor counts as no executor, so the server then creates its own io_context.
  if (loop && *loop) {
    loop_ = *loop;
  } else {
    own_io_ = std::make_unique<asio::io_context>();
    loop_ = own_io_->get_executor();
  }
  state_ = std::make_shared<State>(loop_, std::move(transmission), std::move(packet_serializer), std::move(defaults),
                                   registry_);
  if (own_io_) {
    // The work guard keeps `run()` from returning while no work is queued; exceptions escaping a
    // handler end the thread after being logged.
    own_thread_ = std::thread([io = own_io_.get()] {
      auto work = asio::make_work_guard(*io);
      try {
        io->run();
      } catch (...) {
        log::log_error(logger(), spdlog::level::err, "RestServer loop failed", std::current_exception());
      }
    });
  }
}

RestServer::~RestServer() {
  bool needs_stop;
  {
    std::lock_guard lock(state_->lifecycle);
    needs_stop = state_->started && !state_->stopped;
  }
  // `stop` blocks while the loop runs it, so it is attempted only from a thread other than the
  // loop's own.
  if (needs_stop && !detail::runs_in_this_thread(loop_)) {
    try {
      stop();
    } catch (...) {
      log::log_error(logger(), spdlog::level::err, "Stopping RestServer failed", std::current_exception());
    }
  }
  if (own_io_) {
    // The owned loop is stopped and its thread joined before the transmission is closed; with a
    // caller's loop nothing is joined.
    own_io_->stop();
    own_thread_.join();
  }
  state_->owner->close();
}

void RestServer::start() {
  // Each lambda captures `state_` by shared pointer, keeping the state alive while the loop runs
  // the coroutine.
  run_blocking<void>(loop_, "RestServer.start", [state = state_] { return state->start(); });
}

void RestServer::stop() {
  run_blocking<void>(loop_, "RestServer.stop", [state = state_] { return state->stop(); });
}

asio::awaitable<void> RestServer::async_start() {
  return intercept<void>("RestServer.start", [state = state_] { return state->start(); });
}

asio::awaitable<void> RestServer::async_stop() {
  return intercept<void>("RestServer.stop", [state = state_] { return state->stop(); });
}

// A null serializer becomes `PacketRawTransferRequestSerializer`, and the JSON factories become
// the defaults for routes without their own.
JsonRestServer::JsonRestServer(std::shared_ptr<Transmission> transmission,
                               std::shared_ptr<const PacketSerializer> packet_serializer,
                               std::optional<asio::any_io_executor> loop)
    : RestServer(std::move(transmission),
                 packet_serializer ? std::move(packet_serializer)
                                   : std::make_shared<const PacketRawTransferRequestSerializer>(),
                 std::move(loop), Defaults{json_request_factory(), json_response_factory()}) {}

}  // namespace quarnel_firmware_api
