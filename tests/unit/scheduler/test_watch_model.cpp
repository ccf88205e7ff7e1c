// A model test of the power watch: a seeded random walk over everything the watch reads (the
// runtime status files, the utilizations, NVML failing to open, GPUs not found again by bus id,
// lost, refused or lost at attach, or answering only errors, the wall clock jumping, the process
// stalling), through the real gate, watch, readers
// and NVML table on fake clocks. A walk is a series of episodes, each a start-up, random steps
// and a close in whatever state the walk reached. After every idle pass:
//   - no NVML call while every GPU's last status read was suspended or suspending;
//   - NVML taken back by the deadline when a GPU stays active after it was let go;
//   - a GPU woken while in use shows live data within about a second (once it can: NVML opens,
//     the GPU is found and answers; one let go while its last query said lost is asked again
//     only once NVML opens), woken straight from off or, as the kernel does, through `resuming`;
//   - no panel drawn live after its GPU's last query said it is lost, and a live panel shows
//     what its GPU reads;
//   - while let go, a status none of the four states for over about a second takes NVML back,
//     and NVML is not let go again until that status reads a state;
//   - with every GPU that is read idle and reading a power state, NVML is let go within the
//     gate's wait: a GPU that is not read (lost, not found, not attached, "no data") never keeps
//     the others awake, counted apart beside one not attached and beside one with no data;
//   - a GPU not attached shows the word of its last handle query's error, NVML open or let go;
//   - a GPU that can be attached is, within the retry period while NVML is open, and at once
//     when NVML opens after a wake;
//   - a GPU whose every query fails is not drawn live once that has lasted over a second;
//   - a close in any state closes NVML once if it was open, and logs "Exiting." once.
// Each seed prints how often each rule was armed (its condition came to hold), and every CI
// seed must arm every rule. So that they are, the walk is shaped like a laptop's day: the driver
// powers an idle GPU off soon after it is let go, a GPU that is off is mostly woken, for use,
// and most wakes pass through `resuming`; one of two GPUs may never sleep (it drives a display);
// one of two GPUs may be refused its handle or lost at attach; and a fault (lost, not found,
// answering only errors, nvmlInit failing) ends more often than it begins.
//
// A failure names the seed, episode, step, rule, state and last steps. Replay it with
//   OSTREL_MODEL_SEED=<seed> unit_scheduler --gtest_filter='WatchModel.*'
// (OSTREL_MODEL_STEPS sets the number of steps per seed, for longer walks by hand).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/lifecycle.hpp"
#include "app/state.hpp"
#include "scheduler/idle.hpp"
#include "scheduler/power_gate.hpp"
#include "scheduler/power_watch.hpp"
#include "support/fake_nvml.hpp"
#include "support/test_env.hpp"
#include "telemetry/nvml_loader.hpp"
#include "telemetry/nvml_reader.hpp"
#include "watch_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using ostrel::g_state;
using ostrel::PanelLook;

constexpr double PASS_COST = 10e-6;
constexpr double NEVER = -std::numeric_limits<double>::infinity();

// What the rules allow. "About a second" for a GPU woken in use and for a status that cannot be
// read; a GPU not found again is looked for every few seconds, a lost one asked once a second.
constexpr double LIVE_WITHIN_S = 1.0;
constexpr double BLIND_WITHIN_S = 1.0;
constexpr double REFIND_EVERY_S = 5.0;
constexpr double LOST_ASK_EVERY_S = 1.0;
constexpr double SLOW_OPEN_S = 1.2; // how long a slow nvmlInit keeps the thread
// The shape of the walk: episodes of 20 steps and up to this many more; how often an episode
// has two GPUs; and how often one of two is refused its handle, or lost, at start-up.
constexpr size_t EPISODE_STEPS = 250;
constexpr double TWO_GPUS = 0.8;
constexpr double START_REFUSED = 0.75;
// The watch acts at its reads: polls while NVML is open, status reads (further apart) while it
// is closed. A change is seen at the next read and acted on at most one read later.
constexpr double SLACK_S =
    2 * std::max(ostrel::DEFAULT_POLL_INTERVAL, ostrel::STATUS_READ_S) + 0.05;

using watch_test::g_mono;
using watch_test::g_wall;
using watch_test::write;
constexpr auto fake_sleep = watch_test::advance;
void slow_init() {
  fake_sleep(SLOW_OPEN_S);
}

// --- The GPUs' side: what the files and NVML say -------------------------------------------

enum class Status { active, suspended, suspending, resuming, unreadable, unknown, gone };
const char *const STATUS_NAMES[] = {"active",     "suspended", "suspending", "resuming",
                                    "unreadable", "unknown",   "gone"};
const char *name(Status s) {
  return STATUS_NAMES[static_cast<int>(s)];
}
bool sane(Status s) {
  return s <= Status::resuming;
}
bool off(Status s) {
  return s == Status::suspended || s == Status::suspending;
}

const char *name(PanelLook l) {
  switch (l) {
  case PanelLook::live:
    return "live";
  case PanelLook::paused:
    return "paused";
  case PanelLook::asleep:
    return "asleep";
  case PanelLook::waking:
    return "waking";
  case PanelLook::lost:
    return "lost";
  case PanelLook::no_access:
    return "no access";
  case PanelLook::no_power:
    return "no power";
  case PanelLook::not_attached:
    return "error";
  case PanelLook::no_data:
    return "no data";
  }
  return "?";
}
const char *name(ostrel::GateState s) {
  switch (s) {
  case ostrel::GateState::open:
    return "open";
  case ostrel::GateState::released:
    return "released";
  case ostrel::GateState::asleep:
    return "asleep";
  }
  return "?";
}

