// Random bytes into the frame receiver, in random chunk sizes: it must never
// crash, never read outside what it holds, and always make progress (every
// step discards bytes or asks for more than it holds).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "firmware_api/link/serial.hpp"
#include "firmware_api/link/transmission.hpp"

namespace qfa = quarnel_firmware_api;

namespace {

struct CountingSink : qfa::FrameReceiver::Sink {
  std::size_t events = 0;
  void send_ack(std::uint8_t, std::uint8_t) override { ++events; }
  void send_sync(std::uint8_t) override { ++events; }
  void on_ack(std::uint8_t, qfa::AckKind) override { ++events; }
  void on_packet(qfa::Bytes payload) override {
    if (payload.empty() || payload.size() > 249) std::abort();
    ++events;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the chunk size, so short and long reads both occur.
  const std::size_t chunk = 1 + data[0] % 64;
  ++data;
  --size;
  CountingSink sink;
  qfa::FrameReceiver receiver(qfa::TransmissionSettings{}, sink);
  qfa::ByteStreamAccumulator acc{qfa::EventSequence{}};
  std::size_t fed = 0;
  double now_s = 0.0;
  for (std::size_t steps = 0;; ++steps) {
    if (steps > 4 * (size + 16)) std::abort();  // no progress: a stall
    now_s += 0.01;
    auto step = receiver.step(acc.view(0, acc.size()), now_s);
    if (step.discard > 0) {
      if (step.discard > acc.size()) std::abort();
      acc.discard(step.discard);
      continue;
    }
    if (step.need <= acc.size()) std::abort();  // asks for what it already holds
    if (fed == size) break;
    const std::size_t n = size - fed < chunk ? size - fed : chunk;
    acc.append(qfa::ByteView(data + fed, n));
    fed += n;
  }
  return 0;
}
