// The simulator's model of the driver's runtime power management (nvml-sim-driver), for tests
// and benchmarks of the viewer on a laptop: it runs beside the viewer, writes the sysfs and
// procfs files that the viewer is given in place of the machine's, and traces when each GPU
// powers off and on, and why.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e.hpp"

namespace e2e {

class DriverModel {
public:
  // Starts the model on `scenario_json` (a scenario with "power_model") and waits for it to be
  // ready; ready() says whether it came up.
  explicit DriverModel(const std::string &scenario_json);
  ~DriverModel(); // SIGTERM, then waits
  DriverModel(const DriverModel &) = delete;
  DriverModel &operator=(const DriverModel &) = delete;

  bool ready() const { return ready_; }
  // The folder standing for / that the model writes its files in (sysfs and procfs).
  const std::string &root() const { return root_; }
  std::string log() const; // the model's standard error
  // Monotonic seconds (the traces' clock) at which the model was started: the scenario's 0 s
  // lies between this and when it said it was ready.
  double started() const { return started_; }

  // Options to run the viewer on the same scenario, seeing the model's tree and sharing its
  // state, with its NVML calls traced to nvml_trace.
  RunOptions viewer_options(std::vector<std::string> args = {}) const;

  // A status change of a GPU in the model's trace.
  struct Change {
    double t;
    int gpu;
    std::string from, to, reason;
  };
  std::vector<Change> changes() const;
  // The first change of `gpu` to `to` after `after`.
  std::optional<Change> first_change_to(const std::string &to, double after = 0, int gpu = 0) const;

  // The viewer's NVML calls, from its trace: the times of `function`'s calls, and every line
  // in (from, to).
  std::vector<double> calls(const std::string &function) const;
  std::vector<std::string> calls_between(double from, double to) const;

  std::string model_trace, nvml_trace;

private:
  std::string scenario_, root_;
  std::unique_ptr<Viewer> model_;
  double started_ = 0;
  bool ready_ = false;
};

// Monotonic seconds, the clock of the simulator's traces.
double monotonic_now();

} // namespace e2e
