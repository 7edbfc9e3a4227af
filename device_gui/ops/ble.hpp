// The pool of BLE workers: one worker thread per BLED112 dongle that could be
// opened when the pool was made. Every call submitted to it borrows the first
// dongle that is free for exactly the duration of the call (the dongle's port
// is opened exclusively, so concurrent calls get different dongles) and
// closes it again afterwards, also when the call fails.
//
// Threads: `submit` and `map` from any thread (normally the job thread); the
// calls run on the BLE workers. `first_available_bled112_client` blocks while
// it opens ports; call it from a worker. The pool owns its workers and lives
// as long as the window's assets.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "firmware_api/ble/bgapi_client.hpp"
#include "firmware_api/ble/dongle_ports.hpp"
#include "firmware_api/ble/ble.hpp"
#include "firmware_api/concurrency/executor.hpp"

namespace device_gui::ops {

// No dongle can be used: none plugged in, none working, or none free.
QFA_DECLARE_ERROR(BleDongleError, public quarnel_firmware_api::BleError, public quarnel_firmware_api::RuntimeError);

inline constexpr std::string_view NO_DONGLE_TEXT = "No BLE dongle found. Plug in a BLE dongle.";
inline constexpr std::string_view DONGLES_NOT_WORKING_TEXT = "BLE dongle(s) plugged in, but not working. Already used?";
inline constexpr std::string_view NO_FREE_DONGLE_TEXT = "Cannot connect to previously available dongle.";
inline constexpr std::string_view DONGLES_IN_USE_TEXT =
    "Cannot use the BLE dongles: all dongles are in use by another program.";

// True when another program holds `port` open exclusively (its lock, or the
// port refusing to open as busy). Opens and closes the port at once; call it
// only for ports this program does not hold itself (its own lock counts as
// another's). A port that is gone or fails otherwise is not "held".
bool port_held_by_another_program(const std::string& port);

using quarnel_firmware_api::PortLister;

// An opened (not started) client on a borrowed dongle; closing it (or
// destroying the object) gives the dongle back. Move-only.
class BorrowedDongle {
 public:
  explicit BorrowedDongle(std::shared_ptr<quarnel_firmware_api::BleBlueGigaClient> client)
      : client_(std::move(client)) {}
  ~BorrowedDongle() { release(); }
  BorrowedDongle(BorrowedDongle&& other) noexcept = default;
  BorrowedDongle& operator=(BorrowedDongle&& other) noexcept {
    if (this != &other) {
      release();
      client_ = std::move(other.client_);
    }
    return *this;
  }
  BorrowedDongle(const BorrowedDongle&) = delete;
  BorrowedDongle& operator=(const BorrowedDongle&) = delete;

  quarnel_firmware_api::BleBlueGigaClient& client() const { return *client_; }
  const std::string& port() const { return client_->port(); }

 private:
  void release() noexcept;
  std::shared_ptr<quarnel_firmware_api::BleBlueGigaClient> client_;
};

// Opens a client on the first dongle (in listing order) that opens; ports
// after it are not touched. BleDongleError "Cannot connect to previously
// available dongle." when none opens.
BorrowedDongle first_available_bled112_client(
    const PortLister& list_ports = quarnel_firmware_api::enumerate_bled112_adapters);

namespace detail {
template <typename T>
struct is_ble_device_ptr : std::false_type {};
template <typename T>
struct is_ble_device_ptr<std::shared_ptr<T>> : std::is_base_of<quarnel_firmware_api::BleDevice, T> {};

// The address when the last argument is a BLE device, else empty.
template <typename... Args>
std::string device_address_of_last(const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return {};
  } else {
    const auto& last = std::get<sizeof...(Args) - 1>(std::forward_as_tuple(args...));
    using Last = std::decay_t<decltype(last)>;
    if constexpr (is_ble_device_ptr<Last>::value) {
      return last ? last->address() : std::string{};
    } else if constexpr (std::is_base_of_v<quarnel_firmware_api::BleDevice, Last>) {
      return last.address();
    } else {
      return {};
    }
  }
}

// Logs "BLE: %s() for %s using %s" (with a device address) or
// "BLE: %s() using %s".
void log_ble_call(std::string_view call_name, const std::string& device_address, const std::string& port);
}  // namespace detail

class BleWorkExecutor {
 public:
  // Tries every dongle port once; BleDongleError "No BLE dongle found. Plug in
  // a BLE dongle." without ports, "BLE dongle(s) plugged in, but not working.
  // Already used?" when none opens.
  explicit BleWorkExecutor(PortLister list_ports = quarnel_firmware_api::enumerate_bled112_adapters);

  // The number of workers (dongles that opened at creation).
  std::size_t worker_count() const { return executor_->worker_count(); }
  // The ports that opened at creation.
  const std::vector<std::string>& ports() const { return ports_; }
  // How the pool finds the dongles plugged in now.
  const PortLister& port_lister() const { return list_ports_; }

  // Runs `func(client, args...)` on a worker with a borrowed dongle's client.
  // `call_name` names the call in the log (C++ has no function names at run
  // time). The dongle is closed before the future completes.
  template <typename F, typename... Args>
  auto submit(std::string call_name, F func, Args... args) {
    using R = std::invoke_result_t<F&, quarnel_firmware_api::BleBlueGigaClient&, Args&...>;
    return executor_->submit([list_ports = list_ports_, call_name = std::move(call_name), func = std::move(func),
                              ... args = std::move(args)]() mutable -> R {
      BorrowedDongle dongle = first_available_bled112_client(list_ports);
      detail::log_ble_call(call_name, detail::device_address_of_last(args...), dongle.port());
      return func(dongle.client(), args...);
    });
  }

  // Runs `func(client)` like `submit`, but only when a dongle's worker is idle
  // and no call waits in the queue; otherwise returns nothing. For work that
  // gives way to the jobs (the Live tab's passes while a job runs).
  template <typename F>
  auto try_submit(std::string call_name, F func) {
    using R = std::invoke_result_t<F&, quarnel_firmware_api::BleBlueGigaClient&>;
    return executor_->try_submit(
        [list_ports = list_ports_, call_name = std::move(call_name), func = std::move(func)]() mutable -> R {
          BorrowedDongle dongle = first_available_bled112_client(list_ports);
          detail::log_ble_call(call_name, {}, dongle.port());
          return func(dongle.client());
        });
  }

  // One wrapped call `func(client, item)` per item, all queued at once, up to
  // `worker_count()` at a time; results lazily in input order (a failed item
  // raises its error when its turn comes and cancels the calls not started).
  template <typename F, typename Range>
  [[nodiscard]] auto map(std::string call_name, F func, const Range& items) {
    using Item = std::decay_t<decltype(*std::begin(items))>;
    using R = std::invoke_result_t<F&, quarnel_firmware_api::BleBlueGigaClient&, Item&>;
    std::vector<quarnel_firmware_api::Future<R>> futures;
    try {
      for (const auto& item : items) futures.push_back(submit(call_name, func, item));
    } catch (...) {
      for (auto& f : futures) f.cancel();
      throw;
    }
    return quarnel_firmware_api::MapResults<R>(std::move(futures));
  }

 private:
  PortLister list_ports_;
  std::vector<std::string> ports_;
  std::unique_ptr<quarnel_firmware_api::Executor> executor_;
};

}  // namespace device_gui::ops
