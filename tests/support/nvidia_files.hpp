// Where the tests find NVIDIA's own NVML files: Debian's non-free libnvidia-ml1 (the real
// libnvidia-ml.so.1) and libnvidia-ml-dev (nvml.h), for Debian 12 and Debian 13, unpacked by
// scripts/fetch-nvidia-nvml into OSTREL_NVIDIA_DIR/<codename>/ and never installed. A test that
// needs them and finds them missing fails with missing()'s one message; it never skips.
#pragma once

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#ifndef OSTREL_NVIDIA_DIR
#error "OSTREL_NVIDIA_DIR must name the folder scripts/fetch-nvidia-nvml unpacks into"
#endif
#ifndef OSTREL_LIBRARY_ARCH
#error "OSTREL_LIBRARY_ARCH must name the multiarch folder, e.g. x86_64-linux-gnu"
#endif

namespace nvidia_files {

struct Release {
  const char *codename;
  const char *name;
};

// For GoogleTest's messages about a test that takes a release.
inline void PrintTo(const Release &r, std::ostream *os) {
  *os << r.name << " (" << r.codename << ")";
}

inline constexpr Release kDebian12{"bookworm", "Debian 12"};
inline constexpr Release kDebian13{"trixie", "Debian 13"};
inline constexpr Release kReleases[] = {kDebian12, kDebian13};

inline std::string root(const Release &r) {
  return std::string(OSTREL_NVIDIA_DIR) + "/" + r.codename;
}

// Where the package puts the library; Debian's alternatives link it onto the linker's path on a
// machine where it is installed.
inline std::string library_dir(const Release &r) {
  return root(r) + "/usr/lib/" OSTREL_LIBRARY_ARCH "/nvidia/current";
}

inline std::string library(const Release &r) {
  return library_dir(r) + "/libnvidia-ml.so.1";
}

inline std::string header(const Release &r) {
  return root(r) + "/usr/include/nvml.h";
}

// "libnvidia-ml1 <version>, libnvidia-ml-dev <version>", as the fetch recorded them; empty when
// the record is missing.
inline std::string versions(const Release &r) {
  std::ifstream in(std::string(OSTREL_NVIDIA_DIR) + "/" + r.codename + ".versions");
  std::string line;
  std::getline(in, line);
  return line;
}

// "Debian 12 (bookworm): libnvidia-ml1 ..., libnvidia-ml-dev ...", for the test output.
inline std::string describe(const Release &r) {
  return std::string(r.name) + " (" + r.codename + "): " + versions(r);
}

// Empty when the release's library, header and version record are all there; otherwise the
// message every test that needs them fails with.
inline std::string missing(const Release &r) {
  namespace fs = std::filesystem;
  std::string absent;
  for (const std::string &path : {library(r), header(r)})
    if (!fs::exists(path))
      absent += (absent.empty() ? "" : ", ") + path;
  if (absent.empty() && versions(r).empty())
    absent = std::string(OSTREL_NVIDIA_DIR) + "/" + r.codename + ".versions";
  if (absent.empty())
    return "";
  return std::string("NVIDIA's NVML files for ") + r.name + " (" + r.codename +
         ") are missing: no " + absent +
         ". They come from Debian's non-free packages libnvidia-ml1 and libnvidia-ml-dev; "
         "scripts/fetch-nvidia-nvml " OSTREL_NVIDIA_DIR
         " fetches and unpacks them (CMake runs it when it configures the tests: its output "
         "says why it failed).";
}

} // namespace nvidia_files
