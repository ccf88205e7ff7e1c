// Keeps the log readable about something that changes back and forth, as a GPU that answers
// one poll in many: its changes are logged line by line until FULL_CHANGES + 1 of them fall
// within WINDOW_S; that one is told as the start of a spell, and from then on the changes are
// only counted and summed up in one line at most once every WINDOW_S. A whole WINDOW_S without
// a change ends the spell: the next change is logged line by line again. Times are monotonic
// seconds, from the caller (g_clocks.monotonic).
#pragma once

#include <array>
#include <optional>

namespace ostrel {

class FlapLog {
public:
  static constexpr int FULL_CHANGES = 5; // "no data", "live", "no data", "live", "no data"
  static constexpr double WINDOW_S = 60.0;

  enum class Line {
    full,    // log the change as always
    spell,   // log the start of a spell: the changes so far, summed up
    counted, // log nothing now: counted for the next summary
  };
  struct Summary {
    int changes;    // since the last line about it
    double seconds; // since that line, or since the first of the changes for a spell's start
  };

  // A change at `now`. Call due() first: a summary that is due goes before the change.
  Line change(double now);
  // The changes counted since the last line, once that line is WINDOW_S old; nothing while
  // none is due. Call it at every poll, so that the last changes of a spell are told too.
  std::optional<Summary> due(double now);
  // For a spell's start: how many changes, over how long.
  Summary spell_start() const { return {FULL_CHANGES + 1, _last - _started}; }

private:
  std::array<double, FULL_CHANGES> _times{}; // of the last changes logged in full, a ring
  int _count = 0, _next = 0;
  bool _spell = false;
  int _counted = 0;
  double _started = 0, _told = 0, _last = 0;
};

} // namespace ostrel
