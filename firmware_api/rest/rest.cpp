/*
 * Implements the shared request vocabulary: method and status conversions, the
 * status-to-error-kind mapping, the JSON and raw body encodings, the lazily converting body and
 * answer serializers, the caller-held Request, and the packet serializers. A packet serializer
 * takes a request's wire body from its request serializer and builds packet bytes. On the way back
 * it decodes a packet into a URI, a status code and, for 200, a payload. The first call that needs
 * the answer builds a response serializer from the attached future's completion, under the
 * request's mutex. Statuses that are not allowed are raised through throw_request_error.
 */
#include "firmware_api/rest/rest.hpp"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "firmware_api/link/packet.hpp"

namespace quarnel_firmware_api {

// ---------------------------------------------------------------------------
// Methods and status codes

std::string_view to_string(RequestMethod method) {
  switch (method) {
    case RequestMethod::GET: return "GET";
    case RequestMethod::PUT: return "PUT";
    case RequestMethod::POST: return "POST";
    case RequestMethod::DELETE: return "DELETE";
  }
  // Reached only for a value outside the four enumerators.
  return "UNKNOWN";
}

// Compares against to_string of each method, so the match is case-sensitive and "get" throws
// ValueError.
RequestMethod request_method_from_string(std::string_view text) {
  for (auto m : {RequestMethod::GET, RequestMethod::PUT, RequestMethod::POST, RequestMethod::DELETE})
    if (to_string(m) == text) return m;
  throw ValueError(fmt::format("'{}' is not a valid RequestMethod", text));
}

RequestMethod from_method_char(char letter) {
  switch (letter) {
    case 'C': case 'c': return RequestMethod::POST;
    case 'R': case 'r': return RequestMethod::GET;
    case 'U': case 'u': return RequestMethod::PUT;
    case 'D': case 'd': return RequestMethod::DELETE;
    default: throw ValueError(fmt::format("cannot map '{}' to RequestMethod", letter));
  }
}

// Keyed by the status-code constants, so status_code_message gives nullopt for any code missing
// here, such as 418.
const std::map<int, std::string> STATUS_CODE_MESSAGES = {
    {STATUS_CODE_OK, "200 Ok"},
    {STATUS_CODE_BADREQ, "400 Bad Request"},
    {STATUS_CODE_UNAUTH, "401 Unauthorized"},
    {STATUS_CODE_FORBIDDEN, "403 Forbidden"},
    {STATUS_CODE_NOTFOUND, "404 Not Found"},
    {STATUS_CODE_INTERR, "500 Internal Server Error"},
    {STATUS_CODE_NOTIMPL, "501 Not Implemented"},
    {STATUS_CODE_BADGATE, "502 Bad Gateway"},
    {STATUS_CODE_UNAVAILABLE, "503 Service Unavailable"},
    {STATUS_CODE_GATEWAYTO, "504 Gateway Timeout"},
};

std::optional<std::string> status_code_message(int status_code) {
  auto it = STATUS_CODE_MESSAGES.find(status_code);
  if (it == STATUS_CODE_MESSAGES.end()) return std::nullopt;
  return it->second;
}

void throw_request_error(std::string message, RequestErrorInfo info) {
  // A missing status code counts as 0 and, like any code not listed (200 included), throws the
  // plain RequestError. 401 and 403 share ClientError, and 500 and 501 share ServerError.
  switch (info.status_code.value_or(0)) {
    case 400: throw BadRequestError(std::move(message), std::move(info));
    case 401:
    case 403: throw ClientError(std::move(message), std::move(info));
    case 404: throw NotFoundError(std::move(message), std::move(info));
    case 500:
    case 501: throw ServerError(std::move(message), std::move(info));
    case 502: throw BadGatewayError(std::move(message), std::move(info));
    case 503: throw UnavailableError(std::move(message), std::move(info));
    case 504: throw TimeoutError(std::move(message), std::move(info));
    default: throw RequestError(std::move(message), std::move(info));
  }
}

// ---------------------------------------------------------------------------
// Encodings

Bytes packet_data_bytes(const PacketData& data) {
  // Text goes through to_bytes, and bytes are returned as a copy.
  if (const auto* text = std::get_if<std::string>(&data)) return to_bytes(*text);
  return std::get<Bytes>(data);
}

PacketData json_serialize(const Json& value) {
  // A null body goes on the wire as the text "{}", not "null".
  if (value.is_null()) return std::string("{}");
  // A string value is taken as ready JSON text and sent unquoted, so the string "[1,2]" becomes
  // the payload [1,2].
  if (value.is_string()) return value.get<std::string>();
  return dump_json(value);
}

Json json_deserialize(const PacketData& data) {
  if (const auto* text = std::get_if<std::string>(&data)) return parse_json(*text);
  const auto& bytes = std::get<Bytes>(data);
  std::size_t n = bytes.size();
  while (n > 0 && bytes[n - 1] == 0) --n;
  std::string text;
  try {
    text = decode_utf8(ByteView(bytes).first(n));
  } catch (const ValueError& e) {
    throw ValueError(fmt::format("deserializing failed: {}", e.what()));
  }
  return parse_json(text);
}

PacketData raw_serialize(const RawValue& value) {
  // An empty RawValue serializes to the bytes "{}", the same text the JSON encoding uses for null.
  if (!value) return to_bytes("{}");
  return *value;
}

Bytes raw_deserialize(const PacketData& data) { return packet_data_bytes(data); }

JsonRequestDataSerializer::JsonRequestDataSerializer(std::string uri, RequestMethod method, std::optional<Json> body,
                                                     std::optional<PacketData> raw_body)
    : RequestDataSerializer(std::move(uri), method), body_(std::move(body)), raw_body_(std::move(raw_body)) {
  // With neither form given the body becomes JSON null, which raw_body later sends as "{}". This
  // also keeps the lazy accessors from ever reading two empty optionals.
  if (!body_ && !raw_body_) body_ = Json(nullptr);
}

const Json& JsonRequestDataSerializer::body() {
  // Decodes the wire form only on the first call and caches the result, and it may throw
  // ValueError from json_deserialize.
  if (!body_) body_ = json_deserialize(*raw_body_);
  return *body_;
}

const PacketData& JsonRequestDataSerializer::raw_body() {
  // Encodes on the first call and caches the result, so repeated packet building reuses one
  // PacketData.
  if (!raw_body_) raw_body_ = json_serialize(*body_);
  return *raw_body_;
}

RawRequestDataSerializer::RawRequestDataSerializer(std::string uri, RequestMethod method,
                                                   std::optional<RawValue> body, std::optional<PacketData> raw_body)
    : RequestDataSerializer(std::move(uri), method), body_(std::move(body)), raw_body_(std::move(raw_body)) {
  // With neither form given the raw body is null: raw_body then gives the bytes "{}", while body
  // gives empty bytes.
  if (!body_ && !raw_body_) body_ = RawValue{};
}

const Bytes& RawRequestDataSerializer::body() {
  // decoded_ is cached apart from body_ because body_ may hold text, and the wire form wins when
  // both forms are present.
  if (!decoded_) {
    if (raw_body_)
      decoded_ = raw_deserialize(*raw_body_);
    else
      decoded_ = *body_ ? packet_data_bytes(**body_) : Bytes{};
  }
  return *decoded_;
}

const PacketData& RawRequestDataSerializer::raw_body() {
  if (!raw_body_) raw_body_ = raw_serialize(*body_);
  return *raw_body_;
}

ResponseDataSerializer::ResponseDataSerializer(std::string uri, int status_code,
                                               std::optional<std::string> status_message)
    : uri_(std::move(uri)), status_code_(status_code) {
  // A given message wins even when empty. Otherwise the code's standard message is used, or "" for
  // a code without one, such as 418.
  status_message_ = status_message ? std::move(*status_message) : status_code_message(status_code).value_or("");
}

JsonResponseDataSerializer::JsonResponseDataSerializer(std::string uri, int status_code,
                                                       std::optional<std::string> status_message,
                                                       std::optional<Json> response,
                                                       std::optional<PacketData> raw_response)
    : ResponseDataSerializer(std::move(uri), status_code, std::move(status_message)),
      response_(std::move(response)),
      raw_response_(std::move(raw_response)) {
  // Same fallback as for request bodies: with no result in either form the answer is JSON null.
  if (!response_ && !raw_response_) response_ = Json(nullptr);
}

const Json& JsonResponseDataSerializer::response() {
  // Decoded lazily from the wire form and cached, throwing ValueError for data that cannot be
  // decoded.
  if (!response_) response_ = json_deserialize(*raw_response_);
  return *response_;
}

const PacketData& JsonResponseDataSerializer::raw_response() {
  if (!raw_response_) raw_response_ = json_serialize(*response_);
  return *raw_response_;
}

RawResponseDataSerializer::RawResponseDataSerializer(std::string uri, int status_code,
                                                     std::optional<std::string> status_message,
                                                     std::optional<RawValue> response,
                                                     std::optional<PacketData> raw_response)
    : ResponseDataSerializer(std::move(uri), status_code, std::move(status_message)),
      response_(std::move(response)),
      raw_response_(std::move(raw_response)) {
  if (!response_ && !raw_response_) response_ = RawValue{};
}

const Bytes& RawResponseDataSerializer::response() {
  if (!decoded_) {
    if (raw_response_)
      decoded_ = raw_deserialize(*raw_response_);
    else
      decoded_ = *response_ ? packet_data_bytes(**response_) : Bytes{};
  }
  return *decoded_;
}

const PacketData& RawResponseDataSerializer::raw_response() {
  if (!raw_response_) raw_response_ = raw_serialize(*response_);
  return *raw_response_;
}

// ---------------------------------------------------------------------------
// Requests

bool Request::done() const {
  std::lock_guard lock(mutex_);
  // False until a future is attached, and then only once that future reports completion.
  return future_ && future_->done();
}

void Request::attach_future(std::shared_ptr<AbstractRequestFuture> future) {
  std::lock_guard lock(mutex_);
  // A completed future may be replaced, for example when the request is sent again. The cached
  // answer is dropped so the next finish reads from the new future.
  if (future_ && !future_->done()) throw RuntimeError("cannot set future twice");
  future_ = std::move(future);
  response_.reset();
}

std::shared_ptr<AbstractRequestFuture> Request::future() const {
  std::lock_guard lock(mutex_);
  return future_;
}

void Request::finish() {
  std::shared_ptr<AbstractRequestFuture> future;
  {
    std::lock_guard lock(mutex_);
    // The answer is built once, so later calls return at once.
    if (response_) return;
    future = future_;
  }
  if (!future) throw RuntimeError("Request not started");
  // Waits outside the lock, so done, future and str stay usable from other threads while this one
  // blocks.
  auto completion = future->wait();
  std::lock_guard lock(mutex_);
  // Another thread may have finished in the meantime, in which case its stored answer is kept and
  // this completion is discarded.
  if (!response_)
    response_ = make_response_serializer(completion.status_code, std::move(completion.status_message),
                                         std::move(completion.data));
}

ResponseDataSerializer& Request::response_serializer() {
  // finish ensures response_ is set before it is dereferenced, or throws "Request not started".
  finish();
  std::lock_guard lock(mutex_);
  return *response_;
}

Request& Request::wait(bool raise_error) {
  finish();
  // With its default set, raise_request_error allows only 200.
  if (raise_error) raise_request_error();
  return *this;
}

// Blocks like wait but never raises for the status.
int Request::status_code() { return response_serializer().status_code(); }

const std::string& Request::status_message() { return response_serializer().status_message(); }

Request& Request::raise_request_error(const std::set<int>& allowed_codes) {
  auto& response = response_serializer();
  // For a GET of /mem answered 404 under the default set, this throws NotFoundError with the
  // message "request error: GET /mem -> 404 Not Found".
  if (allowed_codes.contains(response.status_code())) return *this;
  throw_request_error(
      fmt::format("request error: {} {} -> {}", to_string(method_), uri_, response.status_message()),
      RequestErrorInfo{method_, uri_, response.status_code(), response.status_message()});
}

asio::awaitable<void> Request::async_wait() {
  // Copies the future under the lock, and the initiation lambda keeps its own copy alive for the
  // callback.
  auto future = this->future();
  if (!future) throw RuntimeError("Request not started");
  // An already completed future skips the suspension entirely.
  if (!future->done()) {
    auto initiation = [future](auto handler) {
      using Handler = decltype(handler);
      // Keeps the awaiting context's run() alive while the request is open.
      auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
      // The handler moves into a shared_ptr because add_done_callback takes a std::function, which
      // needs a copyable callable.
      auto shared = std::make_shared<Handler>(std::move(handler));
      // Posting through the work-tracking executor resumes the coroutine on its own executor
      // rather than on the completing thread.
      future->add_done_callback([shared, work] { asio::post(work, [shared] { std::move (*shared)(); }); });
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiation, asio::use_awaitable);
  }
  // After resuming, the future is done, so wait returns without blocking and raises for a status
  // other than 200.
  wait(true);
}

std::string Request::str() const {
  std::string message;
  {
    std::lock_guard lock(mutex_);
    if (response_) {
      message = response_->status_message();
    } else if (future_ && future_->done()) {
      // Done but not yet finished: the message is read from the completed future without building
      // the response serializer, and since done is true, wait does not block.
      message = future_->wait().status_message;
    } else {
      return fmt::format("{} {} .. pending", to_string(method_), uri_);
    }
  }
  return fmt::format("{} {} -> {}", to_string(method_), uri_, message);
}

// The base takes a copy of uri before the member serializer moves it, because base classes are
// initialized first.
JsonRequest::JsonRequest(RequestMethod method, std::string uri, Json value)
    : Request(method, uri), body_(std::move(uri), method, std::move(value)) {}

const Json& JsonRequest::response() {
  wait(true);
  // wait(true) has already thrown for any status other than 200, so decoding runs only on a
  // success. The cast holds because make_response_serializer below builds this type.
  return static_cast<JsonResponseDataSerializer&>(response_serializer()).response();
}

std::unique_ptr<ResponseDataSerializer> JsonRequest::make_response_serializer(int status_code, std::string message,
                                                                              std::optional<PacketData> raw) {
  // Only the wire form is passed. For a status other than 200, raw is empty and the serializer
  // falls back to a null JSON answer.
  return std::make_unique<JsonResponseDataSerializer>(uri(), status_code, std::move(message), std::nullopt,
                                                      raw ? std::move(raw) : std::optional<PacketData>());
}

RawRequest::RawRequest(RequestMethod method, std::string uri, RawValue value)
    : Request(method, uri), body_(std::move(uri), method, std::move(value)) {}

const Bytes& RawRequest::response() {
  wait(true);
  return static_cast<RawResponseDataSerializer&>(response_serializer()).response();
}

std::unique_ptr<ResponseDataSerializer> RawRequest::make_response_serializer(int status_code, std::string message,
                                                                             std::optional<PacketData> raw) {
  // An empty raw gives a null answer, which response then reads as empty bytes.
  return std::make_unique<RawResponseDataSerializer>(uri(), status_code, std::move(message), std::nullopt,
                                                     std::move(raw));
}

// ---------------------------------------------------------------------------
// Packet serializers

const std::map<std::uint8_t, int> PACKET_METHOD_MAPPING = {
    {PacketTransfer::METHOD_AN_OK, 200},       {PacketTransfer::METHOD_AN_CREATED, 200},
    {PacketTransfer::METHOD_AN_ACCEPTED, 200}, {PacketTransfer::METHOD_AN_BADREQ, 400},
    {PacketTransfer::METHOD_AN_UNAUTH, 401},   {PacketTransfer::METHOD_AN_FORBIDDEN, 403},
    {PacketTransfer::METHOD_AN_NOTFOUND, 404}, {PacketTransfer::METHOD_AN_INTERR, 500},
    {PacketTransfer::METHOD_AN_NOTIMPL, 501},  {PacketTransfer::METHOD_AN_NOTREADY, 503},
};

namespace {

PacketPayload to_payload(const PacketData& data) {
  // Keeps the payload's form: text stays text and bytes stay bytes.
  if (const auto* text = std::get_if<std::string>(&data)) return PacketPayload(*text);
  return PacketPayload(std::get<Bytes>(data));
}

PacketData payload_data(const PacketJsonTransfer& packet) { return packet.payload(); }
PacketData payload_data(const PacketRawTransfer& packet) { return packet.payload(); }

}  // namespace

template <typename Packet>
Bytes PacketTransferRequestSerializer<Packet>::serialize_request(RequestDataSerializer& request) const {
  // raw_body produces and caches the body's wire form before the packet is built.
  auto payload = to_payload(request.raw_body());
  switch (request.method()) {
    case RequestMethod::GET: return Packet::get(request.uri(), std::move(payload)).buffer();
    case RequestMethod::PUT: return Packet::put(request.uri(), std::move(payload)).buffer();
    case RequestMethod::POST: return Packet::post(request.uri(), std::move(payload)).buffer();
    case RequestMethod::DELETE: return Packet::delete_(request.uri(), std::move(payload)).buffer();
  }
  // Reached only for a method value outside the four enumerators.
  throw ValueError("Invalid method");
}

template <typename Packet>
Bytes PacketTransferRequestSerializer<Packet>::serialize_response(ResponseDataSerializer& response) const {
  return Packet::response(response.uri(), response.status_code(), to_payload(response.raw_response())).buffer();
}

template <typename Packet>
DecodedResponse PacketTransferRequestSerializer<Packet>::deserialize_response(ByteView bytes) const {
  const auto packet = Packet::parse(bytes);
  // The packet's method is looked up as an answer code, and unknown codes throw ValueError.
  // Created and accepted codes also map to 200, so their payload is kept.
  auto it = PACKET_METHOD_MAPPING.find(packet.method());
  if (it == PACKET_METHOD_MAPPING.end()) throw ValueError("invalid response result code!");
  DecodedResponse out{packet.uri(), it->second, std::nullopt};
  // Only a 200 answer carries data, and every other status leaves data as nullopt.
  if (out.status_code == STATUS_CODE_OK) out.data = payload_data(packet);
  return out;
}

template <typename Packet>
DecodedRequest PacketTransferRequestSerializer<Packet>::deserialize_request(ByteView bytes) const {
  const auto packet = Packet::parse(bytes);
  // The packet's method text must be one of the four exact names, or request_method_from_string
  // throws ValueError.
  return DecodedRequest{packet.uri(), request_method_from_string(packet.method_str()), payload_data(packet)};
}

// Explicit instantiations for the two packet classes, matching the extern template declarations in
// the header.
template class PacketTransferRequestSerializer<PacketJsonTransfer>;
template class PacketTransferRequestSerializer<PacketRawTransfer>;

}  // namespace quarnel_firmware_api
