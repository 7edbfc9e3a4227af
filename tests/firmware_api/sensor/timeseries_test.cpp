// The time-series parser against the simulator's encoder (every layout and
// element type, both byte orders of the strided layout, one-go and byte-wise
// feeding), a table of broken payloads with their exact failure texts, and
// the table's own operations (concatenation, time shift, metadata level).
#include "firmware_api/sensor/timeseries.hpp"

#include <gtest/gtest.h>

#include <random>

#include "firmware_api/core/errors.hpp"
#include "simulator/timeseries_encoder.hpp"

namespace {

namespace qfa = quarnel_firmware_api;
namespace sim = velmora::sim;

// Builds a reproducible series from `seed`. Values are stored row after row, `rows * channels` of
// them. The time index rises by 1000 per row plus `i % 3` (row 4 gets t0 + 4001). That spacing is
// uneven and differs from the `dt_us` of 400000, so `expect_matches` can tell an index array from
// a start-time range.
sim::Series series(sim::DType dtype, int rows, int channels, std::uint32_t seed) {
  std::mt19937 rng(seed);
  sim::Series s;
  s.dtype = dtype;
  s.channels = channels;
  // Each 16- or 32-bit type draws over its full signed range. Time stamps draw only from zero
  // upward, because the strided layout reads negative time stamps as missing and the round trip
  // would then fail.
  const std::int64_t lo = dtype == sim::DType::S16 ? -32768 : dtype == sim::DType::S32 ? INT32_MIN : 0;
  const std::int64_t hi = dtype == sim::DType::S16 ? 32767 : dtype == sim::DType::S32 ? INT32_MAX : 4'000'000'000'000'000;
  std::uniform_int_distribution<std::int64_t> value(lo, hi);
  for (int i = 0; i < rows * channels; ++i) s.values.push_back(value(rng));
  s.t0_us = 1'700'000'000'000'000;
  s.dt_us = 400'000;
  s.index_dtype = sim::DType::Timestamp;
  for (int i = 0; i < rows; ++i) s.index.push_back(s.t0_us + i * 1'000 + (i % 3));
  return s;
}

// Anything other than S16 or S32 maps to Timestamp, so a new simulator type would silently compare
// as a time-stamp column.
qfa::ColumnType column_type(sim::DType d) {
  return d == sim::DType::S16 ? qfa::ColumnType::Int16
         : d == sim::DType::S32 ? qfa::ColumnType::Int32
                                : qfa::ColumnType::Timestamp;
}

// Feeds the payload in pieces of `piece` bytes (as `next` asks, capped).
std::optional<qfa::TimeSeriesTable> feed_all(qfa::ByteView payload, std::size_t piece) {
  // A fresh parser must report 1 from `start_async`, which is taken as its first demand.
  qfa::TimeSeriesParser parser;
  EXPECT_EQ(parser.start_async(), 1u);
  // Each `next` gives the offset and size the parser wants, with the size capped by `piece`. The
  // loop ends when `feed` returns false, which means the table is complete.
  for (;;) {
    const auto [offset, size] = parser.next(piece);
    // An offset at or past the end means the parser needs bytes the payload lacks; returning here
    // stops the loop from running forever on a short payload.
    if (offset >= payload.size()) {
      ADD_FAILURE() << "parser wants more than the payload holds";
      return std::nullopt;
    }
    // The slice is clipped to what is left, so the last demand can be met by fewer bytes than
    // asked for.
    if (!parser.feed(payload.subspan(offset, std::min(size, payload.size() - offset)))) break;
  }
  return parser.get();
}

// The ASSERTs on shape come first: they return from this helper before any out-of-range `at` call.
// Later ones stop at the first wrong cell, with its row and column in the message.
void expect_matches(const qfa::TimeSeriesTable& t, const sim::Series& s, bool index_array) {
  ASSERT_EQ(t.rows(), static_cast<std::size_t>(s.rows()));
  ASSERT_EQ(t.column_count(), static_cast<std::size_t>(s.channels));
  for (int j = 0; j < s.channels; ++j) {
    EXPECT_EQ(t.column_type(static_cast<std::size_t>(j)), column_type(s.dtype));
    for (int i = 0; i < s.rows(); ++i)
      ASSERT_EQ(t.column(static_cast<std::size_t>(j)).at(static_cast<std::size_t>(i)), s.at(i, j)) << i << "," << j;
  }
  EXPECT_EQ(t.index().is_array(), index_array);
  EXPECT_TRUE(t.index().holds_time());
  // Without an index array, row i is expected at t0 + i * dt, computed in 64 bits; with dt =
  // 400000, row 23 is t0 + 9200000.
  for (int i = 0; i < s.rows(); ++i)
    EXPECT_EQ(t.index().at(static_cast<std::size_t>(i)), index_array ? s.index[static_cast<std::size_t>(i)]
                                                                      : s.t0_us + i * static_cast<std::int64_t>(s.dt_us));
}

TEST(TimeSeriesParser, EveryLayoutAndTypeReadsWhatTheEncoderWrote) {
  // The seed rises per element type, so each type is checked against different data.
  std::uint32_t seed = 1;
  for (auto dtype : {sim::DType::S16, sim::DType::S32, sim::DType::Timestamp}) {
    const auto s = series(dtype, 24, 7, seed++);
    struct Case {
      const char* name;
      qfa::Bytes bytes;
      bool index_array;
    } cases[] = {
        {"strided little-endian", sim::encode_strided(s), false},
        {"strided big-endian", sim::encode_strided(s, {.little_endian = false}), false},
        {"strided column-major big-endian", sim::encode_strided(s, {.little_endian = false, .column_major = true}),
         false},
        {"dense", sim::encode_dense(s), false},
        {"indexed", sim::encode_indexed(s), true},
        {"sectioned start time", sim::encode_sectioned(s), false},
        {"sectioned index, extended heads", sim::encode_sectioned(s, {.start_time = false, .index = true,
                                                                      .extended_heads = true}),
         true},
    };
    // Every layout is checked four ways: one-go parse, byte by byte, in pieces of 7, and with junk
    // appended. Any difference from the one-go table fails.
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + qfa::to_string(column_type(dtype)));
      qfa::TimeSeriesParser parser;
      auto table = parser.parse(c.bytes);
      ASSERT_TRUE(table.has_value());
      expect_matches(*table, s, c.index_array);
      // After a successful `parse`, `get` must return the same table.
      EXPECT_EQ(parser.get(), table);
      // Byte by byte, and in pieces that straddle the demands.
      EXPECT_EQ(feed_all(c.bytes, 1), table);
      EXPECT_EQ(feed_all(c.bytes, 7), table);
      // Trailing bytes after a complete series are ignored.
      auto longer = c.bytes;
      // These two extra bytes must not be read, which shows the parser stops at the series' own
      // end.
      longer.insert(longer.end(), {0xAA, 0xBB});
      EXPECT_EQ(qfa::TimeSeriesParser().parse(longer), table);
    }
  }
}

