// Packets: the payload of every transmission frame.
//
// Transfer packets (type 50) carry one request or answer of the request
// protocol: method or answer code, session id, URI and payload. Log packets
// (type 80) carry one line of the sensor's own log. Layout (little-endian):
//   transfer: length u16 | type u8 | method u8 | session u16 | uri size u8 |
//             uri bytes, 0 | payload (a received packet ends with a 0 byte)
//   log:      length u16 | type u8 | level u8 | (ignored) u32 | time u32 |
//             fraction u8 (1/256 s) | message | 0
//
// Packet objects are immutable values; building and parsing are pure and may
// run on any thread. Every failure is a ValueError with the texts below.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "firmware_api/core/bytes.hpp"
#include "firmware_api/core/json_text.hpp"

namespace quarnel_firmware_api {

// A payload as given to the transfer-packet factories: none, text, raw bytes
// or a JSON value. Text is JSON text for JSON packets and UTF-8 text for raw
// packets; a JSON value is written with `dump_json`.
class PacketPayload {
 public:
  using Value = std::variant<std::monostate, std::string, Bytes, Json>;

  PacketPayload() = default;
  PacketPayload(std::nullptr_t) {}  // NOLINT: implicit on purpose, like the other forms
  PacketPayload(const char* text) : value_(std::string(text)) {}
  PacketPayload(std::string text) : value_(std::move(text)) {}
  PacketPayload(std::string_view text) : value_(std::string(text)) {}
  PacketPayload(Bytes bytes) : value_(std::move(bytes)) {}
  PacketPayload(Json value) : value_(std::move(value)) {}

  const Value& value() const { return value_; }
  bool empty() const { return std::holds_alternative<std::monostate>(value_); }

 private:
  Value value_;
};

class PacketTransfer {
 public:
  static constexpr std::uint8_t PACKET_TYPE = 50;

  static constexpr std::uint8_t METHOD_RQ_GET = 1;
  static constexpr std::uint8_t METHOD_RQ_POST = 2;
  static constexpr std::uint8_t METHOD_RQ_PUT = 3;
  static constexpr std::uint8_t METHOD_RQ_DELETE = 4;
  static constexpr std::uint8_t METHOD_AN_OK = 20;
  static constexpr std::uint8_t METHOD_AN_CREATED = 21;
  static constexpr std::uint8_t METHOD_AN_ACCEPTED = 22;
  static constexpr std::uint8_t METHOD_UPDATE = 29;
  static constexpr std::uint8_t METHOD_AN_BADREQ = 40;
  static constexpr std::uint8_t METHOD_AN_UNAUTH = 41;
  static constexpr std::uint8_t METHOD_AN_FORBIDDEN = 43;
  static constexpr std::uint8_t METHOD_AN_NOTFOUND = 44;
  static constexpr std::uint8_t METHOD_AN_INTERR = 50;
  static constexpr std::uint8_t METHOD_AN_NOTIMPL = 51;
  static constexpr std::uint8_t METHOD_AN_NOTREADY = 53;

  // HTTP-style status code -> answer code.
  static const std::map<int, std::uint8_t> STATUS_CODE_MAP;

  // Without `buffer` the packet is encoded into `buffer()`; with it, the given
  // bytes are kept as they are and nothing is encoded.
  PacketTransfer(std::uint8_t method, std::uint16_t session_id, std::string uri, Bytes raw_payload,
                 std::optional<Bytes> buffer = std::nullopt);
  virtual ~PacketTransfer() = default;
  PacketTransfer(const PacketTransfer&) = default;
  PacketTransfer(PacketTransfer&&) = default;
  PacketTransfer& operator=(const PacketTransfer&) = default;
  PacketTransfer& operator=(PacketTransfer&&) = default;

  std::uint8_t method() const { return method_; }
  std::uint16_t session_id() const { return session_id_; }
  const std::string& uri() const { return uri_; }
  const Bytes& raw_payload() const { return raw_payload_; }
  const Bytes& buffer() const { return buffer_; }

  // "GET", "OK", ...; "UNKNOWN" for any other code.
  static std::string_view method_to_str(std::uint8_t method);
  std::string_view method_str() const { return method_to_str(method_); }

  // "GET /info b'{}\x00' s0001".
  std::string str() const;

  // Answer code of a status code; ValueError "unknown status_code=418".
  static std::uint8_t answer_code(int status_code);

 protected:
  struct Fields {
    std::uint8_t method;
    std::uint16_t session_id;
    std::string uri;
    Bytes raw_payload;
  };
  // The checks shared by every transfer packet, in their fixed order.
  static Fields parse_fields(ByteView buffer);

