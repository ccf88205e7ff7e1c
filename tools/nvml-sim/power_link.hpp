// The library's side of the driver model: with NVML_SIM_POWER_ROOT set and a scenario with a
// "power_model", every call takes a power reference on the GPUs it touches through the state
// file the driver model (nvml-sim-driver) shares, and waits while a sleeping GPU resumes.
// Without either, nothing here does anything.
#pragma once

#include "scenario.hpp"

#include <cstddef>
#include <optional>

namespace nvml_sim::power {

// Appends one line to the library's trace (the caller's trace_line).
using TraceLine = void (*)(const char *body) noexcept;

// At every nvmlInit that loaded `scenario`: joins the model under NVML_SIM_POWER_ROOT, or
// leaves it when the variable is unset or the scenario has no power model. Registers the
// session (for "session_holds_gpu"). Throws std::exception with a message that says what is
// wrong with the root.
void begin_session(const Scenario &scenario);

// At nvmlShutdown: the session no longer holds any GPU.
void end_session() noexcept;

// Seconds on the model's clock (from the driver's start), when joined.
std::optional<double> model_time() noexcept;

// A power reference on one GPU, or on every GPU, for the length of one call: taken in the
// constructor, which blocks while a GPU it covers is not active; dropped in the destructor.
class Reference {
public:
  static constexpr std::size_t kAllGpus = static_cast<std::size_t>(-1);

  Reference(const char *function, std::size_t gpu, TraceLine trace) noexcept;
  ~Reference();
  Reference(const Reference &) = delete;
  Reference &operator=(const Reference &) = delete;

private:
  void *state_ = nullptr; // the mapping the reference was taken in
  std::size_t first_ = 0;
  std::size_t end_ = 0; // first_ == end_: no reference held
};

} // namespace nvml_sim::power
