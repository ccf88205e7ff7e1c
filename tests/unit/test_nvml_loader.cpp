// The loader's own design, through the real loading path: each case runs the program's start-up
// (run_main, on the recording GL stand-in) in a child process whose library search path holds
// one library under the name libnvidia-ml.so.1, and looks at what the child logged, which NVML
// names it called (the simulator's trace) and how it ended. A child process per case, because
// the library is loaded once per process and the search path is read when a process starts.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "app/lifecycle.hpp"
#include "app/state.hpp"
#include "gl_recorder.hpp"
#include "telemetry/utf8.hpp"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool contains(const std::string &text, const std::string &needle) {
  return text.find(needle) != std::string::npos;
}

// Lines of the simulator's trace that are calls of `function` (any arguments).
int calls_of(const std::string &trace, const std::string &function) {
  int n = 0;
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string time;
    std::string name;
    if (words >> time >> name && name == function)
      ++n;
  }
  return n;
}

struct LoaderCase {
  const char *name;
  const char *library_dir; // holds the libnvidia-ml.so.1 to load
  bool loads;
  // What the log must hold; for a library that must be refused, dlerror's reason.
  std::vector<std::string> logged;
  std::vector<std::string> called;     // NVML names the trace must show
  std::vector<std::string> not_called; // and those it must not
};

const LoaderCase kCases[] = {
    {"only_plain_names",
     NVML_STANDIN_PLAIN_DIR,
     true,
     {"INFO: NVML initialized\n", "INFO: NVML ready for GPU 0 (NVIDIA GeForce RTX 4090)\n",
      "INFO: Monitoring GPUs: 0(NVIDIA GeForce RTX 4090), 1(NVIDIA RTX A6000)\n"},
     {"nvmlInit", "nvmlDeviceGetCount", "nvmlDeviceGetHandleByIndex"},
     {"nvmlInit_v2", "nvmlDeviceGetCount_v2", "nvmlDeviceGetHandleByIndex_v2"}},
    {"both_names_prefers_v2",
     NVML_SIM_DIR,
     true,
     {"INFO: NVML initialized\n", "INFO: NVML ready for GPU 1 (NVIDIA RTX A6000)\n",
      "INFO: Monitoring GPUs: 0(NVIDIA GeForce RTX 4090), 1(NVIDIA RTX A6000)\n"},
     {"nvmlInit_v2", "nvmlDeviceGetCount_v2", "nvmlDeviceGetHandleByIndex_v2"},
     {"nvmlInit", "nvmlDeviceGetCount", "nvmlDeviceGetHandleByIndex"}},
    {"no_init_name",
     NVML_STANDIN_NO_INIT_DIR,
     false,
     {"ERROR: NVML initialization failed: libnvidia-ml.so.1: undefined symbol: nvmlInit_v2"},
     {},
     {}},
    {"unresolved_symbol",
     NVML_STANDIN_UNRESOLVED_DIR,
     false,
     {"ERROR: NVML initialization failed: ", "undefined symbol: ostrel_standin_absent"},
     {},
     {}},
    {"missing_dependency",
     NVML_STANDIN_DEPENDENCY_DIR,
     false,
     {"ERROR: NVML initialization failed: ",
      "libostrel-standin-dependency.so: cannot open shared object file"},
     {},
     {}},
};

void PrintTo(const LoaderCase &c, std::ostream *os) {
  *os << c.name;
}

class nvml_loader : public ::testing::TestWithParam<LoaderCase> {};

// In the child: the program's start-up and clean-up with stderr going to `log`, then one line
// on what the window would show, written after the program's own lines.
[[noreturn]] void run_program(const std::string &log) {
  const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || dup2(fd, STDERR_FILENO) < 0)
    _exit(90);
  char program[] = "ostrel";
  char *argv[] = {program, nullptr};
  const int status = ostrel::run_main(1, argv);
  std::string panels = "panels=" + std::to_string(ostrel::g_state.gpu_readers.size());
  // What the registered display callback draws now.
  void (*const display)() = glrec::glut().display_func;
  glrec::clear();
  if (display)
    display();
  for (const glrec::Text &t : glrec::texts())
    panels += " text=" + ostrel::encode_utf8(t.text);
  panels += "\n";
  const ssize_t unused = write(STDERR_FILENO, panels.data(), panels.size());
  (void)unused;
  _exit(status);
}

TEST_P(nvml_loader, loads_or_refuses_the_library_without_crashing) {
  const LoaderCase &c = GetParam();
  ASSERT_TRUE(fs::exists(fs::path(c.library_dir) / "libnvidia-ml.so.1")) << c.library_dir;
  // The child runs this body again up to the statement below, so it takes the parent's
  // directory from the environment instead of making its own.
  const char *given = getenv("OSTREL_LOADER_TEST_DIR");
  std::string made = (fs::temp_directory_path() / "ostrel-loader-XXXXXX").string();
  if (!given) {
    ASSERT_NE(mkdtemp(made.data()), nullptr);
    setenv("OSTREL_LOADER_TEST_DIR", made.c_str(), 1);
  }
  const fs::path dir = given ? given : made;
  const std::string log = (dir / "log").string();
  const std::string trace = (dir / "trace").string();
  // Read by the dynamic linker of the child, which starts afresh (the death test re-executes
  // this program), and by the simulator.
  setenv("LD_LIBRARY_PATH", c.library_dir, 1);
  setenv("NVML_SIM_TRACE", trace.c_str(), 1);
  unsetenv("NVML_SIM_SCENARIO"); // the built-in two GPUs
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit status 0 is the program's ordinary end; a crash at a call would be a signal.
  EXPECT_EXIT(run_program(log), ::testing::ExitedWithCode(0), "");
  unsetenv("LD_LIBRARY_PATH");
  unsetenv("NVML_SIM_TRACE");
  unsetenv("OSTREL_LOADER_TEST_DIR");

  const std::string logged = read_file(log);
  const std::string traced = read_file(trace);
  for (const std::string &line : c.logged)
    EXPECT_TRUE(contains(logged, line)) << "missing \"" << line << "\" in:\n" << logged;
  for (const std::string &name : c.called)
    EXPECT_GT(calls_of(traced, name), 0) << name << " not called; trace:\n" << traced;
  for (const std::string &name : c.not_called)
    EXPECT_EQ(calls_of(traced, name), 0) << name << " called; trace:\n" << traced;
  if (c.loads) {
    EXPECT_FALSE(contains(logged, "NVML initialization failed")) << logged;
    EXPECT_TRUE(contains(logged, "panels=2 text=[GPU 0] NVIDIA GeForce RTX 4090")) << logged;
  } else {
    // Refused: no session, the window's message for a machine without usable GPUs, a clean end.
    EXPECT_FALSE(contains(logged, "NVML initialized")) << logged;
    EXPECT_TRUE(contains(logged, "ERROR: No NVIDIA GPUs detected or NVML unavailable.\n"))
        << logged;
    EXPECT_TRUE(contains(logged, "panels=0 text=NVML unavailable or no GPUs detected.\n"))
        << logged;
    EXPECT_TRUE(contains(logged, "INFO: Exiting.\n")) << logged;
  }
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Libraries, nvml_loader, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LoaderCase> &info) {
                           return std::string(info.param.name);
                         });

} // namespace
