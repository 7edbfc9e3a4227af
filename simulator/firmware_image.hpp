// Firmware images as the mock device management server builds them and the
// simulated sensor checks them before it flashes.
//
// Layout (all numbers little-endian), HEADER_SIZE bytes of header followed by
// the payload:
//
//   offset size  field
//   0      4     magic "NFWI"
//   4      2     header version (HEADER_VERSION)
//   6      2     header size in bytes (HEADER_SIZE)
//   8      4     payload length in bytes
//   12     4     CRC-32 of the payload
//   16     32    firmware version text, NUL-padded
//   48     32    model text, NUL-padded
//   80     44    device id text, NUL-padded (empty: an image for any device)
//   124    4     CRC-32 of header bytes 0..123
//
// CRC-32 is the common reflected polynomial 0xEDB88320 (init and final xor
// 0xFFFFFFFF). The payload is a deterministic function of (model, version,
// device id, size), so a test can rebuild the image a sensor received and
// compare it byte for byte. The header checksum exists because the sensor
// receives the image in chunks written at any offset: a chunk written to the
// wrong place must not leave a header that still reads as a valid version.
//
// Pure functions, no shared state: callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "firmware_api/core/bytes.hpp"
#include "firmware_api/core/errors.hpp"

namespace velmora::sim {

// A firmware image that cannot be used: too short, bad magic, unknown header
// version, wrong length, bad checksum, or fields that do not fit.
QFA_DECLARE_ERROR(FirmwareImageError, public virtual quarnel_firmware_api::ValueError);

inline constexpr char IMAGE_MAGIC[4] = {'N', 'F', 'W', 'I'};
inline constexpr std::uint16_t HEADER_VERSION = 1;
inline constexpr std::size_t HEADER_SIZE = 128;
inline constexpr std::size_t VERSION_FIELD_SIZE = 32;
inline constexpr std::size_t MODEL_FIELD_SIZE = 32;
inline constexpr std::size_t DEVICE_ID_FIELD_SIZE = 44;
// A realistic image size for a small sensor firmware.
inline constexpr std::size_t DEFAULT_PAYLOAD_SIZE = std::size_t{48} * 1024;

struct ImageSpec {
  std::string model;
  std::string version;
  std::string device_id;
  std::size_t payload_size = DEFAULT_PAYLOAD_SIZE;
};

// What a valid image's header says.
struct ImageInfo {
  std::string version;
  std::string model;
  std::string device_id;
  std::uint32_t payload_length = 0;
  std::uint32_t payload_crc32 = 0;
};

// CRC-32 (reflected 0xEDB88320), continuing from `crc` (0 for a new one).
std::uint32_t crc32(quarnel_firmware_api::ByteView data, std::uint32_t crc = 0) noexcept;

// The deterministic payload for (model, version, device id) of `desc.payload_size` bytes.
quarnel_firmware_api::Bytes make_payload(const ImageSpec& desc);

// Header and payload. Throws FirmwareImageError when a text does not fit its
// field, contains a NUL byte, or the payload does not fit in 32 bits.
quarnel_firmware_api::Bytes make_image(const ImageSpec& desc);

// Checks an image and returns its header fields. Throws FirmwareImageError:
//   "Firmware image too short: N bytes"
//   "Firmware image has a bad magic"
//   "Firmware image header version N is not supported"
//   "Firmware image header is corrupt"              (header checksum)
//   "Firmware image length mismatch: header says N payload bytes, image holds M"
//   "Firmware image checksum mismatch"              (payload checksum)
ImageInfo parse_image(quarnel_firmware_api::ByteView image);

}  // namespace velmora::sim
