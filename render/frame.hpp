// The display callback: one panel per reader stacked from the bottom, the frame-rate text, the
// help overlay, the buffer swap and the frame-rate meter. Reads the run-time state only.
#pragma once

namespace ostrel {

void display();

} // namespace ostrel
