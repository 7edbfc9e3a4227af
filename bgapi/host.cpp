/*
 * Runs a BGAPI host over a serial port, with one reader thread that reads bytes, splits them into
 * packets and dispatches each one. Dispatch first updates the records (scan responses, the
 * connection map and each Connection's GATT tables), then wakes matching waiters, then calls the
 * registered handlers. Callers write with send or send_and_wait; send_and_wait registers its
 * waiter under send_mutex_ before writing. ProcedureTracker lets a caller block until a named
 * procedure completes or fails. When the port fails or is closed, fail_everything marks the host
 * broken and passes the error to every pending waiter and to the host and per-connection trackers.
 */
#include "bgapi/host.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>
#include <asio/io_context.hpp>
#include <asio/serial_port.hpp>

#include "bgapi/serial_port.hpp"

namespace bgapi {
namespace {

// Function-local statics, so the mutex and slot are built on first use; logger_mutex guards every
// read and write of logger_slot.
std::mutex& logger_mutex() {
  static std::mutex m;
  return m;
}
// Stays empty until set_logger or the first logger() call fills it.
std::shared_ptr<spdlog::logger>& logger_slot() {
  static std::shared_ptr<spdlog::logger> slot;
  return slot;
}

// Each byte becomes two uppercase hex digits, separated by single spaces, e.g. {0x0A, 0xFF} gives
// "0A FF"; three characters per byte are reserved for the digits plus the separator.
std::string hex(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size() * 3);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(' ');
    out += fmt::format("{:02X}", bytes[i]);
  }
  return out;
}

// Runs fn and logs any exception under the given label instead of letting it propagate, so one
// failing handler or callback does not end the reader loop.
template <typename Fn>
void guarded(std::string_view what, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    logger()->error("{} failed: {}", what, e.what());
  } catch (...) {
    logger()->error("{} failed", what);
  }
}

}  // namespace

void set_logger(std::shared_ptr<spdlog::logger> l) {
  std::lock_guard lock(logger_mutex());
  logger_slot() = std::move(l);
}

// On first use, builds a logger named "bgapi" that shares the default logger's sinks and is set to
// warn; later calls return that same instance until set_logger replaces it.
std::shared_ptr<spdlog::logger> logger() {
  std::lock_guard lock(logger_mutex());
  auto& slot = logger_slot();
  if (!slot) {
    auto sinks = spdlog::default_logger()->sinks();
    slot = std::make_shared<spdlog::logger>("bgapi", sinks.begin(), sinks.end());
    slot->set_level(spdlog::level::warn);
  }
  return slot;
}

// Bytes are printed in their stored order, with no reordering.
std::string format_address(const BdAddr& address) { return hex(address); }

// ---------------------------------------------------------------- ProcedureTracker

void ProcedureTracker::start(std::string name) {
  // Clears any earlier result and error. wait only checks for a result or an error, not running_,
  // so start must come before the operation begins, or a stale outcome would satisfy wait at once.
  std::lock_guard lock(mutex_);
  name_ = std::move(name);
  running_ = true;
  result_.reset();
  error_ = nullptr;
}

// Stores the result whatever the current name is; the notify happens after the lock is released,
// so woken waiters do not block on the mutex.
void ProcedureTracker::complete(std::uint16_t result) {
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    result_ = result;
  }
  cv_.notify_all();
}

// Finishes only a running procedure with this exact name and reports whether it did, so an
// incidental event cannot end some other procedure.
bool ProcedureTracker::complete_if(std::string_view name, std::uint16_t result) {
  {
    std::lock_guard lock(mutex_);
    if (!running_ || name_ != name) return false;
    running_ = false;
    result_ = result;
  }
  cv_.notify_all();
  return true;
}

// The stored error makes every current and later wait rethrow it until start clears it.
void ProcedureTracker::fail(std::exception_ptr error) {
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    error_ = std::move(error);
  }
  cv_.notify_all();
}

