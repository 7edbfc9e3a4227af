/*
 * Exercises the REST request layer: HTTP method names and CRUD letters, the choice of error class
 * from a status code, the JSON and raw data serializers, the packet serializers that carry
 * requests and answers as transfer packets, and the lifecycle of a request and its future. No
 * transport is used. The `answered` helper completes a request by attaching a RequestFuture and
 * fulfilling it directly. Most failures are checked by their exact message through `error_text`.
 */
#include "firmware_api/rest/rest.hpp"

#include <gtest/gtest.h>

#include "firmware_api/link/packet.hpp"
#include "firmware_api/rest/rest_client.hpp"

namespace qfa = quarnel_firmware_api;
using qfa::Bytes;
using qfa::Json;
using qfa::PacketData;
using qfa::RequestMethod;

namespace {

// A request completed by hand, as the dispatcher would complete it.
template <typename R = qfa::JsonRequest>
std::shared_ptr<R> answered(RequestMethod method, std::string uri, int status,
                            std::optional<PacketData> data = std::nullopt) {
  // The future must be attached before it is fulfilled, because a request without a future refuses
  // `wait()` with "Request not started". After fulfilling, the status and optional payload are
  // what `response()` and `status_code()` read.
  auto request = std::make_shared<R>(method, std::move(uri));
  auto future = std::make_shared<qfa::RequestFuture>(request);
  request->attach_future(future);
  future->fulfill(status, std::move(data));
  return request;
}

// Returns the `what()` text of any std::exception the call throws. If nothing is thrown it returns
// "<no error>", so an expected failure that never happens fails the string comparison instead of
// passing silently.
std::string error_text(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace

// CRUD letters map case-insensitively: r→GET, c→POST, u→PUT, d→DELETE. Any other letter throws
// with that letter quoted in the message, and an unknown method text such as "OK" throws
// ValueError.
TEST(RequestMethod, TextsAndCrudLetters) {
  EXPECT_TRUE(RequestMethod::GET == "GET");
  EXPECT_FALSE(RequestMethod::PUT == "GET");
  EXPECT_EQ(qfa::to_string(RequestMethod::DELETE), "DELETE");
  EXPECT_EQ(qfa::from_method_char('r'), RequestMethod::GET);
  EXPECT_EQ(qfa::from_method_char('C'), RequestMethod::POST);
  EXPECT_EQ(qfa::from_method_char('u'), RequestMethod::PUT);
  EXPECT_EQ(qfa::from_method_char('D'), RequestMethod::DELETE);
  EXPECT_EQ(error_text([] { qfa::from_method_char('x'); }), "cannot map 'x' to RequestMethod");
  EXPECT_THROW(qfa::request_method_from_string("OK"), qfa::ValueError);
}

// Codes with a dedicated class get it (400, 404, 502, 503, 504). Other 4xx codes such as 401 and
// 403 fall back to ClientError, 500 and 501 become ServerError, and 418 gets the plain
// RequestError.
TEST(RequestError, StatusCodesChooseTheKind) {
  struct Case {
    int status;
    std::string_view kind;
  } cases[] = {{400, "BadRequestError"}, {401, "ClientError"},      {403, "ClientError"},
               {404, "NotFoundError"},   {500, "ServerError"},      {501, "ServerError"},
               {502, "BadGatewayError"}, {503, "UnavailableError"}, {504, "TimeoutError"},
               {418, "RequestError"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    try {
      qfa::throw_request_error("m", {RequestMethod::GET, "/u", c.status, "msg"});
      FAIL() << "nothing raised";
    } catch (const qfa::ValueError& e) {  // every request error is a value error
      EXPECT_EQ(e.kind(), c.kind);
      const auto* request_error = dynamic_cast<const qfa::RequestError*>(&e);
      ASSERT_NE(request_error, nullptr);
      EXPECT_EQ(request_error->status_code(), c.status);
      EXPECT_EQ(request_error->uri(), "/u");
    }
  }
  // With method, URI and message all absent, the class still follows the status alone: 504 is
  // caught as a ServerError and 404 as a ClientError.
  EXPECT_THROW(qfa::throw_request_error("m", {std::nullopt, std::nullopt, 504, std::nullopt}), qfa::ServerError);
  EXPECT_THROW(qfa::throw_request_error("m", {std::nullopt, std::nullopt, 404, std::nullopt}), qfa::ClientError);
}

TEST(Serializers, JsonAndRawEncodings) {
  EXPECT_EQ(qfa::json_serialize(nullptr), PacketData(std::string("{}")));
  EXPECT_EQ(qfa::json_serialize(Json("[1]")), PacketData(std::string("[1]")));  // text goes unchanged
  EXPECT_EQ(qfa::json_serialize(Json{{"a", 1}, {"b", "\xC3\xA4"}}), PacketData(std::string(R"({"a": 1, "b": "\u00e4"})")));
  // Trailing NUL bytes are ignored when parsing, so "[1]\0\0" reads as [1]. Bytes that are not
  // valid UTF-8 fail with the codec message, and a truncated "{" fails as a ValueError.
  EXPECT_EQ(qfa::json_deserialize(Bytes{'[', '1', ']', 0, 0}), Json::array({1}));
  EXPECT_EQ(qfa::json_deserialize(std::string("{}")), Json::object());
  EXPECT_EQ(error_text([] { qfa::json_deserialize(Bytes{0xFF, 0}); }),
            "deserializing failed: 'utf-8' codec can't decode byte 0xff in position 0: invalid start byte");
  EXPECT_THROW(qfa::json_deserialize(Bytes{'{', 0}), qfa::ValueError);

  // An absent raw body is sent as the two bytes "{}".
  EXPECT_EQ(qfa::raw_serialize(std::nullopt), PacketData(Bytes{'{', '}'}));
  EXPECT_EQ(qfa::raw_serialize(PacketData(std::string("t"))), PacketData(std::string("t")));
  EXPECT_EQ(qfa::raw_deserialize(std::string("ab")), (Bytes{'a', 'b'}));

  // Each serializer converts the missing form lazily from the other.
  qfa::JsonRequestDataSerializer from_raw("/u", RequestMethod::PUT, std::nullopt, PacketData(Bytes{'7', 0}));
  // The JSON body is decoded on demand from the raw bytes, so "7\0" reads as 7.
  EXPECT_EQ(from_raw.body(), Json(7));
  qfa::JsonResponseDataSerializer response("/u", 404, std::nullopt, std::nullopt);
  // The status message is the code followed by its reason phrase. An absent raw response
  // serializes as "{}", and a code with no phrase, such as 299, gives an empty message.
  EXPECT_EQ(response.status_message(), "404 Not Found");
  EXPECT_EQ(response.raw_response(), PacketData(std::string("{}")));
  EXPECT_EQ(qfa::RawResponseDataSerializer("/u", 299, std::nullopt, std::nullopt).status_message(), "");
}

TEST(PacketSerializer, RequestsTravelAsTransferPackets) {
  qfa::PacketJsonTransferRequestSerializer json;
  qfa::PacketRawTransferRequestSerializer raw;

  qfa::JsonRequest update(RequestMethod::PUT, "/a", Json{{"a", 1}});
  // The JSON packet serializer turns PUT into METHOD_RQ_PUT with session id 0. Its payload is the
  // serialized JSON followed by one NUL terminator.
  const auto packet = qfa::PacketJsonTransfer::parse(json.serialize_request(update.request_serializer()));
  EXPECT_EQ(packet.method(), qfa::PacketTransfer::METHOD_RQ_PUT);
  EXPECT_EQ(qfa::to_string(packet.raw_payload()), std::string(R"({"a": 1})") + '\0');
  EXPECT_EQ(packet.session_id(), 0);

  qfa::JsonRequest json_read(RequestMethod::GET, "/v");
  // A GET with no body still carries "{}". The JSON serializer adds a NUL to it, while the raw
  // serializer below sends the two bytes without one.
  EXPECT_EQ(qfa::PacketRawTransfer::parse(json.serialize_request(json_read.request_serializer())).payload(),
            (Bytes{'{', '}', 0}));
  qfa::RawRequest raw_read(RequestMethod::GET, "/v");
  EXPECT_EQ(qfa::PacketRawTransfer(qfa::PacketTransfer::METHOD_RQ_GET, 0, "/v", Bytes{'{', '}'}).buffer(),
            raw.serialize_request(raw_read.request_serializer()));

  // Decoding a request restores the URI and method and strips the NUL from the payload. Passing a
  // response packet to `deserialize_request` throws ValueError.
  const auto decoded = json.deserialize_request(packet.buffer());
  EXPECT_EQ(decoded.uri, "/a");
  EXPECT_EQ(decoded.method, RequestMethod::PUT);
  EXPECT_EQ(decoded.data, PacketData(std::string(R"({"a": 1})")));
  EXPECT_THROW(json.deserialize_request(qfa::PacketJsonTransfer::response("/a", 200).buffer()), qfa::ValueError);
}

// Answer codes map to HTTP status as follows: every 2x becomes 200, and 4x or 5x becomes 400+x or
// 500+x. For example, 43→403 and 51→501.
TEST(PacketSerializer, AnswerCodesMapToStatusCodes) {
  qfa::PacketJsonTransferRequestSerializer json;
  qfa::PacketRawTransferRequestSerializer raw;
  auto answer = [](std::uint8_t code) {
    return qfa::PacketRawTransfer(code, 0, "/r", "[1]").buffer();
  };
  struct Case {
    std::uint8_t code;
    int status;
  } cases[] = {{20, 200}, {21, 200}, {22, 200}, {40, 400}, {41, 401}, {43, 403},
               {44, 404}, {50, 500}, {51, 501}, {53, 503}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.code));
    const auto j = json.deserialize_response(answer(c.code));
    EXPECT_EQ(j.uri, "/r");
    EXPECT_EQ(j.status_code, c.status);
    // Only a 200 answer keeps its payload.
    EXPECT_EQ(j.data.has_value(), c.status == 200);
    if (c.status == 200) {
      EXPECT_EQ(j.data, PacketData(std::string("[1]")));
      // The raw serializer keeps the trailing NUL in the data it returns ("[1]\0"); the JSON
      // serializer strips it.
      EXPECT_EQ(raw.deserialize_response(answer(c.code)).data, PacketData(Bytes{'[', '1', ']', 0}));
    }
  }
  // Codes outside the known set are rejected, including small numbers, 29 inside the 2x range, and
  // 45.
  for (std::uint8_t code : {1, 4, 29, 45}) {
    EXPECT_EQ(error_text([&] { json.deserialize_response(answer(code)); }), "invalid response result code!");
  }
  // A 404 with a message survives a serialize/deserialize round trip. 504 has no answer code, so
  // `serialize_response` throws.
  qfa::JsonResponseDataSerializer not_found("/r", 404, "View not found", std::nullopt);
  EXPECT_EQ(json.deserialize_response(json.serialize_response(not_found)).status_code, 404);
  qfa::JsonResponseDataSerializer timeout("/r", 504, std::nullopt, std::nullopt);
  EXPECT_EQ(error_text([&] { json.serialize_response(timeout); }), "unknown status_code=504");
}

TEST(Request, CompletionStatusAndErrors) {
  // For a 200 answer, `response()` decodes the payload and `str()` reads "METHOD URI -> status
  // message".
  auto ok = answered(RequestMethod::GET, "/version", 200, PacketData(std::string(R"({"v": "1.2"})")));
  EXPECT_EQ(ok->response(), (Json{{"v", "1.2"}}));
  EXPECT_EQ(ok->status_message(), "200 Ok");
  EXPECT_EQ(ok->str(), "GET /version -> 200 Ok");

  // For a non-2xx answer, `response()` and `wait()` raise the class that matches the status code.
  // `wait(false)` does not raise, and `raise_request_error` stays silent when the status is in the
  // allowed list passed to it.
  auto missing = answered(RequestMethod::GET, "/mem", 404);
  EXPECT_EQ(missing->status_code(), 404);  // never raises
  EXPECT_EQ(error_text([&] { missing->response(); }), "request error: GET /mem -> 404 Not Found");
  EXPECT_THROW(missing->wait(), qfa::NotFoundError);
  EXPECT_NO_THROW(missing->wait(false));
  EXPECT_NO_THROW(missing->raise_request_error({200, 404}));
  try {
    missing->raise_request_error();
  } catch (const qfa::NotFoundError& e) {
    EXPECT_EQ(e.method(), RequestMethod::GET);
    EXPECT_EQ(e.status_message(), "404 Not Found");
  }

  EXPECT_THROW(answered(RequestMethod::GET, "/a", 503)->response(), qfa::UnavailableError);
  // A RawRequest returns the payload bytes as they are.
  auto raw = answered<qfa::RawRequest>(RequestMethod::GET, "/b", 200, PacketData(Bytes{1, 2}));
  EXPECT_EQ(raw->response(), (Bytes{1, 2}));
}

TEST(Request, LifecycleMisuse) {
  // Before completion, `str()` shows "pending" and `wait()` throws. Each request accepts only one
  // future, and that future can be fulfilled only once.
  auto request = std::make_shared<qfa::JsonRequest>(RequestMethod::GET, "/x");
  EXPECT_EQ(request->str(), "GET /x .. pending");
  EXPECT_EQ(error_text([&] { request->wait(); }), "Request not started");
  auto future = std::make_shared<qfa::RequestFuture>(request);
  request->attach_future(future);
  EXPECT_EQ(error_text([&] { request->attach_future(std::make_shared<qfa::RequestFuture>(request)); }),
            "cannot set future twice");
  // A message passed to `fulfill` replaces the standard reason phrase in the status message.
  future->fulfill(504, std::nullopt, "Timeout");
  EXPECT_EQ(request->status_message(), "504 Timeout");
  EXPECT_THROW(future->fulfill(200), qfa::RuntimeError);
}