// The two payloads share the header and differ only in the two bytes after it. As the expected
// values show, the first reads its elements little-endian and the second big-endian, while both
// yield the same range index.
TEST(TimeSeriesParser, StridedHeaderIsLittleEndianWhateverTheMarker) {
  // 2 samples x 1 channel, t0 = 1 s, dt = 2 s, stride0 = 2, stride1 = 0.
  const std::string head = "01 02 40 42 0F 00 00 00 00 00 80 84 1E 00 02 00 01 00 02 00 00 00";
  const auto little = qfa::from_hex(head + " FE C0 01 02 03 04");
  const auto big = qfa::from_hex(head + " 00 00 01 02 03 04");
  const auto a = qfa::TimeSeriesParser().parse(little);
  const auto b = qfa::TimeSeriesParser().parse(big);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(std::vector<std::int16_t>(a->column(0).int16().begin(), a->column(0).int16().end()),
            (std::vector<std::int16_t>{0x0201, 0x0403}));
  EXPECT_EQ(std::vector<std::int16_t>(b->column(0).int16().begin(), b->column(0).int16().end()),
            (std::vector<std::int16_t>{0x0102, 0x0304}));
  EXPECT_EQ(a->index(), qfa::TimeIndex::range(1'000'000, 2'000'000, 2));
  EXPECT_EQ(a->index(), b->index());
}

