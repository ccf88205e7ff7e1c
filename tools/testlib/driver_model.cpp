#include "driver_model.hpp"

#include <signal.h>
#include <time.h>

#include <sstream>

namespace e2e {

namespace {

const std::string MODEL_PROGRAM = std::string(NVML_SIM_DIR) + "/nvml-sim-driver";

} // namespace

double monotonic_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

DriverModel::DriverModel(const std::string &scenario_json) : scenario_(scenario_json) {
  root_ = temp_path("root");
  model_trace = temp_path("model-trace");
  nvml_trace = temp_path("nvml-trace");
  RunOptions m;
  m.program = MODEL_PROGRAM;
  m.args = {"--root",  root_,      "--scenario", write_temp_file(scenario_json, "scenario.json"),
            "--trace", model_trace};
  started_ = monotonic_now();
  model_ = Viewer::start(m);
  ready_ = wait_until([&] { return model_->out().find("ready\n") != std::string::npos; }, 10);
}

DriverModel::~DriverModel() {
  if (model_->running()) {
    model_->send_signal(SIGTERM);
    model_->wait_exit(5);
  }
}

std::string DriverModel::log() const {
  return model_->log();
}

RunOptions DriverModel::viewer_options(std::vector<std::string> args) const {
  RunOptions o = run_options(std::move(args), scenario_, nvml_trace);
  o.stand_in_root = root_;
  o.extra_env = {{"NVML_SIM_POWER_ROOT", root_}};
  return o;
}

std::vector<DriverModel::Change> DriverModel::changes() const {
  // "<t> power gpu=<i> bdf=<BDF> <from>-><to> reason=<why>"
  std::vector<Change> out;
  for (const std::string &line : read_lines(model_trace)) {
    std::istringstream in(line);
    double t = 0;
    std::string what, gpu, bdf, move, reason;
    if (!(in >> t >> what >> gpu >> bdf >> move) || what != "power" || gpu.rfind("gpu=", 0) != 0)
      continue;
    in >> reason;
    const size_t arrow = move.find("->");
    if (arrow == std::string::npos)
      continue;
    out.push_back({t, std::stoi(gpu.substr(4)), move.substr(0, arrow), move.substr(arrow + 2),
                   reason.rfind("reason=", 0) == 0 ? reason.substr(7) : reason});
  }
  return out;
}

std::optional<DriverModel::Change> DriverModel::first_change_to(const std::string &to, double after,
                                                                int gpu) const {
  for (const Change &c : changes())
    if (c.gpu == gpu && c.to == to && c.t > after)
      return c;
  return std::nullopt;
}

std::vector<double> DriverModel::calls(const std::string &function) const {
  std::vector<double> out;
  for (const std::string &line : read_lines(nvml_trace)) {
    std::istringstream in(line);
    double t = 0;
    std::string name;
    if (in >> t >> name && name == function)
      out.push_back(t);
  }
  return out;
}

std::vector<std::string> DriverModel::calls_between(double from, double to) const {
  std::vector<std::string> out;
  for (const std::string &line : read_lines(nvml_trace)) {
    std::istringstream in(line);
    double t = 0;
    if (in >> t && t > from && t < to)
      out.push_back(line);
  }
  return out;
}

} // namespace e2e
