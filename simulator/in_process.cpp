#include "simulator/in_process.hpp"

#include <fmt/format.h>

#include "simulator/simulation.hpp"

namespace velmora::sim {

InProcessSimulation::InProcessSimulation()
    : simulation_(std::make_unique<Simulation>(SimulationOptions::default_world())) {
  simulation_->apply_environment();
}

InProcessSimulation::~InProcessSimulation() = default;

std::string InProcessSimulation::summary() const {
  return fmt::format("Running simulated: {} emulated BLED112 dongles, {} simulated sensors, mock servers on loopback",
                     simulation_->world().dongle_count(), simulation_->sensors().size());
}

}  // namespace velmora::sim
