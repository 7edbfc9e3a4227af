// The one narrow entry to the simulated world for programs that run it in
// their own process (`velmora --simulate`, `velmora-cli ... --simulate`):
// start the default world, point every VELMORA_* setting at it, and say so.
// The programs include only this header, not the whole simulator.
//
// Threads: start and destroy on one thread (the program's main thread). The
// handle owns the world; destroying it stops the world (dongles hung up,
// servers closed), so keep it alive for as long as the program talks to it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace velmora::sim {

class Simulation;

class InProcessSimulation {
 public:
  // Starts the default world and applies its settings to the process
  // environment before anything reads them. Throws what the world's start
  // throws (a pty or a server that cannot be opened).
  InProcessSimulation();
  // The default world with `dongles` emulated dongles whose sensors also
  // advertise the byte-stream service (for the library's sample tool, which
  // works with exactly one dongle and scans for that service).
  explicit InProcessSimulation(std::size_t dongles);
  ~InProcessSimulation();
  InProcessSimulation(const InProcessSimulation&) = delete;
  InProcessSimulation& operator=(const InProcessSimulation&) = delete;

  // "Running simulated: N emulated BLED112 dongles, M simulated sensors, mock
  // servers on loopback" for the log or standard error.
  std::string summary() const;

 private:
  std::unique_ptr<Simulation> simulation_;
};

}  // namespace velmora::sim
