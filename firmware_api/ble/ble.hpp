// The adapter-independent BLE vocabulary of the library: text forms of
// device addresses and UUIDs, address types, the BLE error kinds, the
// abstract remote device (`BleDevice`) and central (`BleClient`), the manager
// that finds, connects and discovers exactly one device
// (`RawBleDeviceManager`), and the abstract peripheral-role model
// (`BleServer`, `BlePeripheral`, `BlePeripheralRegistration`).
//
// Threads: the conversions are pure. A `BleClient`, its devices and a
// `RawBleDeviceManager` are used by one thread at a time (the BLE worker that
// opened them), except `BleClient::close`, which any thread may call, any
// number of times. Handlers given to `BleDevice::subscribe` run on the
// adapter's reader thread and must not block. A peripheral's
// `Characteristic` reactions run on the server's thread; `send_notification`
// may be called from any thread.
//
// Ownership: devices are shared (`BleDevicePtr`) between the client that made
// them, scan results and their users. A manager shares its client; with
// `manage_client` it also starts and closes it.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "firmware_api/core/bytes.hpp"
#include "firmware_api/core/errors.hpp"
#include "firmware_api/core/sentinels.hpp"

namespace quarnel_firmware_api {

// Base kind of every BLE failure; also "device not connected!".
QFA_DECLARE_ERROR(BleError, public virtual Error);
// A BLE procedure (scan, discovery) that did not complete in time.
QFA_DECLARE_ERROR(BleTimeoutError, public BleError, public ValueError);
// The adapter could not be opened, a connection failed or is missing.
QFA_DECLARE_ERROR(BleConnectError, public BleError, public ValueError);
QFA_DECLARE_ERROR(NotPermittedError, public BleError);
QFA_DECLARE_ERROR(NotAuthorizedError, public BleError);
// An operation a peripheral characteristic does not implement.
QFA_DECLARE_ERROR(NotSupportedError, public BleError);

enum class BleAddressType : std::uint8_t {
  PUBLIC = 0,
  RANDOM_STATIC = 1,
  RANDOM_PRIVATE_RESOLVABLE = 2,
  RANDOM_PRIVATE_NON_RESOLVABLE = 3,
};

// A characteristic value handle; its meaning is up to the adapter (for the
// BLED112 an ATT attribute handle).
using BleValueHandle = std::uint16_t;

// ---- Conversions -----------------------------------------------------------

// Adapter bytes (least significant first) to "C6:55:44:33:22:11"; a "P" is
// appended only for a given `PUBLIC` type.
std::string ble_bytes_address_to_string(ByteView address, std::optional<BleAddressType> address_type = std::nullopt);
// "C6:55:44:33:22:11" (optionally with "P") to the six adapter bytes. Fails
// with `ValueError` "Invalid BLE address '...'" unless the text is six hex
// bytes separated by ":".
Bytes ble_string_to_bytes_address(std::string_view address);
// PUBLIC for a trailing "P"; else decided by the two most significant bits of
// the first hex digit (0: non-resolvable, 1: resolvable, 3: static, 2: none).
std::optional<BleAddressType> ble_string_detect_address_type(std::string_view address);
// Upper case; Base-UUID values shortened to 4 or 8 digits.
std::string ble_uuid_shorten(std::string_view uuid);
// 4 or 8 digits expanded with the Base UUID (lower case); 36 characters kept;
// anything else fails with `ValueError` "Invalid UUID string '...'".
std::string ble_uuid_canonical(std::string_view uuid);
// 2, 4 or 16 adapter bytes (least significant first) to the text form; other
// lengths fail with `ValueError` "Invalid BLE UUID".
std::string ble_bytes_uuid_to_string(ByteView uuid);

// ---- Central role -----------------------------------------------------------

// A remote device as seen by a central. Devices compare, order and hash by
// their address text alone: two objects for the same address are the same
// device.
//
// Implementations keep the default arguments below when they override.
class BleDevice {
 public:
  // Called after a connection is made; deprecated.
  using InitFn = std::function<void(BleDevice&)>;
  // Receives every value of a subscribed characteristic (notification,
  // indication or read), and once `std::nullopt` when the link breaks.
  using ValueHandler = std::function<void(const std::optional<Bytes>& value)>;

