// The host's client of the sensor's request protocol.
//
// A `RestClient` owns one transmission (normally a PacketLogFilter over a
// TransmissionSerial) and lets any number of threads issue requests (`read`,
// `update`, `create`, `delete_`). Each call hands the request to the
// dispatcher at once and returns the `Request`; callers wait lazily with
// `wait`, `response`, `status_code`, the client's `wait`, or from a coroutine
// with `co_await request->async_wait()`. Link failures and time-outs surface
// as status 502 / 504 and from there as BadGatewayError / TimeoutError.
//
// Threads per client: the dispatcher's worker (an asio::io_context: request
// processing, transmission events, completions) and an event consumer that
// posts the transmission's events to it. Requests for the same URI are
// processed one at a time in arrival order (answers are matched by URI
// alone); different URIs overlap up to the concurrency limit. The request
// time-out counts from the push.
//
// Lifecycle: construct -> `start()` -> `stop()` (or a `Scope` guard, or the
// destructor, which stops a started client). `stop` drains every request
// (those still waiting complete with 502 "Transmission is closed"), closes
// the transmission and ends the threads; each of its waits is bounded by the
// shutdown time-out. Logger: "quarnel.device.rest".
#pragma once

#include <asio/io_context.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "firmware_api/link/communication.hpp"
#include "firmware_api/concurrency/event.hpp"
#include "firmware_api/rest/rest.hpp"

namespace quarnel_firmware_api {

inline constexpr double DEFAULT_REQUEST_TIMEOUT = 3.0;
inline constexpr double SHUTDOWN_TIMEOUT = 20.0;

class AsyncDispatcher;

// The completion side of one started request.
//
// Waiting uses one condition variable per starting thread, shared by every
// request that thread starts; a waiter on another thread waits on the
// starter's condition. `fulfill` may run on any thread and completes exactly
// once.
class RequestFuture : public AbstractRequestFuture {
 public:
  explicit RequestFuture(const std::shared_ptr<Request>& request);

  RequestCompletion wait() override;
  bool done() const override;
  void add_done_callback(std::function<void()> callback) override;

  // Completes the request. The status message is "%d %s" of code and
  // message, or the code's standard message when none is given. A second
  // completion raises RuntimeError.
  void fulfill(int status_code, std::optional<PacketData> data = std::nullopt,
               std::optional<std::string> message = std::nullopt);

  RequestMethod method() const { return method_; }
  const std::string& uri() const { return uri_; }
  std::shared_ptr<Request> request() const { return request_.lock(); }

 private:
  struct Condition {
    std::mutex mutex;
    std::condition_variable cv;
  };
  static std::shared_ptr<Condition> thread_condition();

  RequestMethod method_;
  std::string uri_;
  std::weak_ptr<Request> request_;
  std::shared_ptr<Condition> condition_;
  std::atomic<bool> done_{false};
  RequestCompletion completion_;                 // guarded by condition_->mutex
  std::vector<std::function<void()>> callbacks_;  // guarded by condition_->mutex
};

// Per-client settings. A null time-out means the default; the limit must be
// null (no limit) or greater than 0.
struct RestClientSettings {
  std::optional<double> request_timeout_s;
  std::optional<std::size_t> concurrent_requests_limit;
  double shutdown_timeout_s = SHUTDOWN_TIMEOUT;
};

class RestClient {
 public:
  RestClient(std::shared_ptr<Transmission> transmission, std::shared_ptr<const PacketSerializer> packet_serializer,
             RestClientSettings settings = {});
  virtual ~RestClient();
  RestClient(const RestClient&) = delete;
  RestClient& operator=(const RestClient&) = delete;

  // Starts the transmission (and through it the byte stream), the worker and
  // the consumer, then marks the client running. An error of the
  // transmission's start propagates and nothing of the client runs.
  RestClient& start();
  // Drains, closes the transmission and ends the threads. Once per start;
  // later calls do nothing.
  RestClient& stop();

  // Calls `start` now and `stop` when it leaves its scope.
  class Scope {
   public:
    explicit Scope(RestClient& client) : client_(&client) { client.start(); }
    ~Scope() {
      if (client_) client_->stop();
    }
    Scope(Scope&& other) noexcept : client_(std::exchange(other.client_, nullptr)) {}
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    Scope& operator=(Scope&&) = delete;