 private:
  std::uint8_t method_;
  std::uint16_t session_id_;
  std::string uri_;
  Bytes raw_payload_;
  Bytes buffer_;
};

// The request and answer factories, returning the packet class they are
// called on.
template <typename Derived>
class PacketTransferFactories {
 public:
  static Derived get(std::string uri, const PacketPayload& payload = {}, std::uint16_t session_id = 0) {
    return Derived(PacketTransfer::METHOD_RQ_GET, session_id, std::move(uri), payload);
  }
  static Derived put(std::string uri, const PacketPayload& payload, std::uint16_t session_id = 0) {
    return Derived(PacketTransfer::METHOD_RQ_PUT, session_id, std::move(uri), payload);
  }
  static Derived post(std::string uri, const PacketPayload& payload, std::uint16_t session_id = 0) {
    return Derived(PacketTransfer::METHOD_RQ_POST, session_id, std::move(uri), payload);
  }
  static Derived delete_(std::string uri, const PacketPayload& payload = {}, std::uint16_t session_id = 0) {
    return Derived(PacketTransfer::METHOD_RQ_DELETE, session_id, std::move(uri), payload);
  }
  static Derived response(std::string uri, int status_code, const PacketPayload& payload = {},
                          std::uint16_t session_id = 0) {
    return Derived(PacketTransfer::answer_code(status_code), session_id, std::move(uri), payload);
  }
};

// Transfer packet with a JSON payload: JSON text in UTF-8 and a 0 byte. The
// payload is parsed whenever a packet is built or parsed, so text that is not
// JSON fails with ValueError; no payload (or empty text) is "{}".
class PacketJsonTransfer : public PacketTransfer, public PacketTransferFactories<PacketJsonTransfer> {
 public:
  PacketJsonTransfer(std::uint8_t method, std::uint16_t session_id, std::string uri, const PacketPayload& payload = {});
  static PacketJsonTransfer parse(ByteView buffer);

  // The JSON text (without the final 0 byte).
  const std::string& payload() const { return payload_; }
  const Json& json() const { return json_; }

 private:
  PacketJsonTransfer(Fields fields, Bytes buffer);

  std::string payload_;
  Json json_;
};

// Transfer packet with a raw payload: text is sent as UTF-8 and a 0 byte,
// bytes unchanged (no 0 byte added), no payload as nothing.
class PacketRawTransfer : public PacketTransfer, public PacketTransferFactories<PacketRawTransfer> {
 public:
  PacketRawTransfer(std::uint8_t method, std::uint16_t session_id, std::string uri, const PacketPayload& payload = {});
  static PacketRawTransfer parse(ByteView buffer);

  // The raw payload bytes, the final 0 byte included where present.
  const Bytes& payload() const { return raw_payload(); }

 private:
  PacketRawTransfer(Fields fields, Bytes buffer);
};

// A log line sent by the sensor. Building one is not supported.
class PacketLog {
 public:
  static constexpr std::uint8_t PACKET_TYPE = 80;
  static constexpr std::size_t MIN_SIZE = 14;

  static constexpr std::uint8_t LOG_FATAL = 0;
  static constexpr std::uint8_t LOG_ERROR = 1;
  static constexpr std::uint8_t LOG_WARNING = 2;
  static constexpr std::uint8_t LOG_MESSAGE = 16;
  static constexpr std::uint8_t LOG_VERBOSE = 17;
  static constexpr std::uint8_t LOG_DEBUG = 18;
  static constexpr std::uint8_t LOG_TIME = 32;

  // Level code -> level name ("fatal", "error", ...).
  static const std::map<std::uint8_t, std::string_view> LEVEL_MAPPING;

  // Parses `buffer`; without one raises ValueError "packing the buffer is not
  // supported!".
  explicit PacketLog(std::optional<Bytes> buffer);

  // At least 14 bytes, type 80 and a length field equal to the byte count.
  static bool probe(ByteView buffer) noexcept;
  static PacketLog parse(ByteView buffer) { return PacketLog(Bytes(buffer.begin(), buffer.end())); }

  const std::string& level() const { return level_; }
  // Seconds since 1970-01-01 UTC, fraction included.
  double time() const { return time_; }
  const std::string& message() const { return message_; }
  const Bytes& buffer() const { return buffer_; }

  // "LOG[error] 01/01/70 00:00:05.500: text" (date and time in the locale's
  // form, in UTC, milliseconds cut, not rounded).
  std::string str() const;

 private:
  std::string level_;
  std::uint32_t seconds_ = 0;
  std::uint8_t fraction_ = 0;
  double time_ = 0;
  std::string message_;
  Bytes buffer_;
};

}  // namespace quarnel_firmware_api
