// The NVML session (NVMLManager, process-wide) and one reader per selected GPU (NVMLReader):
// attach, limits, and every later reading. No drawing and no scheduling here. Every query has
// a fixed fallback, so no single failure stops the program.
#pragma once

#include <optional>
#include <string>

#include "base/flap_log.hpp"
#include "telemetry/gpu_sample.hpp"
#include "telemetry/nvml_api.hpp"

namespace ostrel {

class NVMLManager {
public:
  NVMLManager() = delete;

  // Opens the session once; on failure returns false with a description of the error.
  static bool init(std::string &error);
  // Closes the session if open; logs "NVML shutdown" when it does. Never fails.
  static void shutdown();
  // Number of GPUs, 0 when the count cannot be obtained.
  static int device_count();
  // Closing and opening again while the GPUs may sleep: shutdown and init without their log
  // lines (the caller logs why). Readers must drop their handles while the session is closed.
  static void close_quietly();
  static bool open_quietly(std::string &error);

  static bool _inited;
  // What the last open met: NVML_SUCCESS, NVML's code, or NVML_ERROR_LIBRARY_NOT_FOUND when the
  // library could not be loaded at all. Start-up shows the cause in the window.
  static nvmlReturn_t last_open_code;
};

// The utilization query of one read as NVML gave it, before any smoothing: smoothed values
// only ever approach 0, and an idle GPU reads exactly 0.
struct RawUtilization {
  bool ok = false; // the query succeeded
  unsigned gpu = 0, memory = 0;
};

// Where a reader stands with its GPU. Every change is made by NVMLReader::_enter, and only
// by it:
//   live         -> lost          a poll in which nothing answers and NVML says "GPU is lost"
//   live         -> no_data       every query has failed for over NO_DATA_AFTER_S
//   no_data      -> lost          as from live
//   lost/no_data -> live          the first answer
//   not_attached -> live          a handle at last (the rest of the attach with it)
//   not_attached -> lost          the handle query says "GPU is lost"
//   not_attached -> not_attached  the handle query fails with another code than before
// A reader starts live and init() may move it to not_attached or lost.
enum class ReaderState {
  live,         // read at every poll; a query that fails keeps the value before it
  not_attached, // the handle query at attach failed (not with "GPU is lost"): `attach_error`
  lost,         // NVML said the GPU is lost, and nothing has answered since
  no_data,      // every query has failed, whatever the codes, for over NO_DATA_AFTER_S
};

class NVMLReader {
public:
  explicit NVMLReader(int gpu_index);

  // Attaches to the GPU and gives its first sample; never fails (defaults when attach fails).
  // A handle query that fails (but with "GPU is lost") logs one WARNING and leaves the reader
  // not attached, with `attach_error` saying why; read() tries again every ATTACH_RETRY_S.
  GPUSample init();
  // The next sample from a poll; `prev` is not changed. A metric whose query fails keeps its
  // previous value, absent while the GPU has never given it. `raw`, when given, gets the
  // utilization as read. A GPU that is lost, or that answers only errors, is asked only once
  // every LOST_RETRY_S, and one not attached once every ATTACH_RETRY_S; between those polls
  // the sample keeps its values and NVML is not called.
  GPUSample read(std::optional<double> alpha, const GPUSample &prev, RawUtilization *raw = nullptr);

  // Asks NVML for the GPU's PCI bus id (into `bus_id`); false when it cannot be had.
  bool find_bus_id();
  // After NVML was closed and opened again: the handle anew, found by `bus_id` (NVML's index
  // order is not promised from one session to the next). False, with no handle, when the GPU
  // is not found; its reads then fail like any other and keep the last values.
  bool reattach();
  // While NVML is closed: no handle, so that nothing reads through a stale one; failures from
  // before do not count on after.
  void detach() {
    handle.reset();
    _failing_since.reset();
  }

