// What the windows of both programs share, so that each is said once: how a
// link label looks, and where a program's pictures are found.
//
// Call from the GUI thread (the functions touch a label, or look at files).
#pragma once

#include <string>

#include "ui/Color.h"

namespace ui {

class Label;

// The colour of a link's text: red 113, green 113, blue 255 (16740721, $FF7171).
constexpr TColor kLinkColour = RGBColor(113, 113, 255);

// A label that reads as a link: the link colour, underlined, the hand cursor.
void StyleAsLink(Label& label);

// The folder a program's pictures are read from, ending with a separator:
// "resources/<program>/" next to the program file (the build copies them
// there) when `probe` is found in it, else `sourceTree` (the source tree's copy,
// for a build run from anywhere on the developer's machine) when `probe` is
// found there, else the folder next to the program all the same.
std::string PictureFolder(const std::string& program, std::string sourceTree, const std::string& probe);

}  // namespace ui
