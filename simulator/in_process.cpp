/*
 * Owns one Simulation built from the default world options and writes its settings into the
 * process environment right after construction, before the program reads them.
 */
#include "simulator/in_process.hpp"

#include <fmt/format.h>

#include "simulator/simulation.hpp"

namespace velmora::sim {

InProcessSimulation::InProcessSimulation()
    : simulation_(std::make_unique<Simulation>(SimulationOptions::default_world())) {
  simulation_->apply_environment();
}

namespace {

// The same world with another dongle count and every sensor advertising the byte-stream service.
SimulationOptions default_world_with(std::size_t dongles) {
  auto options = SimulationOptions::default_world();
  options.dongles = dongles;
  // The library's sample tool scans for the byte-stream service.
  for (auto& sensor : options.sensors) sensor.advertises_byte_stream = true;
  return options;
}

}  // namespace

InProcessSimulation::InProcessSimulation(std::size_t dongles)
    : simulation_(std::make_unique<Simulation>(default_world_with(dongles))) {
  simulation_->apply_environment();
}

// Defined here, where Simulation is a complete type, so the unique_ptr can destroy it.
InProcessSimulation::~InProcessSimulation() = default;

std::string InProcessSimulation::summary() const {
  return fmt::format("Running simulated: {} emulated BLED112 dongles, {} simulated sensors, mock servers on loopback",
                     simulation_->world().dongle_count(), simulation_->sensors().size());
}

}  // namespace velmora::sim
