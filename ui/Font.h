// A font as the windows describe it: face name, pixel height (negative, as the
// window framework writes it: -11 is 8 points at 96 dots per inch), bold,
// underline and colour. Backends draw "Tahoma" where it is installed and a close
// sans-serif face (DejaVu Sans) otherwise.
#pragma once

#include <string>

#include "ui/Color.h"

namespace ui {

struct Font {
  std::string Name = "Tahoma";
  int Height = -11;  // negative: character height in pixels; positive: cell height
  bool Bold = false;
  bool Underline = false;
  TColor Color = clBlack;

  // Size in points at 96 dots per inch: Height = -round(points * 96 / 72).
  void SetSize(int points) { Height = -((points * 96 + 36) / 72); }
  int Size() const {
    int h = Height < 0 ? -Height : Height;
    return (h * 72 + 48) / 96;
  }
  // Character height in pixels (the absolute value of Height).
  int PixelHeight() const { return Height < 0 ? -Height : Height; }

  friend bool operator==(const Font&, const Font&) = default;
};

}  // namespace ui
