// Random bytes into every packet parser and the response/request decoders.
// Parsers may only fail with ValueError; a packet that parses must survive a
// re-encode round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "firmware_api/core/errors.hpp"
#include "firmware_api/link/packet.hpp"
#include "firmware_api/rest/rest.hpp"

namespace qfa = quarnel_firmware_api;

namespace {

// Runs fn and catches only ValueError, so any other exception leaves the fuzz entry point and ends
// the run as a finding.
template <typename Fn>
void expect_value_error_only(Fn fn) {
  try {
    fn();
  } catch (const qfa::ValueError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qfa::ByteView bytes(data, size);

  expect_value_error_only([&] {
    const auto packet = qfa::PacketRawTransfer::parse(bytes);
    // Rebuilding the packet from its parsed fields must give the same bytes; any difference aborts
    // as a failed round trip.
    const qfa::PacketRawTransfer again(packet.method(), packet.session_id(), packet.uri(), packet.payload());
    if (again.buffer() != packet.buffer()) std::abort();
    (void)packet.str();
  });
  expect_value_error_only([&] {
    const auto packet = qfa::PacketJsonTransfer::parse(bytes);
    (void)qfa::dump_json(packet.json());
    (void)packet.str();
  });
  // str() is tried only on bytes that probe accepts, while the parse below runs on every input.
  if (qfa::PacketLog::probe(bytes)) {
    expect_value_error_only([&] { (void)qfa::PacketLog::parse(bytes).str(); });
  }
  expect_value_error_only([&] { (void)qfa::PacketLog::parse(bytes); });

  // Static, so each serializer is built once per process and not once per input.
  static const qfa::PacketJsonTransferRequestSerializer json;
  static const qfa::PacketRawTransferRequestSerializer raw;
  expect_value_error_only([&] { (void)json.deserialize_response(bytes); });
  expect_value_error_only([&] { (void)json.deserialize_request(bytes); });
  expect_value_error_only([&] { (void)raw.deserialize_response(bytes); });
  expect_value_error_only([&] {
    // The decoded request data also goes through json_deserialize, which may fail only with
    // ValueError.
    auto request = raw.deserialize_request(bytes);
    (void)qfa::json_deserialize(request.data);
  });
  return 0;
}
