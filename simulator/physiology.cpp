/*
 * Generates one wearer's signals as pure functions of a seed and a time. The constructor chains
 * splitmix64 from the seed to fix the phases, the base core temperature and the resting heart
 * rate. at() combines a daily sine, an activity level built from two waves, and per-channel hashed
 * noise. When a HeatRamp is set, it replaces the core temperature from its start on.
 */
#include "simulator/physiology.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velmora::sim {

namespace {

std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// A uniform number in [0, 1) from a hash.
double unit(std::uint64_t h) { return static_cast<double>(h >> 11) * (1.0 / 9007199254740992.0); }

constexpr double kTwoPi = 2.0 * std::numbers::pi;

}  // namespace

double HeatRamp::core_at(std::int64_t t_us) const {
  // Triangle wave: elapsed time in ramps, taken mod 2, rises from 0 to 1 and falls back. With
  // ramp_s 1200 and 1800 s elapsed, cycles is 1.5, rise is 0.5 and the core is 38.5 degC. The 1 ms
  // floor avoids division by zero, and times before the start give FROM_C.
  const double cycles = static_cast<double>(t_us - start_us) / 1e6 / std::max(ramp_s, 1e-3);
  const double within = std::fmod(std::max(cycles, 0.0), 2.0);
  const double rise = within <= 1.0 ? within : 2.0 - within;
  return FROM_C + (TO_C - FROM_C) * rise;
}

Physiology::Physiology(std::uint64_t seed, std::optional<HeatRamp> heat) : seed_(seed), heat_(heat) {
  // The order of these draws fixes each value, so reordering them changes every seed's wearer.
  std::uint64_t h = splitmix64(seed);
  phase_day_ = unit(h) * kTwoPi;
  h = splitmix64(h);
  phase_activity_ = unit(h) * kTwoPi;
  h = splitmix64(h);
  phase_fast_ = unit(h) * kTwoPi;
  h = splitmix64(h);
  phase_battery_ = unit(h) * kTwoPi;
  h = splitmix64(h);
  core_base_c_ = 36.75 + 0.3 * unit(h);
  h = splitmix64(h);
  rest_hr_bpm_ = 55.0 + 15.0 * unit(h);
}

double Physiology::noise(std::int64_t t_us, std::uint64_t channel) const {
  // Shifting the channel into the top byte gives each channel its own noise at the same time
  // stamp.
  const std::uint64_t h = splitmix64(seed_ ^ splitmix64(static_cast<std::uint64_t>(t_us) ^ (channel << 56)));
  return unit(h) * 2.0 - 1.0;
}

double Physiology::activity(double t_s) const {
  // A slow wave (about 50 min) with a faster one (about 7 min) on top.
  const double slow = 0.5 + 0.5 * std::sin(kTwoPi * t_s / 3000.0 + phase_activity_);
  const double fast = 0.5 + 0.5 * std::sin(kTwoPi * t_s / 420.0 + phase_fast_);
  return std::clamp(0.75 * slow * slow + 0.25 * fast * slow, 0.0, 1.0);
}

PhysiologySample Physiology::at(std::int64_t t_us) const {
  const double t_s = static_cast<double>(t_us) / 1e6;
  const double a = activity(t_s);
  const double day = std::sin(kTwoPi * t_s / 86400.0 + phase_day_);

  PhysiologySample s;
  s.core_c = core_base_c_ + 0.3 * day + 0.6 * a + 0.02 * noise(t_us, 1);
  s.skin_c = s.core_c - 3.2 - 1.1 * a + 0.3 * day + 0.05 * noise(t_us, 2);
  s.heat_flux_w_m2 = 35.0 + 90.0 * a + 4.0 * noise(t_us, 3);
  s.heart_rate_bpm = rest_hr_bpm_ + 85.0 * a + 2.0 * noise(t_us, 4);
  // Gravity along -z with a slow tilt, movement scaled by activity.
  const double tilt = 0.25 * std::sin(kTwoPi * t_s / 900.0 + phase_fast_);
  s.acc_x_g = tilt + 0.4 * a * noise(t_us, 5);
  s.acc_y_g = 0.1 * day + 0.4 * a * noise(t_us, 6);
  s.acc_z_g = -std::sqrt(std::max(0.0, 1.0 - tilt * tilt)) + 0.4 * a * noise(t_us, 7);
  // Charge runs down over a week-long cycle.
  s.battery_v = 3.55 + 0.6 * (0.5 + 0.5 * std::cos(kTwoPi * t_s / (7 * 86400.0) + phase_battery_));
  // Truncation gives 3 or 4 at rest (a = 0) and 0 or 1 at full activity (a = 1).
  s.quality = std::clamp(static_cast<int>(4.0 - 3.0 * a + 0.5 * noise(t_us, 8)), 0, 4);
  // Only the core is overridden: skin_c was already derived from the unramped core.
  if (heat_ && t_us >= heat_->start_us) {
    s.core_c = heat_->core_at(t_us);
    s.quality = std::max(s.quality, 2);
  }
  return s;
}

}  // namespace velmora::sim
