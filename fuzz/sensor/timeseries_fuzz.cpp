// Differential fuzzing of the time-series parser: for every input, the
// one-go `parse` and the byte-by-byte `feed` must agree on the table or on
// the failure text. Fed input that ends without completing a series only
// means "more wanted": then `parse` must have run out of data as well, or
// (sectioned layout, which ends at the buffer's end in one go) agree with
// feeding the same bytes plus an end section.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>

#include "firmware_api/core/errors.hpp"
#include "firmware_api/sensor/timeseries.hpp"

namespace qfa = quarnel_firmware_api;

namespace {

using Outcome = std::variant<std::optional<qfa::TimeSeriesTable>, std::string>;

Outcome one_go(qfa::ByteView input) {
  try {
    return qfa::TimeSeriesParser().parse(input);
  } catch (const qfa::ValueError& e) {
    return std::string(e.what());
  }
}

// The outcome of feeding byte by byte, or nullopt when more is wanted.
std::optional<Outcome> fed(qfa::ByteView input) {
  qfa::TimeSeriesParser parser;
  parser.start_async();
  try {
    for (std::size_t i = 0; i < input.size(); ++i) {
      if (parser.next().second == 0) std::abort();  // wanting more but owing nothing
      if (!parser.feed(input.subspan(i, 1))) return Outcome(parser.get());
    }
  } catch (const qfa::ValueError& e) {
    return Outcome(std::string(e.what()));
  }
  return std::nullopt;
}

void check_same(const Outcome& a, const Outcome& b) {
  if (a != b) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qfa::ByteView input(data, size);
  const auto whole = one_go(input);
  const auto piecewise = fed(input);
  if (piecewise) {
    check_same(whole, *piecewise);
    return 0;
  }
  if (size == 0) return 0;
  if (const auto* error = std::get_if<std::string>(&whole); error && *error == qfa::TIMESERIES_NOT_ENOUGH_DATA)
    return 0;
  // Only a sectioned series may end at the buffer's end in one go.
  if (data[0] != 4) std::abort();
  qfa::Bytes closed(data, data + size);
  closed.push_back(0xE0);
  const auto with_end = fed(closed);
  if (!with_end) std::abort();
  check_same(whole, *with_end);
  return 0;
}