// Returns true if a result or an error arrived within timeout and false on timeout; an error is
// rethrown instead of returned, even when a result is also present.
bool ProcedureTracker::wait(Seconds timeout) {
  std::unique_lock lock(mutex_);
  bool done = cv_.wait_for(lock, timeout, [&] { return result_.has_value() || error_ != nullptr; });
  if (error_) std::rethrow_exception(error_);
  return done;
}

std::optional<std::uint16_t> ProcedureTracker::result() const {
  std::lock_guard lock(mutex_);
  return result_;
}

std::string ProcedureTracker::name() const {
  std::lock_guard lock(mutex_);
  return name_;
}

bool ProcedureTracker::in_progress() const {
  std::lock_guard lock(mutex_);
  return running_;
}

// ---------------------------------------------------------------- records

ScanResponse ScanResponse::from_event(const evt::GapScanResponse& event) {
  // Copies the event fields and stamps the steady-clock receive time. An advertisement that fails
  // to parse is still kept, with its raw data and the decode message in ad_error.
  ScanResponse r;
  r.rssi = event.rssi;
  r.packet_type = event.packet_type;
  r.sender = event.sender;
  r.address_type = event.address_type;
  r.bond = event.bond;
  r.data = event.data;
  r.received = std::chrono::steady_clock::now();
  try {
    r.ad_elements = parse_ad_elements(r.data);
  } catch (const DecodeError& e) {
    r.ad_error = e.what();
  }
  return r;
}

// handle_ is fixed from the first status; later statuses replace only status_.
Connection::Connection(const evt::ConnectionStatus& status) : handle_(status.connection), status_(status) {}

evt::ConnectionStatus Connection::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::uint16_t Connection::conn_interval() const {
  std::lock_guard lock(mutex_);
  return status_.conn_interval;
}

bool Connection::connected() const {
  std::lock_guard lock(mutex_);
  return connected_;
}

std::optional<std::uint16_t> Connection::disconnect_reason() const {
  std::lock_guard lock(mutex_);
  return disconnect_reason_;
}

// Returns a copy, so callers can iterate without holding the lock while events keep arriving.
std::map<std::uint16_t, GattService> Connection::services() const {
  std::lock_guard lock(mutex_);
  return services_;
}

std::map<std::uint16_t, GattCharacteristic> Connection::characteristics() const {
  std::lock_guard lock(mutex_);
  return characteristics_;
}

std::optional<Bytes> Connection::uuid_of(std::uint16_t handle) const {
  std::lock_guard lock(mutex_);
  auto it = uuids_.find(handle);
  if (it == uuids_.end()) return std::nullopt;
  return it->second;
}

std::optional<Bytes> Connection::last_value(std::uint16_t handle) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(handle);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

// Characteristics are keyed by declaration handle, so a lookup by value handle is a linear scan.
std::optional<GattCharacteristic> Connection::characteristic_by_value_handle(std::uint16_t value_handle) const {
  std::lock_guard lock(mutex_);
  for (const auto& [decl, c] : characteristics_)
    if (c.value_handle == value_handle) return c;
  return std::nullopt;
}

void Connection::set_value_callback(std::uint16_t value_handle, ValueCallback callback) {
  std::lock_guard lock(mutex_);
  callbacks_[value_handle] = std::move(callback);
}

void Connection::clear_value_callback(std::uint16_t value_handle) {
  std::lock_guard lock(mutex_);
  callbacks_.erase(value_handle);
}

// An empty std::function counts as no callback.
std::optional<Connection::ValueCallback> Connection::value_callback(std::uint16_t value_handle) const {
  std::lock_guard lock(mutex_);
  auto it = callbacks_.find(value_handle);
  if (it == callbacks_.end() || !it->second) return std::nullopt;
  return it->second;
}

// connected_ follows the CONNECTED bit of the latest status.
void Connection::on_status(const evt::ConnectionStatus& status) {
  std::lock_guard lock(mutex_);
  status_ = status;
  connected_ = (status.flags & connection_flags::CONNECTED) != 0;
}

