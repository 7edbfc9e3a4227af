// The simulated radio world: peripherals, the emulated BLED112 dongles, and
// which dongle sees which peripheral (in reach, RSSI), plus the link model
// every connection follows and the faults a test can inject.
//
// Link model: a connection has connection events every connection interval
// (from the central's connect parameters). In each event up to
// `packets_per_event` packets go each way, 20 bytes of payload each. Writes
// without response wait in the dongle's transmit buffer
// (`dongle_tx_buffer_packets`, refused with 0x0182 when full);
// notifications wait in the peripheral's buffer
// (`peripheral_tx_buffer_packets`, NO_BUFFER when full). `time_scale`
// multiplies every modelled duration, so tests run the same shape faster.
//
// Threads: World and SimPeripheral methods may be called from any thread.
// Each dongle runs its own thread (see bled112_emulator.hpp); peripheral
// callbacks (writes, reads, subscriptions) run on the thread of the dongle
// that holds the connection and must not block.
//
// Ownership: the World owns its dongles and shares its peripherals; destroy
// the World (which stops the dongles) before the peripherals' owners go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bgapi/codec.hpp"
#include "simulator/gatt_database.hpp"

namespace velmora::sim {

using Seconds = std::chrono::duration<double>;
using bgapi::BdAddr;

struct LinkModel {
  double time_scale = 1.0;
  unsigned packets_per_event = 4;
  std::size_t dongle_tx_buffer_packets = 8;
  std::size_t peripheral_tx_buffer_packets = 8;
  // Extra time a packet takes to show up on the other side.
  Seconds latency{0.0};
  // From the peripheral's next advertisement to connection_status.
  Seconds connect_delay{0.01};
  // A command that stays incomplete this long is dropped.
  Seconds partial_command_timeout{1.0};

  Seconds scaled(Seconds s) const { return s * time_scale; }
};

struct LinkFaults {
  // Link loss this long after the connection was made.
  std::optional<Seconds> loss_after;
  // Link loss once this many payload bytes went over the link (both ways).
  std::optional<std::size_t> loss_after_bytes;
  // Chance per write/notification payload that one of its bits flips.
  double corrupt_probability = 0.0;
  std::uint32_t seed = 1;
};

enum class NotifyStatus { ok, no_buffer, not_subscribed };

// The peripheral's half of a live connection: its outgoing buffer. Shared
// between the peripheral's threads (push) and the dongle thread (take).
class LinkChannel {
 public:
  struct Item {
    std::uint16_t handle;
    std::uint8_t type;  // bgapi::value_type::NOTIFY or INDICATE
    Bytes value;
  };
  LinkChannel(std::size_t capacity, std::function<void()> wake) : capacity_(capacity), wake_(std::move(wake)) {}

  NotifyStatus push(Item item);
  std::vector<Item> take(std::size_t max);
  bool pending() const;
  void close();
  // Blocks until the buffer has room or the channel is closed (true), at
  // most `timeout` (false): the peripheral's "buffer free" event, woken by
  // the dongle's `take`, never by a timer.
  bool wait_for_room(Seconds timeout);

 private:
  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::deque<Item> items_;
  std::size_t capacity_;
  std::function<void()> wake_;
  bool open_ = true;
};

// One simulated peripheral: identity, advertising, GATT database, and the
// link to the central that holds it (one at a time).
class SimPeripheral {
 public:
  struct Config {
    BdAddr address{};
    std::uint8_t address_type = 1;  // random
    std::string name;
    Seconds adv_interval{0.1};
    bool connectable = true;
  };

  explicit SimPeripheral(Config config);
  virtual ~SimPeripheral() = default;

  const Config& config() const { return config_; }
  const BdAddr& address() const { return config_.address; }

  // Advertising payloads. Defaults: flags, manufacturer data (when set) and
  // the complete local name; the scan response lists the advertised
  // services. Override for other layouts.
  virtual Bytes advertising_data() const;
  virtual Bytes scan_response_data() const;
  void set_manufacturer_data(Bytes data);   // company id first, little-endian
  void add_advertised_service(Bytes uuid);  // 2 or 16 bytes, little-endian
  void remove_advertised_service(const Bytes& uuid);

  GattDatabase& gatt() { return gatt_; }

  // Sends a notification of a value handle to the connected central (the
  // first 20 bytes: a notification holds no more at ATT MTU 23).
  NotifyStatus notify(std::uint16_t value_handle, bgapi::ByteView value);
  // After `no_buffer`: waits until the link's buffer has room (true at once
  // without a link), at most `timeout`.
  bool wait_for_room(Seconds timeout);
  bool connected() const;

  void set_faults(LinkFaults faults);
  LinkFaults faults() const;

  // Called by the dongle thread.
  bool attach(std::shared_ptr<LinkChannel> channel);
  void detach();
  // Told on connect and disconnect (dongle thread).
  std::function<void(bool connected)> on_connection;

 private:
  const Config config_;
  GattDatabase gatt_;
  mutable std::mutex mutex_;
  Bytes manufacturer_data_;
  std::vector<Bytes> advertised_services_;
  std::shared_ptr<LinkChannel> channel_;
  LinkFaults faults_;
};

class Bled112Emulator;

struct Reach {
  bool in_reach = true;
  std::int8_t rssi = -60;
};

class World {
 public:
  explicit World(LinkModel model = {});
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  const LinkModel& link_model() const { return model_; }

  void add_peripheral(std::shared_ptr<SimPeripheral> peripheral);
  void remove_peripheral(const BdAddr& address);
  std::vector<std::shared_ptr<SimPeripheral>> peripherals() const;
  std::shared_ptr<SimPeripheral> peripheral(const BdAddr& address) const;

  // A new emulated dongle on its own pseudo-terminal.
  Bled112Emulator& add_dongle();
  Bled112Emulator& dongle(std::size_t index);
  std::size_t dongle_count() const;
  // The port paths of the dongles still plugged in, in order (a pulled
  // dongle's path may belong to another pseudo-terminal later).
  std::vector<std::string> ports() const;

  // Every peripheral is in reach of every dongle at -60 dBm unless set here.
  // Leaving reach breaks a live link (after its supervision time-out).
  void set_reach(std::size_t dongle, const BdAddr& address, Reach reach);
  Reach reach(std::size_t dongle, const BdAddr& address) const;

 private:
  const LinkModel model_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<SimPeripheral>> peripherals_;
  std::map<std::pair<std::size_t, BdAddr>, Reach> reach_;
  std::vector<std::unique_ptr<Bled112Emulator>> dongles_;
};

}  // namespace velmora::sim
