// Writes the sensor's time-series payloads, the content of every storage
// bucket of payload type 0x0A01, in the four byte layouts the sensor uses:
// 1 strided (elements little- or big-endian, any strides), 2 dense,
// 3 indexed (explicit index array), 4 sectioned (head bytes, optional index,
// start-time and metadata-id sections, end section).
//
// Header fields are always little-endian; only the strided layout honours
// its byte-order marker. Device timestamps are signed microseconds since
// 1970-01-01 UTC, -1 meaning "no time".
//
// Pure functions: no state, callable from any thread. A series that does not
// fit its types (a value outside the element type, shape over 32767, an index
// of the wrong length) is refused with ValueError.
#pragma once

#include <optional>

#include <cstdint>
#include <vector>

#include "firmware_api/core/bytes.hpp"

namespace velmora::sim {

using quarnel_firmware_api::Bytes;

enum class DType : std::uint8_t { None = 0, Timestamp = 1, S16 = 2, S32 = 3 };
enum class Layout : std::uint8_t { Strided = 1, Dense = 2, Indexed = 3, Sectioned = 4 };

inline constexpr std::uint16_t BYTE_ORDER_LITTLE = 0xC0FE;
inline constexpr std::uint32_t METADATA_ID_NONE = 0;
inline constexpr std::uint32_t METADATA_ID_INVALID = 1;

// Section types of the sectioned layout.
enum class Section : std::uint8_t {
  Types = 0,
  Shape = 1,
  MetadataId = 2,
  Index = 3,
  StartTime = 4,
  Data = 5,
  End = 14
};

// Byte size of one element; 0 for DType::None.
std::size_t dtype_size(DType type);

// One series to encode: `rows() x channels` elements in row-major order, and
// either a time range (t0_us, dt_us) or an explicit index (one per row).
struct Series {
  DType dtype = DType::S16;
  int channels = 1;
  std::vector<std::int64_t> values;  // row-major
  std::int64_t t0_us = -1;
  std::int32_t dt_us = 0;
  DType index_dtype = DType::None;
  std::vector<std::int64_t> index;

  int rows() const { return channels > 0 ? static_cast<int>(values.size() / static_cast<std::size_t>(channels)) : 0; }
  std::int64_t at(int row, int channel) const { return values[static_cast<std::size_t>(row) * static_cast<std::size_t>(channels) + static_cast<std::size_t>(channel)]; }
};

struct StridedOptions {
  bool little_endian = true;
  // Column-major element block: stride0 = element size, stride1 = rows x size.
  bool column_major = false;
};

struct SectionedOptions {
  bool start_time = true;  // write the (t0, dt) section
  bool index = false;      // write the index section (needs index_dtype and index)
  bool metadata = false;   // write a metadata-id section
  std::uint32_t metadata_id = METADATA_ID_NONE;
  bool end_section = true;      // close with a type-14 section
  bool extended_heads = false;  // use three-byte heads even for short bodies
};

Bytes encode_strided(const Series& series, StridedOptions options = {});
Bytes encode_dense(const Series& series);
Bytes encode_indexed(const Series& series);
Bytes encode_sectioned(const Series& series, SectionedOptions options = {});
// The layout's default form; the sectioned layout gets a start-time section,
// or an index section when the series has an index.
// `sectioned` overrides the sections chosen for the sectioned layout (by
// default: the index when the series has one, else the start time).
Bytes encode(const Series& series, Layout layout, const std::optional<SectionedOptions>& sectioned = std::nullopt);

}  // namespace velmora::sim
