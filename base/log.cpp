#include "base/log.hpp"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace ostrel {

namespace {

LogLevel g_threshold = LogLevel::INFO;

void stderr_sink(std::string_view line) {
  // The signal handlers are installed without SA_RESTART, so a signal can cut a write short;
  // write_all carries on where it stopped. Nothing useful can be done when stderr is gone.
  write_all(STDERR_FILENO, line);
}

LogSink g_sink = stderr_sink;

const char *level_name(LogLevel level) {
  switch (level) {
  case LogLevel::DEBUG:
    return "DEBUG";
  case LogLevel::INFO:
    return "INFO";
  case LogLevel::WARNING:
    return "WARNING";
  case LogLevel::ERROR:
    return "ERROR";
  }
  return "INFO";
}

} // namespace

bool write_all(int fd, std::string_view data) {
  const char *p = data.data();
  size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

std::string format_log_line(const std::tm &local, long nanoseconds, LogLevel level,
                            std::string_view message) {
  char stamp[64];
  const size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  char tail[32];
  const int t =
      std::snprintf(tail, sizeof tail, ",%03ld %s: ", nanoseconds / 1000000, level_name(level));
  std::string line;
  line.reserve(n + static_cast<size_t>(t) + message.size() + 1);
  line.append(stamp, n);
  line.append(tail, static_cast<size_t>(t));
  line.append(message);
  line.push_back('\n');
  return line;
}

void setup_logging(bool verbose) {
  g_threshold = verbose ? LogLevel::DEBUG : LogLevel::INFO;
}

void set_log_sink(LogSink sink) {
  g_sink = sink ? sink : stderr_sink;
}

void log_message(LogLevel level, std::string_view message) {
  if (level < g_threshold)
    return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::tm local{};
  localtime_r(&now.tv_sec, &local);
  g_sink(format_log_line(local, now.tv_nsec, level, message));
}

void logf(LogLevel level, const char *fmt, ...) {
  if (level < g_threshold)
    return;
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  const int len = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string msg;
  if (len > 0) {
    msg.resize(static_cast<size_t>(len));
    std::vsnprintf(msg.data(), msg.size() + 1, fmt, ap2);
  }
  va_end(ap2);
  log_message(level, msg);
}

} // namespace ostrel
