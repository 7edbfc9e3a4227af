/*
 * Turns a Series of integer samples into one of four byte layouts: strided, dense, indexed or
 * sectioned, each starting with a layout byte. Every encoder first validates the series (element
 * types, channel and row counts, value ranges), then appends fixed-width little-endian fields
 * through shared helpers. Only the strided form can also write big-endian elements. encode picks
 * the encoder by layout. For sectioned data without options, it chooses an index section or a
 * start-time section depending on whether the series has an index.
 */
#include "simulator/timeseries_encoder.hpp"

#include <limits>
#include <string>

#include "firmware_api/core/errors.hpp"

namespace velmora::sim {

using quarnel_firmware_api::ValueError;

// Element width in bytes. 0 marks None or any value outside the enum, and check_element_type
// refuses it.
std::size_t dtype_size(DType type) {
  switch (type) {
    case DType::None:
      return 0;
    case DType::Timestamp:
      return 8;
    case DType::S16:
      return 2;
    case DType::S32:
      return 4;
  }
  return 0;
}

namespace {

// Least significant byte first: 0x1234 with width 2 appends 0x34 then 0x12. Bits above the width
// are dropped.
void append_le(Bytes& out, std::uint64_t v, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF));
}

// Writes in place instead of appending. Big-endian puts the same bytes in reverse, so 0x1234
// becomes 0x12, 0x34. Negative values are written as their two's-complement bits.
void put_element(std::uint8_t* at, std::int64_t value, std::size_t width, bool little_endian) {
  auto v = static_cast<std::uint64_t>(value);
  for (std::size_t i = 0; i < width; ++i) {
    auto byte = static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF);
    at[little_endian ? i : width - 1 - i] = byte;
  }
}

// Timestamps are not range-checked, since they fill all 8 bytes.
void check_fits(std::int64_t value, DType type) {
  bool ok = true;
  if (type == DType::S16) {
    ok = value >= std::numeric_limits<std::int16_t>::min() && value <= std::numeric_limits<std::int16_t>::max();
  } else if (type == DType::S32) {
    ok = value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
  }
  if (!ok) throw ValueError("value " + std::to_string(value) + " does not fit its element type");
}

void check_element_type(DType type) {
  if (dtype_size(type) == 0) throw ValueError("element type must be a timestamp, S16 or S32");
}

// Limits follow the 16-bit fields these counts are written into: channels and rows may be at most
// 32767. Values must fill whole rows, so 7 values on 2 channels fail.
void check_series(const Series& s) {
  check_element_type(s.dtype);
  if (s.channels < 0 || s.channels > std::numeric_limits<std::int16_t>::max())
    throw ValueError("channel count out of range");
  if (s.channels == 0 && !s.values.empty()) throw ValueError("values without channels");
  if (s.channels > 0 && s.values.size() % static_cast<std::size_t>(s.channels) != 0)
    throw ValueError("value count is not a multiple of the channel count");
  if (s.rows() > std::numeric_limits<std::int16_t>::max()) throw ValueError("row count out of range");
  for (auto v : s.values) check_fits(v, s.dtype);
}

void check_index(const Series& s) {
  check_element_type(s.index_dtype);
  if (s.index.size() != static_cast<std::size_t>(s.rows())) throw ValueError("index length differs from row count");
  for (auto v : s.index) check_fits(v, s.index_dtype);
}

void append_shape(Bytes& out, const Series& s) {
  // Rows, then channels, each as 16 bits; check_series keeps both in range.
  append_le(out, static_cast<std::uint16_t>(s.rows()), 2);
  append_le(out, static_cast<std::uint16_t>(s.channels), 2);
}

void append_time(Bytes& out, const Series& s) {
  // The start time as 64 bits, then the step truncated to 32 bits.
  append_le(out, static_cast<std::uint64_t>(s.t0_us), 8);
  append_le(out, static_cast<std::uint32_t>(s.dt_us), 4);
}

void append_array(Bytes& out, const std::vector<std::int64_t>& values, DType type) {
  std::size_t width = dtype_size(type);
  for (auto v : values) append_le(out, static_cast<std::uint64_t>(v), width);
}

// A short head holds the type in its high nibble and the body length in its low nibble, for bodies
// up to 15 bytes. Otherwise, or when extended heads are asked for, the head is 0xF0 or'd with the
// type, followed by a 16-bit length of at most 32767. A 4-byte shape body thus gets the single
// head byte (type << 4) | 4.
void append_section(Bytes& out, Section type, const Bytes& body, bool extended) {
  auto t = static_cast<std::uint8_t>(type);
  if (!extended && body.size() <= 15) {
    out.push_back(static_cast<std::uint8_t>((t << 4) | body.size()));
  } else {
    if (body.size() > static_cast<std::size_t>(std::numeric_limits<std::int16_t>::max()))
      throw ValueError("section body too long");
    out.push_back(static_cast<std::uint8_t>(0xF0 | t));
    append_le(out, body.size(), 2);
  }
  out.insert(out.end(), body.begin(), body.end());
}

}  // namespace