TEST(TimeSeriesParser, IndexFormsMissingTimesAndMetadata) {
  auto s = series(sim::DType::Timestamp, 3, 1, 9);
  // Two negative time stamps, to see how each layout treats them.
  s.values = {5, -1, -7};
  // A negative start time is how this series is given no start time.
  s.t0_us = -1;
  // No start time: row numbers; negative time stamps are missing in the
  // strided layout only.
  const auto strided = qfa::TimeSeriesParser().parse(sim::encode_strided(s));
  const auto dense = qfa::TimeSeriesParser().parse(sim::encode_dense(s));
  ASSERT_TRUE(strided && dense);
  EXPECT_EQ(strided->index(), qfa::TimeIndex::row_numbers(3));
  EXPECT_EQ(std::string(qfa::TimeSeriesTable::INDEX_NAME), "time");
  // In the strided layout -1 turns into NAT, which has no datetime; the dense layout keeps -1 and
  // -7 as plain values.
  EXPECT_EQ(strided->column(0).at(1), qfa::NAT);
  EXPECT_TRUE(strided->column(0).is_missing(2));
  EXPECT_FALSE(strided->datetime(strided->column(0).at(1)).has_value());
  EXPECT_EQ(dense->column(0).at(1), -1);
  EXPECT_EQ(dense->column(0).at(2), -7);

  // Index and start time together: the index wins.
  const auto both = qfa::TimeSeriesParser().parse(
      sim::encode_sectioned(series(sim::DType::S16, 4, 2, 3), {.start_time = true, .index = true}));
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->index().is_array());

  // Metadata ids: none (0) adds no level, 1 is the invalid marker.
  const auto small = series(sim::DType::S16, 2, 1, 4);
  // Covers the no-id case, the invalid marker and an ordinary id. Only a nonzero id yields a
  // metadata level, whose second member is nullopt for the invalid marker and the id otherwise.
  for (std::uint32_t id : {0u, 1u, 7u}) {
    const auto t = qfa::TimeSeriesParser().parse(sim::encode_sectioned(small, {.metadata = true, .metadata_id = id}));
    ASSERT_TRUE(t);
    if (id == 0) {
      EXPECT_FALSE(t->metadata_id().has_value());
    } else {
      ASSERT_TRUE(t->metadata_id().has_value());
      const std::optional<std::uint32_t> expected = id == 1 ? std::nullopt : std::optional(id);
      EXPECT_EQ(*t->metadata_id(), qfa::MetadataLevel(2, expected));
    }
  }
}

TEST(TimeSeriesParser, SectionedSeriesWithoutEndSectionEndsOnlyInOneGo) {
  // With no end section, only the end of the given bytes can close the series.
  const auto bytes = sim::encode_sectioned(series(sim::DType::S32, 5, 3, 5), {.end_section = false});
  // The one-go parse treats running out of bytes as the end and returns a table.
  const auto table = qfa::TimeSeriesParser().parse(bytes);
  ASSERT_TRUE(table.has_value());
  qfa::TimeSeriesParser parser;
  parser.start_async();
  // Byte-wise, every byte is accepted and the parser keeps asking for more.
  for (auto byte : bytes) ASSERT_TRUE(parser.feed(qfa::ByteView(&byte, 1)));
  // After the last byte it asks for one byte at the payload's end, since another section may still
  // follow.
  EXPECT_EQ(parser.next(), std::make_pair(bytes.size(), std::size_t{1}));  // another head byte
  EXPECT_FALSE(parser.get().has_value());
  // Feeding the byte named `end` makes `feed` return false, and the table then matches the one-go
  // result.
  const std::uint8_t end = 0xE0;
  EXPECT_FALSE(parser.feed(qfa::ByteView(&end, 1)));
  EXPECT_EQ(parser.get(), table);
}

