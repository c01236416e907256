// Image: shows a picture loaded from a JPEG, PNG or BMP file (PNG transparency
// kept). Center draws the picture centred at its own size (clipped); Stretch
// scales it to the control. A file that is missing or unreadable leaves the image
// empty and is logged (the log sink of Application); it never raises.
#pragma once

#include <string>

#include "ui/Control.h"

namespace ui {

class Image : public Control {
 public:
  Image() = default;
  const char* KindName() const override { return "Image"; }

  // Loads the picture. True when the file exists and the backend could read it
  // (the headless backend only checks that the file exists).
  bool LoadFromFile(const std::string& path);
  // Empties the image.
  void Clear();

  // The file last given to LoadFromFile ("" when none or cleared).
  const std::string& FileName() const { return fileName_; }
  // Whether a picture is held (the load succeeded).
  bool HasPicture() const { return hasPicture_; }

  bool Center() const { return center_; }
  void SetCenter(bool on);
  bool Stretch() const { return stretch_; }
  void SetStretch(bool on);
  bool Proportional() const { return proportional_; }
  void SetProportional(bool on);

 private:
  std::string fileName_;
  bool hasPicture_ = false;
  bool center_ = false;
  bool stretch_ = false;
  bool proportional_ = false;
};

}  // namespace ui
