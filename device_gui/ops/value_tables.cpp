/*
 * Fixed tables of the sensor's enumerated settings, with lookups by device number. Each table is a
 * constexpr array in value order; the accessors return spans over it. The per-table lookups share
 * one linear search that throws ValueError naming the table when the number is absent.
 */
#include "device_gui/ops/value_tables.hpp"

#include <array>
#include <string>

#include "firmware_api/core/errors.hpp"

namespace device_gui::ops {

namespace {

constexpr std::array<ValueEntry, 4> ALGO_MODES{{
    {"HRavail", 0, "Switch upon HR availability"},
    {"HRthres", 1, "Switch upon HR threshold"},
    {"FixedLow", 2, "Always low activity"},
    {"FixedHigh", 3, "Always high activity"},
}};
constexpr std::array<ValueEntry, 3> MOXY_MODES{{
    {"CoreTemp", 0, "Core on tHb and SmO2"},
    {"Disabled", 1, "Disabled"},
    {"SkinTemp", 2, "Core on tHb, skin on SmO2"},
}};
// Copies of the MOXY_MODES entries, reordered; the numbers read 0, 2, 1 and the names and texts
// match the value-ordered table.
constexpr std::array<ValueEntry, 3> MOXY_MODES_UI_ORDERED{{MOXY_MODES[0], MOXY_MODES[2], MOXY_MODES[1]}};
constexpr std::array<ValueEntry, 2> SEXES{{{"male", 0, "male"}, {"female", 1, "female"}}};
constexpr std::array<ValueEntry, 3> POSITIONS{{{"wrist", 0, "wrist"}, {"arm", 1, "arm"}, {"chest", 2, "chest"}}};

// First match wins; for example, `moxy_mode(5)` throws "5 is not a valid MoxyMode".
const ValueEntry& lookup(std::span<const ValueEntry> table, long long value, std::string_view table_name) {
  for (const auto& entry : table) {
    if (entry.value == value) return entry;
  }
  throw quarnel_firmware_api::ValueError(std::to_string(value) + " is not a valid " + std::string(table_name));
}

}  // namespace

// The arrays live for the whole program, so the spans and the entry references from the lookups
// stay valid.
std::span<const ValueEntry> algo_modes() { return ALGO_MODES; }
std::span<const ValueEntry> moxy_modes() { return MOXY_MODES; }
std::span<const ValueEntry> sexes() { return SEXES; }
std::span<const ValueEntry> positions() { return POSITIONS; }
std::span<const ValueEntry> moxy_modes_ui_ordered() { return MOXY_MODES_UI_ORDERED; }

const ValueEntry& algo_mode(long long value) { return lookup(ALGO_MODES, value, "AlgoMode"); }
const ValueEntry& moxy_mode(long long value) { return lookup(MOXY_MODES, value, "MoxyMode"); }
const ValueEntry& sex(long long value) { return lookup(SEXES, value, "Sex"); }
const ValueEntry& position(long long value) { return lookup(POSITIONS, value, "Position"); }

}  // namespace device_gui::ops
