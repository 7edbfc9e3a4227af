// The GATT database of one simulated peripheral, as its ATT server answers
// the requests a BLED112 relays: read by group type, find information, read
// by type, read, write (with and without response), including the client
// characteristic configuration descriptors.
//
// Layout: services are appended in the order they are added; each gets its
// declaration, then per characteristic the declaration, the value, the
// client configuration descriptor (for notify/indicate) and the user
// description (when given). Handles count from 1 without gaps.
//
// Threads: the structure is built before a central connects (adding takes
// the lock, so a late registration is still safe); ATT operations run on the
// dongle's thread; the configuration state may be read from any thread.
// Application callbacks are called without the database lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bgapi/codec.hpp"

namespace velmora::sim {

using bgapi::Bytes;

// GATT characteristic property bits.
namespace gatt_prop {
inline constexpr std::uint8_t READ = 0x02, WRITE_WITHOUT_RESPONSE = 0x04, WRITE = 0x08, NOTIFY = 0x10, INDICATE = 0x20;
}

struct CharacteristicSpec {
  Bytes uuid;  // 2 or 16 bytes, little-endian
  std::uint8_t properties = 0;
  std::optional<std::string> user_description;
  // The value for a read; absent: reads are refused (read not permitted).
  std::function<Bytes()> on_read;
  // A write from the central; absent: writes are refused. An exception
  // refuses a write request with "write not permitted".
  std::function<void(const Bytes&)> on_write;
  // The central switched notifications / indications on or off.
  std::function<void(bool notify, bool indicate)> on_subscribe;
};

struct ServiceSpec {
  Bytes uuid;
  bool primary = true;
  std::vector<CharacteristicSpec> characteristics;
};

// Handles given to a service when it was added.
struct ServiceHandles {
  std::uint16_t start = 0;
  std::uint16_t end = 0;
  std::vector<std::uint16_t> value_handles;  // per characteristic, in order
  std::vector<std::uint16_t> cccd_handles;   // 0 where the characteristic has none
};

class GattDatabase {
 public:
  struct Group {
    std::uint16_t start, end;
    Bytes uuid;
  };
  struct Info {
    std::uint16_t handle;
    Bytes type;
  };
  struct Value {
    std::uint16_t handle;
    Bytes value;
  };

  ServiceHandles add_service(const ServiceSpec& desc);

  // The ATT operations; an error is an ATT result code (0x0401 ...).
  std::vector<Group> read_by_group_type(std::uint16_t start, std::uint16_t end, const Bytes& group_type) const;
  std::vector<Info> find_information(std::uint16_t start, std::uint16_t end) const;
  std::vector<Value> read_by_type(std::uint16_t start, std::uint16_t end, const Bytes& type) const;
  // Value, or an ATT error code.
  std::pair<Bytes, std::uint16_t> read(std::uint16_t handle) const;
  // 0 or an ATT error code. `with_response` false is a write command.
  std::uint16_t write(std::uint16_t handle, const Bytes& value, bool with_response);

  // Whether the central asked for notifications of this value handle.
  bool notifications_enabled(std::uint16_t value_handle) const;
  bool indications_enabled(std::uint16_t value_handle) const;
  // Back to all-off (the central went away); subscribers are told.
  void reset_subscriptions();
  std::uint16_t last_handle() const;

 private:
  enum class Kind { service, declaration, value, cccd, description };
  struct Attribute {
    std::uint16_t handle = 0;
    Kind kind = Kind::value;
    Bytes type;
    Bytes value;  // fixed value (declarations, descriptions)
    std::uint8_t properties = 0;
    std::uint16_t value_handle = 0;  // for a cccd: its characteristic's value handle
    std::function<Bytes()> on_read;
    std::function<void(const Bytes&)> on_write;
    std::function<void(bool, bool)> on_subscribe;
  };
  const Attribute* find(std::uint16_t handle) const;
  Bytes current_value(const Attribute& a) const;  // needs mutex_ not held for value reads

  mutable std::mutex mutex_;
  std::vector<Attribute> attributes_;
  std::map<std::uint16_t, std::uint16_t> cccd_;  // value handle → configuration
};

}  // namespace velmora::sim