void Connection::on_group_found(const evt::AttclientGroupFound& event) {
  std::lock_guard lock(mutex_);
  // Keyed by the group's start handle; a repeated group with the same start overwrites the earlier
  // entry.
  services_[event.start] = GattService{event.start, event.end, event.uuid};
}

void Connection::on_information_found(const evt::AttclientFindInformationFound& event) {
  std::lock_guard lock(mutex_);
  // Maps an attribute handle to its type UUID; record_value depends on this map to classify
  // values.
  uuids_[event.chrhandle] = event.uuid;
}

// Every value is stored first. A characteristic-declaration value is parsed as byte 0 properties,
// bytes 1–2 little-endian value handle, and the rest UUID. For example, 0A 25 00 19 2A gives
// properties 0x0A, value handle 0x0025 and UUID 19 2A. Declarations shorter than 5 bytes are
// ignored.
void Connection::record_value(const evt::AttclientAttributeValue& event) {
  std::lock_guard lock(mutex_);
  values_[event.atthandle] = event.value;
  auto uuid = uuids_.find(event.atthandle);
  if (uuid == uuids_.end()) return;  // discovery has not seen it: keep the value only
  if (uuid->second == uuid16_bytes(gatt_uuid::CHARACTERISTIC)) {
    if (event.value.size() < 5) return;
    GattCharacteristic c;
    c.declaration_handle = event.atthandle;
    c.properties = event.value[0];
    c.value_handle = static_cast<std::uint16_t>(event.value[1] | (event.value[2] << 8));
    c.uuid.assign(event.value.begin() + 3, event.value.end());
    // operator[] reuses any existing entry, so descriptors gathered before a re-read of the
    // declaration are carried over.
    auto& slot = characteristics_[event.atthandle];
    c.descriptors = std::move(slot.descriptors);
    slot = std::move(c);
    return;
  }
  // Any other value belongs to the nearest characteristic declared before it.
  auto it = characteristics_.lower_bound(event.atthandle);
  if (it == characteristics_.begin()) return;
  --it;
  // The characteristic's own value handle is not a descriptor; descriptors are keyed by UUID, so a
  // second one with the same UUID replaces the first.
  if (event.atthandle != it->second.value_handle) it->second.descriptors[uuid->second] = event.atthandle;
}

void Connection::on_attribute_value(const evt::AttclientAttributeValue& event) {
  record_value(event);
  // value_callback returns a copy taken under the lock, so the callback runs without mutex_ held
  // and may call back into this Connection.
  if (auto callback = value_callback(event.atthandle)) (*callback)(event);
}

// Besides marking the link down, fails this connection's procedure with an Error naming the handle
// and reason, which wakes anyone waiting on it.
void Connection::on_disconnected(std::uint16_t reason) {
  {
    std::lock_guard lock(mutex_);
    connected_ = false;
    disconnect_reason_ = reason;
  }
  procedure_.fail(std::make_exception_ptr(
      Error(fmt::format("connection {} lost (reason 0x{:04X})", static_cast<int>(handle_), reason))));
}

// ---------------------------------------------------------------- Host

struct Host::Port {
  explicit Port(asio::io_context& io) : port(io) {}
  asio::serial_port port;
};

Host::Host(std::string port, HostOptions options)
    : port_name_(std::move(port)), options_(options), io_(std::make_unique<asio::io_context>()) {
  // The reader thread starts only after the port has opened; an open failure becomes PortError and
  // no thread is created.
  port_ = std::make_unique<Port>(*io_);
  try {
    open_exclusive(port_->port, port_name_, SerialOptions{options_.baud, false, options_.flush});
  } catch (const std::system_error& e) {
    throw PortError(e.what());
  }
  reader_ = std::thread([this] { run_reader(); });
}

// When the Host is destroyed from a handler on the reader thread, joining would wait on itself, so
// the thread is detached instead.
Host::~Host() {
  close();
  if (reader_.joinable()) {
    if (reader_.get_id() == std::this_thread::get_id()) {
      reader_.detach();  // destroyed from its own handler: the thread ends right after
    } else {
      reader_.join();
    }
  }
}

