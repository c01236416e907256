// A small window that uses every component of the form layer; rendered by the
// Qt backend for a screenshot and driven headless by the tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ui/Forms.h"

namespace demo {

struct Pictures {
  std::string Background;  // JPEG
  std::string Logo;        // PNG with transparency
  std::string Emblem;      // BMP
};

class TfrmDemo : public ui::Form {
 public:
  TfrmDemo(ui::Application& app, Pictures pictures);

  ui::Image* Image1;
  ui::Image* Image2;
  ui::Image* Image3;
  ui::Label* Label1;  // status line
  ui::Label* Label2;  // link
  ui::Label* Label6;  // multi-line summary
  ui::Button* Button1;
  ui::Button* Button2;
  ui::PaintBox* PaintBox1;
  ui::Panel* Panel1;
  ui::Shape* Shape1;
  ui::Label* Label15;
  ui::CheckBox* CheckBox1;
  ui::TrackBar* TrackBar1;
  ui::Label* ValueLabel;
  ui::Timer* Timer1;

  // Bar heights drawn by the paint box, oldest first.
  std::vector<int> Bars{10, 25, 40, 0, 55, 70, 35};
  std::int64_t Done = 3;
  std::int64_t Total = 4;
  int Ticks = 0;

  void PaintBox1Paint(ui::Control& sender);
  void SetStatus(const std::string& text, bool isError);

 private:
  Pictures pictures_;
};

}  // namespace demo
