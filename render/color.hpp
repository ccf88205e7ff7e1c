// A colour: red, green, blue as doubles from 0.0 to 1.0, handed to glColor3f unchanged.
#pragma once

namespace ostrel {

struct Color {
  double r, g, b;
  friend bool operator==(const Color &, const Color &) = default;
};

} // namespace ostrel
