// Test-side view of a time-series payload in plain numbers (row-major
// values, the index as numbers), read through the library's own
// `TimeSeriesParser`, for the simulator's tests of what its encoder and
// storage wrote.
//
// `read_timeseries` parses one whole payload. It throws std::runtime_error
// with the parser's texts ("Not enough data to decode TimeSeries",
// "TimeSeries could not be parsed: Wrong DType", ...) and returns nullopt for
// an empty payload or an unknown layout code. Missing time stamps of the
// strided layout read as the parser's NAT.
//
// Pure functions on values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "firmware_api/core/bytes.hpp"

namespace velmora::testing {

struct ParsedSeries {
  int layout = 0;
  int dtype = 0;
  int index_dtype = 0;
  int rows = 0;
  int channels = 0;
  // Row index: the time range t0 + i*dt (or row numbers when t0 < 0), or
  // the decoded index array.
  std::vector<std::int64_t> index;
  bool index_is_time_range = false;
  std::int64_t t0_us = -1;
  std::int32_t dt_us = 0;
  std::vector<std::int64_t> values;  // row-major
  std::uint32_t metadata_id = 0;
  std::size_t consumed = 0;  // bytes used by the series

  std::int64_t at(int row, int channel) const { return values[static_cast<std::size_t>(row * channels + channel)]; }
};

std::optional<ParsedSeries> read_timeseries(quarnel_firmware_api::ByteView payload);

}  // namespace velmora::testing
