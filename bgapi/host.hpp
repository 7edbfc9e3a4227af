// BGAPI host: one open BLED112 dongle.
//
// `Host` opens the dongle's serial port exclusively (115200 baud, read
// time-out 0.1 s, buffers flushed), runs one reader thread that decodes
// packets and keeps the dongle-side records (scan responses, connections by
// handle with their GATT discovery data, procedure trackers), and offers
// send, send-and-wait, named procedures with a wait, and handlers.
//
// Threads:
// - Reader thread (one per Host): decodes, updates records, wakes waiters,
//   then calls handlers, value callbacks and the disconnect hook. Handlers
//   must not block for long and must not wait for responses (they would wait
//   on the thread that delivers them); exceptions they throw are logged on
//   the "bgapi" logger and dropped.
// - Any other thread may send, call, wait and read records. Commands go out
//   whole and in the order their callers took the send lock, so a response
//   is matched to the oldest caller waiting for that response type.
// - `close()` runs its body once, from any thread, including from a handler
//   on the reader thread.
//
// A pulled dongle (port error, pseudo-terminal closed) ends the reader:
// every waiter wakes with `PortError`, later sends raise it, and the
// disconnect hook fires once with the error.
//
// Ownership: the Host owns its port, thread and records; connection records
// are shared (`std::shared_ptr`) so a caller may keep one after the link is
// gone. Logger "bgapi" (see `set_logger`) gets every packet at debug level.
#pragma once

#include <spdlog/logger.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bgapi/codec.hpp"

namespace asio {
class io_context;
}

namespace bgapi {

using Seconds = std::chrono::duration<double>;
inline constexpr Seconds DEFAULT_TIMEOUT{3.0};

// A failure of the host library (no response, procedure not completed, ...).
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class TimeoutError : public Error {
 public:
  using Error::Error;
};
// The port cannot be used: it failed to open, broke (dongle pulled) or was closed.
class PortError : public Error {
 public:
  using Error::Error;
};

// The logger packet dumps go to; defaults to a logger named "bgapi" on
// spdlog's default sinks. The application installs its own named logger.
void set_logger(std::shared_ptr<spdlog::logger> logger);
std::shared_ptr<spdlog::logger> logger();

// "11 22 33 44 55 C6" as text, for messages.
std::string format_address(const BdAddr& address);

// One named procedure at a time: started before its command is sent,
// completed by the response or event that ends it (with a result code), or
// failed (the link or the port went away). Thread-safe.
class ProcedureTracker {
 public:
  void start(std::string name);
  void complete(std::uint16_t result);
  // Completes only while the named procedure is the one in progress.
  bool complete_if(std::string_view name, std::uint16_t result);
  void fail(std::exception_ptr error);
  // True when the procedure completed within `timeout`, false when the time
  // ran out. Rethrows the failure given to `fail`.
  bool wait(Seconds timeout = DEFAULT_TIMEOUT);
  std::optional<std::uint16_t> result() const;
  std::string name() const;
  bool in_progress() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::string name_;
  bool running_ = false;
  std::optional<std::uint16_t> result_;
  std::exception_ptr error_;
};

// One gap_scan_response as received.
struct ScanResponse {
  std::int8_t rssi = 0;
  std::uint8_t packet_type = 0;
  BdAddr sender{};
  std::uint8_t address_type = 0;
  std::uint8_t bond = NO_BOND;
  Bytes data;
  // The AD elements of `data`; empty with `ad_error` set when it could not be parsed.
  std::vector<AdElement> ad_elements;
  std::optional<std::string> ad_error;
  std::chrono::steady_clock::time_point received{};

  static ScanResponse from_event(const evt::GapScanResponse& event);
};

struct GattService {
  std::uint16_t start = 0;
  std::uint16_t end = 0;
  Bytes uuid;
};

struct GattCharacteristic {
  std::uint16_t declaration_handle = 0;
  std::uint8_t properties = 0;
  std::uint16_t value_handle = 0;
  Bytes uuid;
  // Descriptor handles by descriptor UUID (bytes), e.g. 0x2902 → its handle.
  std::map<Bytes, std::uint16_t> descriptors;
};

// The dongle-side record of one connection. The Host creates it when a
// connection_status with the connected flag arrives for an unknown handle
// (through the connection factory, so the central may extend it) and drops
// it at connection_disconnected. The `on_*` hooks run on the reader thread;
// the accessors may be called from any thread and return copies.
class Connection {
 public:
  using ValueCallback = std::function<void(const evt::AttclientAttributeValue&)>;

