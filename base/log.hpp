// Log lines on standard error: local time with milliseconds, level, message. Nothing else:
// no program name, no source position.
#pragma once

#include <string_view>

namespace ostrel {

enum class LogLevel { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40 };

void setup_logging(bool verbose);

void log_message(LogLevel level, std::string_view message);

// printf-style convenience; the message is formatted only when the level passes.
void logf(LogLevel level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Where lines go (standard error unless a test captures them).
using LogSink = void (*)(std::string_view line);
void set_log_sink(LogSink sink);

} // namespace ostrel
