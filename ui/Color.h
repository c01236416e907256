// Colours as the window framework numbers them: blue * 65536 + green * 256 + red.
// A colour is a plain number so that values from the window descriptions
// (16740721, $0000FF...) can be written as they are.
#pragma once

#include <cstdint>

namespace ui {

using TColor = std::uint32_t;

constexpr TColor RGBColor(int red, int green, int blue) {
  return static_cast<TColor>((blue & 0xFF) << 16 | (green & 0xFF) << 8 | (red & 0xFF));
}
constexpr int RedOf(TColor c) { return static_cast<int>(c & 0xFF); }
constexpr int GreenOf(TColor c) { return static_cast<int>((c >> 8) & 0xFF); }
constexpr int BlueOf(TColor c) { return static_cast<int>((c >> 16) & 0xFF); }

constexpr TColor clBlack = 0x000000;
constexpr TColor clWhite = 0xFFFFFF;
constexpr TColor clRed = 0x0000FF;
constexpr TColor clGreen = 0x008000;
constexpr TColor clBlue = 0xFF0000;
constexpr TColor clSilver = 0xC0C0C0;
constexpr TColor clGray = 0x808080;
constexpr TColor clMaroon = 0x000080;
// The system's button face colour; fixed at (240, 240, 240) on every backend.
constexpr TColor clBtnFace = RGBColor(240, 240, 240);
// The system's button text colour.
constexpr TColor clBtnText = clBlack;

}  // namespace ui
