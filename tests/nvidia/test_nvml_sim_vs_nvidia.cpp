// The simulator against every libnvidia-ml.so.1 NVIDIA ships in Debian, call for call, where
// the real library can answer on a machine without a driver: nvmlShutdown and every other call
// of the loader's table before any nvmlInit, nvmlInit_v2 (the driver is not loaded), the same
// calls after that failed init, the plain nvmlInit, and nvmlErrorString for every code. The
// simulator runs a scenario whose nvmlInit fails as the real one does here. Each library is
// loaded in a child process of its own, so none sees another's symbols.
//
// Where the real libraries themselves differ (older drivers have no text yet for codes that
// later headers added), the simulator answers as the newest one, as our error table does.

#include "support/nvidia_files.hpp"
#include "telemetry/nvml_api.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Output buffers for the calls, filled with a pattern first, so that a call that writes through
// an output pointer shows.
constexpr int kBuffers = 4;
constexpr unsigned char kPattern = 0xA5;
alignas(16) unsigned char g_buffers[kBuffers][512];

template <typename T> T argument(int &next) {
  if constexpr (std::is_same_v<T, nvmlDevice_t>)
    return nullptr; // before a successful init there is no handle to give
  else if constexpr (std::is_pointer_v<T>)
    return reinterpret_cast<T>(g_buffers[next++ % kBuffers]);
  else
    return T{};
}

// "<rc>, outputs untouched" or "<rc>, outputs written".
template <typename... A> std::string call(nvmlReturn_t (*f)(A...)) {
  std::memset(g_buffers, kPattern, sizeof g_buffers);
  [[maybe_unused]] int next = 0; // unused by calls without pointers
  const nvmlReturn_t rc = f(argument<A>(next)...);
  bool written = false;
  for (const auto &buffer : g_buffers)
    for (const unsigned char byte : buffer)
      written = written || byte != kPattern;
  return std::to_string(rc) + (written ? ", outputs written" : ", outputs untouched");
}

template <typename F> struct ReturnsCode : std::false_type {};
template <typename... A> struct ReturnsCode<nvmlReturn_t (*)(A...)> : std::true_type {};

// One line for the call of `symbol`, if it is a call that returns a code (nvmlErrorString is
// asked separately, for every code).
template <typename F>
void ask(void *lib, const std::string &when, const char *symbol, std::vector<std::string> &out) {
  if constexpr (ReturnsCode<F>::value) {
    const auto f = reinterpret_cast<F>(dlsym(lib, symbol));
    out.push_back(when + ": " + symbol + " -> " + (f ? call(f) : "not exported"));
  }
}

// Every entry of the loader's table but init, under each of its names.
void sweep(void *lib, const std::string &when, std::vector<std::string> &out) {
#define OSTREL_NVML_SWEEP(member, preferred, fallback, signature)                                  \
  if (std::string_view(#member) != "init") {                                                       \
    ask<std::type_identity_t<signature>>(lib, when, preferred, out);                               \
    if (std::string_view(preferred) != fallback)                                                   \
      ask<std::type_identity_t<signature>>(lib, when, fallback, out);                              \
  }
  OSTREL_NVML_FUNCTIONS(OSTREL_NVML_SWEEP)
#undef OSTREL_NVML_SWEEP
}

// What one library answers, one line per call, in a fixed order.
std::vector<std::string> answers(void *lib) {
  std::vector<std::string> out;
  using Init = nvmlReturn_t (*)();
  auto init = [&](const char *symbol) {
    const auto f = reinterpret_cast<Init>(dlsym(lib, symbol));
    out.push_back(std::string(symbol) + " -> " + (f ? std::to_string(f()) : "not exported"));
  };
  sweep(lib, "before any init", out);
  init("nvmlInit_v2");
  sweep(lib, "after nvmlInit_v2 failed", out);
  init("nvmlInit");
  init("nvmlShutdown");
  using ErrorString = const char *(*)(nvmlReturn_t);
  const auto error_string = reinterpret_cast<ErrorString>(dlsym(lib, "nvmlErrorString"));
  std::vector<int> codes = {INT_MIN, -1, 998, 999, 1000, INT_MAX};
  for (int code = 0; code <= 40; ++code)
    codes.push_back(code);
  for (const int code : codes) {
    const char *text = error_string ? error_string(code) : nullptr;
    out.push_back("nvmlErrorString(" + std::to_string(code) + ") -> " +
                  (text ? "\"" + std::string(text) + "\"" : "NULL"));
  }
  return out;
}

// answers() of the library at `path`, in a child process with `env` set; a failure to load or
// a crash is one line saying so.
std::vector<std::string>
answers_in_child(const std::string &path,
                 const std::vector<std::pair<std::string, std::string>> &env) {
  int fds[2];
  if (pipe(fds) != 0)
    return {"pipe failed"};
  // Nothing buffered may be left for the child to print again: NVIDIA's nvmlInit forks too
  // (to load the kernel module), and its children exit through exit(), which flushes.
  std::cout.flush();
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    for (const auto &[name, value] : env)
      setenv(name.c_str(), value.c_str(), 1);
    std::string text;
    if (void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
      for (const std::string &line : answers(lib))
        text += line + "\n";
    } else {
      text = std::string("cannot load: ") + dlerror() + "\n";
    }
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0)
        _exit(1);
      done += static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    lines.push_back("the child ended with status " + std::to_string(status));
  return lines;
}

