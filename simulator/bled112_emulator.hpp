// One emulated BLED112 dongle on a pseudo-terminal.
//
// The emulator keeps the pty's master side; the program opens the slave path
// (`port_path()`) like any serial port and speaks BGAPI to it. Per dongle it
// keeps what a real one does: scan state and parameters, a pending
// connection, connections by handle 0 to 7 with one ATT procedure each, the
// link model's buffers and connection events, and it answers with the
// result codes of a real dongle (wrong state, not connected, out of memory
// when its transmit buffers are full, ...). Its state survives the host
// closing the port; a new host resets it with ordinary commands.
//
// Threads: one thread per dongle owns all of its state: it reads commands,
// runs timers (advertisements, connection events, link loss) and writes
// responses and events. The public methods may be called from any thread;
// they post work to that thread. Peripheral callbacks run on it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "simulator/world.hpp"

namespace velmora::sim {

class Bled112Emulator {
 public:
  static constexpr std::size_t MAX_CONNECTIONS = 8;

  // Opens a pseudo-terminal and starts the dongle's thread.
  Bled112Emulator(World& world, std::size_t index);
  ~Bled112Emulator();
  Bled112Emulator(const Bled112Emulator&) = delete;
  Bled112Emulator& operator=(const Bled112Emulator&) = delete;

  const std::string& port_path() const { return port_path_; }
  std::size_t index() const { return index_; }

  // Pulls the dongle: on its thread, every peripheral it held is released
  // and the pty goes away (the host's reads fail); then the thread stops and
  // the World no longer lists its port. Returns once all that is done.
  void unplug();
  bool plugged() const { return !stopped_.load(); }

  // Link loss on a live connection: traffic stops at once, the host hears
  // connection_disconnected with `reason` after the supervision time-out.
  void drop_link(std::uint8_t handle, std::uint16_t reason = bgapi::result::LINK_SUPERVISION_TIMEOUT);
  // Faults for a live connection (new connections take the peripheral's).
  void set_link_faults(std::uint8_t handle, LinkFaults faults);
  // Called by the World when a peripheral leaves this dongle's reach.
  void peripheral_left_reach(const BdAddr& address);

  struct Stats {
    std::size_t commands = 0;
    std::size_t refused_writes = 0;  // write commands answered 0x0182
    std::size_t protocol_errors = 0;
    std::size_t connections = 0;
    // Payload bytes the radio carried over all connections: notifications
    // towards the host, writes from it.
    std::size_t bytes_to_host = 0;
    std::size_t bytes_from_host = 0;
    bool scanning = false;
    bool connecting = false;
  };
  // A snapshot taken on the dongle's thread (zeros once unplugged).
  Stats stats();

 private:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;
  struct Connection;
  struct Impl;

  bool post(std::function<void()> fn);  // false once pulled
  void run();
  void pull();  // the dongle's thread

  const std::size_t index_;
  std::string port_path_;
  int master_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> stopped_{false};
  std::mutex unplug_mutex_;
  std::mutex inbox_mutex_;
  std::vector<std::function<void()>> inbox_;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
};

}  // namespace velmora::sim