void Host::close() {
  // The exchange makes close idempotent: only the first caller runs the shutdown steps.
  if (closed_.exchange(true)) return;
  stop_ = true;
  // A close from inside a handler runs on the reader thread, which cannot join itself, so closing
  // the port is deferred to the end of run_reader.
  const bool on_reader = reader_.get_id() == std::this_thread::get_id();
  // Reads time out after options_.read_timeout, so the reader notices stop_ and exits within about
  // that long.
  if (!on_reader && reader_.joinable()) reader_.join();
  fail_everything(std::make_exception_ptr(PortError("port " + port_name_ + " closed")));
  if (on_reader) {
    close_port_on_exit_ = true;  // the reader closes it once the handler returns
  } else {
    // Taking send_mutex_ keeps the port from closing in the middle of another thread's write.
    std::lock_guard lock(send_mutex_);
    std::error_code ec;
    port_->port.close(ec);
    if (ec) logger()->warn("Error during shutdown: \"{}\"", ec.message());
  }
}

// Reads up to 512 bytes per call; a zero-byte read loops back to recheck stop_. A read error after
// stop_ counts as normal shutdown, and any other read error becomes a PortError that ends the
// loop.
void Host::run_reader() {
  PacketReader reader;
  std::array<std::uint8_t, 512> buffer{};
  std::exception_ptr failure;
  while (!stop_) {
    std::size_t n = 0;
    try {
      n = read_some_for(port_->port, buffer, options_.read_timeout);
    } catch (const std::exception& e) {
      if (stop_) break;
      failure = std::make_exception_ptr(PortError("port " + port_name_ + " failed: " + e.what()));
      break;
    }
    if (n == 0) continue;
    reader.feed(ByteView(buffer.data(), n));
    // The count is taken before draining, so only bytes discarded in this round are reported.
    const auto skipped_before = reader.skipped();
    while (auto packet = reader.next()) {
      guarded("dispatch", [&] { dispatch(*packet); });
      // stop_ is checked between packets, so a handler that calls close stops the remaining
      // buffered packets from being dispatched.
      if (stop_) break;
    }
    if (reader.skipped() != skipped_before)
      logger()->warn("skipped {} bytes that do not start a BGAPI packet", reader.skipped() - skipped_before);
  }
  // True only when close ran on this thread.
  if (close_port_on_exit_) {
    std::lock_guard lock(send_mutex_);
    std::error_code ec;
    port_->port.close(ec);
  }
  if (failure) {
    logger()->error("{}", [&] {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
    }());
    // On a read failure, pending waiters and procedures are failed first; then the disconnect
    // hook, copied under handler_mutex_, runs outside the lock.
    fail_everything(failure);
    DisconnectHook hook;
    {
      std::lock_guard lock(handler_mutex_);
      hook = on_disconnect_;
    }
    if (hook) guarded("disconnect hook", [&] { hook(failure); });
    // The port stays assigned until close(): a writer may still hold it.
  }
}

// The first error is kept as broken_error_, and later calls do not replace it. Pending waiters get
// this call's error and are removed. connections() returns a copy, so each per-connection
// procedure is failed without records_mutex_ held.
void Host::fail_everything(const std::exception_ptr& error) {
  {
    std::lock_guard lock(wait_mutex_);
    if (!broken_error_) broken_error_ = error;
    broken_ = true;
    for (auto& w : waiters_) w->error = error;
    waiters_.clear();
  }
  wait_cv_.notify_all();
  procedure_.fail(error);
  for (auto& [handle, c] : connections()) c->procedure().fail(error);
}

