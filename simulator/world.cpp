/*
 * Moves notification traffic between simulated peripherals and emulated dongles, and keeps the
 * registry of peripherals, dongles and reach. A peripheral's notify() pushes into the LinkChannel
 * it was given by attach(); the dongle thread drains it with take(), which wakes peripheral
 * threads blocked in wait_for_room(). detach() closes the channel, so later pushes report
 * not_subscribed and waiters are released. World keeps its peripherals, dongles and reach map
 * under one mutex, but calls into a dongle only after releasing it.
 */
#include "simulator/world.hpp"

#include <algorithm>

#include "simulator/bled112_emulator.hpp"

namespace velmora::sim {

NotifyStatus LinkChannel::push(Item item) {
  {
    std::lock_guard lock(mutex_);
    if (!open_) return NotifyStatus::not_subscribed;
    // The buffer is bounded. With capacity 8 and 8 items queued, the ninth push is refused with
    // no_buffer, and the caller can use wait_for_room() before retrying.
    if (items_.size() >= capacity_) return NotifyStatus::no_buffer;
    items_.push_back(std::move(item));
    // Under the lock: once close() returned, the dongle is never woken again.
    // Only the first item wakes it: after each connection event the dongle
    // looks at what is still pending and schedules the next one itself.
    if (items_.size() == 1) wake_();
  }
  return NotifyStatus::ok;
}

// Hands out the oldest items first, at most `max` of them. With 10 pending and max 4, four are
// returned and six stay queued. Room is signalled outside the lock, and only when something was
// actually removed.
std::vector<LinkChannel::Item> LinkChannel::take(std::size_t max) {
  std::vector<Item> out;
  {
    std::lock_guard lock(mutex_);
    while (!items_.empty() && out.size() < max) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
  }
  if (!out.empty()) room_.notify_all();
  return out;
}

bool LinkChannel::wait_for_room(Seconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate also holds once the channel is closed, so close() releases every waiter with
  // true. Only a timeout on an open, still-full buffer returns false.
  return room_.wait_for(lock, timeout, [this] { return !open_ || items_.size() < capacity_; });
}

bool LinkChannel::pending() const {
  std::lock_guard lock(mutex_);
  return !items_.empty();
}

// Drops any undelivered items. From here on, push() answers not_subscribed and pending() is false.
void LinkChannel::close() {
  {
    std::lock_guard lock(mutex_);
    open_ = false;
    items_.clear();
  }
  room_.notify_all();
}

// Every peripheral starts with the generic access service (0x1800): a readable device name
// (0x2A00) taken from a copy of the configured name, and a two-byte zero appearance (0x2A01).
SimPeripheral::SimPeripheral(Config config) : config_(std::move(config)) {
  // Generic access: device name and appearance, as every peripheral has.
  ServiceSpec generic_access;
  generic_access.uuid = bgapi::uuid16_bytes(0x1800);
  CharacteristicSpec name;
  name.uuid = bgapi::uuid16_bytes(0x2A00);
  name.properties = gatt_prop::READ;
  name.on_read = [n = config_.name] { return Bytes(n.begin(), n.end()); };
  CharacteristicSpec appearance;
  appearance.uuid = bgapi::uuid16_bytes(0x2A01);
  appearance.properties = gatt_prop::READ;
  appearance.on_read = [] { return Bytes{0x00, 0x00}; };
  generic_access.characteristics = {name, appearance};
  gatt_.add_service(generic_access);
}

Bytes SimPeripheral::advertising_data() const {
  std::lock_guard lock(mutex_);
  // The elements go out in a fixed order: flags, then manufacturer data, then the complete name.
  // The last two are left out when they are empty.
  std::vector<bgapi::AdElement> elements{{bgapi::ad_type::FLAGS, {0x06}}};
  if (!manufacturer_data_.empty()) elements.push_back({bgapi::ad_type::MANUFACTURER_DATA, manufacturer_data_});
  if (!config_.name.empty())
    elements.push_back({bgapi::ad_type::COMPLETE_NAME, Bytes(config_.name.begin(), config_.name.end())});
  return bgapi::encode_ad_elements(elements);
}

Bytes SimPeripheral::scan_response_data() const {
  std::lock_guard lock(mutex_);
  Bytes uuid16, uuid128;
  // Two-byte UUIDs are gathered into the 16-bit list and all others into the 128-bit list, each in
  // insertion order. With no advertised services the scan response is empty.
  for (const auto& u : advertised_services_) {
    auto& list = u.size() == 2 ? uuid16 : uuid128;
    list.insert(list.end(), u.begin(), u.end());
  }
  std::vector<bgapi::AdElement> elements;
  if (!uuid16.empty()) elements.push_back({bgapi::ad_type::COMPLETE_UUID16, uuid16});
  if (!uuid128.empty()) elements.push_back({bgapi::ad_type::COMPLETE_UUID128, uuid128});
  return bgapi::encode_ad_elements(elements);
}

void SimPeripheral::set_manufacturer_data(Bytes data) {
  std::lock_guard lock(mutex_);
  manufacturer_data_ = std::move(data);
}

void SimPeripheral::add_advertised_service(Bytes uuid) {
  std::lock_guard lock(mutex_);
  advertised_services_.push_back(std::move(uuid));
}

void SimPeripheral::remove_advertised_service(const Bytes& uuid) {
  std::lock_guard lock(mutex_);
  // Only the first equal entry goes, so a UUID added twice stays advertised once.
  if (auto it = std::find(advertised_services_.begin(), advertised_services_.end(), uuid);
      it != advertised_services_.end())
    advertised_services_.erase(it);
}

NotifyStatus SimPeripheral::notify(std::uint16_t value_handle, bgapi::ByteView value) {
  // The channel is copied out under the lock and used after it is released, so push() and the wake
  // callback it may run never execute under this peripheral's mutex.
  std::shared_ptr<LinkChannel> channel;
  {
    std::lock_guard lock(mutex_);
    channel = channel_;
  }
  if (!channel || !gatt_.notifications_enabled(value_handle)) return NotifyStatus::not_subscribed;
  // One notification carries ATT_MTU - 3 bytes; the rest would not fit.
  value = value.first(std::min(value.size(), bgapi::ATT_PAYLOAD_MAX));
  return channel->push({value_handle, bgapi::value_type::NOTIFY, Bytes(value.begin(), value.end())});
}

bool SimPeripheral::wait_for_room(Seconds timeout) {
  std::shared_ptr<LinkChannel> channel;
  {
    std::lock_guard lock(mutex_);
    channel = channel_;
  }
  return !channel || channel->wait_for_room(timeout);
}

bool SimPeripheral::connected() const {
  std::lock_guard lock(mutex_);
  return channel_ != nullptr;
}

void SimPeripheral::set_faults(LinkFaults faults) {
  std::lock_guard lock(mutex_);
  faults_ = faults;
}

LinkFaults SimPeripheral::faults() const {
  std::lock_guard lock(mutex_);
  return faults_;
}

bool SimPeripheral::attach(std::shared_ptr<LinkChannel> channel) {
  {
    std::lock_guard lock(mutex_);
    // Refuses a second central while one link is held. The connection callback runs only after the
    // lock is released.
    if (channel_) return false;
    channel_ = std::move(channel);
  }
  if (on_connection) on_connection(true);
  return true;
}

void SimPeripheral::detach() {
  std::shared_ptr<LinkChannel> channel;
  {
    std::lock_guard lock(mutex_);
    // Taking the channel under the lock makes a second detach a no-op. Closing it and resetting
    // subscriptions afterwards means the next connection starts with notifications off.
    channel = std::move(channel_);
    channel_.reset();
  }
  if (!channel) return;
  channel->close();
  gatt_.reset_subscriptions();
  if (on_connection) on_connection(false);
}

World::World(LinkModel model) : model_(model) {}

World::~World() {
  // The dongles are moved out under the lock and destroyed after it is released, so mutex_ is not
  // held while each dongle's thread stops.
  std::vector<std::unique_ptr<Bled112Emulator>> dongles;
  {
    std::lock_guard lock(mutex_);
    dongles = std::move(dongles_);
  }
  dongles.clear();  // stops each dongle's thread, detaching its peripherals
}

void World::add_peripheral(std::shared_ptr<SimPeripheral> peripheral) {
  std::lock_guard lock(mutex_);
  peripherals_.push_back(std::move(peripheral));
}

void World::remove_peripheral(const BdAddr& address) {
  std::lock_guard lock(mutex_);
  // Removes every peripheral with this address, not just the first.
  std::erase_if(peripherals_, [&](const auto& p) { return p->address() == address; });
}

std::vector<std::shared_ptr<SimPeripheral>> World::peripherals() const {
  std::lock_guard lock(mutex_);
  return peripherals_;
}

std::shared_ptr<SimPeripheral> World::peripheral(const BdAddr& address) const {
  std::lock_guard lock(mutex_);
  for (const auto& p : peripherals_)
    if (p->address() == address) return p;
  return nullptr;
}

Bled112Emulator& World::add_dongle() {
  std::lock_guard lock(mutex_);
  dongles_.push_back(std::make_unique<Bled112Emulator>(*this, dongles_.size()));
  return *dongles_.back();
}

Bled112Emulator& World::dongle(std::size_t index) {
  std::lock_guard lock(mutex_);
  // at() throws std::out_of_range for an index past the last dongle.
  return *dongles_.at(index);
}

std::size_t World::dongle_count() const {
  std::lock_guard lock(mutex_);
  return dongles_.size();
}

std::vector<std::string> World::ports() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& d : dongles_)
    if (d->plugged()) out.push_back(d->port_path());
  return out;
}

void World::set_reach(std::size_t dongle, const BdAddr& address, Reach reach) {
  Bled112Emulator* d = nullptr;
  {
    std::lock_guard lock(mutex_);
    // The reach is recorded even for a dongle index not created yet. The dongle is told only when
    // a peripheral leaves its reach, and that call happens outside the lock.
    reach_[{dongle, address}] = reach;
    if (dongle < dongles_.size()) d = dongles_[dongle].get();
  }
  if (d && !reach.in_reach) d->peripheral_left_reach(address);
}

Reach World::reach(std::size_t dongle, const BdAddr& address) const {
  std::lock_guard lock(mutex_);
  auto it = reach_.find({dongle, address});
  // Pairs never set fall back to the default Reach: in reach at -60 dBm.
  return it == reach_.end() ? Reach{} : it->second;
}

}  // namespace velmora::sim