TEST(TimeSeriesParser, BrokenPayloadsFailWithTheirTexts) {
  // Failures are told apart only by these exact `what()` texts, so changing a constant's wording
  // changes every expectation below.
  const std::string not_enough = qfa::TIMESERIES_NOT_ENOUGH_DATA;
  const std::string wrong_dtype = qfa::TIMESERIES_WRONG_DTYPE;
  const std::string unpack = qfa::TIMESERIES_UNPACK_FAILED;
  const std::string missing = qfa::TIMESERIES_MISSING_SECTION;
  const std::string no_index = qfa::TIMESERIES_NO_INDEX;
  // Dense, 16-bit, 2 x 2: 18 + 8 bytes when whole.
  const std::string dense_head = "02 02 40 42 0F 00 00 00 00 00 20 A1 07 00 02 00 02 00";
  // A case with an empty `error` only has to parse without throwing; its result is not checked.
  struct Case {
    const char* name;
    std::string hex;
    std::string error;  // empty: parses
  } cases[] = {
      {"dense one element byte short", dense_head + " 01 00 02 00 03 00 04", not_enough},
      {"dense header cut", "02 02 40 42", not_enough},
      {"dense element type 9", "02 09 40 42 0F 00 00 00 00 00 20 A1 07 00 02 00 02 00", wrong_dtype},
      {"dense element type 0", "02 00 40 42 0F 00 00 00 00 00 20 A1 07 00 02 00 02 00", wrong_dtype},
      {"dense negative shape", "02 02 40 42 0F 00 00 00 00 00 20 A1 07 00 FF FF FE FF", unpack},
      {"strided element type 4", "01 04 " + std::string(21 * 3, ' '), ""},  // replaced below
      {"indexed index type 0", "03 02 00 01 00 01 00 00 00", wrong_dtype},
      {"indexed body short", "03 02 02 02 00 01 00 01 00 02 00", not_enough},
      {"sectioned without shape", "04 02 02 00 E0", missing},
      {"sectioned types body of 3 bytes", "04 03 02 00 00 14 01 00 01 00 4C 00 00 00 00 00 00 00 00 00 00 00 00 E0",
       unpack},
      {"sectioned start time body of 11 bytes", "04 02 02 00 14 01 00 01 00 4B 00 00 00 00 00 00 00 00 00 00 00 E0",
       unpack},
      {"sectioned data of the wrong size", "04 02 02 00 14 01 00 01 00 4C 00 00 00 00 00 00 00 00 00 00 00 00 53 01 02 03 E0",
       unpack},
      {"sectioned start time with index type 2",
       "04 02 02 02 14 01 00 01 00 4C 00 00 00 00 00 00 00 00 00 00 00 00 52 01 00 E0", wrong_dtype},
      {"sectioned index type 0 with index section", "04 02 02 00 14 01 00 01 00 32 05 00 52 01 00 E0", wrong_dtype},
      {"sectioned without any index", "04 02 02 00 14 01 00 01 00 52 01 00 E0", no_index},
      {"sectioned cut inside a body", "04 02 02 00 14 01 00", not_enough},
      {"sectioned cut inside an extended length", "04 F5 02", not_enough},
      {"sectioned extended negative length: no body",
       "04 02 02 00 14 01 00 01 00 4C 00 00 00 00 00 00 00 00 00 00 00 00 F7 FF FF 52 09 00 E0", ""},
      {"strided element outside the block", "01 02 00 00 00 00 00 00 00 00 00 00 00 00 02 00 01 00 FE FF 00 00 FE C0 00 00",
       unpack},
      // 17409 x 25445 32-bit elements with a start time and no data
      // section: more than any data section could fill.
      {"sectioned shape too large for a data section, none given",
       "04 02 02 00 14 01 44 65 63 4C F7 01 02 45 42 0F 1F 00 00 22 00 02", unpack},
      {"strided rows all on one element (zero strides)",
       "01 02 00 00 00 00 00 00 00 00 00 00 00 00 03 00 01 00 00 00 00 00 FE C0 05 00", unpack},
  };
  // Strided with element type 4: a full header.
  cases[5].hex = "01 04 00 00 00 00 00 00 00 00 00 00 00 00 01 00 01 00 02 00 00 00 FE C0 00 00";
  // The table entry at index 5 is a placeholder that gets its real payload and text here.
  // Inserting or removing an entry before it would point this at the wrong case.
  cases[5].error = wrong_dtype;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = qfa::from_hex(c.hex);
    // Cases that must parse skip the byte-wise half.
    if (c.error.empty()) {
      EXPECT_NO_THROW(qfa::TimeSeriesParser().parse(bytes));
      continue;
    }
    // One go must throw ValueError with the exact text. Finishing without a throw fails, and any
    // other exception type escapes and fails the test.
    try {
      qfa::TimeSeriesParser().parse(bytes);
      ADD_FAILURE() << "parsed";
    } catch (const qfa::ValueError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    // Fed byte by byte the same texts come out, except that running out of
    // bytes only means that more are wanted.
    qfa::TimeSeriesParser parser;
    parser.start_async();
    bool wants_more = true;
    std::optional<std::string> error;
    // Byte-wise feeding stops at the first byte that ends the series, at the first error, or when
    // the bytes run out.
    for (std::size_t i = 0; i < bytes.size() && wants_more && !error; ++i) {
      try {
        wants_more = parser.feed(qfa::ByteView(bytes).subspan(i, 1));
      } catch (const qfa::ValueError& e) {
        error = e.what();
      }
    }
    // A one-go shortage must show byte-wise only as an open demand, never as an error. Other texts
    // must match when they appear. A case that raises no error byte-wise must still be waiting for
    // more bytes.
    if (c.error == not_enough)
      EXPECT_TRUE(wants_more && !error);
    else if (error)
      EXPECT_EQ(*error, c.error);
    else
      EXPECT_TRUE(wants_more) << "sectioned payloads without end section keep asking";
  }
}

