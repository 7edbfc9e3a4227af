// Fuzzes the incremental BGAPI decoder, the typed message views and the
// advertising-data parser with arbitrary bytes, arriving in arbitrary pieces.
// Checks that whatever decodes re-encodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <variant>

#include "bgapi/codec.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

template <typename Variant>
void round_trip(const std::optional<Variant>& message, const bgapi::Packet& packet) {
  if (!message) return;
  std::visit(
      [&](const auto& m) {
        auto again = bgapi::decode_payload<std::decay_t<decltype(m)>>(bgapi::encode_payload(m));
        check(again == m);
        // The encoding is the packet's payload up to the fields it knows.
        auto encoded = bgapi::encode_payload(m);
        check(encoded.size() <= packet.payload.size());
        check(std::equal(encoded.begin(), encoded.end(), packet.payload.begin()));
      },
      *message);
}

void typed_views(const bgapi::Packet& packet) {
  try {
    round_trip(bgapi::decode_command(packet), packet);
  } catch (const bgapi::DecodeError&) {
  }
  try {
    round_trip(bgapi::decode_response(packet), packet);
  } catch (const bgapi::DecodeError&) {
  }
  try {
    round_trip(bgapi::decode_event(packet), packet);
  } catch (const bgapi::DecodeError&) {
  }
  (void)bgapi::message_name(packet, true);
  (void)bgapi::message_name(packet, false);
}

void ad_elements(bgapi::ByteView data) {
  try {
    auto elements = bgapi::parse_ad_elements(data);
    auto encoded = bgapi::encode_ad_elements(elements);
    check(encoded.size() <= data.size());
    check(std::equal(encoded.begin(), encoded.end(), data.begin()));
  } catch (const bgapi::DecodeError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece size, so packets split across reads too.
  const std::size_t piece = 1 + data[0] % 16;
  bgapi::ByteView input(data + 1, size - 1);

  bgapi::PacketReader reader;
  std::size_t decoded_bytes = 0;
  for (std::size_t at = 0; at < input.size(); at += piece) {
    reader.feed(input.subspan(at, std::min(piece, input.size() - at)));
    while (auto packet = reader.next()) {
      auto wire = bgapi::encode_packet(*packet);
      decoded_bytes += wire.size();
      auto again = bgapi::decode_packet(wire);
      check(again.status == bgapi::DecodeStatus::packet && again.consumed == wire.size() && again.packet == *packet);
      typed_views(*packet);
    }
  }
  check(decoded_bytes + reader.skipped() + reader.buffered() == input.size());

  auto whole = bgapi::decode_packet(input);
  check(whole.consumed <= input.size());
  check((whole.status == bgapi::DecodeStatus::need_more) == (whole.consumed == 0));

  ad_elements(input);
  return 0;
}