  virtual ~BleDevice() = default;

  // Connects; `timeout_s` per attempt, `retry_count` further attempts. A
  // failing `init_fn` disconnects the device again.
  virtual BleDevice& connect(double timeout_s = 5.0, int retry_count = 2, InitFn init_fn = {}) = 0;
  virtual BleDevice& disconnect() = 0;
  // Discovers all services and characteristics; needed before any lookup.
  virtual void discover_all(double timeout_s = 10.0) = 0;
  virtual BleValueHandle lookup_char_value_handle(const std::string& uuid_value,
                                                  const std::optional<std::string>& service_uuid = std::nullopt) = 0;
  virtual bool is_connected() const = 0;
  // Installs `handler` for the characteristic and switches notifications and
  // indications on or off. Without a handler the old one is removed and
  // receives no end marker.
  virtual void subscribe(BleValueHandle value_handle, ValueHandler handler = {}, bool notifications = false,
                         bool indications = false) = 0;
  virtual void create_bond(double timeout_s = 2.0) = 0;
  virtual Bytes read(BleValueHandle handle) = 0;
  virtual void write(BleValueHandle handle, ByteView value) = 0;
  virtual void write_no_response(BleValueHandle handle, ByteView value) = 0;

  // Text form of the address (see the conversions).
  virtual std::string address() const = 0;
  virtual std::optional<std::string> name() const = 0;
  // UUID texts advertised by the device.
  virtual std::set<std::string> ad_services() const = 0;

  // "BLE device "name" [address]", or "BLE device [address]" without a name.
  std::string to_string() const;

  friend bool operator==(const BleDevice& a, const BleDevice& b) { return a.address() == b.address(); }
  friend std::strong_ordering operator<=>(const BleDevice& a, const BleDevice& b) {
    return a.address() <=> b.address();
  }
};

std::ostream& operator<<(std::ostream& out, const BleDevice& device);

using BleDevicePtr = std::shared_ptr<BleDevice>;

// Orders device handles by address (null handles first).
struct BleDeviceLess {
  bool operator()(const BleDevicePtr& a, const BleDevicePtr& b) const;
};
struct BleDeviceEqual {
  bool operator()(const BleDevicePtr& a, const BleDevicePtr& b) const;
};
struct BleDeviceHash {
  std::size_t operator()(const BleDevicePtr& device) const;
};

// A set of devices, one per address, iterated in address order.
using BleDeviceSet = std::set<BleDevicePtr, BleDeviceLess>;

struct BleScanResult {
  // Devices matching the service filter and the address filter.
  BleDeviceSet devices;
  // Devices matching the service filter alone.
  BleDeviceSet service_matches;
};

inline constexpr double DEFAULT_SCAN_TIMEOUT_S = 3.0;

// A central.
//
// Implementations keep the default arguments below when they override.
class BleClient {
 public:
  virtual ~BleClient() = default;