struct Gpu {
  std::string bus_id; // sysfs form
  Status status = Status::active;
  double status_since = 0.0;
  double bad_since = NEVER;   // since when the status has been none of the four states
  unsigned util = 0, mem = 0; // what NVML reads; 0 and 0 is idle
  double in_use_since = NEVER;
  bool lost = false; // NVML answers NVML_ERROR_GPU_IS_LOST
  double back_since = NEVER;
  bool hidden = false;       // not found by its bus id
  bool never_sleeps = false; // its status stays active (it drives a display), one of two
  double found_since = NEVER;
  // What a handle query by index answers: an error while it is refused (or lost) at attach.
  nvmlReturn_t attach_rc = NVML_SUCCESS;
  double attach_ok_since = NEVER; // that error ended
  bool failing = false;           // every query fails with "Unknown Error"
  double failing_since = NEVER;
  // Seen from the viewer's side: a handle query by index succeeded in this episode (when), and
  // what the last one answered.
  bool attached = false;
  double attached_at = NEVER;
  nvmlReturn_t last_handle_rc = NVML_SUCCESS;
  // Seen from the viewer's side.
  Status last_read = Status::active; // at the watch's last read of the status file
  bool last_query_lost = false;      // its last NVML query got NVML_ERROR_GPU_IS_LOST
  bool let_go_unread = false;        // NVML was last let go while its panel said it is not read
  // NVML opened again after it was let go while this GPU's last query said lost (or its panel
  // said it is not read): the GPU can be seen back only by asking, from then on.
  double opened_lost_at = NEVER;
  double woke_at = NEVER; // turned active from an off state the viewer could see; else NEVER
  bool woke_through_resuming = false; // that wake came through `resuming`
  bool live_since_woke = false;       // drawn live since that wake
  bool from_off = false;              // off, then nothing but `resuming` since
  bool read_off = false;              // the viewer read it off since NVML last closed
  // NVML opened again while this status had not been readable for over BLIND_WITHIN_S, and it
  // still is not: the GPUs must not be let go.
  bool back_while_bad = false;
};

struct World {
  std::vector<Gpu> gpus;
  bool init_ok = true;
  double init_ok_since = NEVER;
  bool slow_open = false;
  double closed_at = NEVER;  // NVML last closed by letting go
  double opened_at = NEVER;  // NVML last opened (at start-up, or taken back)
  double idle_since = NEVER; // every GPU read idle (or not read), NVML open, since then
};

// The fake's own table, which the recording one below forwards to.
ostrel::NvmlApi g_fake_api;
World *g_world = nullptr;

// Every device query passes through here on its way to the fake, so that the model knows what
// each GPU's last query said.
template <auto Member, typename... A> nvmlReturn_t recorded(nvmlDevice_t dev, A... args) {
  const nvmlReturn_t rc = (g_fake_api.*Member)(dev, args...);
  const auto i =
      static_cast<size_t>(reinterpret_cast<const char *>(dev) - fakenvml::detail::handle_slots);
  if (g_world && i < g_world->gpus.size())
    g_world->gpus[i].last_query_lost = rc == NVML_ERROR_GPU_IS_LOST;
  return rc;
}

// The handle query by index, likewise: whether the GPU is attached, and the last answer.
nvmlReturn_t recorded_handle(unsigned index, nvmlDevice_t *dev) {
  const nvmlReturn_t rc = g_fake_api.device_get_handle_by_index(index, dev);
  if (g_world && index < g_world->gpus.size()) {
    Gpu &g = g_world->gpus[index];
    g.last_handle_rc = rc;
    if (rc == NVML_SUCCESS && !g.attached) {
      g.attached = true;
      g.attached_at = g_mono;
    }
    if (rc == NVML_ERROR_GPU_IS_LOST)
      g.last_query_lost = true;
  }
  return rc;
}

// The word a panel not attached shows for its handle query's error.
PanelLook refused_look(nvmlReturn_t rc) {
  switch (rc) {
  case NVML_ERROR_NO_PERMISSION:
    return PanelLook::no_access;
  case NVML_ERROR_INSUFFICIENT_POWER:
    return PanelLook::no_power;
  case NVML_ERROR_GPU_IS_LOST:
    return PanelLook::lost;
  default:
    return PanelLook::not_attached;
  }
}
bool refused(PanelLook l) {
  return l == PanelLook::no_access || l == PanelLook::no_power || l == PanelLook::not_attached;
}

