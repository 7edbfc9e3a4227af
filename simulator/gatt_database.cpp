/*
 * Keeps one peripheral's attribute table as a vector in which each handle is its index plus one,
 * and a map from each notifiable value handle to its client configuration. add_service appends
 * attributes and reports their handles. The ATT queries scan the table by handle range, while read
 * and write look up one attribute through find. Every public method takes mutex_. The methods that
 * reach application callbacks copy the callback out, release the lock and only then call it, so a
 * callback may call back into the database without deadlocking.
 */
#include "simulator/gatt_database.hpp"

#include <algorithm>

namespace velmora::sim {
namespace {

using bgapi::uuid16_bytes;
namespace gu = bgapi::gatt_uuid;
namespace res = bgapi::result;

// Encodes a 16-bit number as uuid16_bytes does; used both for attribute types and for the two-byte
// value a configuration descriptor reads as.
Bytes u16(std::uint16_t v) { return uuid16_bytes(v); }

}  // namespace

ServiceHandles GattDatabase::add_service(const ServiceSpec& desc) {
  std::lock_guard lock(mutex_);
  ServiceHandles out;
  // The handle the next appended attribute gets. In an empty database, a service with one
  // notifying, described characteristic gets service 1, declaration 2, value 3, configuration 4,
  // description 5, so start 1 and end 5.
  auto next = [&] { return static_cast<std::uint16_t>(attributes_.size() + 1); };
  out.start = next();
  Attribute service;
  service.handle = next();
  service.kind = Kind::service;
  service.type = u16(desc.primary ? gu::PRIMARY_SERVICE : gu::SECONDARY_SERVICE);
  service.value = desc.uuid;
  attributes_.push_back(service);
  for (const auto& c : desc.characteristics) {
    Attribute decl;
    decl.handle = next();
    decl.kind = Kind::declaration;
    decl.type = u16(gu::CHARACTERISTIC);
    // The value always directly follows its declaration, so its handle is known before it is
    // appended. The declaration value is the property byte, this handle low byte first, then the
    // characteristic UUID.
    const auto value_handle = static_cast<std::uint16_t>(decl.handle + 1);
    decl.value = {c.properties, static_cast<std::uint8_t>(value_handle & 0xFF),
                  static_cast<std::uint8_t>(value_handle >> 8)};
    decl.value.insert(decl.value.end(), c.uuid.begin(), c.uuid.end());
    attributes_.push_back(decl);

    Attribute value;
    value.handle = value_handle;
    value.kind = Kind::value;
    value.type = c.uuid;
    value.properties = c.properties;
    value.on_read = c.on_read;
    value.on_write = c.on_write;
    attributes_.push_back(value);
    out.value_handles.push_back(value_handle);

    std::uint16_t cccd_handle = 0;
    if (c.properties & (gatt_prop::NOTIFY | gatt_prop::INDICATE)) {
      Attribute cccd;
      cccd.handle = cccd_handle = next();
      cccd.kind = Kind::cccd;
      cccd.type = u16(gu::CLIENT_CONFIGURATION);
      cccd.value_handle = value_handle;
      cccd.on_subscribe = c.on_subscribe;
      attributes_.push_back(cccd);
      // Each notifiable characteristic starts with both switched off, keyed by its value handle
      // rather than by the descriptor's own handle.
      cccd_[value_handle] = 0;
    }
    // A zero keeps cccd_handles aligned with value_handles, one entry per characteristic.
    out.cccd_handles.push_back(cccd_handle);
    if (c.user_description) {
      Attribute desc;
      desc.handle = next();
      desc.kind = Kind::description;
      desc.type = u16(gu::USER_DESCRIPTION);
      desc.value.assign(c.user_description->begin(), c.user_description->end());
      attributes_.push_back(desc);
    }
  }
  out.end = static_cast<std::uint16_t>(attributes_.size());
  return out;
}

const GattDatabase::Attribute* GattDatabase::find(std::uint16_t handle) const {
  // Callers hold mutex_. Handle 0 and handles past the end give null; any other handle maps
  // straight to its index.
  if (handle == 0 || handle > attributes_.size()) return nullptr;
  return &attributes_[handle - 1u];
}

std::uint16_t GattDatabase::last_handle() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::uint16_t>(attributes_.size());
}

std::vector<GattDatabase::Group> GattDatabase::read_by_group_type(std::uint16_t start, std::uint16_t end,
                                                                  const Bytes& group_type) const {
  std::lock_guard lock(mutex_);
  std::vector<Group> groups;
  for (std::size_t i = 0; i < attributes_.size(); ++i) {
    const auto& a = attributes_[i];
    if (a.handle < start || a.handle > end || a.kind != Kind::service || a.type != group_type) continue;
    // The group ends just before the next service declaration, or at the last handle. With
    // services at 1 and 6 in a 9-handle table, the groups are 1 to 5 and 6 to 9. Only the
    // service's own handle has to lie in the range.
    std::size_t j = i + 1;
    while (j < attributes_.size() && attributes_[j].kind != Kind::service) ++j;
    groups.push_back(Group{a.handle, static_cast<std::uint16_t>(j), a.value});
  }
  return groups;
}

std::vector<GattDatabase::Info> GattDatabase::find_information(std::uint16_t start, std::uint16_t end) const {
  std::lock_guard lock(mutex_);
  std::vector<Info> out;
  for (const auto& a : attributes_)
    if (a.handle >= start && a.handle <= end) out.push_back(Info{a.handle, a.type});
  return out;
}

