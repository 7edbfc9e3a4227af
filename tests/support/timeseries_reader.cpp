#include "tests/support/timeseries_reader.hpp"

#include <stdexcept>
#include <string>

namespace velmora::testing {

namespace {

constexpr const char* kShort = "Not enough data to decode TimeSeries";
constexpr const char* kDType = "TimeSeries could not be parsed: Wrong DType";
constexpr const char* kUnpack = "TimeSeries could not be parsed: unpacking data failed";

struct Cursor {
  quarnel_firmware_api::ByteView data;
  std::size_t pos = 0;

  bool at_end() const { return pos >= data.size(); }
  quarnel_firmware_api::ByteView take(std::size_t n) {
    if (pos + n > data.size()) throw std::runtime_error(kShort);
    auto view = data.subspan(pos, n);
    pos += n;
    return view;
  }
};

std::uint64_t le(quarnel_firmware_api::ByteView b, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(b[at + i]) << (8 * i);
  return v;
}

std::int64_t signed_value(std::uint64_t raw, std::size_t width) {
  if (width == 8) return static_cast<std::int64_t>(raw);
  const std::uint64_t sign = 1ULL << (8 * width - 1);
  return (raw & sign) ? static_cast<std::int64_t>(raw) - static_cast<std::int64_t>(sign << 1)
                      : static_cast<std::int64_t>(raw);
}

std::size_t size_of(int dtype) {
  switch (dtype) {
    case 1:
      return 8;
    case 2:
      return 2;
    case 3:
      return 4;
    default:
      return 0;
  }
}

std::vector<std::int64_t> read_array(quarnel_firmware_api::ByteView b, std::size_t count, int dtype) {
  const std::size_t w = size_of(dtype);
  if (b.size() != count * w) throw std::runtime_error(kUnpack);
  std::vector<std::int64_t> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = signed_value(le(b, i * w, w), w);
  return out;
}

void time_range_index(ParsedSeries& s) {
  s.index_is_time_range = true;
  s.index.resize(static_cast<std::size_t>(s.rows));
  for (int i = 0; i < s.rows; ++i) s.index[i] = s.t0_us < 0 ? i : s.t0_us + static_cast<std::int64_t>(i) * s.dt_us;
}

void read_time_header(ParsedSeries& s, quarnel_firmware_api::ByteView h) {
  s.dtype = h[0];
  s.t0_us = static_cast<std::int64_t>(le(h, 1, 8));
  s.dt_us = static_cast<std::int32_t>(le(h, 9, 4));
  s.rows = static_cast<std::int16_t>(le(h, 13, 2));
  s.channels = static_cast<std::int16_t>(le(h, 15, 2));
}

std::size_t cells(const ParsedSeries& s) {
  return s.rows > 0 && s.channels > 0 ? static_cast<std::size_t>(s.rows) * static_cast<std::size_t>(s.channels) : 0;
}

}  // namespace

std::optional<ParsedSeries> read_timeseries(quarnel_firmware_api::ByteView payload) {
  if (payload.empty()) return std::nullopt;
  Cursor c{payload};
  ParsedSeries s;
  s.layout = c.take(1)[0];
  if (s.layout == 1) {
    auto h = c.take(23);
    read_time_header(s, h);
    const auto stride0 = static_cast<std::int16_t>(le(h, 17, 2));
    const auto stride1 = static_cast<std::int16_t>(le(h, 19, 2));
    const bool little = le(h, 21, 2) == 0xC0FE;
    const std::size_t w = size_of(s.dtype);
    if (w == 0) throw std::runtime_error(kDType);
    time_range_index(s);
    if (cells(s) > 0) {
      const std::size_t n =
          static_cast<std::size_t>(stride0) * (s.rows - 1) + static_cast<std::size_t>(stride1) * (s.channels - 1) + w;
      auto block = c.take(n);
      for (int i = 0; i < s.rows; ++i) {
        for (int j = 0; j < s.channels; ++j) {
          const std::size_t at = static_cast<std::size_t>(stride0) * i + static_cast<std::size_t>(stride1) * j;
          std::uint64_t raw = 0;
          for (std::size_t k = 0; k < w; ++k) {
            const std::size_t shift = little ? k : w - 1 - k;
            raw |= static_cast<std::uint64_t>(block[at + k]) << (8 * shift);
          }
          s.values.push_back(signed_value(raw, w));
        }
      }
    }
  } else if (s.layout == 2) {
    read_time_header(s, c.take(17));
    if (size_of(s.dtype) == 0) throw std::runtime_error(kDType);
    time_range_index(s);
    if (cells(s) > 0) s.values = read_array(c.take(cells(s) * size_of(s.dtype)), cells(s), s.dtype);
  } else if (s.layout == 3) {
    auto h = c.take(6);
    s.dtype = h[0];
    s.index_dtype = h[1];
    s.rows = static_cast<std::int16_t>(le(h, 2, 2));
    s.channels = static_cast<std::int16_t>(le(h, 4, 2));
    if (size_of(s.dtype) == 0 || size_of(s.index_dtype) == 0) throw std::runtime_error(kDType);
    if (cells(s) > 0) {
      const std::size_t index_bytes = size_of(s.index_dtype) * s.rows;
      auto block = c.take(index_bytes + cells(s) * size_of(s.dtype));
      s.index = read_array(block.subspan(0, index_bytes), static_cast<std::size_t>(s.rows), s.index_dtype);
      s.values = read_array(block.subspan(index_bytes), cells(s), s.dtype);
    }
  } else if (s.layout == 4) {
    std::optional<quarnel_firmware_api::Bytes> types, shape, index, time, data;
    while (!c.at_end()) {
      const std::uint8_t head = c.take(1)[0];
      int type = head >> 4;
      int length = head & 0x0F;
      if (type == 15) {
        type = head & 0x0F;
        length = static_cast<std::int16_t>(le(c.take(2), 0, 2));
      }
      quarnel_firmware_api::Bytes body;
      if (length > 0) {
        auto b = c.take(static_cast<std::size_t>(length));
        body.assign(b.begin(), b.end());
      }
      if (type == 14) break;
      switch (type) {
        case 0:
          types = body;
          break;
        case 1:
          shape = body;
          break;
        case 2:
          if (body.size() != 4) throw std::runtime_error(kUnpack);
          s.metadata_id = static_cast<std::uint32_t>(le(body, 0, 4));
          break;
        case 3:
          index = body;
          break;
        case 4:
          time = body;
          break;
        case 5:
          data = body;
          break;
        default:
          break;
      }
    }
    if (!types || !shape)
      throw std::runtime_error(
          "TimeSeries could not be parsed: Required section dtype, index_dtype or shape is missing");
    if (types->size() != 2 || shape->size() != 4) throw std::runtime_error(kUnpack);
    s.dtype = (*types)[0];
    s.index_dtype = (*types)[1];
    s.rows = static_cast<std::int16_t>(le(*shape, 0, 2));
    s.channels = static_cast<std::int16_t>(le(*shape, 2, 2));
    if (size_of(s.dtype) == 0) throw std::runtime_error(kDType);
    if (time) {
      if (time->size() != 12) throw std::runtime_error(kUnpack);
      s.t0_us = static_cast<std::int64_t>(le(*time, 0, 8));
      s.dt_us = static_cast<std::int32_t>(le(*time, 8, 4));
    }
    if (cells(s) == 0) {
      time_range_index(s);
    } else {
      if (index) {
        if (size_of(s.index_dtype) == 0) throw std::runtime_error(kDType);
        s.index = read_array(*index, static_cast<std::size_t>(s.rows), s.index_dtype);
      } else if (time) {
        if (s.index_dtype != 0) throw std::runtime_error(kDType);
        time_range_index(s);
      } else {
        throw std::runtime_error("TimeSeries could not be parsed: No valid index section is available");
      }
      if (data) s.values = read_array(*data, cells(s), s.dtype);
    }
  } else {
    return std::nullopt;
  }
  s.consumed = c.pos;
  return s;
}

}  // namespace velmora::testing
