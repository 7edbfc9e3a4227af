/*
 * Implements a BLE central on a serial BGAPI dongle and the devices and connection records it
 * hands out. The client opens the host, registers reader-thread handlers for connect responses and
 * link loss, and clears whatever the dongle still holds. It then scans by merging scan responses
 * into cached records and connects with a direct-connect command that cleans up after itself on
 * failure. Devices keep a shared pointer to their client, register themselves in its connected map
 * by connection handle, and run GATT procedures through its host. Arriving values are stored per
 * attribute handle and passed to handlers under the owning device's recursive lock. Every kind of
 * link loss ends in `on_disconnect_internal`, and `fail_with` converts host-library failures into
 * this API's error kinds.
 */
#include "firmware_api/ble/bgapi_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "firmware_api/core/log.hpp"

namespace quarnel_firmware_api {
namespace {

using bgapi::Seconds;

log::Logger client_log() { return log::get("quarnel.ble.bgapi"); }

// The host library's packet dumps are too chatty for the program's log.
void cap_bgapi_logger() {
  static std::once_flag once;
  // `call_once` makes only the first client construction attach and cap the host library's logger;
  // later clients leave it as it is.
  std::call_once(once, [] {
    bgapi::set_logger(log::get("bgapi"));
    log::set_level("bgapi", spdlog::level::warn);
  });
}

std::string upper(std::string_view text) {
  std::string out(text);
  // Each byte is cast to unsigned char before `toupper`, since a negative char value is undefined
  // there; "abcd" becomes "ABCD". Callers apply it to the text they look for, so matching ignores
  // the caller's case.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string name_or_unknown(const std::optional<std::string>& name) { return name.value_or("<unknown>"); }

// Takes fractional seconds, so 0.1 sleeps 100 ms and 0.0075 sleeps 7.5 ms.
void pause_s(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// The UUID text of adapter bytes, or none for a length no UUID has.
std::optional<std::string> uuid_text(const bgapi::Bytes& uuid) {
  try {
    return ble_bytes_uuid_to_string(uuid);
  } catch (const ValueError&) {
    // A length that is no UUID gives none, which never equals a searched text, so such entries
    // simply never match in the lookups below.
    return std::nullopt;
  }
}

// Throws `Outer` for the current host-library failure, whose text goes to
// the debug log (the error kinds keep their exact texts; nesting would copy
// them through their virtual base and lose the text).
template <typename Outer>
[[noreturn]] void fail_with(std::string message) {
  try {
    // Rethrows the exception being handled, so this must only be called from inside a catch block;
    // called elsewhere it would terminate the program.
    throw;
  } catch (const std::exception& e) {
    // Only `std::exception` texts reach the debug log; other thrown kinds are swallowed silently
    // before `Outer` is thrown.
    client_log()->debug("{}: {}", message, e.what());
  } catch (...) {
  }
  throw Outer(std::move(message));
}

}  // namespace

// ---- Connection record ------------------------------------------------------

void BleBlueGigaConnection::set_owner(std::shared_ptr<std::recursive_mutex> owner_lock) {
  // A separate mutex from the value lock, so the reader thread can fetch the owner without holding
  // the lock that guards handlers and values.
  std::lock_guard lock(owner_mutex_);
  owner_lock_ = std::move(owner_lock);
}

bool BleBlueGigaConnection::has_owner() const {
  std::lock_guard lock(owner_mutex_);
  return owner_lock_ != nullptr;
}

void BleBlueGigaConnection::set_handler(std::uint16_t value_handle, BleDevice::ValueHandler handler) {
  std::lock_guard lock(mutex_);
  handlers_[value_handle] = std::move(handler);
}

std::map<std::uint16_t, BleDevice::ValueHandler> BleBlueGigaConnection::take_handlers() {
  std::lock_guard lock(mutex_);
  // Leaves an empty map behind, so a second call returns nothing and each handler receives its
  // link-loss null at most once.
  return std::exchange(handlers_, {});
}

std::optional<Bytes> BleBlueGigaConnection::handle_last_read_value(std::uint16_t handle) const {
  std::lock_guard lock(mutex_);
  auto it = last_values_.find(handle);
  if (it == last_values_.end()) return std::nullopt;
  return it->second;
}

void BleBlueGigaConnection::on_attribute_value(const bgapi::evt::AttclientAttributeValue& event) {
  std::shared_ptr<std::recursive_mutex> owner;
  {
    std::lock_guard lock(owner_mutex_);
    // The pointer is copied out so the owner lock is taken after `owner_mutex_` is released.
    owner = owner_lock_;
  }
  // The owner's lock orders values against the link-loss null and against
  // readers of the last value.
  std::unique_lock<std::recursive_mutex> owner_guard;
  // Before `set_owner` runs there is no owner, and values are then recorded without the device
  // lock.
  if (owner) owner_guard = std::unique_lock(*owner);
  record_value(event);
  BleDevice::ValueHandler handler;
  {
    std::lock_guard lock(mutex_);
    // Keeps only the newest value per handle, overwriting an earlier read or notification.
    last_values_[event.atthandle] = event.value;
    auto it = handlers_.find(event.atthandle);
    if (it != handlers_.end()) handler = it->second;
  }
  // Called after the value lock is released, so a handler may call back into this record, and
  // still under the owner lock, which is recursive, so it may also call back into the device.
  if (handler) handler(std::optional<Bytes>(event.value));
}

// ---- Device -----------------------------------------------------------------

BleBlueGigaDevice::BleBlueGigaDevice(std::shared_ptr<BleBlueGigaClient> client, std::string address,
                                     std::optional<std::string> name, std::set<std::string> ad_services,
                                     bgapi::ScanResponse last_response, BleAdData ad_data)
    : client_(std::move(client)),
      address_(std::move(address)),
      name_(std::move(name)),
      ad_services_(std::move(ad_services)),
      last_response_(std::move(last_response)),
      ad_data_(std::move(ad_data)) {
  // Every GATT operation goes through the client, so a device without one is rejected at
  // construction.
  if (!client_) throw ValueError("a BLE device needs its client");
}

std::shared_ptr<BleBlueGigaConnection> BleBlueGigaDevice::connection() const {
  // The returned shared pointer keeps the record alive for a caller even if a link loss nulls
  // `connection_` meanwhile.
  std::lock_guard guard(*lock);
  return connection_;
}

bool BleBlueGigaDevice::is_connected() const { return connection() != nullptr; }

void BleBlueGigaDevice::connect_once(double timeout_s) {
  // Held throughout, so a link-loss dispatch for this device blocks until the connection is stored
  // and registered.
  std::lock_guard guard(*lock);
  std::shared_ptr<BleBlueGigaConnection> c;
  try {
    BleConnectParameters parameters;
    parameters.conn_interval_min = CONN_INTERVAL_MIN;
    c = client_->connect(last_response_, timeout_s, parameters);
  } catch (const bgapi::Error&) {
    // Host-library failures become "Connection timeout"; a `BleConnectError` passes through
    // unchanged, and other exceptions are wrapped with their own text.
    fail_with<BleConnectError>(fmt::format("Connection timeout for {}", address_));
  } catch (const BleConnectError&) {
    throw;
  } catch (const std::exception& e) {
    fail_with<BleConnectError>(e.what());
  }
  // The owner is set before the connection is published, so any value arriving from now on takes
  // the device lock.
  c->set_owner(lock);
  connection_ = c;
  // Registered under its handle so `on_link_loss` can find this device when that handle drops.
  client_->add_connected_device(shared_from_this(), c->handle());
  // The link may have gone between the connection and its registration:
  // then no link-loss dispatch will find this device.
  if (!c->connected()) {
    // The device lock is recursive, so this re-entry while holding it does not deadlock; it
    // unregisters the device again.
    on_disconnect_internal();
    throw BleConnectError(fmt::format("Connection timeout for {}", address_));
  }
}

BleBlueGigaDevice& BleBlueGigaDevice::connect(double timeout_s, int retry_count, InitFn init_fn) {
  // `retry_count` 2 allows up to three attempts, but only failures of `init_fn` are retried; a
  // failing `connect_once` propagates at once.
  if (retry_count < 0) throw ValueError("retry_count must be 0 or more");
  if (init_fn) client_log()->warn("init_fn is deprecated");
  for (int attempt = 0; attempt <= retry_count; ++attempt) {
    connect_once(timeout_s);
    if (!init_fn) return *this;
    bool attempts_left = attempt < retry_count;
    try {
      init_fn(*this);
      return *this;
    } catch (const LookupError&) {
      // A missing characteristic will not appear on a retry, so a `LookupError` ends the attempts
      // at once.
      attempts_left = false;
      log::log_error(client_log(), spdlog::level::err, "Connection failed", std::current_exception());
    } catch (const BleConnectError&) {
      log::log_error(client_log(), spdlog::level::err, "Connection failed", std::current_exception());
    } catch (const BleTimeoutError&) {
      log::log_error(client_log(), spdlog::level::err, "Connection failed", std::current_exception());
    } catch (const IOError&) {
      log::log_error(client_log(), spdlog::level::err, "Connection failed", std::current_exception());
    }
    // Every caught failure disconnects before retrying or giving up. Example: with retry_count 2
    // and an `init_fn` throwing `IOError` each time, attempts 0 and 1 log and retry, attempt 2
    // throws "Connecting failed".
    disconnect();
    if (!attempts_left) throw BleConnectError(fmt::format("Connecting failed for {}", address_));
    client_log()->info("Retrying connection ...");
  }
  throw BleConnectError(fmt::format("Connecting failed for {}", address_));
}

std::shared_ptr<BleBlueGigaConnection> BleBlueGigaDevice::on_disconnect_internal(std::optional<std::uint16_t>) {
  std::lock_guard guard(*lock);
  // The exchange makes this idempotent: a link loss after a `disconnect` finds null and returns
  // without doing anything.
  auto dropped = std::exchange(connection_, nullptr);
  if (!dropped) return nullptr;
  client_->remove_connected_device(*this, dropped->handle());
  for (auto& [value_handle, handler] : dropped->take_handlers()) {
    if (!handler) continue;
    try {
      // Each handler gets null under the device lock; its exceptions are logged so the rest still
      // run and nothing escapes into the reader thread.
      handler(std::nullopt);
    } catch (...) {
      log::log_error(client_log(), spdlog::level::err, fmt::format("value handler of {} failed", value_handle),
                     std::current_exception());
    }
  }
  return dropped;
}

BleBlueGigaDevice& BleBlueGigaDevice::disconnect() {
  // Local state is dropped before the command is sent, so the device is already unregistered and
  // its handlers notified whether or not the dongle confirms.
  auto dropped = on_disconnect_internal();
  if (!dropped) return *this;
  try {
    client_->disconnect(dropped->handle());
    client_log()->debug("disconnected from device \"{}\" [{}]", name_or_unknown(name_), address_);
  } catch (const std::exception&) {
    log::log_error(client_log(), spdlog::level::err,
                   fmt::format("failed to disconnect from device \"{}\" [{}]", name_or_unknown(name_), address_),
                   std::current_exception());
  }
  return *this;
}

void BleBlueGigaDevice::discover_all(double timeout_s) {
  // A snapshot is taken so a link loss during discovery cannot null the record while the loops
  // walk it.
  auto c = connection();
  if (!c) throw BleConnectError("not connected");
  const Seconds timeout(timeout_s);
  const auto handle = c->handle();
  try {
    auto& host = client_->host();
    // Primary and then secondary services are read across the whole handle range 1 to 0xFFFF; the
    // services found are read back from the connection record afterwards.
    for (std::uint16_t group : {bgapi::gatt_uuid::PRIMARY_SERVICE, bgapi::gatt_uuid::SECONDARY_SERVICE}) {
      host.run_procedure(*c, bgapi::cmd::AttclientReadByGroupType{handle, 1, 0xFFFF, bgapi::uuid16_bytes(group)},
                         timeout);
    }
    for (const auto& [start, service] : c->services()) {
      host.run_procedure(*c, bgapi::cmd::AttclientFindInformation{handle, service.start, service.end}, timeout);
      // Within each service's handle range, characteristic declarations, user descriptions and
      // client configuration descriptors are read in this order.
      for (std::uint16_t type : {bgapi::gatt_uuid::CHARACTERISTIC, bgapi::gatt_uuid::USER_DESCRIPTION,
                                 bgapi::gatt_uuid::CLIENT_CONFIGURATION}) {
        host.run_procedure(
            *c, bgapi::cmd::AttclientReadByType{handle, service.start, service.end, bgapi::uuid16_bytes(type)},
            timeout);
      }
    }
  } catch (const bgapi::Error&) {
    fail_with<BleTimeoutError>("discover_all() failed. This might be due to weak signal from the device.");
  }
  std::map<std::uint16_t, std::uint16_t> value_to_declaration;
  for (const auto& [declaration, characteristic] : c->characteristics())
    value_to_declaration[characteristic.value_handle] = declaration;
  std::lock_guard guard(*lock);
  value_to_declaration_ = std::move(value_to_declaration);
}

BleValueHandle BleBlueGigaDevice::lookup_char_value_handle(const std::string& uuid_value,
                                                           const std::optional<std::string>& service_uuid) {
  if (uuid_value.empty()) throw ValueError("a characteristic UUID is needed");
  auto c = connection();
  if (!c) throw BleConnectError(fmt::format("lookup_char_value_handle({}) failed (no connection)", uuid_value));
  std::optional<std::pair<std::uint16_t, std::uint16_t>> range;
  // A service UUID matching no service leaves `range` unset, so the search then covers every
  // characteristic.
  if (service_uuid) {
    const auto wanted = upper(*service_uuid);
    for (const auto& [start, service] : c->services()) {
      if (uuid_text(service.uuid) == wanted) {
        range.emplace(service.start, service.end);
        break;
      }
    }
  }
  const auto wanted = upper(uuid_value);
  for (const auto& [declaration, characteristic] : c->characteristics()) {
    if (uuid_text(characteristic.uuid) != wanted) continue;
    // The range bounds are inclusive: with service 0x0010 to 0x0020, a declaration at 0x0015 is
    // kept and one at 0x0021 skipped; the first match in ascending declaration order wins.
    if (range && (declaration < range->first || declaration > range->second)) continue;
    return characteristic.value_handle;
  }
  throw LookupError(fmt::format("characteristic with UUID {} not found!", uuid_value));
}

void BleBlueGigaDevice::subscribe(BleValueHandle value_handle, ValueHandler handler, bool notifications,
                                  bool indications) {
  auto c = connection();
  if (!c) {
    // Clearing a handler on a connection that is gone is a no-op, while subscribing on one is an
    // error.
    if (!handler) return;
    throw BleConnectError(fmt::format("subscribe({}, ..) failed (no connection)", value_handle));
  }
  // A missing handler becomes a no-op, replacing any earlier handler for this value handle.
  if (!handler) handler = [](const std::optional<Bytes>&) {};
  c->set_handler(value_handle, std::move(handler));

  auto characteristic = c->characteristic_by_value_handle(value_handle);
  // Without a discovered characteristic or configuration descriptor the handler is kept but
  // nothing is written to the peer.
  if (!characteristic) return;
  auto cccd = characteristic->descriptors.find(bgapi::uuid16_bytes(bgapi::gatt_uuid::CLIENT_CONFIGURATION));
  if (cccd == characteristic->descriptors.end()) return;
  // Notifications set bit 0 and indications bit 1, so both give 3 and neither gives 0, which turns
  // the stream off; the value is written as two little-endian bytes.
  const auto flags = static_cast<std::uint8_t>((notifications ? 1 : 0) | (indications ? 2 : 0));
  std::uint16_t result = 0;
  try {
    result = client_->host().run_procedure(
        *c, bgapi::cmd::AttclientAttributeWrite{c->handle(), cccd->second, {flags, 0x00}}, bgapi::DEFAULT_TIMEOUT);
  } catch (const bgapi::Error&) {
    fail_with<IOError>(fmt::format("subscribe({}, ..) failed", value_handle));
  }
  // A refused configuration write would leave the stream silent.
  if (result != bgapi::result::SUCCESS) throw IOError(fmt::format("subscribe({}, ..) failed", value_handle));
}

void BleBlueGigaDevice::create_bond(double timeout_s) {
  auto c = connection();
  if (!c) throw BleConnectError("create_bond failed");
  const auto handle = c->handle();
  try {
    client_->host().send_and_wait(
        bgapi::to_packet(bgapi::cmd::SmEncryptStart{handle, 1}),
        [handle](const bgapi::Packet& p) {
          // Other packets are ignored; only a status for this connection with the encrypted flag
          // set ends the wait.
          if (!bgapi::is<bgapi::evt::ConnectionStatus>(p)) return false;
          auto status = bgapi::decode_payload<bgapi::evt::ConnectionStatus>(p.payload);
          return status.connection == handle && (status.flags & bgapi::connection_flags::ENCRYPTED) != 0;
        },
        false, Seconds(timeout_s), "connection_status (encrypted)");
  } catch (const bgapi::Error&) {
    fail_with<BleConnectError>("create_bond failed");
  }
}

Bytes BleBlueGigaDevice::read(BleValueHandle handle, double timeout_s) {
  auto c = connection();
  const auto failed = fmt::format("read({}) failed", handle);
  if (!c) throw IOError(failed);
  try {
    // The read's value arrives through `on_attribute_value`, which stores it in the record; it is
    // fetched below under the device lock.
    client_->host().run_procedure(*c, bgapi::cmd::AttclientReadByHandle{c->handle(), handle}, Seconds(timeout_s));
  } catch (const bgapi::Error&) {
    fail_with<IOError>(failed);
  }
  std::lock_guard guard(*lock);
  auto value = c->handle_last_read_value(handle);
  // If no value event was stored for the handle, the read fails; a value stored earlier by a
  // notification or read would be returned instead.
  if (!value) throw LookupError(fmt::format("no value was read for handle {}", handle));
  return *value;
}

void BleBlueGigaDevice::write(BleValueHandle handle, ByteView value, double timeout_s) {
  auto c = connection();
  const auto failed = fmt::format("write({}, ..) failed", handle);
  if (!c) throw IOError(failed);
  std::uint16_t result = 0;
  try {
    try {
      result = client_->host().run_procedure(
          *c, bgapi::cmd::AttclientAttributeWrite{c->handle(), handle, Bytes(value.begin(), value.end())},
          Seconds(timeout_s));
    } catch (const bgapi::TimeoutError&) {
      // A time-out is rethrown with the connection and handle in its text, which `fail_with` then
      // sends to the debug log before throwing `IOError`.
      throw bgapi::Error(fmt::format("Write did not complete before timeout! Connection:{} - Handle:{}",
                                     static_cast<int>(c->handle()), handle));
    }
  } catch (const bgapi::Error&) {
    fail_with<IOError>(failed);
  }
  // The peer refused the value (for example write not permitted).
  if (result != bgapi::result::SUCCESS) throw IOError(failed);
}

void BleBlueGigaDevice::write_no_response(BleValueHandle handle, ByteView value) {
  auto c = connection();
  // Every byte the host sends goes through here: the message is made only
  // when it is needed.
  const auto failed = [handle] { return fmt::format("write_no_response({}, ..) failed", handle); };
  if (!c) throw IOError(failed());
  // Copied once, so retries resend the same bytes without converting the view again.
  const Bytes data(value.begin(), value.end());
  for (int attempt = 1; attempt <= WRITE_NO_RESPONSE_ATTEMPTS; ++attempt) {
    std::uint16_t result = 0;
    try {
      result = client_->host()
                   .call(bgapi::cmd::AttclientWriteCommand{c->handle(), handle, data}, bgapi::DEFAULT_TIMEOUT)
                   .result;
    } catch (const bgapi::Error&) {
      // A host-library failure ends the write at once with no further attempts.
      fail_with<IOError>(failed());
    }
    if (result == bgapi::result::SUCCESS) return;
    // A link that is gone is no full buffer: report it instead of dropping.
    if (result == bgapi::result::NOT_CONNECTED) throw IOError(failed());
    // The connection interval counts 1.25 ms units, so an interval of 6 pauses 7.5 ms; at most
    // four pauses separate the five attempts.
    if (attempt < WRITE_NO_RESPONSE_ATTEMPTS) pause_s(c->conn_interval() * 0.00125);
  }
  // Five refusals: the value is dropped; the transmission above retransmits.
}

// ---- Central ----------------------------------------------------------------

BleBlueGigaClient::BleBlueGigaClient(std::string port) : port_(std::move(port)) {
  // Capped before `open`, so the fresh start's traffic is already limited to warnings.
  cap_bgapi_logger();
  open();
}

BleBlueGigaClient::~BleBlueGigaClient() {
  try {
    // A destructor must not throw, so a failing close is only logged.
    close();
  } catch (...) {
    log::log_error(client_log(), spdlog::level::err, "closing the BLE client failed", std::current_exception());
  }
}

void BleBlueGigaClient::open() {
  std::unique_ptr<bgapi::Host> host;
  try {
    // The host is created first, so a port that cannot be opened leaves the existing records
    // untouched.
    host = std::make_unique<bgapi::Host>(port_);
  } catch (const std::exception& e) {
    throw BleConnectError(fmt::format("Opening serial port '{}' failed ({})", port_, e.what()));
  }
  {
    std::lock_guard lock(mutex_);
    // Cleared so a reopened client starts without stale devices, cached scan records or a reserved
    // handle.
    connected_.clear();
    cache_.clear();
    reserved_handle_.reset();
  }
  host->set_connection_factory(
      [](const bgapi::evt::ConnectionStatus& status) { return std::make_shared<BleBlueGigaConnection>(status); });
  host->on<bgapi::rsp::GapConnectDirect>([this](const bgapi::rsp::GapConnectDirect& response) {
    // Responses the tracker does not accept for the connect procedure are ignored; a successful
    // accepted one records the handle the dongle reserved, which `connect` needs for cleanup after
    // a time-out.
    if (!connect_tracker_.complete_if(CONNECT_PROCEDURE, response.result)) return;
    if (response.result == bgapi::result::SUCCESS) {
      std::lock_guard lock(mutex_);
      reserved_handle_ = response.connection_handle;
    }
  });
  host->on<bgapi::evt::ConnectionDisconnected>(
      [this](const bgapi::evt::ConnectionDisconnected& event) { on_link_loss(event.connection, event.reason); });
  host->on<bgapi::rsp::ConnectionDisconnect>([this](const bgapi::rsp::ConnectionDisconnect& response) {
    // A disconnect answered "not connected" means the link is already gone, so it is treated as a
    // loss.
    if (response.result == bgapi::result::NOT_CONNECTED) on_link_loss(response.connection, response.result);
  });
  // A pulled dongle sends no disconnect events: every link is gone with it.
  host->set_on_disconnect([this](const std::exception_ptr&) {
    // Iterates a copy, since `on_link_loss` takes `mutex_` and the dropped devices remove
    // themselves from the map.
    for (const auto& [handle, device] : connected_devices()) on_link_loss(handle, bgapi::result::NOT_CONNECTED);
  });
  try {
    fresh_start(*host);
  } catch (const bgapi::Error& e) {
    // A dongle that does not answer the first commands is not usable; the
    // callers try the next one.
    host->close();
    throw BleConnectError(fmt::format("Opening serial port '{}' failed ({})", port_, e.what()));
  }
  // Assigned only after the fresh start succeeds; until then `host()` throws.
  host_ = std::move(host);
  // A new one-shot makes `close` work again after a reopen and `is_closed` report false.
  close_once_ = std::make_unique<OneShotSemaphore>();
}

void BleBlueGigaClient::fresh_start(bgapi::Host& h) {
  // The dongle outlives its host: a host that was killed leaves it scanning,
  // connecting, or holding links whose sensors then refuse every other
  // central. No other host can have the port open now (it is locked), so
  // whatever the dongle still holds belongs to nobody.
  // Shared with the handler: the reader may still be running it for the last
  // packet after it was removed.
  struct Held {
    std::mutex mutex;
    std::set<std::uint8_t> handles;
  };
  // The handler holds its own reference, so the set stays valid even if it runs after this
  // function returns.
  auto held = std::make_shared<Held>();
  const int noted = h.on<bgapi::rsp::ConnectionDisconnect>([held](const bgapi::rsp::ConnectionDisconnect& response) {
    if (response.result != bgapi::result::SUCCESS) return;
    std::lock_guard lock(held->mutex);
    held->handles.insert(response.connection);
  });
  struct Unregister {
    bgapi::Host& host;
    int id;
    // Removes the handler on every exit, including a throwing `call`.
    ~Unregister() { host.remove_handler(id); }
  } unregister{h, noted};

  // Stops any advertising left on.
  h.call(bgapi::cmd::GapSetMode{0, 0});
  // Answered "wrong state" when nothing runs: that is the normal case.
  h.call(bgapi::cmd::GapEndProcedure{});
  // A free handle is answered "not connected" at once; a held one ends with
  // its disconnected event (waited for, bounded, in `disconnect`).
  std::set<std::uint8_t> unconfirmed;
  // Each handle 0 to 7 is disconnected in turn; those whose disconnection is not confirmed in time
  // are noted.
  for (std::uint8_t handle = 0; handle < MAX_CONNECTIONS; ++handle)
    if (!h.disconnect(handle)) unconfirmed.insert(handle);

  std::lock_guard lock(held->mutex);
  // Only handles the dongle acknowledged disconnecting are logged: a held handle 2 whose
  // disconnected event arrives logs info, one whose wait runs out logs a warning, and free handles
  // log nothing.
  for (auto handle : held->handles) {
    if (unconfirmed.contains(handle)) {
      // The link ends by itself at its supervision time-out; a connect in the
      // meantime gets another handle.
      client_log()->warn("connection {} that the dongle on {} still held did not end in time",
                         static_cast<int>(handle), port_);
    } else {
      client_log()->info("ended connection {} that the dongle on {} still held", static_cast<int>(handle), port_);
    }
  }
}

void BleBlueGigaClient::on_link_loss(std::uint8_t connection_handle, std::uint16_t reason) {
  std::shared_ptr<BleBlueGigaDevice> device;
  {
    std::lock_guard lock(mutex_);
    auto it = connected_.find(connection_handle);
    // Unknown handles are ignored, such as the fresh start's disconnections or a device that
    // already disconnected.
    if (it == connected_.end()) return;
    device = it->second;
  }
  client_log()->debug("link to {} lost (reason 0x{:04X})", device->address(), reason);
  // Dispatched after `mutex_` is released, because `on_disconnect_internal` calls
  // `remove_connected_device`, which takes it again.
  device->on_disconnect_internal(reason);
}

bgapi::Host& BleBlueGigaClient::host() {
  // Throws once the port is closed, or before `open` has completed.
  if (!host_ || !host_->is_open()) throw bgapi::PortError(fmt::format("port {} closed", port_));
  return *host_;
}

// True when `open` never completed or `close` has already run.
bool BleBlueGigaClient::is_closed() const { return !close_once_ || close_once_->acquired(); }

BleBlueGigaClient& BleBlueGigaClient::start() {
  // Reruns the dongle reset; links of devices still connected end, and their disconnected events
  // drop them through `on_link_loss`.
  fresh_start(host());
  return *this;
}

BleBlueGigaClient& BleBlueGigaClient::close() {
  // `acquire` succeeds only on the first call, so repeated or concurrent closes return without
  // doing anything.
  if (!close_once_ || !close_once_->acquire()) return *this;
  // Devices are disconnected through the still-open host before the port is closed.
  for (const auto& [handle, device] : connected_devices()) device->disconnect();
  pause_s(0.1);
  host_->close();
  pause_s(0.1);
  return *this;
}

void BleBlueGigaClient::reopen() {
  close();
  // The old host is destroyed before the new one opens the same port.
  host_.reset();
  open();
}

void BleBlueGigaClient::add_connected_device(const std::shared_ptr<BleBlueGigaDevice>& device,
                                             std::uint8_t connection_handle) {
  std::lock_guard lock(mutex_);
  // Replaces any entry already held for the handle.
  connected_[connection_handle] = device;
}

void BleBlueGigaClient::remove_connected_device(const BleBlueGigaDevice& device, std::uint8_t connection_handle) {
  std::lock_guard lock(mutex_);
  auto it = connected_.find(connection_handle);
  // Only this device's entry is removed, so a late drop of a stale device cannot remove a newer
  // device registered under a reused handle.
  if (it != connected_.end() && it->second.get() == &device) connected_.erase(it);
}

std::map<std::uint8_t, std::shared_ptr<BleBlueGigaDevice>> BleBlueGigaClient::connected_devices() const {
  std::lock_guard lock(mutex_);
  // A copy, so callers iterate without holding `mutex_`.
  return connected_;
}

BleScanResult BleBlueGigaClient::scan_devices(std::optional<std::string> service_uuid,
                                              Maybe<std::string> device_address, std::optional<double> timeout_s) {
  // Scans actively by default.
  return scan_devices(std::move(service_uuid), device_address, timeout_s, true);
}

BleScanResult BleBlueGigaClient::scan_devices(std::optional<std::string> service_uuid,
                                              const Maybe<std::string>& device_address, std::optional<double> timeout_s,
                                              bool active) {
  using Clock = std::chrono::steady_clock;
  const auto address = device_address.value_or_default(std::nullopt);
  const double timeout = timeout_s.value_or(DEFAULT_SCAN_TIMEOUT_S);
  auto self = shared_from_this();

  auto merge = [&] {
    // Scan responses are merged into records keyed by text and copied into `cache_`, which
    // `device_from_address` reads later.
    auto records = merge_scan_responses(host().scan_responses());
    {
      std::lock_guard lock(mutex_);
      for (const auto& [text, record] : records) cache_[text] = record;
    }
    return records;
  };
  auto to_devices = [&](const std::vector<BleScanRecord>& records) {
    BleDeviceSet devices;
    for (const auto& r : records) {
      devices.insert(
          std::make_shared<BleBlueGigaDevice>(self, r.address, r.name, r.services, r.last_response, r.ad_data));
    }
    return devices;
  };
  auto result_of = [&](const std::map<std::string, BleScanRecord>& records) {
    BleScanResult result;
    result.devices = to_devices(filter_scan_records(records, service_uuid, address));
    // `service_matches` ignores the address filter, so it can hold devices other than the one
    // asked for.
    result.service_matches = to_devices(filter_scan_records(records, service_uuid, std::nullopt));
    return result;
  };

  try {
    auto& h = host();
    auto end_scan = [&] {
      h.call(bgapi::cmd::GapEndProcedure{});
      // Ending a scan always sets passive scan parameters, whatever `active` was.
      h.call(bgapi::cmd::GapSetScanParameters{SCAN_INTERVAL, SCAN_WINDOW, 0});
    };
    if (active) h.call(bgapi::cmd::GapSetScanParameters{SCAN_INTERVAL, SCAN_WINDOW, 1});
    h.clear_scan_responses();
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
    // Discovery mode 2; a "wrong state" answer ends the leftover procedure and starts the scan
    // once more.
    if (h.call(bgapi::cmd::GapDiscover{2}).result == bgapi::result::WRONG_STATE) {
      // A procedure left running (by an earlier host of the dongle) blocks the scan.
      h.call(bgapi::cmd::GapEndProcedure{});
      h.call(bgapi::cmd::GapDiscover{2});
    }
    for (auto tick = start + std::chrono::milliseconds(100); tick < deadline; tick += std::chrono::milliseconds(100)) {
      std::this_thread::sleep_until(tick);
      // Without an address the scan always runs until its deadline; with one it polls every 100
      // ms, so a 5 s timeout checks at most 49 times.
      if (!address) continue;
      auto records = merge();
      // Stops early once exactly one record matches both the service and the address.
      if (filter_scan_records(records, service_uuid, address).size() == 1) {
        end_scan();
        return result_of(records);
      }
    }
    std::this_thread::sleep_until(deadline);
    end_scan();
    return result_of(merge());
  } catch (const bgapi::Error&) {
    // Both failure kinds become a scan time-out; the scan is not ended on this path.
    fail_with<BleTimeoutError>("scan_devices() failed");
  } catch (const IOError&) {
    fail_with<BleTimeoutError>("scan_devices() failed");
  }
}

BleDevicePtr BleBlueGigaClient::device_from_address(const std::string& device_address,
                                                    std::optional<BleAddressType> address_type) {
  const auto bytes = ble_string_to_bytes_address(device_address);
  if (!address_type) address_type = ble_string_detect_address_type(device_address);
  std::optional<BleScanRecord> cached;
  {
    std::lock_guard lock(mutex_);
    // The cache is keyed by upper-case text, so the address's case does not matter here.
    auto it = cache_.find(upper(device_address));
    if (it != cache_.end()) cached = it->second;
  }
  if (cached) {
    // A cached device keeps its name, services and last scan response, but its advertising data is
    // left at its default.
    return std::make_shared<BleBlueGigaDevice>(shared_from_this(), cached->address, cached->name, cached->services,
                                               cached->last_response);
  }
  bgapi::ScanResponse minimal;
  std::copy(bytes.begin(), bytes.end(), minimal.sender.begin());
  // Built without a scan: only the address bytes and type are set, 0 for public and 1 for any
  // other type.
  minimal.address_type = address_type == BleAddressType::PUBLIC ? 0 : 1;
  return std::make_shared<BleBlueGigaDevice>(shared_from_this(), device_address, std::nullopt, std::set<std::string>{},
                                             minimal);
}

std::shared_ptr<BleBlueGigaConnection> BleBlueGigaClient::connect(const bgapi::ScanResponse& target, double timeout_s,
                                                                  BleConnectParameters parameters) {
  auto& h = host();
  {
    std::lock_guard lock(mutex_);
    // Cleared so a handle reserved during an earlier attempt cannot be disconnected by this one.
    reserved_handle_.reset();
  }
  // Started before the command is sent, so the response handler on the reader thread can complete
  // it.
  connect_tracker_.start(std::string(CONNECT_PROCEDURE));
  const bgapi::cmd::GapConnectDirect command{target.sender,
                                             target.address_type,
                                             parameters.conn_interval_min,
                                             parameters.conn_interval_max,
                                             parameters.connection_timeout,
                                             parameters.latency};
  std::shared_ptr<bgapi::Connection> connection;
  std::exception_ptr failure;
  try {
    connection = h.connect(command, Seconds(timeout_s));
  } catch (const bgapi::Error&) {
    failure = std::current_exception();
    try {
      h.call(bgapi::cmd::GapEndProcedure{});  // cancels the pending connection
    } catch (const bgapi::Error& e) {
      client_log()->warn("cancelling the connection attempt failed: {}", e.what());
    }
  }

  bool answered = false;
  try {
    // Waits for the command's response in both outcomes; a throwing wait is treated as no answer.
    answered = connect_tracker_.wait(bgapi::DEFAULT_TIMEOUT);
  } catch (const std::exception&) {
    answered = false;
  }
  if (answered) {
    std::optional<std::uint8_t> reserved;
    {
      std::lock_guard lock(mutex_);
      reserved = reserved_handle_;
    }
    // Only a failed attempt that the dongle had accepted, with a handle reserved, needs that
    // handle disconnected.
    if (failure && connect_tracker_.result() == bgapi::result::SUCCESS && reserved) {
      try {
        h.disconnect(*reserved);  // no half-open connection stays on the dongle
      } catch (const bgapi::Error& e) {
        client_log()->warn("disconnecting the reserved connection failed: {}", e.what());
      }
    }
  } else {
    client_log()->warn("Did not get response from gap_connect_direct!");
  }
  // The original failure is rethrown after cleanup, so callers see the host library's error.
  if (failure) std::rethrow_exception(failure);
  auto ours = std::dynamic_pointer_cast<BleBlueGigaConnection>(connection);
  // The factory registered in `open` creates this kind, so another kind is reported as an error.
  if (!ours) throw bgapi::Error("connection record of an unexpected kind");
  return ours;
}

bool BleBlueGigaClient::disconnect(std::uint8_t connection_handle) {
  // Returns whether the disconnection was confirmed within the default timeout.
  return host().disconnect(connection_handle, bgapi::DEFAULT_TIMEOUT);
}

}  // namespace quarnel_firmware_api
