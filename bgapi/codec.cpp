/*
 * Implements the BGAPI wire codec: helpers that write and read length-prefixed byte arrays, packet
 * framing with a 4-byte header carrying an event flag and an 11-bit payload length, and an
 * incremental decoder that PacketReader runs over its buffered bytes. Typed decoding walks a
 * message variant's alternatives at compile time and parses the payload of the first one whose
 * (class, id) matches. Advertising data is split into, and built from, length-type-data
 * structures.
 */
#include "bgapi/codec.hpp"

#include <fmt/format.h>

namespace bgapi {
namespace detail {

// A uint8array goes out as one length byte and then its bytes, so 3 bytes take 4 on the wire and
// 256 bytes cannot be written.
void put(Bytes& out, const Bytes& v) {
  if (v.size() > 255) throw std::length_error("uint8array longer than 255 bytes");
  out.push_back(static_cast<std::uint8_t>(v.size()));
  out.insert(out.end(), v.begin(), v.end());
}

// The count reported as left is clamped, so a pos already past the end reports 0 instead of
// wrapping around.
void need(ByteView in, std::size_t pos, std::size_t n, std::string_view what) {
  if (pos + n > in.size())
    throw DecodeError(fmt::format("payload cut short: {} at offset {} needs {} bytes, {} left", what, pos, n,
                                  in.size() - std::min(pos, in.size())));
}

// The length byte is read first, and that many bytes must remain before anything is copied; on
// success pos ends just past the array.
void get(ByteView in, std::size_t& pos, Bytes& v) {
  need(in, pos, 1, "uint8array length");
  std::size_t n = in[pos++];
  need(in, pos, n, "uint8array");
  v.assign(in.begin() + static_cast<std::ptrdiff_t>(pos), in.begin() + static_cast<std::ptrdiff_t>(pos + n));
  pos += n;
}

}  // namespace detail

// Bit 7 of byte 0 is the event flag, bits 0-2 of byte 0 are the top length bits and byte 1 holds
// the low eight bits; a 300-byte response starts 0x01 0x2C.
Bytes encode_packet(const Packet& packet) {
  if (packet.payload.size() > MAX_PAYLOAD) throw std::length_error("BGAPI payload longer than 2047 bytes");
  Bytes out;
  out.reserve(HEADER_SIZE + packet.payload.size());
  const auto length = packet.payload.size();
  out.push_back(static_cast<std::uint8_t>((packet.event ? 0x80 : 0x00) | ((length >> 8) & 0x07)));
  out.push_back(static_cast<std::uint8_t>(length & 0xFF));
  out.push_back(packet.cls);
  out.push_back(packet.id);
  out.insert(out.end(), packet.payload.begin(), packet.payload.end());
  return out;
}

DecodeResult decode_packet(ByteView data) {
  DecodeResult r;
  if (data.empty()) return r;
  // Judge the header as soon as its bytes are there, so noise is skipped
  // without waiting for a length's worth of bytes that will never come.
  if ((data[0] & 0x78) != 0) {
    // If any of bits 3-6 is set, this byte cannot start a header, so exactly one byte is skipped
    // and the next one is tried.
    r.status = DecodeStatus::bad;
    r.consumed = 1;
    return r;
  }
  // The class byte is checked as soon as it has arrived, even before the whole header is there.
  if (data.size() >= 3 && data[2] > cls::TEST) {
    r.status = DecodeStatus::bad;
    r.consumed = 1;
    return r;
  }
  // A need-more result keeps consumed at 0 so the caller keeps its bytes; a header of 0x00 0x05
  // waits for 9 bytes.
  if (data.size() < HEADER_SIZE) return r;
  const std::size_t length = (static_cast<std::size_t>(data[0] & 0x07) << 8) | data[1];
  if (data.size() < HEADER_SIZE + length) return r;
  r.status = DecodeStatus::packet;
  r.consumed = HEADER_SIZE + length;
  r.packet.event = (data[0] & 0x80) != 0;
  r.packet.cls = data[2];
  r.packet.id = data[3];
  r.packet.payload.assign(data.begin() + HEADER_SIZE, data.begin() + static_cast<std::ptrdiff_t>(r.consumed));
  return r;
}

// The loop only repeats to skip bad bytes, so each call returns at most one packet.
std::optional<Packet> PacketReader::next() {
  for (;;) {
    auto view = ByteView(buffer_).subspan(start_);
    auto r = decode_packet(view);
    if (r.status == DecodeStatus::bad) {
      start_ += r.consumed;
      skipped_ += r.consumed;
      continue;
    }
    // On need-more, start_ stays put, so the partial packet is still buffered when the next feed()
    // arrives.
    if (r.status == DecodeStatus::packet) start_ += r.consumed;
    // Compact once the consumed prefix dominates, keeping feed() amortised O(n).
    if (start_ > 0 && start_ * 2 >= buffer_.size()) {
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
      start_ = 0;
    }
    if (r.status == DecodeStatus::packet) return std::move(r.packet);
    return std::nullopt;
  }
}

namespace {

// Alternatives are tried in index order. A matching packet whose payload is malformed throws
// instead of falling through to the next alternative.
template <typename Variant, std::size_t I = 0>
std::optional<Variant> decode_as(const Packet& packet) {
  if constexpr (I == std::variant_size_v<Variant>) {
    return std::nullopt;
  } else {
    using M = std::variant_alternative_t<I, Variant>;
    if (is<M>(packet)) return Variant(std::in_place_index<I>, decode_payload<M>(packet.payload));
    return decode_as<Variant, I + 1>(packet);
  }
}

// The walk matches class and id only; the caller selects the variant by the event flag and
// direction.
template <typename Variant, std::size_t I = 0>
std::optional<std::string_view> name_in(const Packet& packet) {
  if constexpr (I == std::variant_size_v<Variant>) {
    return std::nullopt;
  } else {
    using M = std::variant_alternative_t<I, Variant>;
    if (packet.cls == M::cls && packet.id == M::id) return M::name;
    return name_in<Variant, I + 1>(packet);
  }
}

}  // namespace

std::optional<Command> decode_command(const Packet& packet) {
  if (packet.event) return std::nullopt;
  return decode_as<Command>(packet);
}

std::optional<Response> decode_response(const Packet& packet) {
  if (packet.event) return std::nullopt;
  return decode_as<Response>(packet);
}

std::optional<Event> decode_event(const Packet& packet) {
  if (!packet.event) return std::nullopt;
  return decode_as<Event>(packet);
}

// Commands and responses share (class, id) pairs, so from_host picks which names to search; an
// unknown command 4/9 is rendered "unknown(cmd 4/9)".
std::string message_name(const Packet& packet, bool from_host) {
  std::optional<std::string_view> name;
  if (packet.event) {
    name = name_in<Event>(packet);
  } else {
    name = from_host ? name_in<Command>(packet) : name_in<Response>(packet);
  }
  if (name) return std::string(*name);
  return fmt::format("unknown({} {}/{})", packet.event ? "evt" : (from_host ? "cmd" : "rsp"), packet.cls, packet.id);
}

// The bytes 02 01 06 give one element of type 0x01 with data {06}. A zero length ends parsing, so
// trailing padding is dropped.
std::vector<AdElement> parse_ad_elements(ByteView data) {
  std::vector<AdElement> elements;
  std::size_t pos = 0;
  while (pos < data.size()) {
    const std::size_t length = data[pos];
    if (length == 0) break;
    if (pos + 1 + length > data.size())
      throw DecodeError(fmt::format("AD structure at offset {} cut short: length {}, {} bytes left", pos, length,
                                    data.size() - pos - 1));
    AdElement e;
    e.type = data[pos + 1];
    e.data.assign(data.begin() + static_cast<std::ptrdiff_t>(pos + 2),
                  data.begin() + static_cast<std::ptrdiff_t>(pos + 1 + length));
    elements.push_back(std::move(e));
    pos += 1 + length;
  }
  return elements;
}

Bytes encode_ad_elements(const std::vector<AdElement>& elements) {
  Bytes out;
  for (const auto& e : elements) {
    // The length byte counts the type byte plus the data, so the data may be at most 254 bytes.
    if (e.data.size() > 254) throw std::length_error("AD element longer than 254 bytes");
    out.push_back(static_cast<std::uint8_t>(e.data.size() + 1));
    out.push_back(e.type);
    out.insert(out.end(), e.data.begin(), e.data.end());
  }
  return out;
}

}  // namespace bgapi
