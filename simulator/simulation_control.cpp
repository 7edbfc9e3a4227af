/*
 * Answers the control API on the mock servers. Each route finds a sensor by its address or device
 * id, parses the JSON body, and then either reports the sensor or changes its state, battery,
 * reach or faults through the sensor model, the world and the sensor's BLE or serial transport.
 * Handlers run on the HTTP server's threads. Bad input throws ValueError or LookupError. A change
 * answers with the sensor or fault report read back after the change.
 */
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "firmware_api/core/errors.hpp"
#include "simulator/bled112_emulator.hpp"
#include "simulator/simulation_impl.hpp"

namespace velmora::sim {

namespace qfa = quarnel_firmware_api;
using ojson = nlohmann::ordered_json;

namespace {

// Names go through normalized first, so "Seq-Mismatch" matches seq_mismatch. An unknown name gives
// nullopt, which put_faults turns into a ValueError naming the fault.
std::optional<BucketFault> bucket_fault_from_name(std::string_view name) {
  const auto n = normalized(name);
  if (n == "invalid") return BucketFault::Invalid;
  if (n == "unknown_type") return BucketFault::UnknownType;
  if (n == "unparsable") return BucketFault::Unparsable;
  if (n == "seq_mismatch") return BucketFault::SeqMismatch;
  if (n == "missing") return BucketFault::Missing;
  if (n == "timeless") return BucketFault::Timeless;
  if (n == "reshaped") return BucketFault::Reshaped;
  return std::nullopt;
}

// A per-dongle value from true/-60, a list (by dongle index) or a map
// {"<dongle index>": value}; nullopt entries stay as they are.
template <typename T>
std::vector<std::optional<T>> per_dongle(const nlohmann::json& value, std::size_t dongles, const char* field,
                                         const std::function<T(const nlohmann::json&)>& parse) {
  // There is one empty entry per dongle to start with. A list shorter than the dongle count leaves
  // the later dongles untouched: [true] with two dongles changes only dongle 0.
  std::vector<std::optional<T>> out(dongles);
  if (value.is_array()) {
    if (value.size() > dongles)
      throw qfa::ValueError(std::string(field) + ": " + std::to_string(value.size()) + " values for " +
                            std::to_string(dongles) + " dongles");
    for (std::size_t i = 0; i < value.size(); ++i) out[i] = parse(value[i]);
  } else if (value.is_object()) {
    for (const auto& [key, v] : value.items()) {
      std::size_t index = 0;
      const auto* end = key.data() + key.size();
      // Keys must be whole decimal dongle indices. With two dongles, "1" is dongle 1, while "1x",
      // "" or "2" throw.
      const auto [p, ec] = std::from_chars(key.data(), end, index);
      if (ec != std::errc() || p != end || key.empty() || index >= dongles)
        throw qfa::ValueError(std::string(field) + ": no dongle '" + key + "'");
      out[index] = parse(v);
    }
  } else {
    // A single value such as true or -60 is parsed once and copied to every dongle.
    const T parsed = parse(value);
    for (auto& o : out) o = parsed;
  }
  return out;
}

bool parse_reach_flag(const nlohmann::json& v) {
  if (!v.is_boolean()) throw qfa::ValueError("in_reach: expected true or false");
  return v.get<bool>();
}

std::int8_t parse_rssi(const nlohmann::json& v) {
  // Only integers count, so -60.5 is refused. The range -127..20 fits the int8_t that the cast
  // produces.
  if (!v.is_number_integer() || v.get<std::int64_t>() < -127 || v.get<std::int64_t>() > 20)
    throw qfa::ValueError("rssi: expected dBm from -127 to 20");
  return static_cast<std::int8_t>(v.get<std::int64_t>());
}

}  // namespace

// Matches case-insensitively against the address text and the device id, so "c6:55:44:33:ab:cd"
// finds the same sensor. The first match in sensor order wins, and no match throws LookupError.
Simulation::Impl::Sensor& Simulation::Impl::find(const std::string& key) {
  const auto k = lower(key);
  for (auto& s : sensors)
    if (lower(s->model->address_text()) == k || lower(s->model->device_id()) == k) return *s;
  throw qfa::LookupError("no sensor '" + key + "'");
}

// Builds the report that the GET and PUT routes return. ordered_json keeps the keys in the order
// they are set here.
ojson Simulation::Impl::sensor_json(Sensor& s) {
  auto& m = *s.model;
  const auto status = m.status();
  ojson out;
  out["index"] = s.index;
  out["address"] = m.address_text();
  out["name"] = m.name();
  out["device_id"] = m.device_id();
  out["ant_number"] = m.ant_number();
  out["profile"] = profile_name(m.profile());
  out["state"] = lower(status_name(status));
  out["state_code"] = static_cast<int>(status);
  // Rounded to millivolts: 3.72146 V gives 3721.46, which rounds to 3721 and is reported as 3.721.
  out["battery_v"] = std::round(m.battery_v() * 1000.0) / 1000.0;
  out["firmware_version"] = m.firmware_version();
  out["serial_port"] = s.serial ? ojson(s.serial->port()) : ojson();
  ojson reach = ojson::array();
  // A serial sensor gets an empty reach list. A BLE sensor gets one entry per dongle, read from
  // the world by its device address.
  if (s.ble) {
    for (std::size_t d = 0; d < world->dongle_count(); ++d) {
      const auto r = world->reach(d, s.ble->device()->address());
      reach.push_back({{"dongle", d}, {"in_reach", r.in_reach}, {"rssi", r.rssi}});
    }
  }
  out["reach"] = std::move(reach);
  // The storage state and bucket usage are read through the model's with_storage callback rather
  // than from a reference held here.
  m.with_storage([&out](SignalStorageModel& storage) {
    out["storage"] = {{"state", storage.state()}, {"buckets", storage.bucket_usage()}};
  });
  return out;
}

ojson Simulation::Impl::change_sensor(Sensor& s, const nlohmann::json& body) {
  if (!body.is_object()) throw qfa::ValueError("expected an object");
  // Unknown keys are refused before anything else, so a misspelt field fails the whole request
  // instead of being ignored.
  for (const auto& [key, _] : body.items()) {
    if (key != "state" && key != "battery" && key != "in_reach" && key != "rssi")
      throw qfa::ValueError("unknown field '" + key + "'");
  }
  const bool radio = body.contains("in_reach") || body.contains("rssi");
  // Reach and RSSI are kept in the world per BLE address, so a serial sensor cannot take them.
  if (radio && !s.ble) throw qfa::ValueError("sensor " + s.model->address_text() + " has no radio: it is serial");
  // Everything is parsed before anything changes.
  std::optional<DeviceStatus> state;
  if (body.contains("state")) {
    const auto& v = body["state"];
    // A number is turned into its decimal text, so status_from_name handles names and numbers
    // alike.
    if (v.is_number_integer()) {
      state = status_from_name(std::to_string(v.get<std::int64_t>()));
    } else if (v.is_string()) {
      state = status_from_name(v.get<std::string>());
    } else {
      throw qfa::ValueError("state: expected a name or a number");
    }
  }
  // Volts pin the battery; null lets it follow the physiology again.
  std::optional<std::optional<double>> battery;
  // The outer optional says whether the field was given. The inner one says whether a voltage is
  // pinned; null gives an empty inner value.
  if (body.contains("battery")) {
    const auto& v = body["battery"];
    if (v.is_null()) {
      battery.emplace();
    } else if (v.is_number() && v.get<double>() >= 0.0 && v.get<double>() <= 5.0) {
      battery.emplace(v.get<double>());
    } else {
      throw qfa::ValueError("battery: expected volts from 0 to 5 or null");
    }
  }
  const auto dongles = world->dongle_count();
  std::vector<std::optional<bool>> in_reach(dongles);
  std::vector<std::optional<std::int8_t>> rssi(dongles);
  // per_dongle throws on a bad shape, index or value, so the reach and RSSI are fully parsed
  // before anything changes.
  if (body.contains("in_reach")) in_reach = per_dongle<bool>(body["in_reach"], dongles, "in_reach", parse_reach_flag);
  if (body.contains("rssi")) rssi = per_dongle<std::int8_t>(body["rssi"], dongles, "rssi", parse_rssi);

  // The state is set through the sensor's own PUT /info/settings handler, so its firmware rules
  // decide. It is applied first, so a refused state throws before the battery or reach change.
  if (state) {
    const auto answer = s.model->handle(Method::PUT, "/info/settings", Json{{"s", static_cast<int>(*state)}});
    if (!answer.is_ok())
      throw qfa::ValueError("sensor " + s.model->address_text() + " refused the state " + lower(status_name(*state)) +
                            ": " + answer.message);
  }
  if (battery) s.model->set_battery_override(*battery);
  // Only dongles with a given in_reach or rssi are touched. The current reach is read and only the
  // given fields are overwritten, so an rssi change keeps the in-reach flag.
  for (std::size_t d = 0; d < dongles; ++d) {
    if (!in_reach[d] && !rssi[d]) continue;
    const auto& address = s.ble->device()->address();
    auto reach = world->reach(d, address);
    if (in_reach[d]) reach.in_reach = *in_reach[d];
    if (rssi[d]) reach.rssi = *rssi[d];
    world->set_reach(d, address, reach);
  }
  // The answer is the sensor as it reads after every change.
  return sensor_json(s);
}

// Reads from the BLE transport when the sensor has one, otherwise from the serial transport.
SensorFaults Simulation::Impl::faults_of(const Sensor& s) const { return s.ble ? s.ble->faults() : s.serial->faults(); }

void Simulation::Impl::set_faults_of(Sensor& s, SensorFaults faults) {
  if (s.ble) {
    s.ble->set_faults(std::move(faults));
    // After new BLE faults, the link faults are combined again, so the world's link faults and the
    // sensor's own link-loss faults stay layered.
    apply_link_faults(s);
  } else {
    s.serial->set_faults(std::move(faults));
  }
}

ojson Simulation::Impl::put_faults(Sensor& s, const nlohmann::json& body) {
  if (!body.is_object()) throw qfa::ValueError("expected an object");
  // The transport faults are the body without "buckets". They are parsed only when other keys
  // remain or no buckets were given. So {"buckets": [...]} alone keeps the current transport
  // faults, while {} hands an empty object to sensor_faults_from_json.
  nlohmann::json transport = body;
  transport.erase("buckets");
  std::optional<SensorFaults> faults;
  if (!transport.empty() || !body.contains("buckets")) faults = sensor_faults_from_json(transport);

  // An entry targets a bucket by seq, or otherwise by its position counted from the newest native
  // bucket.
  struct Damage {
    std::optional<std::uint32_t> seq;
    std::size_t newest = 0;
    BucketFault fault;
  };
  std::vector<Damage> damage;
  if (body.contains("buckets")) {
    const auto& list = body["buckets"];
    if (!list.is_array()) throw qfa::ValueError("buckets: expected a list");
    for (const auto& b : list) {
      if (!b.is_object() || !b.contains("fault") || !b["fault"].is_string())
        throw qfa::ValueError("buckets: each entry needs a \"fault\" name");
      const auto fault = bucket_fault_from_name(b["fault"].get<std::string>());
      if (!fault) throw qfa::ValueError("buckets: unknown fault '" + b["fault"].get<std::string>() + "'");
      Damage d{std::nullopt, 0, *fault};
      // seq wins over newest when both are given. A negative seq, or one above 32 bits, falls
      // through to newest, and without a usable newest the entry throws.
      if (b.contains("seq") && b["seq"].is_number_unsigned() && b["seq"].get<std::uint64_t>() <= 0xFFFFFFFFu) {
        d.seq = b["seq"].get<std::uint32_t>();
      } else if (b.contains("newest") && b["newest"].is_number_unsigned()) {
        d.newest = b["newest"].get<std::size_t>();
      } else {
        throw qfa::ValueError("buckets: each entry needs \"seq\" or \"newest\" (a count from the newest bucket)");
      }
      damage.push_back(d);
    }
  }
  if (!damage.empty()) {
    s.model->with_storage([&](SignalStorageModel& storage) {
      // Positions index the native endpoint's chain directly, so "newest": 0 picks chain[0].
      const auto chain = storage.chain(SignalStorageModel::ENDPOINT_NATIVE);
      std::vector<std::pair<std::uint32_t, BucketFault>> resolved;
      // Every entry is resolved and checked before any fault is injected, so one bad entry leaves
      // the storage untouched. A newest beyond the chain, or an unknown seq, throws LookupError.
      for (const auto& d : damage) {
        std::uint32_t seq = 0;
        if (d.seq) {
          seq = *d.seq;
        } else if (d.newest < chain.size()) {
          seq = chain[d.newest];
        } else {
          throw qfa::LookupError("the native data holds " + std::to_string(chain.size()) + " buckets");
        }
        if (!storage.find(seq)) throw qfa::LookupError("no bucket " + std::to_string(seq));
        resolved.emplace_back(seq, d.fault);
      }
      for (const auto& [seq, fault] : resolved) storage.inject_fault(seq, fault);
    });
  }
  // Transport faults are set only after the bucket damage went through, so a lookup failure above
  // leaves them unchanged. The reply is the transport faults as they now stand.
  if (faults) set_faults_of(s, std::move(*faults));
  return to_json(faults_of(s));
}

// Each route pattern has one capture for the sensor key, which the handler passes to find through
// matches.at(0).
void Simulation::Impl::add_control_routes() {
  auto& srv = *servers;
  srv.add_control_route("GET", "sensors", [this](const ControlRequest&) {
    ojson list = ojson::array();
    for (auto& s : sensors) list.push_back(sensor_json(*s));
    return ControlResponse::json(list);
  });
  srv.add_control_route("GET", "sensors/([^/]+)", [this](const ControlRequest& r) {
    return ControlResponse::json(sensor_json(find(r.matches.at(0))));
  });
  srv.add_control_route("PUT", "sensors/([^/]+)", [this](const ControlRequest& r) {
    return ControlResponse::json(change_sensor(find(r.matches.at(0)), r.json()));
  });
  srv.add_control_route("GET", "sensors/([^/]+)/faults", [this](const ControlRequest& r) {
    return ControlResponse::json(to_json(faults_of(find(r.matches.at(0)))));
  });
  srv.add_control_route("PUT", "sensors/([^/]+)/faults", [this](const ControlRequest& r) {
    return ControlResponse::json(put_faults(find(r.matches.at(0)), r.json()));
  });
  srv.add_control_route("DELETE", "sensors/([^/]+)/faults", [this](const ControlRequest& r) {
    auto& s = find(r.matches.at(0));
    // Setting default SensorFaults clears only the transport faults; bucket damage already written
    // to storage stays.
    set_faults_of(s, SensorFaults{});
    return ControlResponse::json(to_json(faults_of(s)));
  });
  srv.add_control_route("GET", "dongles", [this](const ControlRequest&) {
    ojson list = ojson::array();
    // Dongles are listed by position with no index field, so a list position is the dongle number
    // used in per-dongle reach and RSSI values.
    for (std::size_t i = 0; i < world->dongle_count(); ++i) {
      const auto stats = world->dongle(i).stats();
      list.push_back(ojson{{"bytes_to_host", stats.bytes_to_host},
                           {"bytes_from_host", stats.bytes_from_host},
                           {"commands", stats.commands},
                           {"refused_writes", stats.refused_writes},
                           {"connections", stats.connections}});
    }
    return ControlResponse::json(list);
  });
  srv.add_control_route("POST", "sensors/([^/]+)/record", [this](const ControlRequest& r) {
    auto& s = find(r.matches.at(0));
    const auto body = r.json();
    // hours only has to be a number here; its range is not checked in this handler.
    if (!body.is_object() || !body.contains("hours") || !body["hours"].is_number())
      throw qfa::ValueError("hours: expected a number");
    record(s, body["hours"].get<double>());
    return ControlResponse::json(sensor_json(s));
  });
}

}  // namespace velmora::sim
