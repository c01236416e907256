// Everything a window class needs of the form layer, in one include.
#pragma once

#include "ui/Application.h"
#include "ui/Button.h"
#include "ui/Canvas.h"
#include "ui/CheckBox.h"
#include "ui/Color.h"
#include "ui/Control.h"
#include "ui/Dialogs.h"
#include "ui/Font.h"
#include "ui/Form.h"
#include "ui/Image.h"
#include "ui/Label.h"
#include "ui/Panel.h"
#include "ui/PaintBox.h"
#include "ui/Shape.h"
#include "ui/Timer.h"
#include "ui/TrackBar.h"
