/*
 * Opens BLED112 dongles for the worker pool. `try_open` turns an open failure into null, which
 * lets both the pool's constructor and `first_available_bled112_client` simply move on to the next
 * port. The constructor keeps only the ports that opened once and sizes the executor to match
 * them. Each later call borrows a dongle again through the port lister, so the port it uses is
 * whichever opens first at that moment. `BorrowedDongle::release` closes the client and drops it.
 */
#include "device_gui/ops/ble.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>
#include <exception>

#include "firmware_api/core/log.hpp"

namespace qfa = quarnel_firmware_api;

namespace device_gui::ops {

namespace {
std::shared_ptr<qfa::BleBlueGigaClient> try_open(const std::string& port) {
  try {
    return std::make_shared<qfa::BleBlueGigaClient>(port);
  } catch (const std::exception&) {
    // A port in use or gone is expected here; the caller tries the next.
    return nullptr;
  }
}
}  // namespace

// After the first call `client_` is null, so a second release (from the destructor after a move or
// an explicit release) does nothing. Close errors are only logged, because this runs in a noexcept
// destructor.
void BorrowedDongle::release() noexcept {
  if (!client_) return;
  try {
    client_->close();
  } catch (const std::exception& e) {
    qfa::log::root()->warn("BLE: closing {} failed: {}", client_->port(), e.what());
  }
  client_.reset();
}

bool port_held_by_another_program(const std::string& port) {
  // O_NONBLOCK keeps the open from waiting on the serial line. Any failure other than EBUSY, such
  // as a port that is gone, counts as not held.
  const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == EBUSY;
  // The same lock the BGAPI host takes when it opens a dongle.
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // also drops the lock when we got it
  return held;
}

// Ports are tried in listing order. The first port that opens is returned, and the ports after it
// are never opened.
BorrowedDongle first_available_bled112_client(const PortLister& list_ports) {
  for (const auto& port : list_ports()) {
    if (auto client = try_open(port)) return BorrowedDongle(std::move(client));
  }
  throw BleDongleError(std::string(NO_FREE_DONGLE_TEXT));
}

namespace detail {
void log_ble_call(std::string_view call_name, const std::string& device_address, const std::string& port) {
  const std::string_view name = call_name.empty() ? std::string_view("<unknown_func>") : call_name;
  if (device_address.empty()) {
    qfa::log::root()->debug("BLE: {}() using {}", name, port);
  } else {
    qfa::log::root()->debug("BLE: {}() for {} using {}", name, device_address, port);
  }
}
}  // namespace detail

BleWorkExecutor::BleWorkExecutor(PortLister list_ports) : list_ports_(std::move(list_ports)) {
  // The port list is read once here. Each port is opened and closed again at once, only to test
  // whether it works.
  const auto all_ports = list_ports_();
  qfa::log::root()->debug("Total BLE dongles: {}", all_ports);
  if (all_ports.empty()) throw BleDongleError(std::string(NO_DONGLE_TEXT));
  for (const auto& port : all_ports) {
    if (auto client = try_open(port)) {
      ports_.push_back(port);
      client->close();
    }
  }
  if (ports_.empty()) throw BleDongleError(std::string(DONGLES_NOT_WORKING_TEXT));
  // One worker per working port: with three ports listed and two opening, there are two workers.
  executor_ = std::make_unique<qfa::Executor>(ports_.size());
  qfa::log::root()->info("Using available BLE dongles: {}", ports_);
}

}  // namespace device_gui::ops
