// The vocabulary of the request protocol shared by the REST client and the
// REST server: request methods, status codes and their messages, the request
// error kinds, the body and response serializers (JSON or raw), the request
// object callers hold, and the packet serializers that turn requests and
// answers into transfer packets and back.
//
// Threads: serializers and packet serializers are plain values used by one
// thread at a time. A `Request` is shared between the caller(s) and the
// client's dispatcher: `wait`, `response`, `status_code` and
// `status_message` may be called from any thread and block until the answer
// is there; the dispatcher completes it through its `RequestFuture`
// (rest_client.hpp).
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "firmware_api/core/bytes.hpp"
#include "firmware_api/core/errors.hpp"
#include "firmware_api/core/json_text.hpp"

namespace quarnel_firmware_api {

// ---------------------------------------------------------------------------
// Methods and status codes

enum class RequestMethod { GET, PUT, POST, DELETE };

std::string_view to_string(RequestMethod method);
// "GET" -> GET; ValueError for any other text.
RequestMethod request_method_from_string(std::string_view text);
// CRUD letters, either case: C -> POST, R -> GET, U -> PUT, D -> DELETE;
// ValueError "cannot map 'x' to RequestMethod" for any other character.
RequestMethod from_method_char(char letter);
// A method compares equal to its own text.
inline bool operator==(RequestMethod method, std::string_view text) { return to_string(method) == text; }

inline constexpr int STATUS_CODE_OK = 200;
inline constexpr int STATUS_CODE_BADREQ = 400;
inline constexpr int STATUS_CODE_UNAUTH = 401;
inline constexpr int STATUS_CODE_FORBIDDEN = 403;
inline constexpr int STATUS_CODE_NOTFOUND = 404;
inline constexpr int STATUS_CODE_INTERR = 500;
inline constexpr int STATUS_CODE_NOTIMPL = 501;
inline constexpr int STATUS_CODE_BADGATE = 502;
inline constexpr int STATUS_CODE_UNAVAILABLE = 503;
inline constexpr int STATUS_CODE_GATEWAYTO = 504;

extern const std::map<int, std::string> STATUS_CODE_MESSAGES;
// The standard message of a code ("404 Not Found"), if it has one.
std::optional<std::string> status_code_message(int status_code);

// ---------------------------------------------------------------------------
// Request errors: all are value errors and carry the request's fields.

struct RequestErrorInfo {
  std::optional<RequestMethod> method;
  std::optional<std::string> uri;
  std::optional<int> status_code;
  std::optional<std::string> status_message;
};

class RequestError : public ValueError {
 public:
  explicit RequestError(std::string message, RequestErrorInfo info = {})
      : Error(std::move(message)), info_(std::move(info)) {}
  std::string_view kind() const noexcept override { return "RequestError"; }

  const std::optional<RequestMethod>& method() const { return info_.method; }
  const std::optional<std::string>& uri() const { return info_.uri; }
  const std::optional<int>& status_code() const { return info_.status_code; }
  const std::optional<std::string>& status_message() const { return info_.status_message; }
  const RequestErrorInfo& info() const { return info_; }

 protected:
  explicit RequestError(RequestErrorInfo info) : info_(std::move(info)) {}

 private:
  RequestErrorInfo info_;
};

#define QFA_DECLARE_REQUEST_ERROR(Name, Base)                                                   \
  class Name : public Base {                                                                    \
   public:                                                                                      \
    explicit Name(std::string message, RequestErrorInfo info = {})                              \
        : ::quarnel_firmware_api::Error(std::move(message)), Base(std::move(info)) {}           \
    std::string_view kind() const noexcept override { return #Name; }                           \
                                                                                                \
   protected:                                                                                   \
    explicit Name(RequestErrorInfo info) : Base(std::move(info)) {}                             \
  }

QFA_DECLARE_REQUEST_ERROR(ClientError, RequestError);
QFA_DECLARE_REQUEST_ERROR(BadRequestError, ClientError);
QFA_DECLARE_REQUEST_ERROR(NotFoundError, ClientError);
QFA_DECLARE_REQUEST_ERROR(ServerError, RequestError);
QFA_DECLARE_REQUEST_ERROR(TimeoutError, ServerError);
QFA_DECLARE_REQUEST_ERROR(UnavailableError, ServerError);
QFA_DECLARE_REQUEST_ERROR(BadGatewayError, ServerError);

// Throws the kind ERROR_CLASS_MAPPING chooses for the status code (400
// BadRequestError, 401/403 ClientError, 404 NotFoundError, 500/501
// ServerError, 502 BadGatewayError, 503 UnavailableError, 504 TimeoutError,
// any other RequestError).
[[noreturn]] void throw_request_error(std::string message, RequestErrorInfo info);

// ---------------------------------------------------------------------------
// Body data and serializers

// A payload on the wire: text or bytes.
using PacketData = std::variant<std::string, Bytes>;

// Bytes of either form (text as UTF-8).
Bytes packet_data_bytes(const PacketData& data);

// The JSON encoding: null -> "{}", a string value -> taken as JSON text,
// anything else -> `dump_json`. Deserializing strips trailing 0 bytes from
// bytes, decodes UTF-8 ("deserializing failed: ...") and parses.
PacketData json_serialize(const Json& value);
Json json_deserialize(const PacketData& data);

// A raw body: nothing (null), text or bytes.
using RawValue = std::optional<PacketData>;
// The raw encoding: null -> the bytes "{}", anything else unchanged;
// deserializing gives bytes (text encoded as UTF-8).
PacketData raw_serialize(const RawValue& value);
Bytes raw_deserialize(const PacketData& data);

// The body of one request, in the caller's form (`body`) and on the wire
// (`raw_body`); the missing form is converted lazily and kept.
class RequestDataSerializer {
 public:
  RequestDataSerializer(std::string uri, RequestMethod method) : uri_(std::move(uri)), method_(method) {}
  virtual ~RequestDataSerializer() = default;