void install_recording_table() {
  using ostrel::NvmlApi;
  g_fake_api = ostrel::nvml();
  NvmlApi api = g_fake_api;
  api.device_get_handle_by_index = &recorded_handle;
  api.device_get_name = &recorded<&NvmlApi::device_get_name>;
  api.device_get_enforced_power_limit = &recorded<&NvmlApi::device_get_enforced_power_limit>;
  api.device_get_power_management_limit = &recorded<&NvmlApi::device_get_power_management_limit>;
  api.device_get_temperature_threshold = &recorded<&NvmlApi::device_get_temperature_threshold>;
  api.device_get_memory_info = &recorded<&NvmlApi::device_get_memory_info>;
  api.device_get_utilization_rates = &recorded<&NvmlApi::device_get_utilization_rates>;
  api.device_get_temperature = &recorded<&NvmlApi::device_get_temperature>;
  api.device_get_power_usage = &recorded<&NvmlApi::device_get_power_usage>;
  api.device_get_fan_speed = &recorded<&NvmlApi::device_get_fan_speed>;
  api.device_get_pci_info = &recorded<&NvmlApi::device_get_pci_info>;
  ostrel::nvml_install_for_testing(api);
}

// The look a panel is drawn with, as the frame draws it.
PanelLook look(size_t i) {
  return ostrel::panel_look(i);
}

// splitmix64: the same numbers from a seed on every platform.
struct Rng {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  double uniform(double a, double b) {
    return a + (b - a) * static_cast<double>(next() >> 11) * 0x1.0p-53;
  }
  bool chance(double p) { return uniform(0, 1) < p; }
};

// The rules, for counting how often each was armed.
enum class Rule {
  no_call_while_off,
  deadline,
  live_after_wake,
  live_after_resuming,
  not_live_when_lost,
  live_shows_reading,
  blind_takes_back,
  blind_held_open,
  idle_let_go,
  idle_let_go_beside_unread,
  idle_let_go_beside_not_attached,
  idle_let_go_beside_no_data,
  word_while_not_attached,
  attached_once_it_can,
  not_live_without_answers,
  close_once,
  count
};
constexpr size_t RULES = static_cast<size_t>(Rule::count);
const char *const RULE_NAMES[RULES] = {"no NVML call while off",
                                       "deadline",
                                       "live after a wake",
                                       "live after resuming",
                                       "not live when lost",
                                       "live shows reading",
                                       "blind takes back",
                                       "blind held open",
                                       "idle let go",
                                       "idle let go beside one not read",
                                       "idle let go beside one not attached",
                                       "idle let go beside one with no data",
                                       "word kept while not attached (let go)",
                                       "attached once it can be",
                                       "not live without answers",
                                       "close once"};
constexpr size_t MAX_GPUS = 2;
constexpr size_t GLOBAL = MAX_GPUS; // the slot of a rule about all GPUs at once

class Model {
public:
  Model(uint64_t seed, fs::path root) : seed_(seed), rng_{seed}, root_(std::move(root)) {}

  // Episodes until `steps` steps have run; false, with `failure` set, at the first broken rule.
  bool walk(int steps) {
    steps_ = steps;
    while (step_ < steps) {
      ++episode_;
      const int length = 20 + static_cast<int>(rng_.below(EPISODE_STEPS));
      // Mostly two GPUs: most rules about a GPU not read need another that is.
      start(rng_.chance(TWO_GPUS) ? 2 : 1);
      bool ok = true;
      for (int k = 0; k < length && step_ < steps && ok; ++k, ++step_)
        ok = random_step();
      ok = ok && close();
      finish();
      if (!ok)
        return false;
    }
    return true;
  }

  std::string failure;
  // How often each rule's condition came to hold (one for each time it began to hold, per GPU).
  std::array<int, RULES> armed{};

private:
  void arm(Rule r, size_t slot, bool on) {
    bool &was = armed_now_[static_cast<size_t>(r)][slot];
    if (on && !was)
      ++armed[static_cast<size_t>(r)];
    was = on;
  }

  // --- the world -------------------------------------------------------------------------

  double now() const { return g_mono; }

  fs::path status_path(const Gpu &g) const { return watch_test::status_path(root_, g.bus_id); }

  void set_status(size_t i, Status s) {
    Gpu &g = world_.gpus[i];
    const fs::path p = status_path(g);
    fs::remove_all(p);
    static const char *const WORDS[] = {"error\n", "unsupported\n", "", "on\n", "activ"};
    if (sane(s))
      write(p, std::string(name(s)) + "\n");
    else if (s == Status::unknown)
      write(p, WORDS[rng_.below(std::size(WORDS))]);
    else if (s == Status::unreadable)
      fs::create_directories(p); // open works, read fails
    if (s == g.status)
      return;
    const Status was = g.status;
    g.status = s;
    g.status_since = now();
    if (sane(s)) {
      g.bad_since = NEVER;
      g.back_while_bad = false;
    } else if (sane(was))
      g.bad_since = now();
    // Woken, as far as the viewer can know: NVML is open, or it saw the GPU off. Straight from
    // off, or the kernel's own path: off, resuming, active.
    const bool from_off = off(was) || (was == Status::resuming && g.from_off);
    g.woke_at = s == Status::active && from_off && (fake_->open || g.read_off) ? now() : NEVER;
    g.woke_through_resuming = g.woke_at != NEVER && was == Status::resuming;
    g.live_since_woke = false;
    g.from_off = off(s) || (s == Status::resuming && from_off);
  }