   private:
    RestClient* client_;
  };
  [[nodiscard]] Scope scoped() { return Scope(*this); }

  // Starts `request`: makes its future, attaches it and hands it to the
  // dispatcher. Returns the same request.
  template <typename R>
  std::shared_ptr<R> queue(std::shared_ptr<R> request) {
    queue_request(request);
    return request;
  }
  void queue_request(const std::shared_ptr<Request>& request);

  template <typename R>
  std::shared_ptr<R> read_as(std::string uri) {
    return queue(std::make_shared<R>(RequestMethod::GET, std::move(uri)));
  }
  template <typename R>
  std::shared_ptr<R> update_as(std::string uri, typename R::Value value) {
    return queue(std::make_shared<R>(RequestMethod::PUT, std::move(uri), std::move(value)));
  }
  template <typename R>
  std::shared_ptr<R> create_as(std::string uri, typename R::Value value = {}) {
    return queue(std::make_shared<R>(RequestMethod::POST, std::move(uri), std::move(value)));
  }
  template <typename R>
  std::shared_ptr<R> delete_as(std::string uri) {
    return queue(std::make_shared<R>(RequestMethod::DELETE, std::move(uri)));
  }

  // Waits for each request in the given order (raising the first failure)
  // and returns them.
  template <typename R>
  std::vector<std::shared_ptr<R>> wait(std::vector<std::shared_ptr<R>> requests) {
    for (auto& request : requests) request->wait(true);
    return requests;
  }

  std::optional<std::size_t> concurrent_requests_limit() const { return settings_.concurrent_requests_limit; }
  double request_timeout_s() const;

 private:
  RestClientSettings settings_;
  std::shared_ptr<AsyncDispatcher> dispatcher_;
  std::mutex lifecycle_mutex_;
  bool started_ = false;
  bool stopped_ = false;
};

// A client whose requests are all of one request class.
template <typename R>
class TypedRestClient : public RestClient {
 public:
  using RestClient::RestClient;
  using Value = typename R::Value;

  std::shared_ptr<R> read(std::string uri) { return read_as<R>(std::move(uri)); }
  std::shared_ptr<R> update(std::string uri, Value value) { return update_as<R>(std::move(uri), std::move(value)); }
  std::shared_ptr<R> create(std::string uri, Value value = {}) {
    return create_as<R>(std::move(uri), std::move(value));
  }
  std::shared_ptr<R> delete_(std::string uri) { return delete_as<R>(std::move(uri)); }

  // Waits for each request in order (raising the first failure) and gives
  // their decoded answers.
  auto wait_responses(const std::vector<std::shared_ptr<R>>& requests) {
    std::vector<std::decay_t<decltype(requests.front()->response())>> out;
    for (const auto& request : requests) out.push_back(request->response());
    return out;
  }
};

class JsonRestClient : public TypedRestClient<JsonRequest> {
 public:
  using TypedRestClient::TypedRestClient;
};

class RawRestClient : public TypedRestClient<RawRequest> {
 public:
  using TypedRestClient::TypedRestClient;
};

// How a JSON client's requests travel: as JSON-transfer packets (the
// sensor's own form) or as JSON text in raw-transfer packets.
enum class JsonPacketForm { json_transfer, raw_transfer };

// The clients on `transmission`, wrapped in a PacketLogFilter, each with a
// new serializer of its packet form.
std::unique_ptr<JsonRestClient> make_json_rest_client(std::shared_ptr<Transmission> transmission,
                                                      RestClientSettings settings = {},
                                                      JsonPacketForm form = JsonPacketForm::json_transfer);
std::unique_ptr<RawRestClient> make_raw_rest_client(std::shared_ptr<Transmission> transmission,
                                                    RestClientSettings settings = {});

// The dispatcher of every client; internal, exposed for the client's use.
class AsyncDispatcher : public std::enable_shared_from_this<AsyncDispatcher> {
 public:
  AsyncDispatcher(std::shared_ptr<Transmission> transmission, std::shared_ptr<const PacketSerializer> serializer,
                  double request_timeout_s, std::optional<std::size_t> concurrent_requests_limit,
                  double shutdown_timeout_s);
  ~AsyncDispatcher();

  void start();
  void stop();
  // From any thread: hands a started request over, or completes it at once
  // with 502 when the client is not running.
  void queue(std::shared_ptr<Request> request, std::shared_ptr<RequestFuture> future);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarnel_firmware_api
