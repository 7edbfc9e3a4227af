/*
 * Keeps the monitors the sensor can see, two scan states and two pairing lists, and serves them
 * through the REST routes that add_routes registers for the firmware's heart-rate support. A scan
 * is started by a POST and advances only when it is polled. Its result entries are taken from the
 * room in order, as many as the scan has found. Pair commands validate the body, normalise the
 * monitor, and add, replace or remove it in the list for its radio.
 */
#include "simulator/heart_rate.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string_view>
#include <utility>

namespace velmora::sim {

namespace {

// Level given to the log callback when a pairing list is full.
constexpr int kLogWarning = 2;
// Reported as dev_type in each paired ANT entry and, when given, required in an ANT pair command.
constexpr int kAntHrDeviceType = 120;

bool valid_hex_addr(const std::string& addr) {
  return addr.size() == 12 && std::all_of(addr.begin(), addr.end(), [](unsigned char c) { return std::isxdigit(c); });
}

}  // namespace

int HrMonitor::extended_ant_id() const {
  // A negative device number is taken as its unsigned 16-bit value: tx_type 0x51 with dev_number
  // -2 gives (5 << 16) | 65534 = 393214.
  const int number = dev_number < 0 ? dev_number + 65536 : dev_number;
  return ((tx_type >> 4) << 16) | number;
}

HeartRateModel::HeartRateModel(std::vector<HrMonitor> room, int scan_polls, LogFn log)
    : room_(std::move(room)), scan_polls_(scan_polls), log_(std::move(log)) {}

void HeartRateModel::log(int level, std::string message) const {
  if (log_) log_(level, std::move(message));
}

bool HeartRateModel::paired_monitor_in_room() const {
  auto in_room = [&](const HrMonitor& p) {
    return std::any_of(room_.begin(), room_.end(), [&](const HrMonitor& r) {
      // A pair counts only against a room monitor of the same radio. BLE addresses compare
      // exactly, and pair_command stores them upper-cased.
      return r.ble == p.ble && (p.ble ? r.addr == p.addr : r.extended_ant_id() == p.extended_ant_id());
    });
  };
  return std::any_of(ant_pairs_.begin(), ant_pairs_.end(), in_room) ||
         std::any_of(ble_pairs_.begin(), ble_pairs_.end(), in_room);
}

void HeartRateModel::clear_pairs() {
  ant_pairs_.clear();
  ble_pairs_.clear();
}

std::vector<HrMonitor> HeartRateModel::room(bool ble) const {
  std::vector<HrMonitor> out;
  for (const auto& m : room_)
    if (m.ble == ble) out.push_back(m);
  return out;
}

int HeartRateModel::found(const Scan& scan, bool ble) const {
  const int n = static_cast<int>(room(ble).size());
  // While scanning, one more monitor per poll, up to all in the room; after the scan has ended,
  // all of them unless it never ran. With 3 monitors and scan_polls 5, polls 1 to 5 report 1, 2,
  // 3, 3, 3, and the fifth poll ends the scan.
  return scan.scanning ? std::min(n, scan.polls) : (scan.polls > 0 ? n : 0);
}

Answer HeartRateModel::scan_poll(Scan& scan, bool ble) {
  if (scan.scanning && ++scan.polls >= scan_polls_) scan.scanning = false;
  Json body;
  if (ble) {
    body = {{"scanning", scan.scanning}, {"num", found(scan, true)}};
  } else {
    // ANT reports status 3 while scanning and 0 otherwise, where BLE reports a flag.
    body = {{"status", scan.scanning ? 3 : 0}, {"num", found(scan, false)}};
  }
  return Answer::ok(std::move(body));
}

Json HeartRateModel::ant_entry(const HrMonitor& m) {
  return {{"dev_number", m.dev_number}, {"tx_type", m.tx_type}, {"dev_type", kAntHrDeviceType}};
}

Answer HeartRateModel::pair_command(bool ble, const Json& body) {
  if (!body.is_object() || !body.contains("cmd") || !body["cmd"].is_number_integer())
    return Answer::error(400, "cmd missing");
  const auto cmd = body["cmd"].get<int>();
  // 1 pairs or refreshes a monitor, and 2 unpairs it.
  if (cmd != 1 && cmd != 2) return Answer::error(400, "unknown cmd");
  HrMonitor m;
  m.ble = ble;
  if (ble) {
    if (!body.contains("addr") || !body["addr"].is_string()) return Answer::error(400, "addr missing");
    m.addr = body["addr"].get<std::string>();
    if (!valid_hex_addr(m.addr)) return Answer::error(400, "addr must be 12 hex digits");
    // Upper-cased so the same address in any case finds the existing entry.
    std::transform(m.addr.begin(), m.addr.end(), m.addr.begin(), [](unsigned char c) { return std::toupper(c); });
    if (body.contains("name")) {
      if (!fits(body["name"], "text")) return Answer::error(400, "bad name");
      m.name = body["name"].get<std::string>();
    }
  } else {
    if (!body.contains("dev_number") || !fits(body["dev_number"], "int:-32768:32767") || !body.contains("tx_type") ||
        !fits(body["tx_type"], "int:0:255"))
      return Answer::error(400, "dev_number and tx_type required");
    if (body.contains("dev_type") && body["dev_type"] != kAntHrDeviceType)
      return Answer::error(400, "not a heart-rate monitor");
    m.dev_number = body["dev_number"].get<int>();
    m.tx_type = body["tx_type"].get<int>();
  }
  auto& list = ble ? ble_pairs_ : ant_pairs_;
  // ANT monitors are identified by the extended id, so entries that differ only in the low nibble
  // of tx_type are the same monitor.
  auto same = [&](const HrMonitor& p) { return ble ? p.addr == m.addr : p.extended_ant_id() == m.extended_ant_id(); };
  auto it = std::find_if(list.begin(), list.end(), same);
  if (cmd == 2) {
    if (it == list.end()) return Answer::error(404, "not paired");
    list.erase(it);
    return Answer::ok();
  }
  // An already paired monitor is replaced in place, even when the list is full.
  if (it != list.end()) {
    *it = m;
    return Answer::ok();
  }
  if (list.size() >= MAX_PAIRED_MONITORS) {
    log(kLogWarning, "pairing list full");
    return Answer::error(400, "pairing list full");
  }
  list.push_back(m);
  return Answer::ok();
}

void HeartRateModel::add_routes(quarnel_firmware_api::RestModule& module, HrSupport support) {
  using Call = quarnel_firmware_api::RestCall&;
  auto add = [&module](const std::string& pattern, const char* methods, std::function<Answer(Call)> handler) {
    module.route(pattern, methods, std::move(handler));
  };

  // Without support no routes are added; ANT-only firmware uses the shorter /hr paths.
  if (support == HrSupport::None) return;
  const bool ant_only = support != HrSupport::AntAndBle;
  const std::string ant_scan = ant_only ? "/hr/scan" : "/hr/ant/scan";
  const std::string ant_pair = ant_only ? "/hr/pair" : "/hr/ant/pair";
  add(ant_scan, "CR", [this](Call c) {
    const auto m = c.method();
    if (m == Method::POST) {
      // A POST restarts the scan with nothing found; any other method is a poll.
      ant_scan_ = Scan{true, 0};
      return Answer::ok();
    }
    return scan_poll(ant_scan_, false);
  });
  add(ant_scan + "/#i", "R", [this](Call c) {
    const auto i = c.index("i");
    const auto monitors = room(false);
    // Entries beyond what the scan has found so far do not exist yet.
    if (i >= found(ant_scan_, false)) return Answer::error(404, "no such monitor");
    const auto& m = monitors[static_cast<std::size_t>(i)];
    return Answer::ok({{"dev_number", m.dev_number}, {"tx_type", m.tx_type}});
  });
  add(ant_pair, "CR", [this](Call c) {
    const auto m = c.method();
    const auto body = request_body(c);
    if (m == Method::POST) return pair_command(false, body);
    return Answer::ok({{"num", ant_pairs_.size()}});
  });
  add(ant_pair + "/#i", "R", [this](Call c) {
    const auto i = c.index("i");
    if (i >= static_cast<std::int64_t>(ant_pairs_.size())) return Answer::error(404, "no such monitor");
    return Answer::ok(ant_entry(ant_pairs_[static_cast<std::size_t>(i)]));
  });
  // Among ANT support levels, only AntOnlyNoClear has no clear resource.
  if (support != HrSupport::AntOnlyNoClear) {
    add(ant_pair + "/clear", "C", [this](Call) {
      ant_pairs_.clear();
      return Answer::ok();
    });
  }
  if (ant_only) return;
  add("/hr/ble/scan", "CR", [this](Call c) {
    const auto m = c.method();
    if (m == Method::POST) {
      ble_scan_ = Scan{true, 0};
      return Answer::ok();
    }
    return scan_poll(ble_scan_, true);
  });
  add("/hr/ble/scan/#i", "R", [this](Call c) {
    const auto i = c.index("i");
    const auto monitors = room(true);
    if (i >= found(ble_scan_, true)) return Answer::error(404, "no such monitor");
    const auto& m = monitors[static_cast<std::size_t>(i)];
    return Answer::ok({{"addr", m.addr}, {"name", m.name}});
  });
  add("/hr/ble/pair", "CR", [this](Call c) {
    const auto m = c.method();
    const auto body = request_body(c);
    if (m == Method::POST) return pair_command(true, body);
    return Answer::ok({{"num", ble_pairs_.size()}});
  });
  add("/hr/ble/pair/#i", "R", [this](Call c) {
    const auto i = c.index("i");
    if (i >= static_cast<std::int64_t>(ble_pairs_.size())) return Answer::error(404, "no such monitor");
    const auto& m = ble_pairs_[static_cast<std::size_t>(i)];
    return Answer::ok({{"addr", m.addr}, {"name", m.name}});
  });
  add("/hr/ble/pair/clear", "C", [this](Call) {
    ble_pairs_.clear();
    return Answer::ok();
  });
}

}  // namespace velmora::sim