  // What NVML answers for the GPU: its utilization, or lost for every query; found by its bus
  // id unless hidden.
  void apply_nvml(size_t i) {
    const Gpu &g = world_.gpus[i];
    fakenvml::FakeGpu &f = fake_->gpus[i];
    char id[32];
    std::snprintf(id, sizeof id, "00000000:%02X:00.0", static_cast<unsigned>(i + 1));
    f.bus_id = g.hidden ? "00000000:7F:00.0" : id;
    f.handle_rc = g.attach_rc;
    if (g.lost || g.failing) {
      const fakenvml::Fail l = fakenvml::fail(g.lost ? NVML_ERROR_GPU_IS_LOST : NVML_ERROR_UNKNOWN);
      f.name = {l};
      f.enforced_limit_mw = {l};
      f.slowdown_c = {l};
      f.memory = {l};
      f.utilization = {l};
      f.temperature_c = {l};
      f.power_mw = {l};
      f.fan_pct = {l};
      return;
    }
    f.name = {"Laptop GPU"};
    f.enforced_limit_mw = {80000};
    f.slowdown_c = {87};
    f.memory = {fakenvml::mem(8 * fakenvml::GIB, fakenvml::GIB / 2)};
    f.utilization = {fakenvml::util(g.util, g.mem)};
    f.temperature_c = {45};
    f.power_mw = {9000};
    f.fan_pct = {30};
  }

  // A stall moves both clocks with no pass in between (the process was not run): the model's
  // own times move along, so that the rules count only time the viewer had.
  void shift(double dt) {
    auto move = [dt](double &t) {
      if (t != NEVER)
        t += dt;
    };
    for (Gpu &g : world_.gpus) {
      for (double *t :
           {&g.status_since, &g.bad_since, &g.in_use_since, &g.back_since, &g.found_since,
            &g.woke_at, &g.opened_lost_at, &g.attach_ok_since, &g.failing_since, &g.attached_at})
        move(*t);
    }
    move(world_.init_ok_since);
    move(world_.closed_at);
    move(world_.opened_at);
    move(world_.idle_since);
  }

  // --- one step: a change of the world, then idle passes for a while ----------------------

  bool random_step() {
    std::ostringstream what;
    // The driver powers an idle GPU off a few seconds after NVML lets go of it.
    if (g_state.power.on && !fake_->open)
      for (size_t k = 0; k < world_.gpus.size(); ++k) {
        const Gpu &o = world_.gpus[k];
        if (o.status == Status::active && o.util == 0 && !o.never_sleeps && rng_.chance(0.5)) {
          set_status(k, Status::suspended);
          what << "GPU " << k << " powered off; ";
        }
      }
    const size_t kind = rng_.below(100);
    size_t i = rng_.below(world_.gpus.size());
    // A GPU that never sleeps (it drives a display) keeps its status: such steps go to the other.
    if (kind < 40 && world_.gpus[i].never_sleeps)
      i = 1 - i;
    // A GPU refused (or lost) at attach is the one such steps are about: mostly mended within
    // its episode, so that its attach is seen.
    for (size_t k = 0; k < world_.gpus.size(); ++k)
      if (kind >= 70 && kind < 74 && world_.gpus[k].attach_rc != NVML_SUCCESS)
        i = k;
    Gpu &g = world_.gpus[i];
    if (kind < 40) {
      static const Status PICK[] = {Status::active,     Status::active,     Status::suspended,
                                    Status::suspended,  Status::suspending, Status::resuming,
                                    Status::unreadable, Status::unknown,    Status::gone};
      // A GPU that is off is woken half the time: the wakes are what most rules are about.
      const Status s =
          off(g.status) && rng_.chance(0.5) ? Status::active : PICK[rng_.below(std::size(PICK))];
      const bool wake = s == Status::active && off(g.status);
      if (wake && rng_.chance(0.7)) {
        // The kernel's path: resuming for a moment, then active.
        const double resume = rng_.uniform(0.05, 0.8);
        set_status(i, Status::resuming);
        if (!run(resume))
          return false;
        what << "GPU " << i << " status resuming, " << resume << " s later ";
      } else {
        what << "GPU " << i << " status ";
      }
      set_status(i, s);
      what << name(s);
      // A GPU is mostly woken because something uses it.
      if (wake && g.util == 0 && rng_.chance(0.8)) {
        g.util = 1 + static_cast<unsigned>(rng_.below(100));
        g.in_use_since = now();
        apply_nvml(i);
        what << " and in use, " << g.util << " %";
      }
    } else if (kind < 70) {
      const bool busy = rng_.chance(0.5);
      const unsigned u = busy ? static_cast<unsigned>(rng_.below(101)) : 0;
      const unsigned m = busy ? static_cast<unsigned>(rng_.below(101)) : 0;
      const bool was_busy = g.util > 0;
      g.util = u;
      g.mem = m;
      if (u > 0 && !was_busy)
        g.in_use_since = now();
      apply_nvml(i);
      what << "GPU " << i << " utilization " << u << " %, memory " << m << " %";
    } else if (kind < 90 && !recovers(kind < 74   ? g.lost || g.attach_rc != NVML_SUCCESS
                                      : kind < 80 ? g.failing
                                      : kind < 84 ? g.hidden
                                                  : !world_.init_ok)) {
      what << "nothing fails";
    } else if (kind < 74 && g.attach_rc != NVML_SUCCESS && !g.lost) {
      // Refused at attach: mended (a permission granted, a cable plugged in), or refused anew.
      static const nvmlReturn_t CODES[] = {NVML_ERROR_NO_PERMISSION, NVML_ERROR_INSUFFICIENT_POWER,
                                           NVML_ERROR_UNKNOWN};
      if (rng_.chance(0.25)) {
        g.attach_rc = CODES[rng_.below(std::size(CODES))];
        what << "GPU " << i << " refused its handle with " << g.attach_rc;
      } else {
        g.attach_rc = NVML_SUCCESS;
        g.attach_ok_since = now();
        what << "GPU " << i << " may be attached";
      }
      apply_nvml(i);
    } else if (kind < 74) {
      g.lost = !g.lost;
      if (!g.lost) {
        g.back_since = now();
        if (g.attach_rc != NVML_SUCCESS) { // lost at attach: its handle is had from now on
          g.attach_rc = NVML_SUCCESS;
          g.attach_ok_since = now();
        }
      }
      apply_nvml(i);
      what << "GPU " << i << (g.lost ? " lost" : " back from lost");
    } else if (kind < 80) {
      g.failing = !g.failing;
      if (g.failing)
        g.failing_since = now();
      else
        g.back_since = now();
      apply_nvml(i);
      what << "GPU " << i << (g.failing ? " answers only errors" : " answers again");
    } else if (kind < 84 && !g.attached) {
      // Found by its index at attach: the bus id it gives then is the one the watch goes by.
      what << "nothing fails";
    } else if (kind < 84) {
      g.hidden = !g.hidden;
      if (!g.hidden)
        g.found_since = now();
      apply_nvml(i);
      what << "GPU " << i << (g.hidden ? " not found by bus id" : " found by bus id again");
    } else if (kind < 90) {
      world_.init_ok = !world_.init_ok;
      fake_->init_rc = world_.init_ok ? NVML_SUCCESS : NVML_ERROR_DRIVER_NOT_LOADED;
      if (world_.init_ok)
        world_.init_ok_since = now();
      what << (world_.init_ok ? "nvmlInit works" : "nvmlInit fails");
    } else if (kind < 93) {
      world_.slow_open = !world_.slow_open;
      fake_->on_init = world_.slow_open ? slow_init : nullptr;
      what << (world_.slow_open ? "nvmlInit slow" : "nvmlInit quick");
    } else if (kind < 97) {
      const double jump = rng_.uniform(-7200, 7200);
      g_wall += jump;
      what << "wall clock jumps " << jump << " s";
    } else {
      const double stall = rng_.uniform(0.2, 20);
      fake_sleep(stall);
      shift(stall);
      what << "stalled " << stall << " s";
    }
    static const double RUN[] = {0.02, 0.06, 0.15, 0.5, 1.2, 3.0, 8.0, 20.0};
    const double for_s = RUN[rng_.below(std::size(RUN))] * rng_.uniform(0.5, 1.5);
    what << ", then " << for_s << " s";
    history_.push_back(what.str());
    if (history_.size() > 12)
      history_.erase(history_.begin());
    return run(for_s);
  }

