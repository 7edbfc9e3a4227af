/*
 * Implements both ends of the byte-stream service. On the peripheral side, the in characteristic's
 * write callback queues each non-empty value while a shared started flag is set, and `write` sends
 * at most `CHUNK_SIZE` bytes as a notification of the out characteristic, waiting once for buffer
 * room when the server is full. On the central side, `BleByteStreamClient` looks up both value
 * handles, subscribes to the in handle and forwards notifications to its own queue.
 * `BleByteStream` wraps that client with a device manager and passes `write` and `event_source`
 * through to the client that `start` sets. On both sides, `close` pushes a null event, which ends
 * the event sequence.
 */
#include "firmware_api/ble/byte_stream.hpp"

#include <algorithm>
#include <thread>

#include "firmware_api/core/log.hpp"

namespace quarnel_firmware_api {

// The out characteristic: the default subscription bookkeeping plus a hook.
class BleByteStreamService::OutCharacteristic : public BlePeripheral::Characteristic {
 public:
  OutCharacteristic() : Characteristic(std::string(OUT_CHAR_UUID), "out", {BlePeripheral::CharProp::NOTIFY}) {}

  // The base class's handling runs before the hook is called. The hook is copied under the mutex
  // and called outside it, so a hook that calls `set_hook` does not lock `mutex_` a second time.
  void on_notify(bool start, BlePeripheral::NotifyCallback notify_callback) override {
    Characteristic::on_notify(start, std::move(notify_callback));
    std::function<void(bool)> hook;
    {
      std::lock_guard lock(mutex_);
      hook = hook_;
    }
    if (hook) hook(start);
  }

  void set_hook(std::function<void(bool)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }

 private:
  std::mutex mutex_;
  std::function<void(bool)> hook_;
};

BleByteStreamService::BleByteStreamService()
    : BlePeripheral::Service(std::string(SERVICE_UUID)), out_(std::make_shared<OutCharacteristic>()) {
  // The write callback captures copies of the queue and flag pointers rather than `this`, so it
  // keeps working while a server still holds the characteristic. Empty writes are dropped, and so
  // are writes that arrive before `start` or after `close`.
  in_ = std::make_shared<BlePeripheral::Characteristic>(
      std::string(IN_CHAR_UUID), "in",
      std::set<BlePeripheral::CharProp>{BlePeripheral::CharProp::WRITE,
                                        BlePeripheral::CharProp::WRITE_WITHOUT_RESPONSE},
      [queue = queue_, started = started_](BlePeripheral::Characteristic&, ByteView value) {
        if (!*started || value.empty()) return;
        queue->push(Event{Bytes(value.begin(), value.end()), std::nullopt});
      });
  add_characteristic(out_);
  add_characteristic(in_);
}

void BleByteStreamService::start() { *started_ = true; }

void BleByteStreamService::close() {
  *started_ = false;
  // `started_` is cleared before the null end marker is pushed. Writes checked after that point
  // are therefore dropped instead of being queued behind the marker.
  queue_->push(std::nullopt);
}

EventSequence BleByteStreamService::event_source() { return EventSequence::from_queue(queue_); }

void BleByteStreamService::set_on_subscription(std::function<void(bool)> hook) { out_->set_hook(std::move(hook)); }

std::size_t BleByteStreamService::write(ByteView buffer) {
  // Takes at most `CHUNK_SIZE` bytes. A 50-byte buffer sends bytes 0 to 19 and returns 20, so the
  // caller loops over the rest. An empty buffer returns 0 without notifying.
  const auto chunk = buffer.first(std::min(buffer.size(), CHUNK_SIZE));
  if (chunk.empty()) return 0;
  return send(chunk, true);
}

std::size_t BleByteStreamService::send(ByteView chunk, bool wait_when_full) {
  const auto result = out_->send_notification(chunk);
  switch (result) {
    case BlePeripheral::NotifyResult::OK: {
      std::lock_guard lock(log_mutex_);
      last_no_subscriber_log_s_.reset();
      return chunk.size();
    }
    case BlePeripheral::NotifyResult::NOT_SUBSCRIBED: {
      // Logs at most once per interval. A first discard at 100.0 s logs; discards up to 115.0 s
      // stay silent; one at 115.1 s logs again. A successful send clears the timestamp, so the
      // next discard after it logs at once.
      const double now = monotonic_s();
      std::lock_guard lock(log_mutex_);
      if (!last_no_subscriber_log_s_ || now - *last_no_subscriber_log_s_ > NO_SUBSCRIBER_LOG_INTERVAL_S) {
        log::get("quarnel.ble")->info("Discarding BleByteStream data since no subscribers are listening ...");
        last_no_subscriber_log_s_ = now;
      }
      return chunk.size();
    }
    case BlePeripheral::NotifyResult::NO_BUFFER:
      // Sent again as soon as the server has room, not after a fixed pause:
      // a pause longer than the radio needs to drain the buffer leaves the
      // link idle.
      if (!wait_when_full || !out_->wait_for_room(NO_BUFFER_WAIT_S)) return 0;
      // The retry passes `wait_when_full` as false. A second full buffer therefore returns 0
      // instead of waiting again, and the recursion is at most one level deep.
      return send(chunk, false);
  }
  // Reached only for a result the switch has no case for.
  log::get("quarnel.ble")->warn("Unhandled result \"{}\"", to_string(result));
  return 0;
}

BleByteStreamPeripheral::BleByteStreamPeripheral(std::shared_ptr<BleServer> server)
    : server_(std::move(server)), service_(std::make_shared<BleByteStreamService>()) {}

// `entered_` is set under the lock before registering, so a concurrent second call fails while the
// first is still registering. `register_peripheral` runs outside the lock. `shared_from_this`
// requires this object to be owned by a `shared_ptr`.
std::shared_ptr<BleByteStreamService> BleByteStreamPeripheral::enter() {
  {
    std::lock_guard lock(mutex_);
    if (entered_) throw RuntimeError("peripheral can be entered only once");
    entered_ = true;
  }
  auto registration = server_->register_peripheral(shared_from_this());
  std::lock_guard lock(mutex_);
  registration_ = std::move(registration);
  return service_;
}

// The registration is moved out under the lock and destroyed outside it, so a second `exit` finds
// it empty and does nothing. `entered_` stays set, so the peripheral cannot be entered again.
void BleByteStreamPeripheral::exit() {
  std::shared_ptr<BlePeripheralRegistration> registration;
  {
    std::lock_guard lock(mutex_);
    registration = std::move(registration_);
    registration_.reset();
  }
  if (registration) registration->destroy();
}

}  // namespace quarnel_firmware_api

