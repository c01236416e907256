/*
 * Gives labels the look of a link and finds the folder of a program's pictures by testing for one
 * known file.
 */
#include "ui/ProgramWindow.h"

#include "platform/FileSystem.h"
#include "ui/Label.h"

namespace ui {

// Blue sits in the high byte: 113 + 113*256 + 255*65536 = 16740721.
static_assert(kLinkColour == 16740721 && kLinkColour == 0xFF7171);

void StyleAsLink(Label& label) {
  label.SetFontColor(kLinkColour);
  label.SetFontUnderline(true);
  label.SetCursor(Cursor::HandPoint);
}

std::string PictureFolder(const std::string& program, std::string sourceTree, const std::string& probe) {
  const char sep = platform::kPathSeparator;
  const std::string besideProgram = platform::ProgramFolder() + "resources" + sep + program + sep;
  if (platform::FileExists(besideProgram + probe)) return besideProgram;
  // The probe name is appended directly, so the separator must be there first.
  if (!sourceTree.empty() && sourceTree.back() != sep) sourceTree += sep;
  if (!sourceTree.empty() && platform::FileExists(sourceTree + probe)) return sourceTree;
  return besideProgram;
}

}  // namespace ui
