/*
 * Checks the simulator's time-series encoders both byte for byte and by decoding with the test
 * reader. Each test builds a Series (values, channel count, t0, dt and an optional index) and
 * encodes it with one of the layout functions or with encode() plus a layout. The result is either
 * compared as hex against a hand-written string or parsed back with read_timeseries and compared
 * on rows, channels, values, index and bytes consumed. The remaining tests cover empty series,
 * metadata ids, and series the encoders must refuse with ValueError.
 */
#include "simulator/timeseries_encoder.hpp"

#include <gtest/gtest.h>

#include "firmware_api/core/errors.hpp"
#include "firmware_api/sensor/timeseries.hpp"
#include "tests/support/timeseries_reader.hpp"

namespace qfa = quarnel_firmware_api;
namespace sim = velmora::sim;
using velmora::testing::read_timeseries;

namespace {

// 2 samples x 2 channels, t0 = 1 s, dt = 0.5 s.
sim::Series small_s16() {
  sim::Series s;
  s.dtype = sim::DType::S16;
  s.channels = 2;
  // 0x1234 is still inside the S16 range, and -2 covers a negative value.
  s.values = {1, -2, 3, 0x1234};
  s.t0_us = 1'000'000;
  s.dt_us = 500'000;
  s.index_dtype = sim::DType::Timestamp;
  // The index equals t0 and t0 + dt, so it agrees with the time range.
  s.index = {1'000'000, 1'500'000};
  return s;
}

TEST(TimeseriesEncoder, LayoutsMatchHandCheckedBytes) {
  const auto s = small_s16();
  // The head and the element bytes are shared by several cases, so a change to either shows up in
  // every case that uses it.
  const std::string head = "02 40 42 0F 00 00 00 00 00 20 A1 07 00 02 00 02 00";
  const std::string elements_le = "01 00 FE FF 03 00 34 12";
  struct Case {
    const char* name;
    qfa::Bytes bytes;
    std::string hex;
  } cases[] = {
      {"dense", sim::encode_dense(s), "02 " + head + " " + elements_le},
      {"strided little-endian", sim::encode_strided(s), "01 " + head + " 04 00 02 00 FE C0 " + elements_le},
      {"strided big-endian", sim::encode_strided(s, {.little_endian = false}),
       "01 " + head + " 04 00 02 00 C0 FE 00 01 FF FE 00 03 12 34"},
      {"strided column-major", sim::encode_strided(s, {.column_major = true}),
       "01 " + head + " 02 00 04 00 FE C0 01 00 03 00 FE FF 34 12"},
      {"indexed", sim::encode_indexed(s),
       "03 02 01 02 00 02 00 40 42 0F 00 00 00 00 00 60 E3 16 00 00 00 00 00 " + elements_le},
      // types (0x02), shape (0x14), start time (0x4C), data (0x58), end (0xE0)
      {"sectioned", sim::encode_sectioned(s),
       "04 02 02 00 14 02 00 02 00 4C 40 42 0F 00 00 00 00 00 20 A1 07 00 58 " + elements_le + " E0"},
      {"sectioned, index and metadata, extended heads",
       sim::encode_sectioned(s, {.start_time = false,
                                 .index = true,
                                 .metadata = true,
                                 .metadata_id = 7,
                                 .end_section = false,
                                 .extended_heads = true}),
       "04 F0 02 00 02 01 F1 04 00 02 00 02 00 F2 04 00 07 00 00 00 F3 10 00 40 42 0F 00 00 00 00 00 60 E3 16 00 00 "
       "00 00 00 F5 08 00 " +
           elements_le},
  };
  // Compared as hex text, so a mismatch shows the exact differing byte; each expected string is
  // uppercase pairs separated by single spaces.
  for (const auto& c : cases) EXPECT_EQ(qfa::to_hex(c.bytes), c.hex) << c.name;
}

TEST(TimeseriesEncoder, RoundTripsThroughReaderInEveryLayoutAndType) {
  struct Variant {
    const char* name;
    std::function<qfa::Bytes(const sim::Series&)> encode;
    // True when the layout stores t0 and dt, so the reader builds the index from them; false when
    // it stores the explicit index.
    bool time_range;
  };
  const Variant variants[] = {
      {"strided", [](const sim::Series& s) { return sim::encode_strided(s); }, true},
      {"strided BE", [](const sim::Series& s) { return sim::encode_strided(s, {.little_endian = false}); }, true},
      {"strided column-major BE",
       [](const sim::Series& s) { return sim::encode_strided(s, {.little_endian = false, .column_major = true}); },
       true},
      {"dense", [](const sim::Series& s) { return sim::encode_dense(s); }, true},
      {"indexed", [](const sim::Series& s) { return sim::encode_indexed(s); }, false},
      {"sectioned time", [](const sim::Series& s) { return sim::encode_sectioned(s); }, true},
      {"sectioned index+time, no end",
       [](const sim::Series& s) { return sim::encode_sectioned(s, {.index = true, .end_section = false}); }, false},
  };
  const std::pair<sim::DType, std::vector<std::int64_t>> types[] = {
      {sim::DType::S16, {-32768, 32767, 0, -1, 12345, -12345}},
      {sim::DType::S32, {INT32_MIN, INT32_MAX, 70000, -70000, 0, 1}},
      {sim::DType::Timestamp, {-1, 0, 1'767'600'000'000'000, INT64_MAX, INT64_MIN, 42}},
  };
  for (const auto& [dtype, values] : types) {
    for (int channels : {1, 2, 3}) {
      sim::Series s;
      s.dtype = dtype;
      s.channels = channels;
      // 6 divides evenly by 1, 2 and 3, so all six values are kept: 6, 3 or 2 rows.
      s.values = std::vector<std::int64_t>(values.begin(), values.begin() + (6 / channels) * channels);
      s.t0_us = 1'767'600'000'000'000;
      s.dt_us = 400'000;
      s.index_dtype = sim::DType::S32;
      // The index values -3, 997, 1997, … differ from the time range, so a layout that returned
      // one in place of the other would fail.
      for (int i = 0; i < s.rows(); ++i) s.index.push_back(1000 * i - 3);
      for (const auto& v : variants) {
        SCOPED_TRACE(std::string(v.name) + " dtype " + std::to_string(static_cast<int>(dtype)) + " channels " +
                     std::to_string(channels));
        auto bytes = v.encode(s);
        auto parsed = read_timeseries(bytes);
        ASSERT_TRUE(parsed.has_value());
        // Every byte must be consumed, so the encoder writes nothing beyond what the reader
        // accepts.
        EXPECT_EQ(parsed->consumed, bytes.size());
        EXPECT_EQ(parsed->rows, s.rows());
        EXPECT_EQ(parsed->channels, channels);
        auto expected = s.values;
        // The strided layout's time stamps are read one by one as date-times,
        // where a negative one is a missing time.
        if (dtype == sim::DType::Timestamp && bytes[0] == static_cast<std::uint8_t>(sim::Layout::Strided))
          for (auto& e : expected)
            if (e < 0) e = qfa::NAT;
        EXPECT_EQ(parsed->values, expected);
        if (v.time_range) {
          ASSERT_EQ(parsed->index.size(), static_cast<std::size_t>(s.rows()));
          // For example, row 2 must be t0 + 800000.
          for (int i = 0; i < s.rows(); ++i) EXPECT_EQ(parsed->index[i], s.t0_us + i * s.dt_us);
        } else {
          EXPECT_EQ(parsed->index, s.index);
        }
      }
    }
  }
}

TEST(TimeseriesEncoder, EmptySeriesAndMetadataIdsRoundTrip) {
  sim::Series empty;
  // No values, so the row count is 0 while the channel count must still survive the round trip.
  empty.channels = 3;
  empty.t0_us = 5;
  empty.dt_us = 1;
  for (auto layout : {sim::Layout::Strided, sim::Layout::Dense, sim::Layout::Sectioned}) {
    auto bytes = sim::encode(empty, layout);
    auto parsed = read_timeseries(bytes);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->rows, 0);
    EXPECT_EQ(parsed->channels, 3);
    EXPECT_EQ(parsed->consumed, bytes.size());
  }
  // Both the invalid-id marker and an arbitrary 32-bit id must come back unchanged.
  for (std::uint32_t id : {sim::METADATA_ID_INVALID, 0xDEADBEEFu}) {
    auto parsed = read_timeseries(sim::encode_sectioned(small_s16(), {.metadata = true, .metadata_id = id}));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->metadata_id, id);
  }
}

TEST(TimeseriesEncoder, RefusesSeriesThatDoNotFitTheirTypes) {
  auto s = small_s16();
  // One above the S16 maximum of 32767.
  s.values[0] = 32768;
  EXPECT_THROW(sim::encode_dense(s), qfa::ValueError);
  s = small_s16();
  s.values.push_back(1);  // not a multiple of the channel count
  EXPECT_THROW(sim::encode_dense(s), qfa::ValueError);
  s = small_s16();
  // The index now has fewer entries than there are rows.
  s.index.pop_back();
  EXPECT_THROW(sim::encode_indexed(s), qfa::ValueError);
  s = small_s16();
  // A series with no element type cannot be encoded.
  s.dtype = sim::DType::None;
  EXPECT_THROW(sim::encode_strided(s), qfa::ValueError);
}

}  // namespace
