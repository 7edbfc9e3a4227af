// The sensor's answers are outside input. Every JSON answer the host reads
// here comes from the fuzzer: the storage root and its endpoints, the
// storage state and usage, the device's current values and its paired
// heart-rate monitors. The host may fail only with the library's own errors
// (what the user sees as "ValueError", "LookupError", ...): never a crash,
// an out-of-bounds read, a hang, or a stray exception of another kind (a
// JSON type error escaping would end the tab's run as an unexpected error).
//
// Input: the answers in the order the host asks, separated by 0 bytes. The
// first byte of each picks the answer code, the rest is the JSON text. When
// the answers run out every request gets 404 "{}".
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device_gui/ops/device_info.hpp"
#include "firmware_api/concurrency/queues.hpp"
#include "firmware_api/core/errors.hpp"
#include "firmware_api/core/log.hpp"
#include "firmware_api/link/packet.hpp"
#include "firmware_api/rest/rest_client.hpp"
#include "firmware_api/sensor/storage.hpp"

namespace qfa = quarnel_firmware_api;

namespace {

constexpr std::uint8_t CODES[] = {qfa::PacketTransfer::METHOD_AN_OK,       qfa::PacketTransfer::METHOD_AN_OK,
                                  qfa::PacketTransfer::METHOD_AN_OK,       qfa::PacketTransfer::METHOD_AN_NOTFOUND,
                                  qfa::PacketTransfer::METHOD_AN_BADREQ,   qfa::PacketTransfer::METHOD_AN_INTERR,
                                  qfa::PacketTransfer::METHOD_AN_NOTREADY, qfa::PacketTransfer::METHOD_AN_CREATED};

// A device that answers each request at once with the next scripted answer.
class ScriptedDevice : public qfa::Transmission {
 public:
  void start() override {}
  void close() override { events_->push(std::nullopt); }
  qfa::EventSequence event_source() override { return qfa::EventSequence::from_queue(events_); }
  void push(qfa::Bytes packet) override {
    auto request = qfa::PacketRawTransfer::parse(packet);
    std::uint8_t code = qfa::PacketTransfer::METHOD_AN_NOTFOUND;
    std::string text = "{}";
    {
      std::lock_guard lock(mutex_);
      if (next_ < answers_.size()) {
        const auto& a = answers_[next_++];
        if (!a.empty()) {
          code = CODES[a[0] % sizeof CODES];
          text.assign(a.begin() + 1, a.end());
        }
      }
    }
    qfa::Bytes payload(text.begin(), text.end());
    payload.push_back(0);
    qfa::PacketRawTransfer answer(code, request.session_id(), request.uri(), payload);
    events_->push(qfa::Event{answer.buffer(), std::string(qfa::Transmission::META_INCOMING)});
  }

  void script(const std::uint8_t* data, std::size_t size) {
    std::lock_guard lock(mutex_);
    answers_.clear();
    next_ = 0;
    std::vector<std::uint8_t> current;
    for (std::size_t i = 0; i < size; ++i) {
      if (data[i] == 0) {
        answers_.push_back(std::move(current));
        current.clear();
      } else {
        current.push_back(data[i]);
      }
    }
    answers_.push_back(std::move(current));
  }

 private:
  std::shared_ptr<qfa::EventQueue> events_ = std::make_shared<qfa::EventQueue>();
  std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> answers_;
  std::size_t next_ = 0;
};

template <typename Fn>
void library_errors_only(Fn fn) {
  try {
    fn();
  } catch (const qfa::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One client for the whole run: its threads outlive the inputs.
  static const auto device = std::make_shared<ScriptedDevice>();
  static qfa::JsonRestClient* client = [] {
    qfa::log::set_level(qfa::log::ROOT, spdlog::level::off);
    qfa::RestClientSettings settings;
    settings.request_timeout_s = 0.05;  // an answer the client drops costs this much
    auto* c = qfa::make_json_rest_client(device, settings).release();
    c->start();
    return c;
  }();

  device->script(data, size);
  library_errors_only([&] { (void)device_gui::ops::get_current_data(*client); });
  library_errors_only([&] { device_gui::ops::paired_hr_monitors(*client, [](const std::string&) {}); });
  library_errors_only([&] {
    qfa::SignalStorage storage(*client);
    (void)storage.get_state();
    if (storage.have_storage_usage()) (void)storage.storage_usage_percent();
    (void)storage.get_current_position_markers();
    (void)storage.readout_initialize(storage.sensor_list());
  });
  return 0;
}
