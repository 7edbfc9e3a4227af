/*
 * Encodes and decodes the link's packets: transfer packets carrying a method, session id, URI and
 * payload, and log packets sent by the sensor. Building a transfer packet turns the payload
 * variant into bytes, either JSON text plus a 0 byte or the raw form, and then encodes the packet
 * with its little-endian length. Parsing runs the shared checks in `parse_fields` and keeps the
 * given buffer unchanged. The JSON subclass strips the final 0 byte and parses the text on both
 * paths. Log packets can only be parsed, and their time is seconds plus a 1/256-second fraction.
 */
#include "firmware_api/link/packet.hpp"

#include <fmt/format.h>

#include <cmath>
#include <ctime>

#include "firmware_api/core/errors.hpp"

namespace quarnel_firmware_api {
namespace {

// Bytes before the URI: length u16, type, method, session u16 and uri size.
constexpr std::size_t TRANSFER_HEAD = 7;
// The head plus the URI's 0 byte and the payload's final 0 byte.
constexpr std::size_t TRANSFER_MIN_SIZE = 9;
constexpr std::size_t MAX_PACKET_SIZE = 65535;

Bytes encode_transfer(std::uint8_t method, std::uint16_t session_id, const std::string& uri, const Bytes& payload) {
  // The size byte counts the URI's terminating 0: "/info" gives 6, so with a 3-byte payload the
  // packet is 7 + 6 + 3 = 16 bytes long.
  const std::size_t uri_size = uri.size() + 1;
  if (uri_size > 255) throw ValueError(fmt::format("uri is too long! ({} > 254bytes)", uri_size));
  // Checked against the 16-bit length field, which counts the whole packet, the length field
  // included.
  if (TRANSFER_HEAD + uri_size + payload.size() > MAX_PACKET_SIZE)
    throw ValueError(fmt::format("uri + data is too long! ({} > 65526bytes)", uri_size + payload.size()));
  Bytes out;
  out.reserve(TRANSFER_HEAD + uri_size + payload.size());
  append_u16le(out, static_cast<std::uint16_t>(TRANSFER_HEAD + uri_size + payload.size()));
  out.push_back(PacketTransfer::PACKET_TYPE);
  out.push_back(method);
  append_u16le(out, session_id);
  out.push_back(static_cast<std::uint8_t>(uri_size));
  out.insert(out.end(), uri.begin(), uri.end());
  out.push_back(0);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Python-like escaped byte string, for log lines only.
std::string escape_bytes(const Bytes& bytes) {
  std::string out = "b'";
  for (std::uint8_t c : bytes) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        // Printable ASCII stays as is; every other byte becomes a two-digit hex escape such as
        // \x00.
        if (c >= 0x20 && c < 0x7F)
          out += static_cast<char>(c);
        else
          out += fmt::format("\\x{:02x}", c);
    }
  }
  out += '\'';
  return out;
}

// The JSON text of a payload; it is parsed when the packet is built.
std::string json_text(const PacketPayload& payload) {
  std::string text;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          text = "{}";
        } else if constexpr (std::is_same_v<T, std::string>) {
          // Empty text or bytes count as no payload, so the packet carries "{}" and still parses
          // as JSON.
          text = v.empty() ? "{}" : decode_utf8(v);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          text = v.empty() ? "{}" : decode_utf8(ByteView(v));
        } else {
          text = dump_json(v);
        }
      },
      payload.value());
  return text;
}

// Raw form: bytes unchanged, text and JSON values as UTF-8 with a 0 byte appended, and no payload
// as nothing.
Bytes raw_form(const PacketPayload& payload) {
  return std::visit(
      [](const auto& v) -> Bytes {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return {};
        } else if constexpr (std::is_same_v<T, Bytes>) {
          return v;
        } else {
          Bytes out;
          if constexpr (std::is_same_v<T, std::string>)
            out = to_bytes(v);
          else
            out = to_bytes(dump_json(v));
          out.push_back(0);
          return out;
        }
      },
      payload.value());
}

Bytes with_zero(const std::string& text) {
  Bytes out = to_bytes(text);
  out.push_back(0);
  return out;
}

}  // namespace

const std::map<int, std::uint8_t> PacketTransfer::STATUS_CODE_MAP = {
    {200, METHOD_AN_OK},     {201, METHOD_AN_CREATED}, {202, METHOD_AN_ACCEPTED}, {400, METHOD_AN_BADREQ},
    {401, METHOD_AN_UNAUTH}, {403, METHOD_AN_FORBIDDEN}, {404, METHOD_AN_NOTFOUND}, {500, METHOD_AN_INTERR},
    {501, METHOD_AN_NOTIMPL}, {502, METHOD_AN_INTERR},  {503, METHOD_AN_NOTREADY},
};