  // A fault (a GPU lost or not found, nvmlInit failing) ends whenever its step comes, and begins
  // only at some: most of the time the GPUs can be read, as on a real machine, so that the rules
  // about GPUs that can be read are armed often.
  bool recovers(bool faulty) { return faulty || rng_.chance(0.35); }

  // Idle passes for `seconds`; false at the first broken rule.
  bool run(double seconds) {
    const double end = now() + seconds;
    while (now() < end)
      if (!pass())
        return false;
    return true;
  }

  // One idle pass, then the rules.
  bool pass() {
    // GPUs that could be attached before this pass: one attached in it (at a wake) arms the rule.
    for (size_t i = 0; i < world_.gpus.size(); ++i)
      attachable_[i] = can_attach(world_.gpus[i]);
    const bool closed = ostrel::power_watch_closed();
    const double last_poll = g_state._last_poll;
    const fakenvml::Calls calls = fake_->calls;
    const bool was_open = fake_->open;
    ostrel::idle();
    const bool polled = g_state._last_poll != last_poll;
    if (closed && polled)
      for (Gpu &g : world_.gpus) {
        g.last_read = g.status;
        g.read_off = g.read_off || off(g.status);
      }
    const bool called = !(fake_->calls == calls);
    bool ok = true;
    const bool all_read_off = std::all_of(world_.gpus.begin(), world_.gpus.end(),
                                          [](const Gpu &g) { return off(g.last_read); });
    arm(Rule::no_call_while_off, GLOBAL, closed && all_read_off);
    if (closed && called && all_read_off)
      ok = fail("an NVML call while every GPU's last status read was suspended or suspending");
    // A panel that says "lost" is not watched: it neither holds NVML nor is held for.
    if (was_open && !fake_->open) {
      for (size_t i = 0; i < world_.gpus.size(); ++i)
        if (world_.gpus[i].back_while_bad && !ostrel::unreadable_look(look(i)))
          ok = ok && fail("NVML closed again while GPU " + std::to_string(i) +
                          "'s status had still not read sanely");
      world_.closed_at = now();
      for (size_t i = 0; i < world_.gpus.size(); ++i)
        world_.gpus[i].let_go_unread = ostrel::unreadable_look(look(i));
      for (Gpu &g : world_.gpus) {
        g.last_read = Status::active; // nothing read yet in this closed spell
        g.read_off = false;
        // A wake that was shown live is over once the GPUs are let go again (they were idle):
        // a use after that, with no new wake, is the deadline's to catch.
        if (g.live_since_woke)
          g.woke_at = NEVER;
      }
    }
    if (!was_open && fake_->open) {
      world_.opened_at = now();
      for (Gpu &g : world_.gpus)
        if (g.last_query_lost || g.let_go_unread)
          g.opened_lost_at = now();
      for (Gpu &g : world_.gpus)
        g.back_while_bad =
            !sane(g.status) && std::max(g.bad_since, world_.closed_at) <= now() - BLIND_WITHIN_S;
    }
    for (size_t i = 0; i < world_.gpus.size(); ++i) {
      if (ostrel::unreadable_look(look(i)))
        world_.gpus[i].back_while_bad = false; // not watched while not read; blind again if read
      arm(Rule::blind_held_open, i, world_.gpus[i].back_while_bad);
    }
    ok = ok && check(polled);
    fake_sleep(PASS_COST);
    return ok;
  }