TEST(TimeSeriesParser, EmptyPayloadsAndUnknownLayoutsGiveNoTable) {
  // None of these is a known layout or a whole series. Each must give an empty optional rather
  // than a throw.
  for (const std::string hex : {"", "00", "05 01 02", "FF"}) {
    const auto bytes = qfa::from_hex(hex);
    EXPECT_FALSE(qfa::TimeSeriesParser().parse(bytes).has_value()) << hex;
    // An empty payload is only checked in one go; no empty view is fed.
    if (bytes.empty()) continue;
    qfa::TimeSeriesParser parser;
    parser.start_async();
    // Fed in one piece, an unknown layout ends the parse at once, with no table.
    EXPECT_FALSE(parser.feed(bytes));
    EXPECT_FALSE(parser.get().has_value());
  }
  // Empty shapes give tables with the declared rows or columns.
  const auto no_rows = qfa::TimeSeriesParser().parse(qfa::from_hex("02 03 40 42 0F 00 00 00 00 00 20 A1 07 00 00 00 05 00"));
  ASSERT_TRUE(no_rows);
  EXPECT_EQ(no_rows->rows(), 0u);
  EXPECT_EQ(no_rows->column_count(), 5u);
  EXPECT_EQ(no_rows->column_type(4), qfa::ColumnType::Int32);
  // A payload with no columns still carries its three rows in the index.
  const auto no_columns = qfa::TimeSeriesParser().parse(qfa::from_hex("03 02 01 03 00 00 00"));
  ASSERT_TRUE(no_columns);
  EXPECT_EQ(no_columns->rows(), 3u);
  EXPECT_EQ(no_columns->index().type(), qfa::ColumnType::Timestamp);
}

