// The loader's own design, through the real loading path: each case runs the program's start-up
// (run_main, on the recording GL stand-in) in a child process whose library search path holds
// one library under the name libnvidia-ml.so.1, and looks at what the child logged, which NVML
// names it called (the simulator's trace) and how it ended. A child process per case, because
// the library is loaded once per process and the search path is read when a process starts.
// Beside the stand-ins, every libnvidia-ml.so.1 NVIDIA ships in Debian, on a machine with no
// driver, as a user without a GPU or kernel module has it.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/lifecycle.hpp"
#include "app/state.hpp"
#include "gl_recorder.hpp"
#include "support/gtest_compat.hpp"
#include "support/nvidia_files.hpp"
#include "telemetry/nvml_loader.hpp"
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

// What the loader made of the library, in the child after the program ran: the file it loaded,
// for each entry of the table the symbol it holds ("entry <member> preferred", "... fallback",
// "... none") and whether the library exports the preferred name ("exports <member>"), and what
// the table's init answers when called again ("init=<code>").
std::string loader_report() {
  std::string report;
  void *lib = dlopen(ostrel::NVML_SONAME, RTLD_NOW | RTLD_NOLOAD);
  link_map *map = nullptr;
  if (!lib || dlinfo(lib, RTLD_DI_LINKMAP, &map) != 0 || !map)
    return "not loaded\n";
  report += std::string("loaded=") + map->l_name + "\n";
  const ostrel::NvmlApi &api = ostrel::nvml();
#define OSTREL_NVML_REPORT(member, preferred, fallback, signature)                                 \
  {                                                                                                \
    void *const held = reinterpret_cast<void *>(api.member);                                       \
    void *const first = dlsym(lib, preferred);                                                     \
    report += "entry " #member " ";                                                                \
    report += !held                          ? "none\n"                                            \
              : held == first                ? "preferred\n"                                       \
              : held == dlsym(lib, fallback) ? "fallback\n"                                        \
                                             : "elsewhere\n";                                      \
    if (first)                                                                                     \
      report += "exports " #member "\n";                                                           \
  }
  OSTREL_NVML_FUNCTIONS(OSTREL_NVML_REPORT)
#undef OSTREL_NVML_REPORT
  if (api.init)
    report += "init=" + std::to_string(api.init()) + "\n";
  return report;
}

// In the child: the program's start-up and clean-up with stderr going to `log`, then one line
// on what the window would show, written after the program's own lines, then the loader's
// report.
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
  panels += "\n" + loader_report();
  const ssize_t unused = write(STDERR_FILENO, panels.data(), panels.size());
  (void)unused;
  _exit(status);
}

struct ChildRun {
  std::string log;   // what the child wrote to standard error
  std::string trace; // the simulator's trace of its NVML calls, if the library was the simulator
};

// Runs run_program in a child process whose library search path is `library_dir` alone. The
// child runs the calling test's body again up to the EXPECT_EXIT, so it takes the parent's
// directory from the environment instead of making its own.
ChildRun run_child(const std::string &library_dir) {
  const char *given = getenv("OSTREL_LOADER_TEST_DIR");
  std::string made = (fs::temp_directory_path() / "ostrel-loader-XXXXXX").string();
  if (!given) {
    if (!mkdtemp(made.data()))
      throw std::runtime_error("mkdtemp failed");
    setenv("OSTREL_LOADER_TEST_DIR", made.c_str(), 1);
  }
  const fs::path dir = given ? given : made;
  const std::string log = (dir / "log").string();
  const std::string trace = (dir / "trace").string();
  // Read by the dynamic linker of the child, which starts afresh (the death test re-executes
  // this program), and by the simulator.
  setenv("LD_LIBRARY_PATH", library_dir.c_str(), 1);
  setenv("NVML_SIM_TRACE", trace.c_str(), 1);
  unsetenv("NVML_SIM_SCENARIO"); // the built-in two GPUs
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit status 0 is the program's ordinary end; a crash at a call would be a signal.
  EXPECT_EXIT(run_program(log), ::testing::ExitedWithCode(0), "");
  unsetenv("LD_LIBRARY_PATH");
  unsetenv("NVML_SIM_TRACE");
  unsetenv("OSTREL_LOADER_TEST_DIR");
  ChildRun run{read_file(log), read_file(trace)};
  fs::remove_all(dir);
  return run;
}

// Refused, or no GPU behind it: no session, the window's message for a machine without usable
// GPUs followed by NVML's reason (the loader's words when the library was refused), a clean end.
void expect_no_gpu_path(const std::string &logged) {
  EXPECT_FALSE(contains(logged, "NVML initialized")) << logged;
  EXPECT_TRUE(contains(logged, "ERROR: No NVIDIA GPUs detected or NVML unavailable.\n")) << logged;
  EXPECT_TRUE(contains(logged, "panels=0 text=NVML unavailable or no GPUs detected. text=NVML: "))
      << logged;
  EXPECT_TRUE(contains(logged, "INFO: Exiting.\n")) << logged;
}