  static bool can_attach(const Gpu &g) {
    return !g.attached && g.attach_rc == NVML_SUCCESS && g.attach_ok_since != NEVER;
  }

  double slack() const { return SLACK_S + (world_.slow_open ? SLOW_OPEN_S : 0.0); }
  // When a reopen can next succeed: nvmlInit working, plus the retry wait after a failure.
  double open_possible() const { return world_.init_ok_since + ostrel::REOPEN_RETRY_S; }

  bool check(bool polled) {
    const double t = now();
    const bool nvml_open = fake_->open;
    const bool let_go = g_state.power.on && !nvml_open;
    if (!idle_let_go(t))
      return false;
    for (size_t i = 0; i < world_.gpus.size(); ++i) {
      const Gpu &g = world_.gpus[i];
      const PanelLook l = look(i);
      std::ostringstream why;
      if (nvml_open && l == PanelLook::live)
        world_.gpus[i].live_since_woke = true;
      arm(Rule::not_live_when_lost, i, g.last_query_lost);
      arm(Rule::live_shows_reading, i, nvml_open && l == PanelLook::live);
      if (g.last_query_lost && l == PanelLook::live)
        return fail(panel(i) + " drawn live after its GPU's last query said it is lost");
      // A query that fails keeps the value before it, until the GPU says "no data".
      if (polled && nvml_open && l == PanelLook::live && !g.failing) {
        const ostrel::GPUSample &s = g_state.gpu_samples[i];
        if (s.utilization != g.util || s.memory_util != g.mem) {
          why << panel(i) << " drawn live with " << s.utilization.value_or(-1) << " % / "
              << s.memory_util.value_or(-1) << " % but its GPU reads " << g.util << " % / " << g.mem
              << " %";
          return fail(why.str());
        }
      }
      // Not attached: the word of the last handle query's error, whether NVML is open or let go.
      if (!g.attached && g.last_handle_rc != NVML_SUCCESS) {
        arm(Rule::word_while_not_attached, i, let_go);
        if (l != refused_look(g.last_handle_rc))
          return fail(panel(i) + " " + name(l) + " while its GPU is not attached (" +
                      name(refused_look(g.last_handle_rc)) + " expected)");
      }
      // Attached once it can be: within the retry period while NVML is open, at once when NVML
      // opens after a wake.
      arm(Rule::attached_once_it_can, i, can_attach(g) || attachable_[i]);
      if (can_attach(g) && nvml_open &&
          t > std::max(g.attach_ok_since + ostrel::ATTACH_RETRY_S, world_.opened_at) + slack())
        return fail(panel(i) + " " + name(l) + ", its GPU still not attached " +
                    seconds(t - g.attach_ok_since) + " after it could be, NVML open for " +
                    seconds(t - world_.opened_at));
      // Every query failing for over a second: "no data", never live with the values before.
      const bool no_answers = g.failing && g.attached && !g.lost && !g.hidden && nvml_open;
      arm(Rule::not_live_without_answers, i, no_answers);
      if (no_answers && l == PanelLook::live &&
          t > std::max({g.failing_since, world_.opened_at, g.attached_at,
                        g.found_since + REFIND_EVERY_S}) +
                  ostrel::NO_DATA_AFTER_S + slack())
        return fail(panel(i) + " drawn live while every query of its GPU has failed for " +
                    seconds(t - std::max(g.failing_since, world_.opened_at)));
      // Never blind: a status that cannot be read while let go takes NVML back.
      const bool watched = !ostrel::unreadable_look(l);
      arm(Rule::blind_takes_back, i, let_go && watched && world_.init_ok && !sane(g.status));
      if (let_go && watched && world_.init_ok && !sane(g.status) &&
          t > std::max(std::max(g.bad_since, world_.closed_at) + BLIND_WITHIN_S, open_possible()) +
                  slack())
        return fail("NVML still closed while GPU " + std::to_string(i) + "'s status has read " +
                    name(g.status) + " for " +
                    seconds(t - std::max(g.bad_since, world_.closed_at)));
      // A GPU that stays on after NVML was closed is taken back by the deadline.
      const bool stays_on = let_go && watched && world_.init_ok && g.status == Status::active &&
                            g.status_since <= world_.closed_at;
      arm(Rule::deadline, i, stays_on);
      if (stays_on &&
          t > std::max(world_.closed_at + ostrel::SUSPEND_DEADLINE_S, open_possible()) + slack())
        return fail("NVML still closed " + seconds(t - world_.closed_at) +
                    " after letting go, GPU " + std::to_string(i) + " active throughout");
      // A GPU woken while in use shows live data within about a second. One whose last query
      // said lost, or let go while its panel said it is not read (not found, "no data"), is not
      // asked while NVML is closed (asking would wake every GPU, and a GPU not read does not keep
      // the others from being let go): it is seen back once NVML opens.
      const bool owed_live = g.woke_at != NEVER && g.util > 0 &&
                             g.in_use_since <= g.woke_at + LIVE_WITHIN_S && !g.lost && !g.hidden &&
                             !g.failing && g.attached && world_.init_ok &&
                             (nvml_open || (!g.last_query_lost && !g.let_go_unread));
      arm(g.woke_through_resuming ? Rule::live_after_resuming : Rule::live_after_wake, i,
          owed_live);

      if (owed_live) {
        const double ready =
            std::max({g.woke_at, g.in_use_since, g.back_since + LOST_ASK_EVERY_S,
                      g.opened_lost_at + LOST_ASK_EVERY_S, g.found_since + REFIND_EVERY_S,
                      g.attached_at, open_possible()});
        const bool live = l == PanelLook::live && nvml_open && t - g_state._last_poll <= slack();
        if (t > ready + LIVE_WITHIN_S + slack() && !live)
          return fail(panel(i) + " " + name(l) + ", not live, " + seconds(t - g.woke_at) +
                      " after its GPU woke in use" + (nvml_open ? "" : " (NVML closed)"));
      }
    }
    return true;
  }