// Records are updated before waiters and handlers see the packet, so anything woken by it finds
// the connection state already current. A packet that fails to decode is dropped and reaches
// neither waiters nor handlers.
void Host::dispatch(const Packet& packet) {
  auto log = logger();
  // The should_log check skips encoding and hex formatting when debug output is off.
  if (log->should_log(spdlog::level::debug))
    log->debug("RX {}: {}", message_name(packet, false), hex(encode_packet(packet)));
  try {
    update_records(packet);
  } catch (const DecodeError& e) {
    log->warn("malformed {}: {}", message_name(packet, false), e.what());
    return;
  }
  offer_to_waiters(packet);
  call_handlers(packet);
}

void Host::update_records(const Packet& packet) {
  // The only response handled here is a disconnect reply of NOT_CONNECTED; it drops the connection
  // and fails its procedure with that result code.
  if (!packet.event) {
    if (is<rsp::ConnectionDisconnect>(packet)) {
      auto r = from_packet<rsp::ConnectionDisconnect>(packet);
      if (r.result == result::NOT_CONNECTED) {
        std::shared_ptr<Connection> dropped;
        {
          std::lock_guard lock(records_mutex_);
          auto it = connections_.find(r.connection);
          if (it != connections_.end()) {
            dropped = it->second;
            connections_.erase(it);
          }
        }
        if (dropped) dropped->on_disconnected(r.result);
      }
    }
    return;
  }
  // An empty result means the event was not decoded into a known type, and it is ignored here.
  auto event = decode_event(packet);
  if (!event) return;
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, evt::GapScanResponse>) {
          auto record = ScanResponse::from_event(e);
          std::lock_guard lock(records_mutex_);
          scan_responses_.push_back(std::move(record));
        } else if constexpr (std::is_same_v<E, evt::ConnectionStatus>) {
          // A status for a known handle updates that connection; an unknown handle creates one
          // only if CONNECTED is set, using the factory if one is installed. handler_mutex_ is
          // taken while records_mutex_ is held, so this order must be kept everywhere.
          std::shared_ptr<Connection> c;
          bool created = false;
          {
            std::lock_guard lock(records_mutex_);
            auto it = connections_.find(e.connection);
            if (it != connections_.end()) {
              c = it->second;
            } else if (e.flags & connection_flags::CONNECTED) {
              ConnectionFactory factory;
              {
                std::lock_guard hlock(handler_mutex_);
                factory = factory_;
              }
              c = factory ? factory(e) : std::make_shared<Connection>(e);
              connections_[e.connection] = c;
              created = true;
            }
          }
          // A newly created connection was already built from this status.
          if (c && !created) c->on_status(e);
          // A status without CONNECTED only removes the entry from the map; holders of the
          // shared_ptr keep the object.
          if (c && !(e.flags & connection_flags::CONNECTED)) {
            std::lock_guard lock(records_mutex_);
            connections_.erase(e.connection);
          }
        } else if constexpr (std::is_same_v<E, evt::ConnectionDisconnected>) {
          // The entry is erased under the lock, and on_disconnected runs after the lock is
          // released.
          std::shared_ptr<Connection> dropped;
          {
            std::lock_guard lock(records_mutex_);
            auto it = connections_.find(e.connection);
            if (it != connections_.end()) {
              dropped = it->second;
              connections_.erase(it);
            }
          }
          if (dropped) dropped->on_disconnected(e.reason);
        } else if constexpr (std::is_same_v<E, evt::AttclientProcedureCompleted>) {
          // Events for a handle not in the map are ignored, here and in the branches below.
          if (auto c = connection(e.connection)) c->procedure().complete(e.result);
        } else if constexpr (std::is_same_v<E, evt::AttclientGroupFound>) {
          if (auto c = connection(e.connection)) c->on_group_found(e);
        } else if constexpr (std::is_same_v<E, evt::AttclientFindInformationFound>) {
          if (auto c = connection(e.connection)) c->on_information_found(e);
        } else if constexpr (std::is_same_v<E, evt::AttclientAttributeValue>) {
          if (auto c = connection(e.connection)) {
            // guarded contains callback exceptions, so the completion check below still runs.
            guarded("value callback", [&] { c->on_attribute_value(e); });
            // A successful read by handle ends with its value alone.
            if (e.type == value_type::READ) c->procedure().complete_if(cmd::AttclientReadByHandle::name, 0);
          }
        } else if constexpr (std::is_same_v<E, evt::SystemProtocolError>) {
          logger()->warn("dongle reports protocol error 0x{:04X}", e.reason);
        }
      },
      *event);
}