TEST(TimeSeriesTable, ConcatenationJoinsRangesAndArraysAndKeepsTheMetadataLevel) {
  // Builds a one-column table whose range index starts at `t0` with step 10, one row per value.
  const auto part = [](std::int64_t t0, std::vector<std::int16_t> values) {
    const auto rows = values.size();
    return qfa::TimeSeriesTable(qfa::TimeIndex::range(t0, 10, rows), {qfa::Column(std::move(values))});
  };
  // Consecutive ranges stay one range.
  std::vector<qfa::TimeSeriesTable> consecutive{part(100, {1, 2}), part(120, {3}), qfa::TimeSeriesTable(),
                                                part(130, {4, 5})};
  const auto joined = qfa::TimeSeriesTable::concat(consecutive);
  EXPECT_EQ(joined.index(), qfa::TimeIndex::range(100, 10, 5));
  EXPECT_EQ(std::vector<std::int16_t>(joined.column(0).int16().begin(), joined.column(0).int16().end()),
            (std::vector<std::int16_t>{1, 2, 3, 4, 5}));

  // Newest first (as the readout delivers): a decoded array; metadata of one
  // table only: the others get METADATA_ID_NONE.
  auto newer = part(200, {7});
  newer.set_metadata_id(qfa::METADATA_ID_INVALID);
  std::vector<qfa::TimeSeriesTable> unordered{newer, part(100, {1, 2})};
  const auto mixed = qfa::TimeSeriesTable::concat(unordered);
  ASSERT_TRUE(mixed.index().is_array());
  EXPECT_EQ(mixed.index().at(0), 200);
  EXPECT_EQ(mixed.index().at(2), 110);
  EXPECT_EQ(*mixed.metadata_id(), (qfa::MetadataLevel{std::nullopt, 0u, 0u}));

  // Tables whose column types differ cannot be joined.
  std::vector<qfa::TimeSeriesTable> other_columns{part(0, {1}),
                                                  qfa::TimeSeriesTable(qfa::TimeIndex::range(0, 1, 1),
                                                                       {qfa::Column(std::vector<std::int32_t>{1})})};
  EXPECT_THROW(qfa::TimeSeriesTable::concat(other_columns), qfa::ValueError);
  // A time range and row numbers cannot be joined either.
  std::vector<qfa::TimeSeriesTable> mixed_index{
      part(0, {1}), qfa::TimeSeriesTable(qfa::TimeIndex::row_numbers(1), {qfa::Column(std::vector<std::int16_t>{1})})};
  EXPECT_THROW(qfa::TimeSeriesTable::concat(mixed_index), qfa::ValueError);
}

TEST(TimeSeriesTable, ShiftingMovesOnlyTimeStampsOfTheIndex) {
  qfa::TimeSeriesTable ranged(qfa::TimeIndex::range(1000, 5, 2), {qfa::Column(std::vector<std::int16_t>{1, 2})});
  // A range moves its start only; the step and row count stay the same.
  ranged.shift_time(-1000);
  EXPECT_EQ(ranged.index(), qfa::TimeIndex::range(0, 5, 2));
  qfa::TimeSeriesTable array(qfa::TimeIndex::array(qfa::Column::timestamps({10, qfa::NAT})), {});
  // Stamps in an index array move, but NAT stays NAT.
  array.shift_time(5);
  EXPECT_EQ(array.index().at(0), 15);
  EXPECT_EQ(array.index().at(1), qfa::NAT);
  qfa::TimeSeriesTable numbered(qfa::TimeIndex::row_numbers(1), {qfa::Column(std::vector<std::int16_t>{1})});
  // Row numbers carry no time, so shifting them throws.
  EXPECT_THROW(numbered.shift_time(1), qfa::ValueError);
  // The constructor rejects an index whose length differs from the columns' length: two index rows
  // against one value.
  EXPECT_THROW(qfa::TimeSeriesTable(qfa::TimeIndex::row_numbers(2), {qfa::Column(std::vector<std::int16_t>{1})}),
               qfa::ValueError);
}

}  // namespace