PacketTransfer::PacketTransfer(std::uint8_t method, std::uint16_t session_id, std::string uri, Bytes raw_payload,
                               std::optional<Bytes> buffer)
    : method_(method), session_id_(session_id), uri_(std::move(uri)), raw_payload_(std::move(raw_payload)) {
  // A given buffer is stored as is and not compared with the fields; the parse paths pass the very
  // bytes the fields were read from.
  buffer_ = buffer ? std::move(*buffer) : encode_transfer(method_, session_id_, uri_, raw_payload_);
}

std::string_view PacketTransfer::method_to_str(std::uint8_t method) {
  switch (method) {
    case METHOD_RQ_GET: return "GET";
    case METHOD_RQ_POST: return "POST";
    case METHOD_RQ_PUT: return "PUT";
    case METHOD_RQ_DELETE: return "DELETE";
    case METHOD_AN_OK: return "OK";
    case METHOD_AN_CREATED: return "CREATED";
    case METHOD_AN_ACCEPTED: return "ACCEPTED";
    case METHOD_UPDATE: return "UPDATE";
    case METHOD_AN_BADREQ: return "BADREQ";
    case METHOD_AN_UNAUTH: return "UNAUTH";
    case METHOD_AN_FORBIDDEN: return "FORBIDDEN";
    case METHOD_AN_NOTFOUND: return "NOTFOUND";
    case METHOD_AN_INTERR: return "INTERR";
    case METHOD_AN_NOTIMPL: return "NOTIMPL";
    case METHOD_AN_NOTREADY: return "NOTREADY";
    default: return "UNKNOWN";
  }
}

std::string PacketTransfer::str() const {
  // The session id is shown as four upper-case hex digits, so 1 prints as s0001.
  return fmt::format("{} {} {} s{:04X}", method_str(), uri_, escape_bytes(raw_payload_), session_id_);
}

std::uint8_t PacketTransfer::answer_code(int status_code) {
  auto it = STATUS_CODE_MAP.find(status_code);
  if (it == STATUS_CODE_MAP.end()) throw ValueError(fmt::format("unknown status_code={}", status_code));
  return it->second;
}

PacketTransfer::Fields PacketTransfer::parse_fields(ByteView b) {
  if (b.size() < TRANSFER_MIN_SIZE)
    throw ValueError(fmt::format("buffer too short ({}, should be >= {})", b.size(), TRANSFER_MIN_SIZE));
  // All fields are read before the checks; the minimum-size check above keeps these offsets in
  // range even when a later check fails.
  const std::size_t length = read_u16le(b, 0);
  const std::uint8_t type = b[2];
  Fields f;
  f.method = b[3];
  f.session_id = read_u16le(b, 4);
  const std::size_t uri_size = b[6];
  // The checks run in a fixed order (size, type, room for the URI, terminators), so a buffer with
  // several problems always reports the first.
  if (length != b.size())
    throw ValueError(fmt::format("buffer size does not match ({}, should be {})", b.size(), length));
  if (type != PACKET_TYPE) throw ValueError(fmt::format("wrong packet type ({}, should be {})", type, PACKET_TYPE));
  // Example: a uri size of 6 needs at least 7 + 6 + 1 = 14 bytes, the last of them being the
  // payload's 0 byte.
  if (length < TRANSFER_HEAD + uri_size + 1)
    throw ValueError(fmt::format("size is too small for contained data ({}, should be >= {})", length,
                                 TRANSFER_HEAD + uri_size + 1));
  // The uri size counts the URI's terminating 0 byte, so it is at least 1: a
  // size of 0 names no terminator (the byte before the URI is the size itself).
  if (uri_size == 0 || b[TRANSFER_HEAD + uri_size - 1] != 0 || b[length - 1] != 0)
    throw ValueError("uri or payload is not zero terminated");
  // The URI is decoded without its terminator; the payload keeps everything after it, its final 0
  // byte included.
  f.uri = decode_utf8(b.subspan(TRANSFER_HEAD, uri_size - 1));
  f.raw_payload.assign(b.begin() + static_cast<std::ptrdiff_t>(TRANSFER_HEAD + uri_size), b.end());
  return f;
}

PacketJsonTransfer::PacketJsonTransfer(std::uint8_t method, std::uint16_t session_id, std::string uri,
                                       const PacketPayload& payload)
    : PacketJsonTransfer(Fields{method, session_id, std::move(uri), with_zero(json_text(payload))}, {}) {}

