// Plausible body signals of one simulated wearer, generated from a seed.
//
// `Physiology::at(t)` is a pure function of (seed, t): the same seed and time
// always give the same sample, so a test can recompute what the sensor
// recorded at any time stamp and compare a download with it. The signals
// follow a daily rhythm and slower/faster activity waves with a little
// deterministic noise: core temperature near 37 degC drifting slowly, skin
// temperature a few degrees below it, heat flux and heart rate rising with
// activity, acceleration around gravity, a battery between 3.55 V and 4.15 V.
//
// Immutable after construction; `at` may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>

namespace velmora::sim {

struct PhysiologySample {
  double core_c = 0;          // core body temperature, degC
  double skin_c = 0;          // skin temperature under the sensor, degC
  double heat_flux_w_m2 = 0;  // heat flux through the skin, W/m2
  double heart_rate_bpm = 0;  // heart rate, beats per minute
  double acc_x_g = 0;         // acceleration, g
  double acc_y_g = 0;
  double acc_z_g = 0;
  double battery_v = 0;  // battery voltage, V
  int quality = 0;       // quality of the core estimate, 0 (poor) to 4 (best)
};

// A wearer under heat stress: from `start_us` on, the core temperature
// climbs steadily from 37.2 to 39.8 degC over `ramp_s`, falls back over the
// same span and starts again, without noise (a resting wearer in a hot room
// whose estimate stays good, quality 2 or better).
struct HeatRamp {
  std::int64_t start_us = 0;
  double ramp_s = 20 * 60.0;

  static constexpr double FROM_C = 37.2;
  static constexpr double TO_C = 39.8;
  // The core temperature at `t_us` (at or after the start).
  double core_at(std::int64_t t_us) const;
};

class Physiology {
 public:
  explicit Physiology(std::uint64_t seed, std::optional<HeatRamp> heat = std::nullopt);

  // The sample at a device time stamp (microseconds since 1970-01-01 UTC).
  PhysiologySample at(std::int64_t t_us) const;
  std::uint64_t seed() const { return seed_; }

 private:
  // Uniform noise in [-1, 1], a pure function of (seed, time, channel).
  double noise(std::int64_t t_us, std::uint64_t channel) const;
  double activity(double t_s) const;

  std::uint64_t seed_;
  std::optional<HeatRamp> heat_;
  double phase_day_;
  double phase_activity_;
  double phase_fast_;
  double phase_battery_;
  double core_base_c_;
  double rest_hr_bpm_;
};

}  // namespace velmora::sim
