/*
 * Parses one payload with the library parser and copies the table into plain numbers: layout byte,
 * counts, dtype codes, index, row-major values and the first metadata id. A parser ValueError is
 * rethrown as std::runtime_error. A second, byte-by-byte pass measures the bytes the series used.
 */
#include "tests/support/timeseries_reader.hpp"

#include <stdexcept>

#include "firmware_api/core/errors.hpp"
#include "firmware_api/sensor/timeseries.hpp"

namespace velmora::testing {

namespace qfa = quarnel_firmware_api;

namespace {

int dtype_code(qfa::ColumnType type) {
  switch (type) {
    case qfa::ColumnType::Timestamp:
      return qfa::DTYPE_TS;
    case qfa::ColumnType::Int16:
      return qfa::DTYPE_S16;
    case qfa::ColumnType::Int32:
      return qfa::DTYPE_S32;
  }
  // Reached only for a type outside the three cases, giving the same 0 the ParsedSeries fields
  // start with.
  return 0;
}

// Bytes the series takes: fed one by one, the parser stops at its end (a
// sectioned series without end section takes the whole payload).
std::size_t consumed_bytes(qfa::ByteView payload) {
  qfa::TimeSeriesParser parser;
  parser.start_async();
  for (std::size_t i = 0; i < payload.size(); ++i)
    if (!parser.feed(payload.subspan(i, 1))) return i + 1;
  return payload.size();
}

}  // namespace

std::optional<ParsedSeries> read_timeseries(qfa::ByteView payload) {
  std::optional<qfa::TimeSeriesTable> table;
  try {
    table = qfa::TimeSeriesParser().parse(payload);
  } catch (const qfa::ValueError& e) {
    throw std::runtime_error(e.what());
  }
  if (!table) return std::nullopt;
  ParsedSeries s;
  s.layout = payload[0];
  s.rows = static_cast<int>(table->rows());
  s.channels = static_cast<int>(table->column_count());
  // The dtype comes from column 0 alone and stays 0 with no columns.
  if (s.channels > 0) s.dtype = dtype_code(table->column_type(0));
  const auto& index = table->index();
  // Set for both a time range and row numbers, yet only a range fills t0_us and dt_us.
  s.index_is_time_range = index.is_range() || index.is_row_numbers();
  if (index.is_array()) s.index_dtype = dtype_code(index.type());
  if (index.is_range()) {
    s.t0_us = index.as_range().t0_us;
    s.dt_us = static_cast<std::int32_t>(index.as_range().dt_us);
  }
  for (std::size_t i = 0; i < index.size(); ++i) s.index.push_back(index.at(i));
  s.values.reserve(table->rows() * table->column_count());
  for (std::size_t i = 0; i < table->rows(); ++i)
    for (std::size_t j = 0; j < table->column_count(); ++j) s.values.push_back(table->column(j).at(i));
  if (const auto& level = table->metadata_id(); level && !level->empty())
    s.metadata_id = level->front().value_or(qfa::METADATA_ID_INVALID);
  s.consumed = consumed_bytes(payload);
  return s;
}

}  // namespace velmora::testing