  const std::string& uri() const { return uri_; }
  RequestMethod method() const { return method_; }
  virtual const PacketData& raw_body() = 0;
  // Converts the wire form to the caller's form now (ValueError when it
  // cannot be decoded).
  virtual void decode() = 0;

 private:
  std::string uri_;
  RequestMethod method_;
};

class JsonRequestDataSerializer : public RequestDataSerializer {
 public:
  JsonRequestDataSerializer(std::string uri, RequestMethod method, std::optional<Json> body,
                            std::optional<PacketData> raw_body = std::nullopt);
  const Json& body();
  const PacketData& raw_body() override;
  void decode() override { body(); }

 private:
  std::optional<Json> body_;
  std::optional<PacketData> raw_body_;
};

class RawRequestDataSerializer : public RequestDataSerializer {
 public:
  RawRequestDataSerializer(std::string uri, RequestMethod method, std::optional<RawValue> body,
                           std::optional<PacketData> raw_body = std::nullopt);
  const Bytes& body();
  const PacketData& raw_body() override;
  void decode() override { body(); }

 private:
  std::optional<RawValue> body_;
  std::optional<Bytes> decoded_;
  std::optional<PacketData> raw_body_;
};

// One answer: status code and message (the code's standard message unless
// given) and the result, decoded (`response`) and on the wire
// (`raw_response`). An answer built without any result holds null.
class ResponseDataSerializer {
 public:
  ResponseDataSerializer(std::string uri, int status_code, std::optional<std::string> status_message);
  virtual ~ResponseDataSerializer() = default;

  const std::string& uri() const { return uri_; }
  int status_code() const { return status_code_; }
  const std::string& status_message() const { return status_message_; }
  virtual const PacketData& raw_response() = 0;

 private:
  std::string uri_;
  int status_code_;
  std::string status_message_;
};

class JsonResponseDataSerializer : public ResponseDataSerializer {
 public:
  JsonResponseDataSerializer(std::string uri, int status_code, std::optional<std::string> status_message,
                             std::optional<Json> response, std::optional<PacketData> raw_response = std::nullopt);
  const Json& response();
  const PacketData& raw_response() override;

 private:
  std::optional<Json> response_;
  std::optional<PacketData> raw_response_;
};

class RawResponseDataSerializer : public ResponseDataSerializer {
 public:
  RawResponseDataSerializer(std::string uri, int status_code, std::optional<std::string> status_message,
                            std::optional<RawValue> response, std::optional<PacketData> raw_response = std::nullopt);
  const Bytes& response();
  const PacketData& raw_response() override;

 private:
  std::optional<RawValue> response_;
  std::optional<Bytes> decoded_;
  std::optional<PacketData> raw_response_;
};

// ---------------------------------------------------------------------------
// Requests

// What a completed request holds: status code, status message and, for
// status 200, the answer's data.
struct RequestCompletion {
  int status_code = 0;
  std::string status_message;
  std::optional<PacketData> data;
};

// The completion side of a started request (the client's RequestFuture).
class AbstractRequestFuture {
 public:
  virtual ~AbstractRequestFuture() = default;
  // Blocks until completed.
  virtual RequestCompletion wait() = 0;
  virtual bool done() const = 0;
  // Calls `callback` once, on the completing thread, after completion; at
  // once on this thread when already completed.
  virtual void add_done_callback(std::function<void()> callback) = 0;
};

// One request as callers hold it (always through a shared_ptr, because the
// dispatcher holds it too). Completed exactly once by its future.
class Request {
 public:
  Request(RequestMethod method, std::string uri) : method_(method), uri_(std::move(uri)) {}
  virtual ~Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  RequestMethod method() const { return method_; }
  const std::string& uri() const { return uri_; }
  bool done() const;

  virtual RequestDataSerializer& request_serializer() = 0;