TEST_P(nvml_loader, loads_or_refuses_the_library_without_crashing) {
  const LoaderCase &c = GetParam();
  ASSERT_TRUE(fs::exists(fs::path(c.library_dir) / "libnvidia-ml.so.1")) << c.library_dir;
  const ChildRun run = run_child(c.library_dir);
  for (const std::string &line : c.logged)
    EXPECT_TRUE(contains(run.log, line)) << "missing \"" << line << "\" in:\n" << run.log;
  for (const std::string &name : c.called)
    EXPECT_GT(calls_of(run.trace, name), 0) << name << " not called; trace:\n" << run.trace;
  for (const std::string &name : c.not_called)
    EXPECT_EQ(calls_of(run.trace, name), 0) << name << " called; trace:\n" << run.trace;
  if (c.loads) {
    EXPECT_FALSE(contains(run.log, "NVML initialization failed")) << run.log;
    EXPECT_TRUE(contains(run.log, "panels=2 text=[GPU 0] NVIDIA GeForce RTX 4090")) << run.log;
  } else {
    expect_no_gpu_path(run.log);
  }
}

INSTANTIATE_TEST_SUITE_P(Libraries, nvml_loader, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LoaderCase> &info) {
                           return std::string(info.param.name);
                         });

// Every NVIDIA library Debian ships (tests/nvidia/debian-nvml.list), found by its soname on the
// linker's search path as a user's driver install puts it there, on this machine without a
// driver: it loads (RTLD_NOW, so every dependency and relocation resolved), every entry of the
// table holds the preferred symbol where the library exports it and the fallback where it does
// not (older drivers: the 340 series has no nvmlDeviceGetPciInfo_v3), never nothing,
// nvmlInit_v2 answers NVML_ERROR_DRIVER_NOT_LOADED, and the program takes its no-GPU path with
// the library's own text for that code. The output says which name each entry took.
class nvml_loader_on_nvidias_library : public ::testing::TestWithParam<nvidia_files::Files> {};

TEST_P(nvml_loader_on_nvidias_library,
       loads_it_resolves_every_entry_and_reports_the_missing_driver) {
  const nvidia_files::Files &library = GetParam();
  const std::string missing = nvidia_files::missing(library);
  ASSERT_TRUE(missing.empty()) << missing;
  const std::string name = "NVIDIA's " + nvidia_files::describe(library);
  SCOPED_TRACE(name);
  const std::string logged = run_child(nvidia_files::library_dir(library)).log;
  // After the child, which runs this test again up to run_child.
  std::cout << name << "\n";

  EXPECT_TRUE(contains(logged, "loaded=" + nvidia_files::library(library) + "\n")) << logged;
#define OSTREL_NVML_EXPECT_RESOLVED(member, preferred, fallback, signature)                        \
  {                                                                                                \
    const bool exports = contains(logged, "exports " #member "\n");                                \
    const bool took_preferred = contains(logged, "entry " #member " preferred\n");                 \
    const bool took_fallback = contains(logged, "entry " #member " fallback\n");                   \
    if (took_preferred)                                                                            \
      std::cout << "  " #member ": " preferred "\n";                                               \
    else if (took_fallback)                                                                        \
      std::cout << "  " #member ": " fallback " (the fallback: no " preferred ")\n";               \
    EXPECT_TRUE(took_preferred || took_fallback)                                                   \
        << name << ": the loader's " << nvidia_files::unresolved(#member, preferred, fallback)     \
        << " in " << nvidia_files::library(library);                                               \
    EXPECT_TRUE(!exports || took_preferred)                                                        \
        << name                                                                                    \
        << ": " #member " took the fallback " fallback " though the library has " preferred;       \
  }
  OSTREL_NVML_FUNCTIONS(OSTREL_NVML_EXPECT_RESOLVED)
#undef OSTREL_NVML_EXPECT_RESOLVED
  EXPECT_TRUE(contains(logged, "init=" + std::to_string(NVML_ERROR_DRIVER_NOT_LOADED) + "\n"))
      << name << ": nvmlInit_v2 did not answer NVML_ERROR_DRIVER_NOT_LOADED\n"
      << logged;
  EXPECT_TRUE(contains(logged, "ERROR: NVML initialization failed: Driver Not Loaded\n")) << logged;
  expect_no_gpu_path(logged);
  EXPECT_TRUE(
      contains(logged, " text=NVML: Driver Not Loaded text=The NVIDIA kernel module is not"))
      << logged;
}

// Named by the list's ids, e.g. Debian/nvml_loader_on_nvidias_library.<test>/tesla_470.
std::string test_name(const ::testing::TestParamInfo<nvidia_files::Files> &info) {
  std::string name = info.param.id;
  for (char &c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)))
      c = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Debian, nvml_loader_on_nvidias_library,
                         ::testing::ValuesIn(nvidia_files::kLibraries), test_name);

} // namespace
