#include "base/flap_log.hpp"

namespace ostrel {

FlapLog::Line FlapLog::change(double now) {
  if (_spell && _counted == 0 && now - _last >= WINDOW_S) {
    _spell = false; // a quiet minute, and nothing left to tell
    _count = 0;
  }
  _last = now;
  if (_spell) {
    ++_counted;
    return Line::counted;
  }
  // _times[_next] is the oldest of the last FULL_CHANGES, once there are that many.
  if (_count == FULL_CHANGES && now - _times[_next] < WINDOW_S) {
    _spell = true;
    _started = _times[_next];
    _told = now;
    _counted = 0;
    return Line::spell;
  }
  _times[_next] = now;
  _next = (_next + 1) % FULL_CHANGES;
  if (_count < FULL_CHANGES)
    ++_count;
  return Line::full;
}

std::optional<FlapLog::Summary> FlapLog::due(double now) {
  if (!_spell || _counted == 0 || now - _told < WINDOW_S)
    return std::nullopt;
  const Summary s{_counted, now - _told};
  _counted = 0;
  _told = now;
  return s;
}

} // namespace ostrel
