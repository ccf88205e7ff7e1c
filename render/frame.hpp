// The display callback: one panel per reader stacked from the bottom, the frame-rate text, the
// help overlay, the buffer swap and the frame-rate meter. It reads the run-time state and
// writes only the meter's own fields (_fps_counter, _fps_last, _fps_value).
#pragma once

namespace ostrel {

void display();

} // namespace ostrel