  // Every GPU that is read reads idle (0 % and 0 % memory) and a power state, and each of the
  // others is not read at all: NVML is let go within the gate's wait (3, 30 or 300 s after the
  // tries before). A GPU that is not read, whatever its status file says, keeps nobody awake.
  // With none read, NVML stays open to look for them.
  bool idle_let_go(double t) {
    // NVML open, whether or not the watch is on: every GPU can power off here, so the watch
    // must be on once some GPU is read.
    bool any_read = false, any_unread = false, any_refused = false, any_no_data = false;
    bool all_idle = fake_->open;
    for (size_t i = 0; i < world_.gpus.size() && all_idle; ++i) {
      const Gpu &g = world_.gpus[i];
      if (ostrel::unreadable_look(look(i))) {
        any_unread = true;
        any_refused = any_refused || refused(look(i));
        any_no_data = any_no_data || look(i) == PanelLook::no_data;
        continue;
      }
      any_read = true;
      all_idle = look(i) == PanelLook::live && !g.lost && !g.hidden && !g.failing && g.util == 0 &&
                 g.mem == 0 && sane(g.status);
    }
    const bool owed = all_idle && any_read;
    if (!owed)
      world_.idle_since = NEVER;
    else if (world_.idle_since == NEVER)
      world_.idle_since = t;
    arm(Rule::idle_let_go, GLOBAL, owed && !any_unread);
    arm(Rule::idle_let_go_beside_unread, GLOBAL, owed && any_unread);
    arm(Rule::idle_let_go_beside_not_attached, GLOBAL, owed && any_refused);
    arm(Rule::idle_let_go_beside_no_data, GLOBAL, owed && any_no_data);
    const double wait = g_state.power.gate.let_go_after();
    if (owed && t > world_.idle_since + wait + slack())
      return fail("NVML still open " + seconds(t - world_.idle_since) +
                  " with every GPU read idle" +
                  (any_unread ? " beside a GPU that is not read" : "") + " (the wait is " +
                  seconds(wait) + ")");
    return true;
  }

  // --- start and close ---------------------------------------------------------------------

  void start(int n) {
    watch_test::reset_clocks();
    testenv::enter({watch_test::fake_monotonic, watch_test::fake_wall, fake_sleep});
    ostrel::_signal_pending = false;
    fs::remove_all(root_);
    fake_ = std::make_unique<fakenvml::FakeNvml>(n);
    world_ = World{};
    g_world = &world_;
    for (int k = 0; k < n; ++k) {
      Gpu g;
      char id[32];
      std::snprintf(id, sizeof id, "0000:%02x:00.0", k + 1);
      g.bus_id = id;
      watch_test::gpu_files(root_, id);
      world_.gpus.push_back(g);
      apply_nvml(static_cast<size_t>(k));
    }
    if (n == 2 && rng_.chance(0.4))
      world_.gpus[rng_.below(2)].never_sleeps = true;
    // One of two without a handle at attach: refused, or lost.
    if (n == 2 && rng_.chance(START_REFUSED)) {
      static const nvmlReturn_t CODES[] = {NVML_ERROR_NO_PERMISSION, NVML_ERROR_INSUFFICIENT_POWER,
                                           NVML_ERROR_UNKNOWN, NVML_ERROR_GPU_IS_LOST};
      const size_t k = rng_.below(2);
      Gpu &g = world_.gpus[k];
      g.attach_rc = CODES[rng_.below(std::size(CODES))];
      g.lost = g.attach_rc == NVML_ERROR_GPU_IS_LOST;
      apply_nvml(k);
    }
    world_.opened_at = now();
    fake_->install();
    install_recording_table();
    watch_test::start_watch(n, root_);
    history_.clear();
    armed_now_ = {};
  }

