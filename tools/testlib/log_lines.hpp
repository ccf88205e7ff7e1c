// The viewer's log lines as tests read them. A line is "YYYY-MM-DD HH:MM:SS,mmm LEVEL: message"
// (base/log.cpp); tests compare the level and message and leave the time stamp out.
#pragma once

#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace loglines {

struct Line {
  std::string level; // DEBUG, INFO, WARNING or ERROR
  std::string message;
};

// `line` (its newline, if any, left out) split into level and message; nullopt for a line not in
// the log's format, such as an Xlib error dump or FreeGLUT's own "freeglut (...):".
inline std::optional<Line> parse(std::string_view line) {
  if (!line.empty() && line.back() == '\n')
    line.remove_suffix(1);
  constexpr std::string_view STAMP = "dddd-dd-dd dd:dd:dd,ddd ";
  if (line.size() < STAMP.size())
    return std::nullopt;
  for (size_t i = 0; i < STAMP.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
    if (STAMP[i] == 'd' ? !digit : line[i] != STAMP[i])
      return std::nullopt;
  }
  line.remove_prefix(STAMP.size());
  for (const std::string_view level : {"DEBUG", "INFO", "WARNING", "ERROR"}) {
    if (line.size() >= level.size() + 2 && line.substr(0, level.size()) == level &&
        line.substr(level.size(), 2) == ": ")
      return Line{std::string(level), std::string(line.substr(level.size() + 2))};
  }
  return std::nullopt;
}

// "LEVEL: message" for a line of the log; any other line whole (without its newline), so that it
// shows in a comparison instead of being cut somewhere.
inline std::string message_of(std::string_view line) {
  if (const std::optional<Line> l = parse(line))
    return l->level + ": " + l->message;
  if (!line.empty() && line.back() == '\n')
    line.remove_suffix(1);
  return std::string(line);
}

// message_of() of each line of `text`.
inline std::vector<std::string> messages(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    out.push_back(message_of(text.substr(0, end)));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return out;
}

} // namespace loglines
