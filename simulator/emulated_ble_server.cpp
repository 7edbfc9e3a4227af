/*
 * Adapts firmware-API BLE peripherals to one simulated device: register_peripheral turns each
 * service and characteristic into GATT specs whose read, write and subscribe reactions forward to
 * the peripheral's characteristics, adds them to the device's database and the advertised UUIDs to
 * its scan response, and returns a Registration. Every reaction of one registration shares a
 * single `alive` flag with it, so its destroy makes them refuse while the handles stay. start and
 * close add the device to the World and remove it, under a mutex.
 */
#include "simulator/emulated_ble_server.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <typeinfo>

namespace velmora::sim {
namespace qfa = quarnel_firmware_api;

namespace {

// Expects a hex digit, as checked by the caller; letters of either case map to 10 to 15, e.g. 'b'
// gives 11.
std::uint8_t hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  return static_cast<std::uint8_t>(std::toupper(static_cast<unsigned char>(c)) - 'A' + 10);
}

// Bits are ORed, so the order of the set does not matter.
std::uint8_t properties_of(const std::set<qfa::BlePeripheral::CharProp>& props) {
  using P = qfa::BlePeripheral::CharProp;
  std::uint8_t bits = 0;
  for (auto p : props) {
    switch (p) {
      case P::READ:
        bits |= gatt_prop::READ;
        break;
      case P::WRITE_WITHOUT_RESPONSE:
        bits |= gatt_prop::WRITE_WITHOUT_RESPONSE;
        break;
      case P::WRITE:
        bits |= gatt_prop::WRITE;
        break;
      case P::NOTIFY:
        bits |= gatt_prop::NOTIFY;
        break;
      case P::INDICATE:
        bits |= gatt_prop::INDICATE;
        break;
    }
  }
  return bits;
}

// not_subscribed, and any value outside the listed cases, falls through to NOT_SUBSCRIBED.
qfa::BlePeripheral::NotifyResult to_result(NotifyStatus s) {
  switch (s) {
    case NotifyStatus::ok:
      return qfa::BlePeripheral::NotifyResult::OK;
    case NotifyStatus::no_buffer:
      return qfa::BlePeripheral::NotifyResult::NO_BUFFER;
    case NotifyStatus::not_subscribed:
      break;
  }
  return qfa::BlePeripheral::NotifyResult::NOT_SUBSCRIBED;
}

}  // namespace

