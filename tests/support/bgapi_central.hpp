// The few central-side GATT steps tests and benchmarks need, written
// directly on the BGAPI host: scan for an address, discover, subscribe,
// write without response with the back-off of a real central, and a
// `ByteStream` over the byte-stream service of one connection.
//
// Header-only so that benchmarks can use it without the test support library.
// Threads: one thread drives a GattClient; HostByteStream follows the
// ByteStream contract (one writer, one consumer, close from any thread).
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "bgapi/host.hpp"
#include "firmware_api/link/communication.hpp"
#include "firmware_api/core/errors.hpp"
#include "firmware_api/concurrency/event.hpp"
#include "firmware_api/concurrency/queues.hpp"

namespace velmora::test {

// Byte-stream service UUIDs as they travel (little-endian).
inline const bgapi::Bytes STREAM_SERVICE = {0xB1, 0x83, 0xAA, 0xE0, 0xCC, 0x70, 0x37, 0xAC,
                                            0xB2, 0x40, 0x66, 0xF3, 0x00, 0x42, 0x00, 0x00};
inline const bgapi::Bytes STREAM_TO_CENTRAL = {0xB1, 0x83, 0xAA, 0xE0, 0xCC, 0x70, 0x37, 0xAC,
                                               0xB2, 0x40, 0x66, 0xF3, 0x01, 0x42, 0x00, 0x00};
inline const bgapi::Bytes STREAM_TO_DEVICE = {0xB1, 0x83, 0xAA, 0xE0, 0xCC, 0x70, 0x37, 0xAC,
                                              0xB2, 0x40, 0x66, 0xF3, 0x02, 0x42, 0x00, 0x00};

// Scans (active) until `address` has been heard with `packet_type`; returns that response.
inline bgapi::ScanResponse scan_for(bgapi::Host& host, const bgapi::BdAddr& address, std::uint8_t packet_type,
                                    bgapi::Seconds timeout) {
  auto heard = std::make_shared<quarnel_firmware_api::BlockingQueue<bgapi::evt::GapScanResponse>>();
  const int id = host.on<bgapi::evt::GapScanResponse>([heard](const auto& r) { heard->push(r); });
  host.call(bgapi::cmd::GapSetScanParameters{75, 50, 1});
  if (host.call(bgapi::cmd::GapDiscover{2}).result != 0) throw std::runtime_error("gap_discover refused");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<bgapi::ScanResponse> found;
  while (!found && std::chrono::steady_clock::now() < deadline) {
    auto r = heard->pop_for(std::chrono::milliseconds(50));
    if (r && r->sender == address && r->packet_type == packet_type) found = bgapi::ScanResponse::from_event(*r);
  }
  host.remove_handler(id);
  host.call(bgapi::cmd::GapEndProcedure{});
  if (!found) throw std::runtime_error("device not heard");
  return *found;
}

inline bgapi::cmd::GapConnectDirect connect_command(const bgapi::BdAddr& address, std::uint8_t address_type = 1,
                                                    std::uint16_t interval = 6) {
  return bgapi::cmd::GapConnectDirect{address, address_type, interval, static_cast<std::uint16_t>(interval * 8), 100,
                                      0};
}

struct GattClient {
  bgapi::Host& host;
  std::shared_ptr<bgapi::Connection> connection;

  void discover(bgapi::Seconds timeout = bgapi::DEFAULT_TIMEOUT) {
    const auto h = connection->handle();
    expect_end(
        host.run_procedure(*connection, bgapi::cmd::AttclientReadByGroupType{h, 1, 0xFFFF, {0x00, 0x28}}, timeout));
    for (const auto& [start, s] : connection->services()) {
      expect_end(host.run_procedure(*connection, bgapi::cmd::AttclientFindInformation{h, s.start, s.end}, timeout));
      expect_end(
          host.run_procedure(*connection, bgapi::cmd::AttclientReadByType{h, s.start, s.end, {0x03, 0x28}}, timeout));
      expect_end(
          host.run_procedure(*connection, bgapi::cmd::AttclientReadByType{h, s.start, s.end, {0x02, 0x29}}, timeout));
    }
  }