  // Blocks until the answer is there; raises the request error for a status
  // other than 200 when `raise_error` is set. RuntimeError "Request not
  // started" for a request that was never queued.
  Request& wait(bool raise_error = true);
  int status_code();
  const std::string& status_message();
  // Raises "request error: GET /mem -> 404 Not Found" with the kind of the
  // status code unless the status is allowed.
  Request& raise_request_error(const std::set<int>& allowed_codes = {STATUS_CODE_OK});

  // For coroutines on any io_context: resumes on the awaiting coroutine's
  // executor once the answer is there, then raises as `wait` does. Shielded:
  // cancelling the awaiting coroutine does not cancel the request (the
  // awaiter still finishes only when the request completes).
  asio::awaitable<void> async_wait();

  // "GET /mem -> 404 Not Found" when done, "GET /mem .. pending" before.
  std::string str() const;

  // Attaches the future of a started request; a second attach while the
  // request is not done fails with "cannot set future twice".
  void attach_future(std::shared_ptr<AbstractRequestFuture> future);
  std::shared_ptr<AbstractRequestFuture> future() const;

 protected:
  virtual std::unique_ptr<ResponseDataSerializer> make_response_serializer(int status_code, std::string message,
                                                                           std::optional<PacketData> raw) = 0;
  ResponseDataSerializer& response_serializer();

 private:
  void finish();

  RequestMethod method_;
  std::string uri_;
  mutable std::mutex mutex_;
  std::shared_ptr<AbstractRequestFuture> future_;
  std::unique_ptr<ResponseDataSerializer> response_;
};

// A request with a JSON body and a JSON answer. A string value is sent as
// JSON text unchanged; pass any other JSON value to have it serialized.
class JsonRequest : public Request {
 public:
  using Value = Json;
  JsonRequest(RequestMethod method, std::string uri, Json value = nullptr);
  JsonRequestDataSerializer& request_serializer() override { return body_; }
  // Waits; raises the request error unless the status is 200; gives the
  // decoded answer.
  const Json& response();

 protected:
  std::unique_ptr<ResponseDataSerializer> make_response_serializer(int status_code, std::string message,
                                                                   std::optional<PacketData> raw) override;

 private:
  JsonRequestDataSerializer body_;
};

// A request with a raw body (text or bytes) and a raw answer.
class RawRequest : public Request {
 public:
  using Value = RawValue;
  RawRequest(RequestMethod method, std::string uri, RawValue value = std::nullopt);
  RawRequestDataSerializer& request_serializer() override { return body_; }
  const Bytes& response();

 protected:
  std::unique_ptr<ResponseDataSerializer> make_response_serializer(int status_code, std::string message,
                                                                   std::optional<PacketData> raw) override;

 private:
  RawRequestDataSerializer body_;
};

// ---------------------------------------------------------------------------
// Packet serializers

struct DecodedResponse {
  std::string uri;
  int status_code;
  // The answer's payload for status 200, null for every other status.
  std::optional<PacketData> data;
};

struct DecodedRequest {
  std::string uri;
  RequestMethod method;
  PacketData data;
};

// Turns requests and answers into packet bytes and back. Session ids are
// always sent as 0 and ignored on receipt: answers are matched by URI.
// Every operation raises ValueError for data it cannot handle.
class PacketSerializer {
 public:
  virtual ~PacketSerializer() = default;
  virtual Bytes serialize_request(RequestDataSerializer& request) const = 0;
  virtual Bytes serialize_response(ResponseDataSerializer& response) const = 0;
  virtual DecodedResponse deserialize_response(ByteView packet) const = 0;
  virtual DecodedRequest deserialize_request(ByteView packet) const = 0;
};
using RequestSerializer = PacketSerializer;

// Answer code -> status code (PACKET_METHOD_MAPPING): 20, 21, 22 -> 200;
// 40 -> 400; 41 -> 401; 43 -> 403; 44 -> 404; 50 -> 500; 51 -> 501; 53 -> 503.
extern const std::map<std::uint8_t, int> PACKET_METHOD_MAPPING;

// Packet serializer over one transfer-packet class (PacketJsonTransfer or
// PacketRawTransfer).
template <typename Packet>
class PacketTransferRequestSerializer : public PacketSerializer {
 public:
  Bytes serialize_request(RequestDataSerializer& request) const override;
  Bytes serialize_response(ResponseDataSerializer& response) const override;
  DecodedResponse deserialize_response(ByteView packet) const override;
  DecodedRequest deserialize_request(ByteView packet) const override;
};

class PacketJsonTransfer;
class PacketRawTransfer;
using PacketJsonTransferRequestSerializer = PacketTransferRequestSerializer<PacketJsonTransfer>;
using PacketRawTransferRequestSerializer = PacketTransferRequestSerializer<PacketRawTransfer>;
extern template class PacketTransferRequestSerializer<PacketJsonTransfer>;
extern template class PacketTransferRequestSerializer<PacketRawTransfer>;

}  // namespace quarnel_firmware_api