// ---- Central side -------------------------------------------------------------

namespace quarnel_firmware_api {

namespace {
log::Logger stream_log() { return log::get("quarnel.ble"); }
}  // namespace

// UUIDs that are not given fall back to the class defaults. A null device is rejected here, so
// later calls use `device_` without checking it.
BleByteStreamClient::BleByteStreamClient(BleDevicePtr device, const std::optional<std::string>& service_uuid,
                                         const std::optional<std::string>& char_in_uuid,
                                         const std::optional<std::string>& char_out_uuid)
    : device_(std::move(device)),
      service_uuid_(service_uuid.value_or(std::string(SERVICE_UUID))),
      char_in_uuid_(char_in_uuid.value_or(std::string(IN_CHAR_UUID))),
      char_out_uuid_(char_out_uuid.value_or(std::string(OUT_CHAR_UUID))) {
  if (!device_) throw ValueError("a byte-stream client needs a device");
}

void BleByteStreamClient::start() {
  // By UUID alone: older firmware put the characteristics in another service.
  const auto in = device_->lookup_char_value_handle(char_in_uuid_);
  const auto out = device_->lookup_char_value_handle(char_out_uuid_);
  // Both lookups finish before either handle is stored. If the second lookup throws, neither
  // handle is set and `write` keeps reporting the device as not connected.
  in_handle_ = in;
  out_handle_ = out;
  auto queue = queue_;
  device_->subscribe(
      in,
      [queue](const std::optional<Bytes>& value) {
        if (!value) {
          queue->push(std::nullopt);  // the link is gone
        } else if (!value->empty()) {
          queue->push(Event{*value, std::nullopt});
        }
      },
      true, false);
}

void BleByteStreamClient::close() {
  // A negative handle means `start` never stored one, so there is nothing to unsubscribe. A
  // failure to switch notifications off is only logged, so the end marker is still pushed.
  const int in = in_handle_.load();
  if (in >= 0) {
    try {
      device_->subscribe(static_cast<BleValueHandle>(in), {}, false, false);
    } catch (const std::exception&) {
      log::log_error(stream_log(), spdlog::level::warn, "switching notifications off failed",
                     std::current_exception(), log::is_debug());
    }
  }
  queue_->push(std::nullopt);
}

EventSequence BleByteStreamClient::event_source() { return EventSequence::from_queue(queue_); }

std::size_t BleByteStreamClient::write(ByteView buffer) {
  const int out = out_handle_.load();
  // `out_handle_` stays at -1 until `start` stores a handle.
  if (out < 0) throw IOError("Device not connected!");
  const auto chunk = buffer.first(std::min(buffer.size(), CHUNK_SIZE));
  // An `IOError` passes through unchanged. A `std::system_error` is turned into an `IOError`
  // carrying its message, so callers catch one type.
  try {
    device_->write_no_response(static_cast<BleValueHandle>(out), chunk);
  } catch (const IOError&) {
    throw;
  } catch (const std::system_error& e) {
    throw IOError(e.what());
  }
  return chunk.size();
}

BleByteStream::BleByteStream(std::shared_ptr<BleClient> ble_client, bool manage_client,
                             std::optional<std::string> device_address, std::optional<BleAddressType> address_type,
                             double connect_timeout_s, int connect_retries)
    : manager_(std::move(ble_client), manage_client, std::move(device_address), address_type, connect_timeout_s,
               connect_retries) {}

// Closing here releases the service client and the device manager even when the owner never called
// `close`.
BleByteStream::~BleByteStream() { close(); }

BleScanResult BleByteStream::static_scan_devices(BleClient& ble_client, const Maybe<std::string>& service_uuid,
                                                 Maybe<std::string> device_address, std::optional<double> timeout_s) {
  auto service = service_uuid.value_or_default(std::string(SERVICE_UUID));
  return ble_client.scan_devices(std::move(service), std::move(device_address), timeout_s);
}

BleScanResult BleByteStream::scan_devices(const Maybe<std::string>& service_uuid, Maybe<std::string> device_address,
                                          std::optional<double> timeout_s) {
  // A missing time-out is replaced by the manager's connect time-out, and the scan then runs
  // through `manager_`.
  return static_scan_devices(manager_, service_uuid, std::move(device_address),
                             timeout_s.value_or(manager_.connect_timeout_s));
}

BleDevicePtr BleByteStream::device_from_address(const std::string& device_address,
                                                std::optional<BleAddressType> address_type) {
  return manager_.device_from_address(device_address, address_type);
}

void BleByteStream::start() {
  manager_.start();
  std::shared_ptr<BleByteStreamClient> client;
  BleDevicePtr device;
  // Every step after `manager_.start()` is inside the try block. Any failure, including bonding or
  // the characteristic lookup, closes the manager again and rethrows the original exception; an
  // error from that close is only logged so it does not replace the original.
  try {
    device = manager_.device();
    if (NEED_BOND) device->create_bond();
    client = std::make_shared<BleByteStreamClient>(device);
    client->start();
  } catch (...) {
    try {
      manager_.close();
    } catch (const std::exception&) {
      log::log_error(stream_log(), spdlog::level::warn, "closing after a failed start failed",
                     std::current_exception(), log::is_debug());
    }
    throw;
  }
  // The client and device are published only after the service has started, so `write` and
  // `event_source` never see a half-started client.
  std::lock_guard lock(mutex_);
  service_client_ = std::move(client);
  device_ = std::move(device);
}

void BleByteStream::close() {
  std::shared_ptr<BleByteStreamClient> client;
  {
    std::lock_guard lock(mutex_);
    // The client is taken out under the lock and closed outside it. A second `close` finds null
    // and only closes the manager again.
    client = std::exchange(service_client_, nullptr);
    device_ = nullptr;
  }
  if (client) client->close();
  try {
    manager_.close();
  } catch (const std::exception&) {
    log::log_error(stream_log(), spdlog::level::warn, "closing the device manager failed", std::current_exception(),
                   log::is_debug());
  }
}

EventSequence BleByteStream::event_source() {
  std::shared_ptr<BleByteStreamClient> client;
  {
    std::lock_guard lock(mutex_);
    client = service_client_;
  }
  // Before `start` or after `close`, this returns a default-constructed sequence instead of
  // throwing.
  return client ? client->event_source() : EventSequence();
}

std::size_t BleByteStream::write(ByteView buffer) {
  // The copied pointer keeps the client alive for the whole write, even if `close` clears
  // `service_client_` at the same time.
  std::shared_ptr<BleByteStreamClient> client;
  {
    std::lock_guard lock(mutex_);
    client = service_client_;
  }
  if (!client) throw IOError("Device not connected!");
  return client->write(buffer);
}

BleDevicePtr BleByteStream::device() const {
  std::lock_guard lock(mutex_);
  return device_;
}

}  // namespace quarnel_firmware_api