  // Starts the client's internal processing.
  virtual BleClient& start() = 0;
  // Shuts the client down; any thread, any number of times.
  virtual BleClient& close() = 0;
  // Scans for devices advertising `service_uuid` (all devices when none) for
  // `timeout_s` (the client's default when none). With a device address the
  // scan ends as soon as that device is seen. An address that is not given
  // means the client's own default (none for a plain central).
  virtual BleScanResult scan_devices(std::optional<std::string> service_uuid = std::nullopt,
                                     Maybe<std::string> device_address = NotSet,
                                     std::optional<double> timeout_s = std::nullopt) = 0;
  // The device for an address; the type is detected from the text when none
  // is given. Adapters that need a prior scan fail with `LookupError`.
  virtual BleDevicePtr device_from_address(const std::string& device_address,
                                           std::optional<BleAddressType> address_type = std::nullopt) = 0;
};

// A `BleClient` that finds, connects and discovers exactly one device of
// another client.
//
// Scoped use: `enter()` starts the manager and returns the device; `close()`
// or the destructor disconnects it (and closes a managed client). Not meant
// to be started twice.
class RawBleDeviceManager : public BleClient {
 public:
  explicit RawBleDeviceManager(std::shared_ptr<BleClient> client, bool manage_client = false,
                               std::optional<std::string> device_address = std::nullopt,
                               std::optional<BleAddressType> address_type = std::nullopt,
                               double connect_timeout_s = 3.0, int connect_retries = 3);
  // Closes; errors are logged, not raised.
  ~RawBleDeviceManager() override;
  RawBleDeviceManager(const RawBleDeviceManager&) = delete;
  RawBleDeviceManager& operator=(const RawBleDeviceManager&) = delete;

  // Starts and returns the connected device.
  BleDevicePtr enter();
  // The connected device; `BleError` "device not connected!" before a
  // successful start or after close.
  BleDevicePtr device() const;

  // Finds the device, connects (with retries) and discovers it. Fails with
  // `BleConnectError` when no device or several devices qualify; a managed
  // client is closed again on any failure.
  BleClient& start() override;
  // Disconnects the device, then closes a managed client even when the
  // disconnect failed.
  BleClient& close() override;
  // The client's scan; a device address not given means the manager's
  // address, a time-out not given means `connect_timeout_s`.
  BleScanResult scan_devices(std::optional<std::string> service_uuid = std::nullopt,
                             Maybe<std::string> device_address = NotSet,
                             std::optional<double> timeout_s = std::nullopt) override;
  BleDevicePtr device_from_address(const std::string& device_address,
                                   std::optional<BleAddressType> address_type = std::nullopt) override;

  const std::shared_ptr<BleClient>& client() const { return client_; }
  const std::optional<std::string>& device_address() const { return device_address_; }

  // Per connection attempt; public so a caller may adjust it before `start`.
  double connect_timeout_s;

 private:
  void connect_and_discover(const BleDevicePtr& device);

  std::shared_ptr<BleClient> client_;
  bool manage_client_;
  std::optional<std::string> device_address_;
  std::optional<BleAddressType> address_type_;
  int connect_retries_;
  mutable std::mutex mutex_;  // guards device_: close may come from another thread
  BleDevicePtr device_;
};

// ---- Peripheral role --------------------------------------------------------

class BlePeripheral {
 public:
  enum class CharProp { READ, WRITE_WITHOUT_RESPONSE, WRITE, NOTIFY, INDICATE };
  enum class NotifyResult { OK, NO_BUFFER, NOT_SUBSCRIBED };

  // Sends one notification value to the subscribed central.
  using NotifyCallback = std::function<NotifyResult(ByteView value)>;
  // Waits until the server's transmit buffer has room again (or the link is
  // gone), at most `timeout_s`; true when it has, false on time-out.
  using RoomWaitFn = std::function<bool(double timeout_s)>;

  // A characteristic served by the peripheral. Its reactions are virtual and
  // may instead be given as callbacks at construction (a given callback
  // replaces the default reaction).
  class Characteristic {
   public:
    using WriteFn = std::function<void(Characteristic& self, ByteView value)>;
    using ReadFn = std::function<Bytes(Characteristic& self)>;
    using NotifyFn = std::function<void(Characteristic& self, bool start, NotifyCallback notify_callback)>;

    explicit Characteristic(std::string uuid, std::optional<std::string> user_description = std::nullopt,
                            std::set<CharProp> properties = {}, WriteFn on_write = {}, ReadFn on_read = {},
                            NotifyFn on_notify = {});
    virtual ~Characteristic() = default;