// Waiters are tried in registration order, and each match gets a copy and is removed. A
// non-exclusive match lets later waiters take the same packet; an exclusive one stops the search.
// For example, if the first of two matching waiters is exclusive, the second keeps waiting.
void Host::offer_to_waiters(const Packet& packet) {
  bool woke = false;
  {
    std::lock_guard lock(wait_mutex_);
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if ((*it)->match(packet)) {
        (*it)->packet = packet;
        const bool exclusive = (*it)->exclusive;
        it = waiters_.erase(it);
        woke = true;
        if (exclusive) break;
      } else {
        ++it;
      }
    }
  }
  if (woke) wait_cv_.notify_all();
}

// Handlers are copied under the lock and called outside it, so a handler can add or remove
// handlers; one removed during this dispatch still runs for the current packet.
void Host::call_handlers(const Packet& packet) {
  std::vector<PacketHandler> handlers;
  {
    std::lock_guard lock(handler_mutex_);
    for (auto& [id, h] : handlers_) handlers.push_back(h);
  }
  for (auto& h : handlers) guarded("handler", [&] { h(packet); });
}

// Callers must hold send_mutex_. On a broken host, rethrows the stored error, or a generic
// "closed" PortError if none was stored; a system_error from the write becomes PortError.
void Host::write_locked(const Packet& packet) {
  if (broken_) {
    std::lock_guard lock(wait_mutex_);
    std::rethrow_exception(broken_error_ ? broken_error_
                                         : std::make_exception_ptr(PortError("port " + port_name_ + " closed")));
  }
  auto bytes = encode_packet(packet);
  auto log = logger();
  if (log->should_log(spdlog::level::debug)) log->debug("TX {}: {}", message_name(packet, true), hex(bytes));
  try {
    write_all(port_->port, bytes);
  } catch (const std::system_error& e) {
    throw PortError("port " + port_name_ + " write failed: " + e.what());
  }
}

void Host::send(const Packet& packet) {
  std::lock_guard lock(send_mutex_);
  write_locked(packet);
}

// The waiter is registered under send_mutex_ before the write, so a reply dispatched right after
// the write cannot be missed. With no packet, it only waits. A write failure removes the waiter. A
// delivered packet takes priority over an error.
Packet Host::send_and_wait(std::optional<Packet> packet, std::function<bool(const Packet&)> match, bool exclusive,
                           Seconds timeout, std::string_view what) {
  auto waiter = std::make_shared<Waiter>();
  waiter->match = std::move(match);
  waiter->exclusive = exclusive;
  {
    std::lock_guard send_lock(send_mutex_);
    {
      std::lock_guard lock(wait_mutex_);
      if (broken_) std::rethrow_exception(broken_error_);
      waiters_.push_back(waiter);
    }
    if (packet) {
      try {
        write_locked(*packet);
      } catch (...) {
        std::lock_guard lock(wait_mutex_);
        std::erase(waiters_, waiter);
        throw;
      }
    }
  }
  std::unique_lock lock(wait_mutex_);
  wait_cv_.wait_for(lock, timeout, [&] { return waiter->packet.has_value() || waiter->error != nullptr; });
  if (waiter->packet) return std::move(*waiter->packet);
  if (waiter->error) std::rethrow_exception(waiter->error);
  // On timeout the waiter is removed, and the message shows one decimal, e.g. "no
  // connection_status within 5.0 s".
  std::erase(waiters_, waiter);
  throw TimeoutError(fmt::format("no {} within {:.1f} s", what, timeout.count()));
}

int Host::add_handler(PacketHandler handler) {
  std::lock_guard lock(handler_mutex_);
  // Ids come from a counter, so removing one handler never changes the ids of the others.
  const int id = next_handler_id_++;
  handlers_[id] = std::move(handler);
  return id;
}

