#include "telemetry/runtime_pm.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ostrel {

namespace {

constexpr std::string_view BLANKS = " \t\r\n";

std::string_view trim(std::string_view s) {
  const size_t first = s.find_first_not_of(BLANKS);
  if (first == std::string_view::npos)
    return {};
  return s.substr(first, s.find_last_not_of(BLANKS) - first + 1);
}

// Reads at most `size` bytes of a file into `buf`; the count read, or -1 with errno set when it
// cannot be opened or its first read fails.
long read_into(const char *path, char *buf, size_t size) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  size_t got = 0;
  int error = 0;
  while (got < size) {
    const ssize_t n = read(fd, buf + got, size - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && got == 0)
      error = errno;
    if (n <= 0)
      break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return static_cast<long>(got);
}

std::string read_text(const std::string &path) {
  char buf[4096];
  const long n = read_into(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// Hex digits only, at least one, at most `max_digits`; the value in `out`.
bool parse_hex(std::string_view s, size_t max_digits, unsigned long &out) {
  if (s.empty() || s.size() > max_digits)
    return false;
  out = 0;
  for (const char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    out = out * 16 + static_cast<unsigned long>(d);
  }
  return true;
}

} // namespace

std::string sysfs_bus_id(std::string_view id) {
  // domain:bus:device.function
  const size_t c1 = id.find(':');
  const size_t c2 = c1 == std::string_view::npos ? c1 : id.find(':', c1 + 1);
  const size_t dot = c2 == std::string_view::npos ? c2 : id.find('.', c2 + 1);
  if (dot == std::string_view::npos)
    return {};
  unsigned long domain, bus, device, function;
  if (!parse_hex(id.substr(0, c1), 8, domain) ||
      !parse_hex(id.substr(c1 + 1, c2 - c1 - 1), 2, bus) ||
      !parse_hex(id.substr(c2 + 1, dot - c2 - 1), 2, device) ||
      !parse_hex(id.substr(dot + 1), 1, function) || device > 0x1f || function > 7)
    return {};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lx:%02lx:%02lx.%lx", domain, bus, device, function);
  return buf;
}

bool runtime_d3_enabled(std::string_view text) {
  constexpr std::string_view KEY = "Runtime D3 status";
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && trim(line.substr(0, colon)) == KEY)
      return trim(line.substr(colon + 1)).starts_with("Enabled");
  }
  return false;
}

RuntimeStatus parse_runtime_status(std::string_view text) {
  const std::string_view s = trim(text);
  if (s == "active")
    return RuntimeStatus::active;
  if (s == "suspended")
    return RuntimeStatus::suspended;
  if (s == "suspending")
    return RuntimeStatus::suspending;
  if (s == "resuming")
    return RuntimeStatus::resuming;
  return RuntimeStatus::other;
}

RuntimePm::RuntimePm(std::string root) : root_(std::move(root)) {
  if (root_.empty() || root_.back() != '/')
    root_ += '/';
}

std::vector<std::string> RuntimePm::sleepable_gpus() const {
  std::vector<std::string> ids;
  const std::string gpus = root_ + "proc/driver/nvidia/gpus";
  DIR *dir = opendir(gpus.c_str());
  if (!dir)
    return ids;
  while (const dirent *e = readdir(dir)) {
    const std::string id = e->d_name;
    if (id == "." || id == "..")
      continue;
    if (!runtime_d3_enabled(read_text(gpus + "/" + id + "/power")))
      continue;
    // "on" keeps the device powered whatever the driver would do.
    if (trim(read_text(root_ + "sys/bus/pci/devices/" + id + "/power/control")) == "auto")
      ids.push_back(id);
  }
  closedir(dir);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::string RuntimePm::status_file(const std::string &bus_id) const {
  return root_ + "sys/bus/pci/devices/" + bus_id + "/power/runtime_status";
}

RuntimeStatus read_runtime_status(const std::string &status_file, std::string *what) {
  char buf[32];
  const long n = read_into(status_file.c_str(), buf, sizeof buf);
  if (n < 0) {
    if (what)
      *what = std::string("cannot be read (") + std::strerror(errno) + ")";
    return RuntimeStatus::other;
  }
  const std::string_view text(buf, static_cast<size_t>(n));
  const RuntimeStatus status = parse_runtime_status(text);
  if (status == RuntimeStatus::other && what) {
    // Only what can be printed: a line of the log stays one line.
    std::string shown;
    for (const char c : trim(text))
      shown += c >= ' ' && c < 0x7f ? c : '?';
    *what = shown.empty() ? "is empty" : "reads \"" + shown + "\"";
  }
  return status;
}

} // namespace ostrel
