#include "app/log.hpp"

#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace ostrel {

namespace {

LogLevel g_threshold = LogLevel::INFO;

void stderr_sink(std::string_view line) {
  // One write per line, so lines never interleave with another writer's.
  const char *p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0)
      return;
    p += n;
    left -= static_cast<size_t>(n);
  }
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
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char stamp[64];
  const size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  const long millis = now.tv_nsec / 1000000; // truncated, never rounded up
  std::string line;
  line.reserve(n + message.size() + 16);
  line.append(stamp, n);
  char tail[32];
  const int t = std::snprintf(tail, sizeof tail, ",%03ld %s: ", millis, level_name(level));
  line.append(tail, static_cast<size_t>(t));
  line.append(message);
  line.push_back('\n');
  g_sink(line);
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