    const std::string& uuid() const { return uuid_; }
    const std::optional<std::string>& user_description() const { return user_description_; }
    const std::set<CharProp>& properties() const { return properties_; }

    // The central wrote a value. Default: `NotSupportedError` "write not implemented".
    virtual void on_write(ByteView value);
    // The central reads. Default: `NotSupportedError` "read not implemented".
    virtual Bytes on_read();
    // The central subscribed (`start`) or unsubscribed. Default: stores the
    // callback on start and clears it otherwise.
    virtual void on_notify(bool start, NotifyCallback notify_callback);

    // Sends through the stored callback; `NOT_SUBSCRIBED` when none is stored.
    NotifyResult send_notification(ByteView value);
    void set_notify_callback(NotifyCallback notify_callback);
    bool has_notify_callback() const;

    // After NO_BUFFER: waits for the server to report room, as a stack's
    // "buffer free" event wakes the firmware. A server that reports nothing
    // (no wait set) leaves only a pause of `timeout_s`; false then.
    bool wait_for_room(double timeout_s);
    // Set by the server when it serves the characteristic.
    void set_room_wait(RoomWaitFn room_wait);

   private:
    std::string uuid_;
    std::optional<std::string> user_description_;
    std::set<CharProp> properties_;
    WriteFn write_fn_;
    ReadFn read_fn_;
    NotifyFn notify_fn_;
    mutable std::mutex mutex_;  // guards notify_callback_ and room_wait_: server thread vs. senders
    NotifyCallback notify_callback_;
    RoomWaitFn room_wait_;
  };

  class Service {
   public:
    explicit Service(std::string uuid, bool primary = true,
                     std::vector<std::shared_ptr<Characteristic>> characteristics = {});
    virtual ~Service() = default;

    const std::string& uuid() const { return uuid_; }
    bool primary() const { return primary_; }
    const std::vector<std::shared_ptr<Characteristic>>& characteristics() const { return characteristics_; }

   protected:
    // For services that create their characteristics in their own constructor.
    void add_characteristic(std::shared_ptr<Characteristic> characteristic);

   private:
    std::string uuid_;
    bool primary_;
    std::vector<std::shared_ptr<Characteristic>> characteristics_;
  };

  virtual ~BlePeripheral() = default;
  // UUIDs to advertise; read once when the server starts serving.
  virtual std::vector<std::string> ad_services() const = 0;
  // The services; read once when the server starts serving.
  virtual std::vector<std::shared_ptr<Service>> services() const = 0;
};

// "read", "write-without-response", "write", "notify", "indicate".
std::string_view to_string(BlePeripheral::CharProp property);
// "ok", "no-buffer", "not-subscribed".
std::string_view to_string(BlePeripheral::NotifyResult result);
// Inverse of `to_string`; `ValueError` for an unknown text.
BlePeripheral::CharProp char_prop_from_string(std::string_view text);
BlePeripheral::NotifyResult notify_result_from_string(std::string_view text);

// A peripheral registered with a server.
class BlePeripheralRegistration {
 public:
  virtual ~BlePeripheralRegistration() = default;
  virtual std::string peripheral_class_path_and_name() const = 0;
  virtual std::shared_ptr<BlePeripheral> peripheral() const = 0;
  // Unregisters and destroys the peripheral.
  virtual void destroy() = 0;
};

// A peripheral-role adapter.
class BleServer {
 public:
  virtual ~BleServer() = default;
  virtual BleServer& start() = 0;
  virtual BleServer& close() = 0;
  virtual std::shared_ptr<BlePeripheralRegistration> register_peripheral(std::shared_ptr<BlePeripheral> peripheral) = 0;
};

}  // namespace quarnel_firmware_api

template <>
struct std::hash<quarnel_firmware_api::BleDevice> {
  std::size_t operator()(const quarnel_firmware_api::BleDevice& device) const {
    return std::hash<std::string>{}(device.address());
  }
};