  // A close request, by a key, a signal or the window's close button, in whatever state the
  // walk reached: NVML closed once if it was open, "Exiting." once, nothing polled.
  bool close() {
    const bool open = fake_->open;
    const fakenvml::Calls calls = fake_->calls;
    testenv::g_log.clear();
    const size_t how = rng_.below(3);
    history_.push_back(how == 0 ? "close by key" : how == 1 ? "close by signal" : "close button");
    ++armed[static_cast<size_t>(Rule::close_once)];
    if (how == 0)
      ostrel::shutdown();
    else if (how == 1)
      ostrel::_signal_pending = true;
    else
      ostrel::on_close();
    for (int k = 0; k < 20; ++k) {
      ostrel::idle();
      fake_sleep(0.005);
    }
    ostrel::cleanup_once(); // after the main loop, and once more for good measure
    ostrel::cleanup_once();
    fakenvml::Calls expected = calls;
    expected.shutdown += open ? 1 : 0;
    if (testenv::count_message("INFO: Exiting.") != 1)
      return fail("\"Exiting.\" logged " +
                  std::to_string(testenv::count_message("INFO: Exiting.")) + " times at a close");
    if (testenv::count_message("INFO: NVML shutdown") != (open ? 1 : 0) || fake_->open)
      return fail(std::string("a close with NVML ") + (open ? "open" : "closed") +
                  " logged \"NVML shutdown\" " +
                  std::to_string(testenv::count_message("INFO: NVML shutdown")) + " times");
    if (!(fake_->calls == expected))
      return fail("NVML calls at a close other than one shutdown (shutdown calls " +
                  std::to_string(fake_->calls.shutdown - calls.shutdown) + ")");
    return true;
  }

  void finish() {
    g_world = nullptr;
    fakenvml::FakeNvml::uninstall();
    fake_.reset();
    ostrel::_signal_pending = false;
    testenv::leave();
    fs::remove_all(root_);
  }

  // --- reporting ---------------------------------------------------------------------------

  static std::string seconds(double s) {
    std::ostringstream o;
    o.precision(3);
    o << std::fixed << s << " s";
    return o.str();
  }
  static std::string panel(size_t i) { return "panel " + std::to_string(i); }

  bool fail(const std::string &rule) {
    std::ostringstream o;
    o << "seed " << seed_ << ", episode " << episode_ << ", step " << step_
      << " (t=" << seconds(now() - 5000.0) << "): " << rule << "\n  gate "
      << name(g_state.power.gate.state) << ", watch " << (g_state.power.on ? "on" : "off")
      << ", NVML " << (fake_->open ? "open" : "closed") << ", nvmlInit "
      << (world_.init_ok ? "works" : "fails") << (world_.slow_open ? " (slow)" : "") << "\n";
    for (size_t i = 0; i < world_.gpus.size(); ++i) {
      const Gpu &g = world_.gpus[i];
      o << "  GPU " << i << ": status " << name(g.status) << " (last read " << name(g.last_read)
        << "), " << g.util << " % / " << g.mem << " %" << (g.lost ? ", lost" : "")
        << (g.hidden ? ", not found by bus id" : "") << "; panel " << name(look(i)) << "\n";
    }
    o << "  last steps:\n";
    for (const std::string &h : history_)
      o << "    " << h << "\n";
    o << "  replay: OSTREL_MODEL_SEED=" << seed_ << " OSTREL_MODEL_STEPS=" << steps_
      << " unit_scheduler --gtest_filter='WatchModel.*'";
    failure = o.str();
    return false;
  }

  uint64_t seed_;
  Rng rng_;
  fs::path root_;
  World world_;
  std::unique_ptr<fakenvml::FakeNvml> fake_;
  std::vector<std::string> history_;
  int episode_ = 0;
  int step_ = 0;
  int steps_ = 0;
  std::array<std::array<bool, MAX_GPUS + 1>, RULES> armed_now_{};
  std::array<bool, MAX_GPUS> attachable_{};
};

uint64_t env_number(const char *variable, uint64_t fallback) {
  const char *v = std::getenv(variable);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

TEST(WatchModel, RandomWalksKeepEveryRule) {
  const uint64_t one = env_number("OSTREL_MODEL_SEED", 0);
  const int steps = static_cast<int>(env_number("OSTREL_MODEL_STEPS", 1500));
  // Fixed, so that a run in CI is the same every time; 17, 23, 27 and 35 once found faults, 5
  // and 8 find a `resuming` read that forgets the GPU was off.
  std::vector<uint64_t> seeds = {1, 2, 3, 4, 5, 8, 17, 23, 27, 35};
  if (one)
    seeds = {one};
  const fs::path root = fs::temp_directory_path() / ("ostrel-model-" + std::to_string(getpid()));
  for (uint64_t seed : seeds) {
    Model m(seed, root);
    if (!m.walk(steps))
      ADD_FAILURE() << m.failure;
    std::ostringstream counts;
    for (size_t r = 0; r < RULES; ++r)
      counts << (r ? ", " : "") << RULE_NAMES[r] << " " << m.armed[r];
    std::printf("seed %llu, rules armed: %s\n", static_cast<unsigned long long>(seed),
                counts.str().c_str());
    // A rule never armed checks nothing: every CI seed must arm every one.
    if (!one) {
      for (size_t r = 0; r < RULES; ++r)
        EXPECT_GT(m.armed[r], 0) << "seed " << seed << " never arms \"" << RULE_NAMES[r] << "\"";
    }
  }
}

} // namespace
