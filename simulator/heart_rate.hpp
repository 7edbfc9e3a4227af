// The heart-rate side of a simulated sensor: the monitors in the room around
// it, the ANT and BLE scans for them, the pairing lists, and its resources
// ("/hr/..."), which the sensor registers as its "hr" group as it does the
// storage's.
//
// Which resources exist depends on the firmware's heart-rate support: ANT
// and BLE ("/hr/ant/scan", "/hr/ant/pair", "/hr/ble/scan", "/hr/ble/pair",
// each pairing list with "/clear"), ANT only ("/hr/scan", "/hr/pair" with or
// without "/hr/pair/clear"), or none. A scan finds one more monitor per poll
// and ends after `scan_polls` polls; a pairing list holds at most
// `MAX_PAIRED_MONITORS` monitors.
//
// Thread safety: none; the owning sensor model serialises all calls,
// including its route handlers.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "simulator/sensor_answer.hpp"

namespace velmora::sim {

enum class HrSupport { AntAndBle, AntOnly, AntOnlyNoClear, None };

// A heart-rate monitor in the room. ANT monitors carry the device number as
// the sensor reports it (signed 16-bit) and the transmission type; BLE
// monitors an address of 12 hex digits and a name.
struct HrMonitor {
  bool ble = false;
  int dev_number = 0;
  int tx_type = 1;
  std::string addr;
  std::string name;

  // The 20-bit extended ANT id: high nibble of tx_type above the 16-bit number.
  int extended_ant_id() const;
};

class HeartRateModel {
 public:
  static constexpr std::size_t MAX_PAIRED_MONITORS = 8;

  using LogFn = std::function<void(int level, std::string message)>;

  HeartRateModel(std::vector<HrMonitor> room, int scan_polls, LogFn log = {});

  // A paired monitor is in the room: the sensor measures a heart rate.
  bool paired_monitor_in_room() const;
  // Forgets every paired monitor (a factory reset).
  void clear_pairs();

  // Adds the resources for the firmware's support to `module`, handlers
  // without locking.
  void add_routes(quarnel_firmware_api::RestModule& module, HrSupport support);

 private:
  struct Scan {
    bool scanning = false;
    int polls = 0;
  };
  std::vector<HrMonitor> room(bool ble) const;
  int found(const Scan& scan, bool ble) const;
  Answer scan_poll(Scan& scan, bool ble);
  Answer pair_command(bool ble, const Json& body);
  static Json ant_entry(const HrMonitor& m);
  void log(int level, std::string message) const;

  std::vector<HrMonitor> room_;
  int scan_polls_;
  LogFn log_;
  Scan ant_scan_, ble_scan_;
  std::vector<HrMonitor> ant_pairs_, ble_pairs_;
};

}  // namespace velmora::sim
