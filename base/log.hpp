// Log lines on standard error: local time with milliseconds, level, message. Nothing else:
// no program name, no source position.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace ostrel {

enum class LogLevel { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40 };

void setup_logging(bool verbose);

void log_message(LogLevel level, std::string_view message);

// printf-style convenience; the message is formatted only when the level passes.
void logf(LogLevel level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// One whole line, newline included: "2026-12-16 03:04:05,042 INFO: message". `local` is the
// broken-down local time; the milliseconds are `nanoseconds` truncated, never rounded up.
std::string format_log_line(const std::tm &local, long nanoseconds, LogLevel level,
                            std::string_view message);

// Writes all of `data` to `fd`, resuming after short writes and interrupted calls; false when
// the descriptor fails for good.
bool write_all(int fd, std::string_view data);

// Where lines go (standard error unless a test captures them).
using LogSink = void (*)(std::string_view line);
void set_log_sink(LogSink sink);

} // namespace ostrel
