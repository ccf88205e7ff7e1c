// Where the tests find NVIDIA's own NVML files as Debian ships them in non-free: every
// libnvidia-ml.so.1 (libnvidia-ml1 of each release, the legacy and tesla branches) and every
// nvml.h (libnvidia-ml-dev), as tests/nvidia/debian-nvml.list names them. scripts/fetch-nvidia-nvml
// unpacks each into OSTREL_NVIDIA_DIR/<kind>/<id>/ and never installs it. A test that needs one
// and finds it missing fails with missing()'s message, which names it; it never skips.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>

#include "nvidia_list.hpp" // OSTREL_NVIDIA_LIBRARIES, OSTREL_NVIDIA_HEADERS: the list, by CMake

#ifndef OSTREL_NVIDIA_DIR
#error "OSTREL_NVIDIA_DIR must name the folder scripts/fetch-nvidia-nvml unpacks into"
#endif
#ifndef OSTREL_LIBRARY_ARCH
#error "OSTREL_LIBRARY_ARCH must name the multiarch folder, e.g. x86_64-linux-gnu"
#endif

namespace nvidia_files {

// One line of the list: a package of one Debian release, unpacked under an id of its own.
struct Files {
  const char *kind; // "library" or "header"
  const char *id;
  const char *package;
  const char *release;
};

// For GoogleTest's messages about a test that takes one.
inline void PrintTo(const Files &f, std::ostream *os) {
  *os << f.id << " (" << f.package << ", " << f.release << ")";
}

// Oldest first: the last library is the newest.
inline constexpr Files kLibraries[] = {
#define OSTREL_NVIDIA_LIBRARY(id, package, release) {"library", id, package, release},
    OSTREL_NVIDIA_LIBRARIES(OSTREL_NVIDIA_LIBRARY)
#undef OSTREL_NVIDIA_LIBRARY
};
inline constexpr Files kHeaders[] = {
#define OSTREL_NVIDIA_HEADER_FILES(id, package, release) {"header", id, package, release},
    OSTREL_NVIDIA_HEADERS(OSTREL_NVIDIA_HEADER_FILES)
#undef OSTREL_NVIDIA_HEADER_FILES
};

inline const Files &newest_library() {
  return kLibraries[std::size(kLibraries) - 1];
}

// The folder the fetch unpacked into: the build's, or for a test of the tests another one named
// by OSTREL_NVIDIA_TEST_DIR (a copy with one library altered, to see the tests fail on it).
inline std::string dir() {
  const char *other = std::getenv("OSTREL_NVIDIA_TEST_DIR");
  return other && *other ? other : OSTREL_NVIDIA_DIR;
}

inline std::string root(const Files &f) {
  return dir() + "/" + f.kind + "/" + f.id;
}

// Where the package puts its libnvidia-ml.so.1: /usr/lib/<arch>/nvidia/<flavour>/ (current,
// tesla-470, legacy-340xx ...); Debian's alternatives link it onto the linker's path on a machine
// where it is installed. Empty when it is not there.
inline std::string library_dir(const Files &f) {
  namespace fs = std::filesystem;
  const fs::path nvidia = fs::path(root(f)) / "usr/lib" / OSTREL_LIBRARY_ARCH / "nvidia";
  std::error_code ec;
  for (const fs::directory_entry &flavour : fs::directory_iterator(nvidia, ec))
    if (fs::exists(flavour.path() / "libnvidia-ml.so.1"))
      return flavour.path().string();
  return "";
}

inline std::string library(const Files &f) {
  return library_dir(f) + "/libnvidia-ml.so.1";
}

inline std::string header(const Files &f) {
  return root(f) + "/usr/include/nvml.h";
}

// "<package> <version> (<suite>)", as the fetch recorded it; empty when the record is missing.
inline std::string version(const Files &f) {
  std::ifstream in(root(f) + ".version");
  std::string line;
  std::getline(in, line);
  return line;
}

// "tesla-470: libnvidia-tesla-470-ml1 470.256.02-10 (sid)", for the test output.
inline std::string describe(const Files &f) {
  const std::string v = version(f);
  return std::string(f.id) + ": " + (v.empty() ? std::string(f.package) + " (not fetched)" : v);
}

// Empty when the file and its version record are there; otherwise the message every test that
// needs it fails with.
inline std::string missing(const Files &f) {
  namespace fs = std::filesystem;
  const bool is_library = std::string(f.kind) == "library";
  std::string absent;
  if (is_library ? library_dir(f).empty() : !fs::exists(header(f)))
    absent = is_library ? root(f) + "/usr/lib/" OSTREL_LIBRARY_ARCH "/nvidia/*/libnvidia-ml.so.1"
                        : header(f);
  else if (version(f).empty())
    absent = root(f) + ".version";
  if (absent.empty())
    return "";
  return std::string("NVIDIA's ") + (is_library ? "libnvidia-ml.so.1" : "nvml.h") + " \"" + f.id +
         "\" (Debian package " + f.package + " of " + f.release + ", non-free) is missing: no " +
         absent +
         ". scripts/fetch-nvidia-nvml " OSTREL_NVIDIA_DIR
         " fetches and unpacks it (CMake runs it when it configures the tests: its output says "
         "why it failed).";
}

// What the tests say of an entry of the loader's table (member, preferred and fallback name as
// OSTREL_NVML_FUNCTIONS lists them) that a library has under neither name: "<member> resolves to
// neither <preferred> nor <fallback>", or, for an entry with one name only (no fallback),
// "<member> resolves to no <name> (it has no fallback)".
inline std::string unresolved(const std::string &member, const std::string &preferred,
                              const std::string &fallback) {
  if (preferred == fallback)
    return member + " resolves to no " + preferred + " (it has no fallback)";
  return member + " resolves to neither " + preferred + " nor " + fallback;
}

} // namespace nvidia_files
