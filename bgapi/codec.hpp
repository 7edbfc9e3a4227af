// BGAPI packet codec: the wire format spoken with a BLED112 dongle.
//
// Both ends of the protocol use this module: the host encodes commands and
// decodes responses and events, the dongle emulator decodes commands and
// encodes responses and events. Every message is a plain struct with its
// (class, id), its published name and its fields in wire order; the generic
// `encode`/`decode` functions serialise them.
//
// The incremental decoder `decode_packet` takes whatever bytes have arrived
// and answers "need more", "one packet (n bytes consumed)" or "bad (skip n
// bytes)"; `PacketReader` keeps the leftover bytes between reads.
//
// Pure functions, no I/O; everything here is safe from any thread (a
// `PacketReader` object belongs to one thread). Decoding malformed payloads
// throws `DecodeError`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

namespace bgapi {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
// Bluetooth device address, least significant byte first (on-air order).
using BdAddr = std::array<std::uint8_t, 6>;

// A payload that does not match its message layout, or advertising data cut short.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class MessageType : std::uint8_t { command, response, event };

namespace cls {
inline constexpr std::uint8_t SYSTEM = 0, FLASH = 1, ATTRIBUTES = 2, CONNECTION = 3, ATTCLIENT = 4, SM = 5, GAP = 6,
                              HARDWARE = 7, TEST = 8;
}

// Result codes of responses and events.
namespace result {
inline constexpr std::uint16_t SUCCESS = 0x0000;
inline constexpr std::uint16_t INVALID_PARAMETER = 0x0180;
inline constexpr std::uint16_t WRONG_STATE = 0x0181;
inline constexpr std::uint16_t OUT_OF_MEMORY = 0x0182;
inline constexpr std::uint16_t NOT_IMPLEMENTED = 0x0183;
inline constexpr std::uint16_t UNKNOWN_COMMAND = 0x0184;
inline constexpr std::uint16_t TIMEOUT = 0x0185;
inline constexpr std::uint16_t NOT_CONNECTED = 0x0186;
inline constexpr std::uint16_t FLOW = 0x0187;
inline constexpr std::uint16_t COMMAND_TOO_LONG = 0x018A;
inline constexpr std::uint16_t LINK_SUPERVISION_TIMEOUT = 0x0208;
inline constexpr std::uint16_t LINK_REMOTE_USER_TERMINATED = 0x0213;
inline constexpr std::uint16_t LINK_LOCAL_HOST_TERMINATED = 0x0216;
inline constexpr std::uint16_t LINK_CONNECTION_FAILED = 0x023E;
inline constexpr std::uint16_t ATT_INVALID_HANDLE = 0x0401;
inline constexpr std::uint16_t ATT_READ_NOT_PERMITTED = 0x0402;
inline constexpr std::uint16_t ATT_WRITE_NOT_PERMITTED = 0x0403;
inline constexpr std::uint16_t ATT_INSUFFICIENT_AUTHENTICATION = 0x0405;
inline constexpr std::uint16_t ATT_REQUEST_NOT_SUPPORTED = 0x0406;
inline constexpr std::uint16_t ATT_ATTRIBUTE_NOT_FOUND = 0x040A;
inline constexpr std::uint16_t ATT_INSUFFICIENT_ENCRYPTION = 0x040F;
}  // namespace result

// connection_status flags.
namespace connection_flags {
inline constexpr std::uint8_t CONNECTED = 0x01, ENCRYPTED = 0x02, COMPLETED = 0x04, PARAMETERS_CHANGE = 0x08;
}

// gap_scan_response packet types.
namespace packet_type {
inline constexpr std::uint8_t CONNECTABLE_ADV = 0, NON_CONNECTABLE_ADV = 2, SCAN_RESPONSE = 4, DISCOVERABLE_ADV = 6;
}

// attclient_attribute_value types.
namespace value_type {
inline constexpr std::uint8_t READ = 0, NOTIFY = 1, INDICATE = 2, READ_BY_TYPE = 3, READ_BLOB = 4, INDICATE_RSP_REQ = 5;
}

inline constexpr std::uint8_t NO_BOND = 0xFF;
// Payload of one write without response or notification at ATT MTU 23.
inline constexpr std::size_t ATT_PAYLOAD_MAX = 20;

// Generic declarations with these UUIDs travel little-endian in arrays.
namespace gatt_uuid {
inline constexpr std::uint16_t PRIMARY_SERVICE = 0x2800, SECONDARY_SERVICE = 0x2801, CHARACTERISTIC = 0x2803,
                               USER_DESCRIPTION = 0x2901, CLIENT_CONFIGURATION = 0x2902;
}
// A 16-bit UUID as the two little-endian bytes it travels as.
inline Bytes uuid16_bytes(std::uint16_t uuid) {
  return {static_cast<std::uint8_t>(uuid & 0xFF), static_cast<std::uint8_t>(uuid >> 8)};
}

// ---------------------------------------------------------------- packets

inline constexpr std::size_t HEADER_SIZE = 4;
inline constexpr std::size_t MAX_PAYLOAD = 2047;  // 11 bits of length

struct Packet {
  bool event = false;
  std::uint8_t cls = 0;
  std::uint8_t id = 0;
  Bytes payload;
  bool operator==(const Packet&) const = default;
};

// Header and payload as they go on the wire. Throws std::length_error for a
// payload longer than MAX_PAYLOAD.
Bytes encode_packet(const Packet& packet);

enum class DecodeStatus { need_more, packet, bad };

struct DecodeResult {
  DecodeStatus status = DecodeStatus::need_more;
  // Bytes to drop from the front of the input: the packet's size, or the
  // bytes to skip when bad; 0 when more input is needed.
  std::size_t consumed = 0;
  Packet packet;  // valid for DecodeStatus::packet
};

// Looks at the start of `data`. A header with a technology other than
// Bluetooth Smart, or a class id beyond the known classes, is bad: skip one
// byte and try again, which resynchronises after line noise.
DecodeResult decode_packet(ByteView data);

// Keeps bytes between reads and hands out whole packets.
class PacketReader {
 public:
  void feed(ByteView data) { buffer_.insert(buffer_.end(), data.begin(), data.end()); }
  // The next whole packet, skipping bad bytes (counted in `skipped()`).
  std::optional<Packet> next();
  std::size_t buffered() const { return buffer_.size() - start_; }
  std::size_t skipped() const { return skipped_; }
  void clear() {
    buffer_.clear();
    start_ = 0;
  }