Bytes encode_strided(const Series& s, StridedOptions options) {
  check_series(s);
  const std::size_t size = dtype_size(s.dtype);
  const int rows = s.rows();
  // Strides are bytes between rows and between channels. For 3 rows and 2 channels of S16,
  // row-major gives 4 and 2, and column-major gives 2 and 6.
  const auto stride0 = static_cast<std::size_t>(options.column_major ? size : size * s.channels);
  const auto stride1 = static_cast<std::size_t>(options.column_major ? size * rows : size);
  if (stride0 > 32767 || stride1 > 32767) throw ValueError("stride out of range");
  Bytes out;
  out.push_back(static_cast<std::uint8_t>(Layout::Strided));
  out.push_back(static_cast<std::uint8_t>(s.dtype));
  append_time(out, s);
  append_shape(out, s);
  append_le(out, stride0, 2);
  append_le(out, stride1, 2);
  // A big-endian writer stores the marker in its own order; read back
  // little-endian it is 0xFEC0, which is "not 0xC0FE".
  append_le(out, options.little_endian ? BYTE_ORDER_LITTLE : 0xFEC0, 2);
  // Empty data stops after the header; with zero rows, the block size below would wrap around at
  // rows - 1.
  if (rows == 0 || s.channels == 0) return out;
  // The block runs from the first element to the end of the last. With the numbers above,
  // row-major gives 4*2 + 2*1 + 2 = 12 bytes and column-major gives 2*2 + 6*1 + 2 = 12 bytes: six
  // 2-byte elements either way.
  const std::size_t block = stride0 * static_cast<std::size_t>(rows - 1) + stride1 * (s.channels - 1) + size;
  const std::size_t base = out.size();
  // The block is zero-filled before each element is written at its strided offset.
  out.resize(base + block, 0);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < s.channels; ++j)
      put_element(out.data() + base + stride0 * i + stride1 * j, s.at(i, j), size, options.little_endian);
  return out;
}

Bytes encode_dense(const Series& s) {
  check_series(s);
  Bytes out;
  out.push_back(static_cast<std::uint8_t>(Layout::Dense));
  out.push_back(static_cast<std::uint8_t>(s.dtype));
  append_time(out, s);
  append_shape(out, s);
  // The values follow the header packed with no strides, in the order the series stores them.
  append_array(out, s.values, s.dtype);
  return out;
}

Bytes encode_indexed(const Series& s) {
  check_series(s);
  check_index(s);
  Bytes out;
  // Indexed data has no start-time field; each row is placed by the index array, which check_index
  // keeps at one entry per row.
  out.push_back(static_cast<std::uint8_t>(Layout::Indexed));
  out.push_back(static_cast<std::uint8_t>(s.dtype));
  out.push_back(static_cast<std::uint8_t>(s.index_dtype));
  append_shape(out, s);
  append_array(out, s.index, s.index_dtype);
  append_array(out, s.values, s.dtype);
  return out;
}

Bytes encode_sectioned(const Series& s, SectionedOptions options) {
  check_series(s);
  if (options.index) check_index(s);
  Bytes out;
  out.push_back(static_cast<std::uint8_t>(Layout::Sectioned));
  const bool ext = options.extended_heads;
  // With only a start-time section the index type must be 0 (no index array).
  const DType index_type = options.index ? s.index_dtype : DType::None;
  // Sections go in a fixed order: types, shape, then the optional metadata id, start time and
  // index, then data and an optional empty end section.
  append_section(out, Section::Types, Bytes{static_cast<std::uint8_t>(s.dtype), static_cast<std::uint8_t>(index_type)},
                 ext);
  Bytes shape;
  append_shape(shape, s);
  append_section(out, Section::Shape, shape, ext);
  if (options.metadata) {
    Bytes id;
    append_le(id, options.metadata_id, 4);
    append_section(out, Section::MetadataId, id, ext);
  }
  if (options.start_time) {
    Bytes time;
    append_time(time, s);
    append_section(out, Section::StartTime, time, ext);
  }
  if (options.index) {
    Bytes index;
    append_array(index, s.index, s.index_dtype);
    append_section(out, Section::Index, index, ext);
  }
  Bytes data;
  append_array(data, s.values, s.dtype);
  append_section(out, Section::Data, data, ext);
  if (options.end_section) append_section(out, Section::End, Bytes{}, ext);
  return out;
}

Bytes encode(const Series& series, Layout layout, const std::optional<SectionedOptions>& sectioned) {
  switch (layout) {
    case Layout::Strided:
      // Strided uses its default options.
      return encode_strided(series);
    case Layout::Dense:
      return encode_dense(series);
    case Layout::Indexed:
      return encode_indexed(series);
    case Layout::Sectioned: {
      if (sectioned) return encode_sectioned(series, *sectioned);
      SectionedOptions options;
      // Without options, a series with an index gets an index section and no start time; one
      // without an index gets a start-time section instead.
      options.index = !series.index.empty();
      options.start_time = series.index.empty();
      return encode_sectioned(series, options);
    }
  }
  throw ValueError("unknown layout");
}

}  // namespace velmora::sim
