/*
 * Builds and checks synthetic firmware images: a fixed-size header holding a magic, header version
 * and size, payload length and CRC-32, NUL-padded version, model and device id texts, and a CRC-32
 * over all bytes before it, followed by a pseudo-random payload seeded from those texts.
 * make_image fills the header around make_payload's bytes; parse_image checks, in order, size,
 * magic, header version and size, header CRC, payload length and payload CRC before reading the
 * texts.
 */
#include "simulator/firmware_image.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace velmora::sim {
namespace {

namespace qfa = quarnel_firmware_api;

// Bytes 0 to 7 hold the magic and the two 16-bit little-endian header fields written in
// make_image; each text field follows the one before.
constexpr std::size_t OFF_PAYLOAD_LENGTH = 8;
constexpr std::size_t OFF_PAYLOAD_CRC = 12;
constexpr std::size_t OFF_VERSION = 16;
constexpr std::size_t OFF_MODEL = OFF_VERSION + VERSION_FIELD_SIZE;
constexpr std::size_t OFF_DEVICE_ID = OFF_MODEL + MODEL_FIELD_SIZE;
constexpr std::size_t OFF_HEADER_CRC = OFF_DEVICE_ID + DEVICE_ID_FIELD_SIZE;
// The header CRC takes the last four header bytes, so it covers every other header field.
static_assert(OFF_HEADER_CRC + 4 == HEADER_SIZE);

// Reflected CRC-32 table with polynomial 0xEDB88320, built at compile time.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1U) ? 0xEDB88320U ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr auto CRC_TABLE = make_crc_table();

void put_text(qfa::Bytes& out, std::size_t at, std::size_t field, const std::string& text, std::string_view name) {
  // A text may fill its field exactly, leaving no NUL; get_text then stops at the field end.
  if (text.size() > field)
    throw FirmwareImageError(fmt::format("Firmware image {} '{}' is longer than {} bytes", name, text, field));
  // A NUL inside the text would cut it short when parsed back.
  if (text.find('\0') != std::string::npos)
    throw FirmwareImageError(fmt::format("Firmware image {} contains a NUL byte", name));
  // The header starts zeroed, so the rest of the field is NUL padding.
  std::copy(text.begin(), text.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
}

std::string get_text(qfa::ByteView image, std::size_t at, std::size_t field) {
  auto begin = image.begin() + static_cast<std::ptrdiff_t>(at);
  // Stops at the first NUL or at the field end, whichever comes first.
  auto end = std::find(begin, begin + static_cast<std::ptrdiff_t>(field), std::uint8_t{0});
  return std::string(begin, end);
}

void set_u32(qfa::Bytes& out, std::size_t at, std::uint32_t v) {
  // Little-endian: the low byte goes first.
  for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// FNV-1a over the identity texts, each followed by a separator so that
// ("ab", "c") and ("a", "bc") give different seeds.
std::uint64_t seed_of(const ImageSpec& desc) {
  std::uint64_t h = 0xCBF29CE484222325ULL;
  for (const auto* text : {&desc.model, &desc.version, &desc.device_id}) {
    for (unsigned char c : *text) h = (h ^ c) * 0x100000001B3ULL;
    h = (h ^ 0xFFU) * 0x100000001B3ULL;
  }
  return h;
}

}  // namespace

std::uint32_t crc32(qfa::ByteView data, std::uint32_t crc) noexcept {
  // The inversions in and out make the result usable as the crc of a later call, continuing the
  // checksum over concatenated data.
  crc = ~crc;
  for (auto b : data) crc = CRC_TABLE[(crc ^ b) & 0xFFU] ^ (crc >> 8);
  return ~crc;
}

qfa::Bytes make_payload(const ImageSpec& desc) {
  // xorshift64*: cheap, deterministic, and varied enough that a misplaced
  // chunk always changes the checksum.
  std::uint64_t state = seed_of(desc) | 1U;
  qfa::Bytes payload(desc.payload_size);
  std::size_t i = 0;
  while (i < payload.size()) {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    std::uint64_t word = state * 0x2545F4914F6CDD1DULL;
    // Each 64-bit word gives up to eight bytes, low byte first; e.g. 20 bytes use three words, the
    // last giving only 4.
    for (int k = 0; k < 8 && i < payload.size(); ++k, ++i) payload[i] = static_cast<std::uint8_t>(word >> (8 * k));
  }
  return payload;
}

qfa::Bytes make_image(const ImageSpec& desc) {
  // The payload length is stored in a 32-bit field.
  if (desc.payload_size > std::numeric_limits<std::uint32_t>::max())
    throw FirmwareImageError("Firmware image payload does not fit in 32 bits");
  qfa::Bytes image(HEADER_SIZE, 0);
  std::memcpy(image.data(), IMAGE_MAGIC, sizeof IMAGE_MAGIC);
  image[4] = static_cast<std::uint8_t>(HEADER_VERSION & 0xFF);
  image[5] = static_cast<std::uint8_t>(HEADER_VERSION >> 8);
  image[6] = static_cast<std::uint8_t>(HEADER_SIZE & 0xFF);
  image[7] = static_cast<std::uint8_t>(HEADER_SIZE >> 8);
  put_text(image, OFF_VERSION, VERSION_FIELD_SIZE, desc.version, "version");
  put_text(image, OFF_MODEL, MODEL_FIELD_SIZE, desc.model, "model");
  put_text(image, OFF_DEVICE_ID, DEVICE_ID_FIELD_SIZE, desc.device_id, "device id");
  auto payload = make_payload(desc);
  set_u32(image, OFF_PAYLOAD_LENGTH, static_cast<std::uint32_t>(payload.size()));
  set_u32(image, OFF_PAYLOAD_CRC, crc32(payload));
  // Written last, once every other header field is in place.
  set_u32(image, OFF_HEADER_CRC, crc32(qfa::ByteView(image.data(), OFF_HEADER_CRC)));
  image.insert(image.end(), payload.begin(), payload.end());
  return image;
}

ImageInfo parse_image(qfa::ByteView image) {
  if (image.size() < HEADER_SIZE)
    throw FirmwareImageError(fmt::format("Firmware image too short: {} bytes", image.size()));
  if (std::memcmp(image.data(), IMAGE_MAGIC, sizeof IMAGE_MAGIC) != 0)
    throw FirmwareImageError("Firmware image has a bad magic");
  auto header_version = qfa::read_u16le(image, 4);
  // The stored header size must match too, so a header of another layout is refused as
  // unsupported.
  if (header_version != HEADER_VERSION || qfa::read_u16le(image, 6) != HEADER_SIZE)
    throw FirmwareImageError(fmt::format("Firmware image header version {} is not supported", header_version));
  // The header CRC is checked before its length and CRC fields are trusted.
  if (qfa::read_u32le(image, OFF_HEADER_CRC) != crc32(image.first(OFF_HEADER_CRC)))
    throw FirmwareImageError("Firmware image header is corrupt");
  ImageInfo info;
  info.payload_length = qfa::read_u32le(image, OFF_PAYLOAD_LENGTH);
  info.payload_crc32 = qfa::read_u32le(image, OFF_PAYLOAD_CRC);
  auto payload = image.subspan(HEADER_SIZE);
  // Bytes beyond the declared length are refused, not ignored.
  if (payload.size() != info.payload_length)
    throw FirmwareImageError(fmt::format("Firmware image length mismatch: header says {} payload bytes, image holds {}",
                                         info.payload_length, payload.size()));
  if (crc32(payload) != info.payload_crc32) throw FirmwareImageError("Firmware image checksum mismatch");
  info.version = get_text(image, OFF_VERSION, VERSION_FIELD_SIZE);
  info.model = get_text(image, OFF_MODEL, MODEL_FIELD_SIZE);
  info.device_id = get_text(image, OFF_DEVICE_ID, DEVICE_ID_FIELD_SIZE);
  return info;
}

}  // namespace velmora::sim