// The simulator's answers, with a scenario whose nvmlInit fails as the real one does here.
const std::vector<std::string> &simulator_answers() {
  static const std::vector<std::string> sim = [] {
    const fs::path scenario =
        fs::temp_directory_path() / ("ostrel-sim-vs-nvidia-" + std::to_string(getpid()) + ".json");
    std::ofstream(scenario) << R"({"init_error": )" << NVML_ERROR_DRIVER_NOT_LOADED << "}\n";
    std::vector<std::string> lines = answers_in_child(
        NVML_SIM_PATH, {{"NVML_SIM_SCENARIO", scenario.string()}, {"NVML_SIM_TRACE", ""}});
    fs::remove(scenario);
    return lines;
  }();
  return sim;
}

// Each entry of the loader's table in one library: "member: preferred <name>", "member: fallback
// <name>", or, resolved false, nvidia_files::unresolved()'s line.
struct Resolution {
  std::string line;
  bool resolved;
};
std::vector<Resolution> resolution(const std::string &path) {
  std::vector<Resolution> out;
  void *lib = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!lib)
    return {{std::string("cannot load: ") + dlerror(), false}};
#define OSTREL_NVML_RESOLUTION(member, preferred, fallback, signature)                             \
  if (dlsym(lib, preferred))                                                                       \
    out.push_back({#member ": preferred " preferred, true});                                       \
  else if (dlsym(lib, fallback))                                                                   \
    out.push_back({#member ": fallback " fallback, true});                                         \
  else                                                                                             \
    out.push_back({nvidia_files::unresolved(#member, preferred, fallback), false});
  OSTREL_NVML_FUNCTIONS(OSTREL_NVML_RESOLUTION)
#undef OSTREL_NVML_RESOLUTION
  dlclose(lib);
  return out;
}

// The simulator against one library. Against the newest, every answer must be the same. Against
// an older one, the answers where it agrees with the newest must be the simulator's too, and
// those where it does not (texts for codes it does not know yet, names it does not export) are
// listed in the output: the simulator keeps to the newest library.
class nvml_sim_vs_nvidia : public ::testing::TestWithParam<nvidia_files::Files> {};

TEST_P(nvml_sim_vs_nvidia, answers_like_the_library_without_a_driver) {
  const nvidia_files::Files &library = GetParam();
  const nvidia_files::Files &newest_library = nvidia_files::newest_library();
  for (const nvidia_files::Files *f : {&library, &newest_library}) {
    const std::string missing = nvidia_files::missing(*f);
    ASSERT_TRUE(missing.empty()) << missing;
  }
  const std::string name = "NVIDIA's " + nvidia_files::describe(library);
  SCOPED_TRACE(name);
  std::cout << name << "\n";
  const bool is_newest = &library == &newest_library;
  if (!is_newest)
    std::cout << "the newest, which the simulator answers as: "
              << nvidia_files::describe(newest_library) << "\n";

  // Every entry of the table has one of its names in the library.
  for (const Resolution &entry : resolution(nvidia_files::library(library))) {
    std::cout << "  " << entry.line << "\n";
    EXPECT_TRUE(entry.resolved) << name << ": the loader's " << entry.line << " in "
                                << nvidia_files::library(library);
  }

  const std::vector<std::string> theirs = answers_in_child(nvidia_files::library(library), {});
  const std::vector<std::string> newest =
      is_newest ? theirs : answers_in_child(nvidia_files::library(newest_library), {});
  const std::vector<std::string> &sim = simulator_answers();
  // The library answered at all: loaded, and without a driver to open.
  ASSERT_NE(std::find(theirs.begin(), theirs.end(), "nvmlInit_v2 -> 9"), theirs.end())
      << name << ": nvmlInit_v2 did not answer NVML_ERROR_DRIVER_NOT_LOADED\n"
      << testing::PrintToString(theirs);
  ASSERT_EQ(sim.size(), theirs.size()) << "simulator:\n"
                                       << testing::PrintToString(sim) << "\n"
                                       << name << ":\n"
                                       << testing::PrintToString(theirs);
  ASSERT_EQ(newest.size(), theirs.size()) << testing::PrintToString(newest);
  std::vector<std::string> otherwise;
  for (std::size_t i = 0; i < sim.size(); ++i) {
    if (is_newest || theirs[i] == newest[i]) {
      EXPECT_EQ(sim[i], theirs[i]) << "the simulator (left) and " << name;
    } else {
      otherwise.push_back(theirs[i] + "   (the newest: " + newest[i] + ")");
    }
  }
  if (!otherwise.empty()) {
    std::cout << "where " << library.id << " answers otherwise than the newest ("
              << otherwise.size() << "):\n";
    for (const std::string &line : otherwise)
      std::cout << "  " << line << "\n";
  }
}

// Named by the list's ids, e.g. Debian/nvml_sim_vs_nvidia.<test>/tesla_470.
std::string test_name(const ::testing::TestParamInfo<nvidia_files::Files> &info) {
  std::string name = info.param.id;
  for (char &c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)))
      c = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Debian, nvml_sim_vs_nvidia, ::testing::ValuesIn(nvidia_files::kLibraries),
                         test_name);

} // namespace