 private:
  Bytes buffer_;
  std::size_t start_ = 0;
  std::size_t skipped_ = 0;
};

// ---------------------------------------------------------------- messages
//
// Field types: std::uint8_t, std::int8_t, std::uint16_t, BdAddr, and Bytes
// for a uint8array (one length byte, then the bytes; always the last field).

#define BGAPI_MESSAGE(Type, Class, Id, Name)             \
  static constexpr MessageType kind = MessageType::Type; \
  static constexpr std::uint8_t cls = Class;             \
  static constexpr std::uint8_t id = Id;                 \
  static constexpr std::string_view name = Name;
#define BGAPI_FIELDS(...)                         \
  auto fields() { return std::tie(__VA_ARGS__); } \
  auto fields() const { return std::tie(__VA_ARGS__); }
#define BGAPI_NO_FIELDS \
  std::tuple<> fields() const { return {}; }

// Responses first: commands name their response type.
namespace rsp {
struct SystemHello {
  BGAPI_MESSAGE(response, 0, 1, "system_hello")
  BGAPI_NO_FIELDS
  bool operator==(const SystemHello&) const = default;
};
struct SystemGetConnections {
  BGAPI_MESSAGE(response, 0, 6, "system_get_connections")
  std::uint8_t maxconn = 0;
  BGAPI_FIELDS(maxconn)
  bool operator==(const SystemGetConnections&) const = default;
};
// The attclient procedures all answer (connection, result).
#define BGAPI_CONNECTION_RESULT(Type, Id, Name)   \
  struct Type {                                   \
    BGAPI_MESSAGE(response, 4, Id, Name)          \
    std::uint8_t connection = 0;                  \
    std::uint16_t result = 0;                     \
    BGAPI_FIELDS(connection, result)              \
    bool operator==(const Type&) const = default; \
  };
BGAPI_CONNECTION_RESULT(AttclientReadByGroupType, 1, "attclient_read_by_group_type")
BGAPI_CONNECTION_RESULT(AttclientReadByType, 2, "attclient_read_by_type")
BGAPI_CONNECTION_RESULT(AttclientFindInformation, 3, "attclient_find_information")
BGAPI_CONNECTION_RESULT(AttclientReadByHandle, 4, "attclient_read_by_handle")
BGAPI_CONNECTION_RESULT(AttclientAttributeWrite, 5, "attclient_attribute_write")
BGAPI_CONNECTION_RESULT(AttclientWriteCommand, 6, "attclient_write_command")
#undef BGAPI_CONNECTION_RESULT
struct AttclientIndicateConfirm {
  BGAPI_MESSAGE(response, 4, 7, "attclient_indicate_confirm")
  std::uint16_t result = 0;
  BGAPI_FIELDS(result)
  bool operator==(const AttclientIndicateConfirm&) const = default;
};
struct ConnectionDisconnect {
  BGAPI_MESSAGE(response, 3, 0, "connection_disconnect")
  std::uint8_t connection = 0;
  std::uint16_t result = 0;
  BGAPI_FIELDS(connection, result)
  bool operator==(const ConnectionDisconnect&) const = default;
};
struct SmEncryptStart {
  BGAPI_MESSAGE(response, 5, 0, "sm_encrypt_start")
  std::uint8_t handle = 0;
  std::uint16_t result = 0;
  BGAPI_FIELDS(handle, result)
  bool operator==(const SmEncryptStart&) const = default;
};
struct SmSetBondableMode {
  BGAPI_MESSAGE(response, 5, 1, "sm_set_bondable_mode")
  BGAPI_NO_FIELDS
  bool operator==(const SmSetBondableMode&) const = default;
};
#define BGAPI_RESULT_ONLY(Type, Id, Name)         \
  struct Type {                                   \
    BGAPI_MESSAGE(response, 6, Id, Name)          \
    std::uint16_t result = 0;                     \
    BGAPI_FIELDS(result)                          \
    bool operator==(const Type&) const = default; \
  };
BGAPI_RESULT_ONLY(GapSetMode, 1, "gap_set_mode")
BGAPI_RESULT_ONLY(GapDiscover, 2, "gap_discover")
BGAPI_RESULT_ONLY(GapEndProcedure, 4, "gap_end_procedure")
BGAPI_RESULT_ONLY(GapSetScanParameters, 7, "gap_set_scan_parameters")
#undef BGAPI_RESULT_ONLY
struct GapConnectDirect {
  BGAPI_MESSAGE(response, 6, 3, "gap_connect_direct")
  std::uint16_t result = 0;
  std::uint8_t connection_handle = 0;
  BGAPI_FIELDS(result, connection_handle)
  bool operator==(const GapConnectDirect&) const = default;
};
}  // namespace rsp

namespace cmd {
struct SystemReset {
  BGAPI_MESSAGE(command, 0, 0, "system_reset")
  using Response = void;  // the dongle reboots instead of answering
  std::uint8_t boot_in_dfu = 0;
  BGAPI_FIELDS(boot_in_dfu)
  bool operator==(const SystemReset&) const = default;
};
struct SystemHello {
  BGAPI_MESSAGE(command, 0, 1, "system_hello")
  using Response = rsp::SystemHello;
  BGAPI_NO_FIELDS
  bool operator==(const SystemHello&) const = default;
};
struct SystemGetConnections {
  BGAPI_MESSAGE(command, 0, 6, "system_get_connections")
  using Response = rsp::SystemGetConnections;
  BGAPI_NO_FIELDS
  bool operator==(const SystemGetConnections&) const = default;
};
#define BGAPI_RANGE_UUID(Type, Id, Name)          \
  struct Type {                                   \
    BGAPI_MESSAGE(command, 4, Id, Name)           \
    using Response = rsp::Type;                   \
    std::uint8_t connection = 0;                  \
    std::uint16_t start = 0;                      \
    std::uint16_t end = 0;                        \
    Bytes uuid;                                   \
    BGAPI_FIELDS(connection, start, end, uuid)    \
    bool operator==(const Type&) const = default; \
  };
BGAPI_RANGE_UUID(AttclientReadByGroupType, 1, "attclient_read_by_group_type")
BGAPI_RANGE_UUID(AttclientReadByType, 2, "attclient_read_by_type")
#undef BGAPI_RANGE_UUID
struct AttclientFindInformation {
  BGAPI_MESSAGE(command, 4, 3, "attclient_find_information")
  using Response = rsp::AttclientFindInformation;
  std::uint8_t connection = 0;
  std::uint16_t start = 0;
  std::uint16_t end = 0;
  BGAPI_FIELDS(connection, start, end)
  bool operator==(const AttclientFindInformation&) const = default;
};
struct AttclientReadByHandle {
  BGAPI_MESSAGE(command, 4, 4, "attclient_read_by_handle")
  using Response = rsp::AttclientReadByHandle;
  std::uint8_t connection = 0;
  std::uint16_t chrhandle = 0;
  BGAPI_FIELDS(connection, chrhandle)
  bool operator==(const AttclientReadByHandle&) const = default;
};
#define BGAPI_WRITE(Type, Id, Name)               \
  struct Type {                                   \
    BGAPI_MESSAGE(command, 4, Id, Name)           \
    using Response = rsp::Type;                   \
    std::uint8_t connection = 0;                  \
    std::uint16_t atthandle = 0;                  \
    Bytes data;                                   \
    BGAPI_FIELDS(connection, atthandle, data)     \
    bool operator==(const Type&) const = default; \
  };
BGAPI_WRITE(AttclientAttributeWrite, 5, "attclient_attribute_write")
BGAPI_WRITE(AttclientWriteCommand, 6, "attclient_write_command")
#undef BGAPI_WRITE
struct AttclientIndicateConfirm {
  BGAPI_MESSAGE(command, 4, 7, "attclient_indicate_confirm")
  using Response = rsp::AttclientIndicateConfirm;
  std::uint8_t connection = 0;
  BGAPI_FIELDS(connection)
  bool operator==(const AttclientIndicateConfirm&) const = default;
};
struct ConnectionDisconnect {
  BGAPI_MESSAGE(command, 3, 0, "connection_disconnect")
  using Response = rsp::ConnectionDisconnect;
  std::uint8_t connection = 0;
  BGAPI_FIELDS(connection)
  bool operator==(const ConnectionDisconnect&) const = default;
};
struct SmEncryptStart {
  BGAPI_MESSAGE(command, 5, 0, "sm_encrypt_start")
  using Response = rsp::SmEncryptStart;
  std::uint8_t handle = 0;
  std::uint8_t bonding = 0;
  BGAPI_FIELDS(handle, bonding)
  bool operator==(const SmEncryptStart&) const = default;
};
struct SmSetBondableMode {
  BGAPI_MESSAGE(command, 5, 1, "sm_set_bondable_mode")
  using Response = rsp::SmSetBondableMode;
  std::uint8_t bondable = 0;
  BGAPI_FIELDS(bondable)
  bool operator==(const SmSetBondableMode&) const = default;
};
struct GapSetMode {
  BGAPI_MESSAGE(command, 6, 1, "gap_set_mode")
  using Response = rsp::GapSetMode;
  std::uint8_t discover = 0;
  std::uint8_t connect = 0;
  BGAPI_FIELDS(discover, connect)
  bool operator==(const GapSetMode&) const = default;
};
struct GapDiscover {
  BGAPI_MESSAGE(command, 6, 2, "gap_discover")
  using Response = rsp::GapDiscover;
  std::uint8_t mode = 0;
  BGAPI_FIELDS(mode)
  bool operator==(const GapDiscover&) const = default;
};
struct GapConnectDirect {
  BGAPI_MESSAGE(command, 6, 3, "gap_connect_direct")
  using Response = rsp::GapConnectDirect;
  BdAddr address{};
  std::uint8_t addr_type = 0;
  std::uint16_t conn_interval_min = 0;
  std::uint16_t conn_interval_max = 0;
  std::uint16_t timeout = 0;
  std::uint16_t latency = 0;
  BGAPI_FIELDS(address, addr_type, conn_interval_min, conn_interval_max, timeout, latency)
  bool operator==(const GapConnectDirect&) const = default;
};
struct GapEndProcedure {
  BGAPI_MESSAGE(command, 6, 4, "gap_end_procedure")
  using Response = rsp::GapEndProcedure;
  BGAPI_NO_FIELDS
  bool operator==(const GapEndProcedure&) const = default;
};
struct GapSetScanParameters {
  BGAPI_MESSAGE(command, 6, 7, "gap_set_scan_parameters")
  using Response = rsp::GapSetScanParameters;
  std::uint16_t scan_interval = 0;
  std::uint16_t scan_window = 0;
  std::uint8_t active = 0;
  BGAPI_FIELDS(scan_interval, scan_window, active)
  bool operator==(const GapSetScanParameters&) const = default;
};
}  // namespace cmd

namespace evt {
struct SystemBoot {
  BGAPI_MESSAGE(event, 0, 0, "system_boot")
  std::uint16_t major = 0, minor = 0, patch = 0, build = 0, ll_version = 0;
  std::uint8_t protocol_version = 0;
  std::uint8_t hw = 0;
  BGAPI_FIELDS(major, minor, patch, build, ll_version, protocol_version, hw)
  bool operator==(const SystemBoot&) const = default;
};
struct SystemProtocolError {
  BGAPI_MESSAGE(event, 0, 6, "system_protocol_error")
  std::uint16_t reason = 0;
  BGAPI_FIELDS(reason)
  bool operator==(const SystemProtocolError&) const = default;
};
struct ConnectionStatus {
  BGAPI_MESSAGE(event, 3, 0, "connection_status")
  std::uint8_t connection = 0;
  std::uint8_t flags = 0;
  BdAddr address{};
  std::uint8_t address_type = 0;
  std::uint16_t conn_interval = 0;
  std::uint16_t timeout = 0;
  std::uint16_t latency = 0;
  std::uint8_t bonding = NO_BOND;
  BGAPI_FIELDS(connection, flags, address, address_type, conn_interval, timeout, latency, bonding)
  bool operator==(const ConnectionStatus&) const = default;
};
struct ConnectionDisconnected {
  BGAPI_MESSAGE(event, 3, 4, "connection_disconnected")
  std::uint8_t connection = 0;
  std::uint16_t reason = 0;
  BGAPI_FIELDS(connection, reason)
  bool operator==(const ConnectionDisconnected&) const = default;
};
struct AttclientProcedureCompleted {
  BGAPI_MESSAGE(event, 4, 1, "attclient_procedure_completed")
  std::uint8_t connection = 0;
  std::uint16_t result = 0;
  std::uint16_t chrhandle = 0;
  BGAPI_FIELDS(connection, result, chrhandle)
  bool operator==(const AttclientProcedureCompleted&) const = default;
};
struct AttclientGroupFound {
  BGAPI_MESSAGE(event, 4, 2, "attclient_group_found")
  std::uint8_t connection = 0;
  std::uint16_t start = 0;
  std::uint16_t end = 0;
  Bytes uuid;
  BGAPI_FIELDS(connection, start, end, uuid)
  bool operator==(const AttclientGroupFound&) const = default;
};
struct AttclientFindInformationFound {
  BGAPI_MESSAGE(event, 4, 4, "attclient_find_information_found")
  std::uint8_t connection = 0;
  std::uint16_t chrhandle = 0;
  Bytes uuid;
  BGAPI_FIELDS(connection, chrhandle, uuid)
  bool operator==(const AttclientFindInformationFound&) const = default;
};
struct AttclientAttributeValue {
  BGAPI_MESSAGE(event, 4, 5, "attclient_attribute_value")
  std::uint8_t connection = 0;
  std::uint16_t atthandle = 0;
  std::uint8_t type = 0;
  Bytes value;
  BGAPI_FIELDS(connection, atthandle, type, value)
  bool operator==(const AttclientAttributeValue&) const = default;
};
struct SmBondingFail {
  BGAPI_MESSAGE(event, 5, 1, "sm_bonding_fail")
  std::uint8_t handle = 0;
  std::uint16_t result = 0;
  BGAPI_FIELDS(handle, result)
  bool operator==(const SmBondingFail&) const = default;
};
struct GapScanResponse {
  BGAPI_MESSAGE(event, 6, 0, "gap_scan_response")
  std::int8_t rssi = 0;
  std::uint8_t packet_type = 0;
  BdAddr sender{};
  std::uint8_t address_type = 0;
  std::uint8_t bond = NO_BOND;
  Bytes data;
  BGAPI_FIELDS(rssi, packet_type, sender, address_type, bond, data)
  bool operator==(const GapScanResponse&) const = default;
};
}  // namespace evt

#undef BGAPI_MESSAGE
#undef BGAPI_FIELDS
#undef BGAPI_NO_FIELDS

using Command =
    std::variant<cmd::SystemReset, cmd::SystemHello, cmd::SystemGetConnections, cmd::AttclientReadByGroupType,
                 cmd::AttclientReadByType, cmd::AttclientFindInformation, cmd::AttclientReadByHandle,
                 cmd::AttclientAttributeWrite, cmd::AttclientWriteCommand, cmd::AttclientIndicateConfirm,
                 cmd::ConnectionDisconnect, cmd::SmEncryptStart, cmd::SmSetBondableMode, cmd::GapSetMode,
                 cmd::GapDiscover, cmd::GapConnectDirect, cmd::GapEndProcedure, cmd::GapSetScanParameters>;
using Response = std::variant<rsp::SystemHello, rsp::SystemGetConnections, rsp::AttclientReadByGroupType,
                              rsp::AttclientReadByType, rsp::AttclientFindInformation, rsp::AttclientReadByHandle,
                              rsp::AttclientAttributeWrite, rsp::AttclientWriteCommand, rsp::AttclientIndicateConfirm,
                              rsp::ConnectionDisconnect, rsp::SmEncryptStart, rsp::SmSetBondableMode, rsp::GapSetMode,
                              rsp::GapDiscover, rsp::GapConnectDirect, rsp::GapEndProcedure, rsp::GapSetScanParameters>;
using Event =
    std::variant<evt::SystemBoot, evt::SystemProtocolError, evt::ConnectionStatus, evt::ConnectionDisconnected,
                 evt::AttclientProcedureCompleted, evt::AttclientGroupFound, evt::AttclientFindInformationFound,
                 evt::AttclientAttributeValue, evt::SmBondingFail, evt::GapScanResponse>;

// ---------------------------------------------------------------- field codec

namespace detail {
inline void put(Bytes& out, std::uint8_t v) { out.push_back(v); }
inline void put(Bytes& out, std::int8_t v) { out.push_back(static_cast<std::uint8_t>(v)); }
inline void put(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put(Bytes& out, const BdAddr& v) { out.insert(out.end(), v.begin(), v.end()); }
void put(Bytes& out, const Bytes& v);  // throws std::length_error beyond 255 bytes

void need(ByteView in, std::size_t pos, std::size_t n, std::string_view what);
inline void get(ByteView in, std::size_t& pos, std::uint8_t& v) {
  need(in, pos, 1, "uint8");
  v = in[pos++];
}
inline void get(ByteView in, std::size_t& pos, std::int8_t& v) {
  need(in, pos, 1, "int8");
  v = static_cast<std::int8_t>(in[pos++]);
}
inline void get(ByteView in, std::size_t& pos, std::uint16_t& v) {
  need(in, pos, 2, "uint16");
  v = static_cast<std::uint16_t>(in[pos] | (in[pos + 1] << 8));
  pos += 2;
}
inline void get(ByteView in, std::size_t& pos, BdAddr& v) {
  need(in, pos, 6, "bd_addr");
  for (auto& b : v) b = in[pos++];
}
void get(ByteView in, std::size_t& pos, Bytes& v);
}  // namespace detail

// The payload of a message (without header).
template <typename M>
Bytes encode_payload(const M& message) {
  Bytes out;
  std::apply([&](const auto&... f) { (detail::put(out, f), ...); }, message.fields());
  return out;
}

// A message from its payload. Extra bytes after the last field are ignored
// (newer firmware may append fields); a payload cut short throws DecodeError.
template <typename M>
M decode_payload(ByteView payload) {
  M message{};
  std::size_t pos = 0;
  std::apply([&](auto&... f) { (detail::get(payload, pos, f), ...); }, message.fields());
  return message;
}

template <typename M>
Packet to_packet(const M& message) {
  return Packet{M::kind == MessageType::event, M::cls, M::id, encode_payload(message)};
}

// The wire bytes of one message.
template <typename M>
Bytes encode(const M& message) {
  return encode_packet(to_packet(message));
}

template <typename M>
bool is(const Packet& packet) {
  return packet.event == (M::kind == MessageType::event) && packet.cls == M::cls && packet.id == M::id;
}

// The packet as message M; throws DecodeError when the packet is another one.
template <typename M>
M from_packet(const Packet& packet) {
  if (!is<M>(packet)) throw DecodeError("packet is not " + std::string(M::name));
  return decode_payload<M>(packet.payload);
}

// Typed views of a packet. `std::nullopt` for a (class, id) this codec does
// not know; DecodeError for a known one with a malformed payload.
std::optional<Command> decode_command(const Packet& packet);  // host → dongle
std::optional<Response> decode_response(const Packet& packet);
std::optional<Event> decode_event(const Packet& packet);

// The published name ("attclient_read_by_handle"), or "unknown(ev 4/9)".
std::string message_name(const Packet& packet, bool from_host);

// ---------------------------------------------------------------- advertising data

// One AD structure of advertising or scan-response data.
struct AdElement {
  std::uint8_t type = 0;
  Bytes data;
  bool operator==(const AdElement&) const = default;
};

namespace ad_type {
inline constexpr std::uint8_t FLAGS = 0x01, INCOMPLETE_UUID16 = 0x02, COMPLETE_UUID16 = 0x03, INCOMPLETE_UUID32 = 0x04,
                              COMPLETE_UUID32 = 0x05, INCOMPLETE_UUID128 = 0x06, COMPLETE_UUID128 = 0x07,
                              SHORT_NAME = 0x08, COMPLETE_NAME = 0x09, TX_POWER = 0x0A, MANUFACTURER_DATA = 0xFF;
}

// Splits advertising data into its elements (length L, type, L - 1 bytes).
// A zero length ends the significant part (the rest is padding). Throws
// DecodeError for a structure cut short.
std::vector<AdElement> parse_ad_elements(ByteView data);
// The reverse; throws std::length_error for an element longer than 254 bytes.
Bytes encode_ad_elements(const std::vector<AdElement>& elements);

}  // namespace bgapi