PacketJsonTransfer::PacketJsonTransfer(Fields fields, Bytes buffer)
    : PacketTransfer(fields.method, fields.session_id, std::move(fields.uri), std::move(fields.raw_payload),
                     buffer.empty() ? std::nullopt : std::optional<Bytes>(std::move(buffer))) {
  // Every transfer packet that got here ends with its 0 byte (encoded above or
  // checked by parse_fields).
  payload_ = decode_utf8(ByteView(raw_payload()).first(raw_payload().size() - 1));
  // Text that does not parse makes construction fail, so a JSON packet object always holds parsed
  // JSON.
  json_ = parse_json(payload_);
}

PacketJsonTransfer PacketJsonTransfer::parse(ByteView buffer) {
  auto fields = parse_fields(buffer);
  // The buffer copy reaches the PacketTransfer constructor unchanged, so `buffer()` returns
  // exactly the received bytes.
  return PacketJsonTransfer(std::move(fields), Bytes(buffer.begin(), buffer.end()));
}

PacketRawTransfer::PacketRawTransfer(std::uint8_t method, std::uint16_t session_id, std::string uri,
                                     const PacketPayload& payload)
    : PacketTransfer(method, session_id, std::move(uri), raw_form(payload)) {}

PacketRawTransfer::PacketRawTransfer(Fields fields, Bytes buffer)
    : PacketTransfer(fields.method, fields.session_id, std::move(fields.uri), std::move(fields.raw_payload),
                     std::move(buffer)) {}

PacketRawTransfer PacketRawTransfer::parse(ByteView buffer) {
  auto fields = parse_fields(buffer);
  return PacketRawTransfer(std::move(fields), Bytes(buffer.begin(), buffer.end()));
}

const std::map<std::uint8_t, std::string_view> PacketLog::LEVEL_MAPPING = {
    {LOG_FATAL, "fatal"},     {LOG_ERROR, "error"},     {LOG_WARNING, "warning"}, {LOG_MESSAGE, "message"},
    {LOG_VERBOSE, "verbose"}, {LOG_DEBUG, "debug"},     {LOG_TIME, "time"},
};

bool PacketLog::probe(ByteView b) noexcept {
  // A quick check without decoding, to tell a log packet from others before parsing; the size test
  // comes first, so the reads at offsets 0 to 2 stay in range.
  return b.size() >= MIN_SIZE && b[2] == PACKET_TYPE && read_u16le(b, 0) == b.size();
}

PacketLog::PacketLog(std::optional<Bytes> buffer) {
  if (!buffer) throw ValueError("packing the buffer is not supported!");
  const ByteView b(*buffer);
  if (b.size() < MIN_SIZE) throw ValueError(fmt::format("buffer too short ({}, should be >= {})", b.size(), MIN_SIZE));
  const std::size_t length = read_u16le(b, 0);
  const std::uint8_t type = b[2];
  const std::uint8_t level = b[3];
  // Bytes 4 to 7 are skipped; the seconds sit at offset 8 and the 1/256-second fraction at 12, so
  // the message starts at 13.
  seconds_ = read_u32le(b, 8);
  fraction_ = b[12];
  if (length != b.size())
    throw ValueError(fmt::format("buffer size does not match ({}, should be {})", b.size(), length));
  if (type != PACKET_TYPE) throw ValueError(fmt::format("wrong packet type ({}, should be {})", type, PACKET_TYPE));
  if (b[length - 1] != 0) throw ValueError("payload is not zero terminated");
  auto it = LEVEL_MAPPING.find(level);
  // Unknown level codes are rejected rather than given a default name.
  if (it == LEVEL_MAPPING.end()) throw ValueError(fmt::format("level is not valid value! ({})", level));
  level_ = std::string(it->second);
  // `length - 14` covers the bytes from offset 13 up to, but not including, the final 0.
  message_ = decode_utf8(b.subspan(13, length - 14));
  // Example: a fraction of 128 adds 0.5 s.
  time_ = seconds_ + fraction_ / 256.0;
  buffer_ = std::move(*buffer);
}

std::string PacketLog::str() const {
  const std::time_t t = static_cast<std::time_t>(seconds_);
  std::tm tm{};
  // gmtime_r fills the caller's `tm`, so calls from several threads do not share a result buffer.
  gmtime_r(&t, &tm);
  char text[128];
  const std::size_t n = std::strftime(text, sizeof text, "%x %X", &tm);
  // Example: fraction 1 is 3906 µs and shows as 003 through the integer division below; fraction
  // 128 shows as 500.
  const long long micros = std::llround(fraction_ * 1e6 / 256.0);
  return fmt::format("LOG[{}] {}.{:03d}: {}", level_, std::string_view(text, n), micros / 1000, message_);
}

}  // namespace quarnel_firmware_api