  std::uint16_t value_handle(const bgapi::Bytes& uuid) const {
    for (const auto& [decl, c] : connection->characteristics())
      if (c.uuid == uuid) return c.value_handle;
    throw std::runtime_error("characteristic not found");
  }

  // Installs the callback and writes 01 00 to the characteristic's configuration descriptor.
  void subscribe(std::uint16_t value_handle, bgapi::Connection::ValueCallback callback) {
    connection->set_value_callback(value_handle, std::move(callback));
    auto c = connection->characteristic_by_value_handle(value_handle);
    if (!c || !c->descriptors.count(bgapi::uuid16_bytes(0x2902))) throw std::runtime_error("no configuration");
    const auto cccd = c->descriptors.at(bgapi::uuid16_bytes(0x2902));
    auto result =
        host.run_procedure(*connection, bgapi::cmd::AttclientAttributeWrite{connection->handle(), cccd, {0x01, 0x00}});
    if (result != 0) throw std::runtime_error("subscription refused");
  }

  // A write without response as the central does it: a refusal (buffers
  // full) backs off one connection interval, at most 5 attempts, then the
  // value is dropped. Returns the number of refusals.
  std::size_t write_no_response(std::uint16_t handle, bgapi::ByteView data) {
    std::size_t refusals = 0;
    const auto interval = std::chrono::duration<double>(connection->conn_interval() * 0.00125);
    for (int attempt = 0; attempt < 5; ++attempt) {
      auto r = host.call(
          bgapi::cmd::AttclientWriteCommand{connection->handle(), handle, bgapi::Bytes(data.begin(), data.end())});
      if (r.result == bgapi::result::SUCCESS) return refusals;
      if (r.result != bgapi::result::OUT_OF_MEMORY) throw bgapi::Error("write refused");
      ++refusals;
      std::this_thread::sleep_for(interval);
    }
    return refusals;
  }

 private:
  static void expect_end(std::uint16_t result) {
    if (result != bgapi::result::SUCCESS && result != bgapi::result::ATT_ATTRIBUTE_NOT_FOUND)
      throw std::runtime_error("discovery step failed");
  }
};

// The central's end of the byte-stream service on one connection.
class HostByteStream : public quarnel_firmware_api::ByteStream {
 public:
  explicit HostByteStream(GattClient client) : client_(std::move(client)) {}
  ~HostByteStream() override { close(); }

  void start() override {
    to_device_ = client_.value_handle(STREAM_TO_DEVICE);
    const auto to_central = client_.value_handle(STREAM_TO_CENTRAL);
    const auto handle = client_.connection->handle();
    auto queue = queue_;
    disconnect_handler_ = client_.host.on<bgapi::evt::ConnectionDisconnected>([queue, handle](const auto& e) {
      if (e.connection == handle) queue->push(std::nullopt);
    });
    client_.subscribe(to_central, [queue](const bgapi::evt::AttclientAttributeValue& v) {
      if (!v.value.empty()) queue->push(quarnel_firmware_api::Event{v.value, std::nullopt});
    });
  }

  void close() override {
    if (closed_.exchange(true)) return;
    if (disconnect_handler_) client_.host.remove_handler(disconnect_handler_);
    queue_->push(std::nullopt);
  }

  quarnel_firmware_api::EventSequence event_source() override {
    return quarnel_firmware_api::EventSequence::from_queue(queue_);
  }

  std::size_t write(quarnel_firmware_api::ByteView buffer) override {
    const auto chunk = buffer.first(std::min<std::size_t>(buffer.size(), bgapi::ATT_PAYLOAD_MAX));
    try {
      refusals_ += client_.write_no_response(to_device_, chunk);
    } catch (const bgapi::Error& e) {
      throw quarnel_firmware_api::IOError(e.what());
    }
    return chunk.size();
  }

  std::size_t refusals() const { return refusals_.load(); }

 private:
  GattClient client_;
  std::uint16_t to_device_ = 0;
  int disconnect_handler_ = 0;
  std::atomic<bool> closed_{false};
  std::atomic<std::size_t> refusals_{0};
  std::shared_ptr<quarnel_firmware_api::EventQueue> queue_ = std::make_shared<quarnel_firmware_api::EventQueue>();
};

}  // namespace velmora::test