Bytes GattDatabase::current_value(const Attribute& a) const {
  // A configuration descriptor reads as its stored two-byte value, or zero when none is stored;
  // other attributes read their fixed value.
  if (a.kind == Kind::cccd) {
    auto it = cccd_.find(a.value_handle);
    return u16(it == cccd_.end() ? 0 : it->second);
  }
  return a.value;
}

std::vector<GattDatabase::Value> GattDatabase::read_by_type(std::uint16_t start, std::uint16_t end,
                                                            const Bytes& type) const {
  std::vector<Value> out;
  std::vector<std::pair<std::uint16_t, std::function<Bytes()>>> dynamic;
  {
    std::lock_guard lock(mutex_);
    for (const auto& a : attributes_) {
      if (a.handle < start || a.handle > end || a.type != type) continue;
      if (a.kind == Kind::value) {
        // Readable values are produced after the lock is released. A value without a callback or
        // without the read property is silently left out of the answer.
        if (a.on_read && (a.properties & gatt_prop::READ)) dynamic.emplace_back(a.handle, a.on_read);
        continue;
      }
      out.push_back(Value{a.handle, current_value(a)});
    }
  }
  for (auto& [handle, read] : dynamic) {
    try {
      out.push_back(Value{handle, read()});
    } catch (...) {
      // A value the application cannot produce is left out, as a refused read is.
    }
  }
  // Fixed values were added during the scan and callback values after it, so sorting restores
  // handle order.
  std::sort(out.begin(), out.end(), [](const Value& a, const Value& b) { return a.handle < b.handle; });
  return out;
}

std::pair<Bytes, std::uint16_t> GattDatabase::read(std::uint16_t handle) const {
  std::function<Bytes()> on_read;
  {
    std::lock_guard lock(mutex_);
    const auto* a = find(handle);
    if (!a) return {{}, res::ATT_INVALID_HANDLE};
    if (a->kind != Kind::value) return {current_value(*a), res::SUCCESS};
    if (!a->on_read || !(a->properties & gatt_prop::READ)) return {{}, res::ATT_READ_NOT_PERMITTED};
    on_read = a->on_read;
  }
  // Called without the lock; any exception becomes a refused read.
  try {
    return {on_read(), res::SUCCESS};
  } catch (...) {
    return {{}, res::ATT_READ_NOT_PERMITTED};
  }
}

std::uint16_t GattDatabase::write(std::uint16_t handle, const Bytes& value, bool with_response) {
  std::function<void(const Bytes&)> on_write;
  std::function<void(bool, bool)> on_subscribe;
  bool notify = false, indicate = false;
  {
    std::lock_guard lock(mutex_);
    const auto* a = find(handle);
    if (!a) return res::ATT_INVALID_HANDLE;
    if (a->kind == Kind::cccd) {
      if (value.size() != 2) return res::ATT_WRITE_NOT_PERMITTED;
      // Little-endian: bit 0 switches notifications and bit 1 indications, so bytes 01 00 mean
      // notify only. The state is stored before the subscriber is told, and it stays stored even
      // if the callback throws.
      const auto config = static_cast<std::uint16_t>(value[0] | (value[1] << 8));
      cccd_[a->value_handle] = config;
      notify = config & 1;
      indicate = config & 2;
      on_subscribe = a->on_subscribe;
    } else if (a->kind == Kind::value) {
      // A write request needs the write property, and a write command needs the
      // write-without-response property.
      const auto needed = with_response ? gatt_prop::WRITE : gatt_prop::WRITE_WITHOUT_RESPONSE;
      if (!a->on_write || !(a->properties & needed)) return res::ATT_WRITE_NOT_PERMITTED;
      on_write = a->on_write;
    } else {
      return res::ATT_WRITE_NOT_PERMITTED;
    }
  }
  try {
    if (on_subscribe) on_subscribe(notify, indicate);
    if (on_write) on_write(value);
  } catch (...) {
    return res::ATT_WRITE_NOT_PERMITTED;
  }
  return res::SUCCESS;
}

bool GattDatabase::notifications_enabled(std::uint16_t value_handle) const {
  std::lock_guard lock(mutex_);
  auto it = cccd_.find(value_handle);
  return it != cccd_.end() && (it->second & 1);
}

bool GattDatabase::indications_enabled(std::uint16_t value_handle) const {
  std::lock_guard lock(mutex_);
  auto it = cccd_.find(value_handle);
  return it != cccd_.end() && (it->second & 2);
}

void GattDatabase::reset_subscriptions() {
  std::vector<std::function<void(bool, bool)>> told;
  {
    std::lock_guard lock(mutex_);
    // Only descriptors that were switched on are reset, and only their subscribers are told, each
    // with (false, false) once the lock is released.
    for (auto& [handle, config] : cccd_) {
      if (config == 0) continue;
      config = 0;
      for (const auto& a : attributes_)
        if (a.kind == Kind::cccd && a.value_handle == handle && a.on_subscribe) told.push_back(a.on_subscribe);
    }
  }
  for (auto& f : told) {
    try {
      f(false, false);
    } catch (...) {
      // The central is gone either way.
    }
  }
}

}  // namespace velmora::sim