  explicit Connection(const evt::ConnectionStatus& status);
  virtual ~Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::uint8_t handle() const { return handle_; }
  evt::ConnectionStatus status() const;
  // Connection interval in units of 1.25 ms.
  std::uint16_t conn_interval() const;
  bool connected() const;
  std::optional<std::uint16_t> disconnect_reason() const;

  ProcedureTracker& procedure() { return procedure_; }

  std::map<std::uint16_t, GattService> services() const;
  std::map<std::uint16_t, GattCharacteristic> characteristics() const;
  std::optional<Bytes> uuid_of(std::uint16_t handle) const;
  std::optional<Bytes> last_value(std::uint16_t handle) const;
  // The characteristic whose value has this handle.
  std::optional<GattCharacteristic> characteristic_by_value_handle(std::uint16_t value_handle) const;

  // Called on the reader thread for every value of that handle (read,
  // notification, indication). Replaces an earlier callback.
  void set_value_callback(std::uint16_t value_handle, ValueCallback callback);
  void clear_value_callback(std::uint16_t value_handle);

  // Reader-thread hooks.
  virtual void on_status(const evt::ConnectionStatus& status);
  virtual void on_group_found(const evt::AttclientGroupFound& event);
  virtual void on_information_found(const evt::AttclientFindInformationFound& event);
  virtual void on_attribute_value(const evt::AttclientAttributeValue& event);
  virtual void on_disconnected(std::uint16_t reason);

 protected:
  // Stores the value and updates the characteristic and descriptor records
  // it belongs to; used by `on_attribute_value`.
  void record_value(const evt::AttclientAttributeValue& event);
  std::optional<ValueCallback> value_callback(std::uint16_t value_handle) const;

  mutable std::mutex mutex_;

 private:
  const std::uint8_t handle_;
  evt::ConnectionStatus status_;
  bool connected_ = true;
  std::optional<std::uint16_t> disconnect_reason_;
  ProcedureTracker procedure_;
  std::map<std::uint16_t, GattService> services_;
  std::map<std::uint16_t, GattCharacteristic> characteristics_;
  std::map<std::uint16_t, Bytes> uuids_;
  std::map<std::uint16_t, Bytes> values_;
  std::map<std::uint16_t, ValueCallback> callbacks_;
};

struct HostOptions {
  unsigned baud = 115200;
  std::chrono::milliseconds read_timeout{100};
  bool flush = true;
};

class Host {
 public:
  using PacketHandler = std::function<void(const Packet&)>;
  using ConnectionFactory = std::function<std::shared_ptr<Connection>(const evt::ConnectionStatus&)>;
  using DisconnectHook = std::function<void(std::exception_ptr)>;

  // Opens the port and starts the reader thread. Throws PortError with the
  // operating system's text when the port cannot be opened (missing, access
  // denied, in use).
  explicit Host(std::string port, HostOptions options = {});
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const std::string& port_name() const { return port_name_; }
  // Stops the reader (waiting at most about one read time-out for it),
  // closes the port and wakes every waiter with PortError. Runs once.
  void close();
  // True until the port broke or was closed.
  bool is_open() const { return !broken_.load(); }

  // ---- sending
  void send(const Packet& packet);
  template <typename C>
  void send(const C& command) {
    send(to_packet(command));
  }
  // Sends and waits for the command's response; TimeoutError when none came.
  template <typename C>
  typename C::Response call(const C& command, Seconds timeout = DEFAULT_TIMEOUT) {
    using R = typename C::Response;
    auto packet = send_and_wait(
        to_packet(command), [](const Packet& p) { return is<R>(p); }, true, timeout, C::name);
    return from_packet<R>(packet);
  }
  // Registers a waiter for the first packet matching `match`, then sends
  // `packet` (if given) under the send lock, then waits. Exclusive waiters
  // take the packet from later waiters. TimeoutError on time-out.
  Packet send_and_wait(std::optional<Packet> packet, std::function<bool(const Packet&)> match, bool exclusive,
                       Seconds timeout, std::string_view what);