  // The power limit in watts, the one place it is asked: the enforced limit; the management
  // limit only while the enforced one has never answered; else `known`, the limit as it was.
  double _power_limit(double known);
  // The power limit of this read's sample, from the previous one's.
  double _next_power_limit(double prev_limit, bool attached_now, bool answered);
  void _read_name();    // the device's name, or "GPU n" when it cannot be had
  bool _retry_handle(); // a lost GPU without a handle: by bus id when known, else by index
  // The handle by index after a failed attach; on success the rest of the attach (name, bus
  // id), live. False, the state following the new answer, when it fails again.
  bool _try_attach();
  void _attached(); // what follows a handle at attach: the name and the bus id
  // One handle query by this reader's index; NVML_ERROR_FUNCTION_NOT_FOUND where the library
  // lacks the function.
  nvmlReturn_t _handle_by_index(nvmlDevice_t &dev) const;
  // The one place the state changes: `next` (with `why`, the code behind a state not live),
  // the time of the next try for a state not live, and the line that says so once per change,
  // or, while the GPU flaps, the lines that sum the changes up (FlapLog).
  void _enter(ReaderState next, nvmlReturn_t why = NVML_SUCCESS);
  void _log_change(ReaderState from) const; // the line of one change, to `state`
  void _tell_flaps(double now);             // a summary of a spell's changes, when one is due
  void _log_flaps(const FlapLog::Summary &summary, const char *span, const char *tail);
  // The panel's word for `state`, for the log: "live", "lost", "no data", and for a GPU not
  // attached "no access", "no power" or "error".
  const char *state_word() const;
  const char *_bus_id_text() const;                   // for the log: NVML's bus id, or "unknown"
  double _get_temp_limit(double default_limit) const; // degrees Celsius

  std::optional<nvmlDevice_t> handle;
  int gpu_index;
  std::u32string name;
  std::string bus_id; // NVML's form, "00000000:01:00.0"; empty until find_bus_id
  ReaderState state = ReaderState::live;
  // Why the reader is not attached: the code of the last handle query, while `state` is
  // not_attached; NVML_SUCCESS otherwise.
  nvmlReturn_t attach_error = NVML_SUCCESS;
  // The last real failure of a poll that got no answer, or of the handle query: what the
  // lines about a state not live name.
  nvmlReturn_t last_error = NVML_SUCCESS;
  // Monotonic seconds at which the last sample (the attach's or a read's) began: its age, which
  // the redraw decision measures, must not follow changes of the system time.
  double read_at = 0.0;
  // Counts the changes of `state` (and of `attach_error` while not attached): a caller that
  // notes it before a read sees whether the read changed what the panel shows.
  unsigned changes = 0;
  double _retry_at = 0.0;          // monotonic seconds; a GPU not live is not asked before then
  double _limit_due = 0.0;         // monotonic seconds; the power limit is asked again from then on
  bool _enforced_answered = false; // the enforced power limit has answered at least once
  FlapLog _flaps;
  std::string _flap_words; // the states entered since the last summary, "no data/live"
  // Monotonic time of the first of the polls in a row that got no answer at all; absent
  // while the GPU answers.
  std::optional<double> _failing_since;
};

// How long a lost GPU is left alone between two tries: a GPU that fell off the bus comes back
// only after a reset, and asking it at every poll would only cost driver time.
inline constexpr double LOST_RETRY_S = 1.0;
// How long a GPU that could not be attached is left alone between two tries (one handle query
// each): a permission or a power cable is mended by hand, not within a second.
inline constexpr double ATTACH_RETRY_S = 3.0;
// How long every query of a GPU may fail before its panel says "no data": long enough for the
// odd poll that fails whole (a timeout), short enough that stale values are not shown as live.
inline constexpr double NO_DATA_AFTER_S = 1.0;

// How often a known power limit is asked again: a laptop's enforced limit changes while it runs.
inline constexpr double POWER_LIMIT_REFRESH_S = 1.0;

} // namespace ostrel