void Host::remove_handler(int id) {
  std::lock_guard lock(handler_mutex_);
  handlers_.erase(id);
}

void Host::set_on_disconnect(DisconnectHook hook) {
  std::lock_guard lock(handler_mutex_);
  // In this file, the hook is called only by run_reader after a read failure, not by close.
  on_disconnect_ = std::move(hook);
}

void Host::set_connection_factory(ConnectionFactory factory) {
  std::lock_guard lock(handler_mutex_);
  // Used for connections first seen through a CONNECTED status event.
  factory_ = std::move(factory);
}

std::vector<ScanResponse> Host::scan_responses() const {
  std::lock_guard lock(records_mutex_);
  // Scan responses accumulate until clear_scan_responses is called.
  return scan_responses_;
}

void Host::clear_scan_responses() {
  std::lock_guard lock(records_mutex_);
  scan_responses_.clear();
}

std::shared_ptr<Connection> Host::connection(std::uint8_t handle) const {
  std::lock_guard lock(records_mutex_);
  auto it = connections_.find(handle);
  return it == connections_.end() ? nullptr : it->second;
}

std::map<std::uint8_t, std::shared_ptr<Connection>> Host::connections() const {
  std::lock_guard lock(records_mutex_);
  return connections_;
}

std::shared_ptr<Connection> Host::connect(const cmd::GapConnectDirect& command, Seconds timeout) {
  // Uses the host-level tracker, which connect completes with SUCCESS or fails on timeout.
  procedure_.start(std::string(cmd::GapConnectDirect::name));
  const auto address = command.address;
  Packet status;
  try {
    status = send_and_wait(
        to_packet(command),
        [address](const Packet& p) {
          if (!is<evt::ConnectionStatus>(p)) return false;
          auto s = decode_payload<evt::ConnectionStatus>(p.payload);
          constexpr auto want = connection_flags::CONNECTED | connection_flags::COMPLETED;
          return s.address == address && (s.flags & want) == want;
        },
        false, timeout, "connection_status");
  } catch (const TimeoutError&) {
    // A timeout fails the tracker and is rethrown as Error naming the address; errors from a
    // broken port propagate unchanged.
    procedure_.fail(std::current_exception());
    throw Error("Connection attempt unsuccessful! (" + format_address(address) + ")");
  }
  const auto s = from_packet<evt::ConnectionStatus>(status);
  procedure_.complete(result::SUCCESS);
  // Records are updated before waiters are woken, so the connection is normally already in the
  // map; it may be gone if a later event removed it first.
  auto c = connection(s.connection);
  if (!c) throw Error("Connection attempt unsuccessful! (" + format_address(address) + ")");
  return c;
}

// Returns true on a disconnected event for the handle, or on a disconnect reply of NOT_CONNECTED;
// returns false on timeout. Other errors propagate.
bool Host::disconnect(std::uint8_t handle, Seconds timeout) {
  try {
    send_and_wait(
        to_packet(cmd::ConnectionDisconnect{handle}),
        [handle](const Packet& p) {
          if (is<evt::ConnectionDisconnected>(p))
            return decode_payload<evt::ConnectionDisconnected>(p.payload).connection == handle;
          if (is<rsp::ConnectionDisconnect>(p)) {
            auto r = decode_payload<rsp::ConnectionDisconnect>(p.payload);
            return r.connection == handle && r.result == result::NOT_CONNECTED;
          }
          return false;
        },
        false, timeout, "disconnect confirmation");
    return true;
  } catch (const TimeoutError&) {
    return false;
  }
}

void Host::throw_procedure_timeout(std::string_view name, Seconds timeout) {
  // Gives messages such as "x did not complete within 2.5 s" for callers whose ProcedureTracker
  // wait returned false.
  throw TimeoutError(fmt::format("{} did not complete within {:.1f} s", name, timeout.count()));
}

}  // namespace bgapi
