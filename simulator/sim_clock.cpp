/*
 * Reads the machine's wall clock in microseconds since the Unix epoch.
 */
#include "simulator/sim_clock.hpp"

namespace velmora::sim {

std::int64_t SystemClock::now_us() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace velmora::sim
