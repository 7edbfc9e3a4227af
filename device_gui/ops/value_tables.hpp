// The value tables of the sensor's settings that several operations show or
// write: the algorithm mode ("hrmode" of "/device/settings"), what the ANT
// Moxy profile carries ("antmox"), and the wearer's sex ("sex" of
// "/user/settings") and wearing position ("pos" of "/cbta/settings").
//
// Each entry has its name, its number on the device and the text users see
// (`desc`; for `Sex` and `Position` the name itself). The device info
// read-out shows the texts; the settings dialogs list them and write the
// numbers.
//
// Pure data and lookups; call from any thread.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace device_gui::ops {

struct ValueEntry {
  std::string_view name;
  int value;
  std::string_view desc;
};

// In value order: HRavail 0, HRthres 1, FixedLow 2, FixedHigh 3.
enum class AlgoMode : int { HRavail = 0, HRthres = 1, FixedLow = 2, FixedHigh = 3 };
// CoreTemp 0, Disabled 1, SkinTemp 2.
enum class MoxyMode : int { CoreTemp = 0, Disabled = 1, SkinTemp = 2 };
enum class Sex : int { male = 0, female = 1 };
enum class Position : int { wrist = 0, arm = 1, chest = 2 };

// The tables, in value order.
std::span<const ValueEntry> algo_modes();
std::span<const ValueEntry> moxy_modes();
std::span<const ValueEntry> sexes();
std::span<const ValueEntry> positions();
// The order the settings dialog lists the Moxy modes in: CoreTemp, SkinTemp, Disabled.
std::span<const ValueEntry> moxy_modes_ui_ordered();

// The entry of a device number; ValueError "<value> is not a valid <Table>"
// for a number outside the table (a sensor newer than the program, or a
// broken one).
const ValueEntry& algo_mode(long long value);
const ValueEntry& moxy_mode(long long value);
const ValueEntry& sex(long long value);
const ValueEntry& position(long long value);

}  // namespace device_gui::ops