bgapi::Bytes uuid_text_to_bytes(std::string_view uuid) {
  const auto canonical = qfa::ble_uuid_canonical(uuid);
  // A UUID that shortens to 16 bits keeps its four digits; any other is used as its digits without
  // dashes.
  std::string digits = qfa::ble_uuid_shorten(canonical);
  if (digits.size() != 4) {
    digits.clear();
    for (char c : canonical)
      if (c != '-') digits.push_back(c);
  }
  // Only 4 or 32 hex digits pass, giving 2 or 16 bytes.
  if ((digits.size() != 4 && digits.size() != 32) ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    throw qfa::ValueError("Invalid BLE UUID");
  bgapi::Bytes out;
  // Digit pairs are taken from the end, so the bytes come out little-endian: "2902" gives 0x02
  // then 0x29.
  for (std::size_t i = digits.size(); i >= 2; i -= 2)
    out.push_back(static_cast<std::uint8_t>((hex_value(digits[i - 2]) << 4) | hex_value(digits[i - 1])));
  return out;
}

// Serving stops when the registration is destroyed: the reactions then refuse.
class EmulatedBleServer::Registration : public qfa::BlePeripheralRegistration {
 public:
  Registration(std::shared_ptr<SimPeripheral> device, std::shared_ptr<qfa::BlePeripheral> peripheral,
               std::shared_ptr<std::atomic<bool>> alive, std::vector<bgapi::Bytes> advertised)
      : device_(std::move(device)),
        peripheral_(std::move(peripheral)),
        alive_(std::move(alive)),
        advertised_(std::move(advertised)) {}

  // The name of the peripheral's dynamic type, as typeid reports it.
  std::string peripheral_class_path_and_name() const override {
    const qfa::BlePeripheral& peripheral = *peripheral_;
    return typeid(peripheral).name();
  }
  std::shared_ptr<qfa::BlePeripheral> peripheral() const override { return peripheral_; }
  void destroy() override {
    // The exchange lets only the first call do the work; any later call returns at once.
    if (!alive_->exchange(false)) return;
    for (const auto& u : advertised_) device_->remove_advertised_service(u);
    for (const auto& s : peripheral_->services())
      for (const auto& c : s->characteristics()) c->on_notify(false, {});
  }

 private:
  std::shared_ptr<SimPeripheral> device_;
  std::shared_ptr<qfa::BlePeripheral> peripheral_;
  std::shared_ptr<std::atomic<bool>> alive_;
  std::vector<bgapi::Bytes> advertised_;
};

EmulatedBleServer::EmulatedBleServer(World& world, SimPeripheral::Config config)
    : world_(world), device_(std::make_shared<SimPeripheral>(std::move(config))) {}

EmulatedBleServer::EmulatedBleServer(World& world, std::shared_ptr<SimPeripheral> device)
    : world_(world), device_(std::move(device)) {
  // A null device is refused here, since every other member dereferences device_.
  if (!device_) throw qfa::ValueError("no device to serve");
}

EmulatedBleServer::~EmulatedBleServer() { close(); }

EmulatedBleServer& EmulatedBleServer::start() {
  std::lock_guard lock(mutex_);
  // started_ keeps the device from being added to the World twice.
  if (!started_) world_.add_peripheral(device_);
  started_ = true;
  return *this;
}

EmulatedBleServer& EmulatedBleServer::close() {
  std::lock_guard lock(mutex_);
  // A close without a start, or a second close, removes nothing.
  if (started_) world_.remove_peripheral(device_->address());
  started_ = false;
  return *this;
}

std::shared_ptr<qfa::BlePeripheralRegistration> EmulatedBleServer::register_peripheral(
    std::shared_ptr<qfa::BlePeripheral> peripheral) {
  // One flag per registration, shared by every reaction built below and by the Registration, whose
  // destroy clears it.
  auto alive = std::make_shared<std::atomic<bool>>(true);
  // Callbacks hold only a weak pointer, so once the device is gone a notify reports NOT_SUBSCRIBED
  // and a room wait returns true.
  std::weak_ptr<SimPeripheral> device = device_;
  for (const auto& service : peripheral->services()) {
    ServiceSpec desc;
    desc.uuid = uuid_text_to_bytes(service->uuid());
    desc.primary = service->primary();
    // Value handles are known only once the service is added; the notify
    // callbacks read them from here.
    std::vector<std::shared_ptr<std::uint16_t>> value_handles;
    for (const auto& c : service->characteristics()) {
      auto value_handle = std::make_shared<std::uint16_t>(0);
      value_handles.push_back(value_handle);
      CharacteristicSpec cs;
      cs.uuid = uuid_text_to_bytes(c->uuid());
      cs.properties = properties_of(c->properties());
      cs.user_description = c->user_description();
      cs.on_read = [c, alive] {
        // After destroy, reads and writes are refused with NotSupportedError.
        if (!*alive) throw qfa::NotSupportedError("read not implemented");
        return c->on_read();
      };
      cs.on_write = [c, alive](const bgapi::Bytes& value) {
        if (!*alive) throw qfa::NotSupportedError("write not implemented");
        c->on_write(value);
      };
      cs.on_subscribe = [c, alive, device, value_handle](bool notify, bool indicate) {
        // After destroy, subscription changes are ignored.
        if (!*alive) return;
        // Both flags off means an unsubscribe; notify and indicate are otherwise treated alike,
        // both enabling the same notify callback.
        if (!notify && !indicate) {
          c->on_notify(false, {});
          return;
        }
        c->on_notify(true, [device, value_handle](qfa::ByteView value) {
          auto d = device.lock();
          if (!d) return qfa::BlePeripheral::NotifyResult::NOT_SUBSCRIBED;
          // The value handle is read at call time, as it is filled in only after add_service.
          return to_result(d->notify(*value_handle, value));
        });
      };
      // The link's "buffer free": a sender that met a full buffer goes on
      // the moment the dongle takes packets off it.
      c->set_room_wait([device](double timeout_s) {
        auto d = device.lock();
        return !d || d->wait_for_room(Seconds(timeout_s));
      });
      desc.characteristics.push_back(std::move(cs));
    }
    auto handles = device_->gatt().add_service(desc);
    // The returned value handles are matched to value_handles by index, in characteristic order.
    for (std::size_t i = 0; i < value_handles.size(); ++i) *value_handles[i] = handles.value_handles[i];
  }
  std::vector<bgapi::Bytes> advertised;
  for (const auto& uuid : peripheral->ad_services()) {
    advertised.push_back(uuid_text_to_bytes(uuid));
    device_->add_advertised_service(advertised.back());
  }
  return std::make_shared<Registration>(device_, std::move(peripheral), std::move(alive), std::move(advertised));
}

}  // namespace velmora::sim