  // ---- handlers (reader thread)
  int add_handler(PacketHandler handler);
  void remove_handler(int id);
  template <typename M>
  int on(std::function<void(const M&)> handler) {
    return add_handler([handler = std::move(handler)](const Packet& p) {
      if (is<M>(p)) handler(from_packet<M>(p));
    });
  }
  // Fires once when the reader ends because the port broke (not after close()).
  void set_on_disconnect(DisconnectHook hook);
  void set_connection_factory(ConnectionFactory factory);

  // ---- records
  ProcedureTracker& procedure() { return procedure_; }
  std::vector<ScanResponse> scan_responses() const;
  void clear_scan_responses();
  std::shared_ptr<Connection> connection(std::uint8_t handle) const;
  std::map<std::uint8_t, std::shared_ptr<Connection>> connections() const;

  // ---- procedures the central builds on
  // Sends gap_connect_direct and waits until a connection_status with the
  // connected and completed flags arrives for that address; returns its
  // record. Does not wait for the command's response (handlers see it).
  // Throws Error "Connection attempt unsuccessful! (<address>)" on time-out.
  std::shared_ptr<Connection> connect(const cmd::GapConnectDirect& command, Seconds timeout);
  // Sends connection_disconnect and waits for its response with result
  // "not connected" or for connection_disconnected of that handle. Returns
  // false when neither came in time (not an error).
  bool disconnect(std::uint8_t handle, Seconds timeout = DEFAULT_TIMEOUT);
  // One ATT procedure: starts the connection's tracker under the command's
  // name, sends the command and checks its response, then waits for the
  // procedure to end. Returns the response's result when it is not 0, else
  // the completion's result. TimeoutError when either does not come.
  template <typename C>
  std::uint16_t run_procedure(Connection& connection, const C& command, Seconds timeout = DEFAULT_TIMEOUT) {
    connection.procedure().start(std::string(C::name));
    auto response = call(command, timeout);
    if (response.result != result::SUCCESS) {
      connection.procedure().complete(response.result);
      return response.result;
    }
    if (!connection.procedure().wait(timeout)) throw_procedure_timeout(C::name, timeout);
    return connection.procedure().result().value_or(result::SUCCESS);
  }

 private:
  struct Waiter {
    std::function<bool(const Packet&)> match;
    bool exclusive = false;
    std::optional<Packet> packet;
    std::exception_ptr error;
  };

  [[noreturn]] static void throw_procedure_timeout(std::string_view name, Seconds timeout);
  void run_reader();
  void dispatch(const Packet& packet);
  void update_records(const Packet& packet);
  void offer_to_waiters(const Packet& packet);
  void call_handlers(const Packet& packet);
  void fail_everything(const std::exception_ptr& error);
  void write_locked(const Packet& packet);

  const std::string port_name_;
  const HostOptions options_;
  std::unique_ptr<asio::io_context> io_;
  struct Port;
  std::unique_ptr<Port> port_;

  std::atomic<bool> stop_{false};
  std::atomic<bool> broken_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> close_port_on_exit_{false};
  std::exception_ptr broken_error_;  // guarded by wait_mutex_
  std::thread reader_;

  std::mutex send_mutex_;  // one command on the wire at a time; also guards the port's writes

  mutable std::mutex wait_mutex_;
  std::condition_variable wait_cv_;
  std::deque<std::shared_ptr<Waiter>> waiters_;

  mutable std::mutex handler_mutex_;
  std::map<int, PacketHandler> handlers_;
  int next_handler_id_ = 1;
  DisconnectHook on_disconnect_;
  ConnectionFactory factory_;

  mutable std::mutex records_mutex_;
  std::vector<ScanResponse> scan_responses_;
  std::map<std::uint8_t, std::shared_ptr<Connection>> connections_;

  ProcedureTracker procedure_;
};

}  // namespace bgapi
