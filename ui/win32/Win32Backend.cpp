// The form layer drawn with plain Win32 and GDI.
//
// Every form is a top-level window. Buttons, check boxes and track bars are native
// child windows (BUTTON, common controls' trackbar); everything else (the form's
// colour, pictures, labels, panels, shapes and paint boxes) is drawn by the form in
// z-order into a memory DC and copied to the screen in one go, so labels lie
// transparently over the background picture and nothing flickers. Pictures are
// decoded through WIC into premultiplied 32-bit bitmaps drawn with AlphaBlend.
// A message-only window receives the posted-message wake-ups (PostMessage from any
// thread) and carries the single timer of the model's timers.
#include "platform/win32/WinApi.h"

#include <commctrl.h>
#include <wincodec.h>
#undef WM_USER  // platform/WindowMessages.h has its own
#undef DrawText

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/WindowMessages.h"
#include "ui/Application.h"
#include "ui/Button.h"
#include "ui/Canvas.h"
#include "ui/CheckBox.h"
#include "ui/Form.h"
#include "ui/Image.h"
#include "ui/Label.h"
#include "ui/PaintBox.h"
#include "ui/Panel.h"
#include "ui/Shape.h"
#include "ui/TrackBar.h"
#include "ui/win32/Win32Backend.h"

namespace ui {

using platform::WM_USER;  // the same number; TBM_* and IDC_* macros are built on it

namespace {

// The handler dispatches a single message per wake, so one of these must be posted for each
// message that enters the platform queue.
constexpr UINT kPostedMessage = WM_APP + 1;  // drains one posted window message
constexpr UINT kWake = WM_APP + 2;           // re-checks timers and the end of the loop
constexpr UINT_PTR kTimerId = 1;
constexpr const char* kFormClass = "VelmoranForm";
constexpr const char* kMessageClass = "VelmoranMessages";

COLORREF ToColorRef(TColor c) { return RGB(RedOf(c), GreenOf(c), BlueOf(c)); }

// Turns "a\nb\rc\r\nd" into four lines with three CR LF pairs, which is the form GDI text and
// message boxes break lines on.
std::string ToWindowsText(const std::string& s) {  // CR LF, CR and LF -> CR LF
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += "\r\n";
      // A CR LF pair counts as one break, so its LF is skipped here; otherwise the next pass would
      // add a second, empty line.
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else if (s[i] == '\n') {
      out += "\r\n";
    } else {
      out += s[i];
    }
  }
  return out;
}

// The caller owns the returned font and must delete it, after selecting it out of any device
// context.
HFONT MakeFont(const Font& f) {
  return CreateFontA(f.Height, 0, 0, 0, f.Bold ? FW_BOLD : FW_NORMAL, FALSE, f.Underline ? TRUE : FALSE, FALSE,
                     DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                     DEFAULT_PITCH | FF_SWISS, f.Name.c_str());
}

// A decoded picture: premultiplied BGRA in a DIB section.
struct Picture {
  // Owned by this struct. Pictures are held by unique_ptr so that the handle has one owner and is
  // deleted once.
  HBITMAP bitmap = nullptr;
  int width = 0, height = 0;
  ~Picture() {
    if (bitmap) DeleteObject(bitmap);
  }
};

// What the backend keeps for each control. Drawn controls have a peer too, with a null window, so
// an image has somewhere to keep its picture. The window goes before the font because a native
// control may use its font until it is destroyed.
struct Peer : ControlPeer {
  // Null marks a control that the form draws itself; painting and hit testing both rely on this
  // test.
  HWND window = nullptr;  // the form's window or a native child control
  // Set for native children only. WM_SETFONT does not hand over ownership, so the peer must keep
  // the font alive while the child uses it.
  HFONT font = nullptr;
  std::unique_ptr<Picture> picture;
  ~Peer() override {
    if (window) DestroyWindow(window);
    if (font) DeleteObject(font);
  }
};

// Gives null for a control without a peer, since dynamic_cast of a null pointer is null; callers
// test for that.
Peer* PeerOf(const Control& c) { return dynamic_cast<Peer*>(c.Peer()); }
HWND WindowOf(const Control& c) {
  Peer* p = PeerOf(c);
  return p ? p->window : nullptr;
}

// Offset of a control from its form's client origin.
POINT OffsetInForm(const Control& c) {
  // The walk adds up the parents' offsets and stops before the form, whose own Left and Top place
  // it on the screen. A button at (10, 5) in a panel at (100, 40) gives (110, 45).
  POINT p{0, 0};
  for (const Control* x = &c; x && !dynamic_cast<const Form*>(x); x = x->Parent()) {
    p.x += x->Left();
    p.y += x->Top();
  }
  return p;
}

// Returns null when any step fails. COM must be initialised on the calling thread, which the
// backend's constructor sees to.
std::unique_ptr<Picture> Decode(const std::string& path) {
  IWICImagingFactory* factory = nullptr;
  if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                              reinterpret_cast<void**>(&factory))))
    return nullptr;
  std::unique_ptr<Picture> result;
  // A length of -1 makes the count include the terminating null. If the conversion fails the count
  // is 0, and the string still gets one null character, so an empty name goes to the decoder.
  int wlen = MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(std::max(wlen, 1)), L'\0');
  MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide.data(), wlen);
  IWICBitmapDecoder* decoder = nullptr;
  IWICBitmapFrameDecode* frame = nullptr;
  IWICFormatConverter* converter = nullptr;
  UINT w = 0, h = 0;
  // The chain stops at the first failure and leaves the later interface pointers null, which is
  // why each is tested before its release below. Only frame 0 is used. The conversion to
  // premultiplied BGRA is needed because AlphaBlend expects colours already multiplied by their
  // alpha.
  if (SUCCEEDED(factory->CreateDecoderFromFilename(wide.c_str(), nullptr, GENERIC_READ, WICDecodeMetadataCacheOnDemand,
                                                   &decoder)) &&
      SUCCEEDED(decoder->GetFrame(0, &frame)) && SUCCEEDED(factory->CreateFormatConverter(&converter)) &&
      SUCCEEDED(converter->Initialize(frame, GUID_WICPixelFormat32bppPBGRA, WICBitmapDitherTypeNone, nullptr, 0.0,
                                      WICBitmapPaletteTypeCustom)) &&
      SUCCEEDED(converter->GetSize(&w, &h)) && w > 0 && h > 0) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = static_cast<LONG>(w);
    // CopyPixels writes the top row first; a positive height would mean a bottom-up bitmap and
    // show the picture upside down.
    info.bmiHeader.biHeight = -static_cast<LONG>(h);  // top-down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    // Rows of 32-bit pixels need no padding, so the stride is w * 4: a 100 x 50 picture has a
    // stride of 400 and a buffer of 20000 bytes.
    if (bitmap && SUCCEEDED(converter->CopyPixels(nullptr, w * 4, w * h * 4, static_cast<BYTE*>(bits)))) {
      // From here the Picture owns the bitmap; if the copy failed, the branch below deletes it
      // instead.
      result = std::make_unique<Picture>();
      result->bitmap = bitmap;
      result->width = static_cast<int>(w);
      result->height = static_cast<int>(h);
    } else if (bitmap) {
      DeleteObject(bitmap);
    }
  }
  if (converter) converter->Release();
  if (frame) frame->Release();
  if (decoder) decoder->Release();
  factory->Release();
  return result;
}

// Canvas primitives into the memory DC, at the paint box's offset.
class DcDevice : public CanvasDevice {
 public:
  // The device borrows the DC and adds the origin to each coordinate, so a paint box draws from
  // its own (0, 0). With the box at (30, 20), a point (5, 5) lands at (35, 25).
  DcDevice(HDC dc, POINT origin) : dc_(dc), origin_(origin) {}
  void FillRect(const Rect& r, TColor color) override {
    if (r.Width() <= 0 || r.Height() <= 0) return;
    RECT rc{r.Left + origin_.x, r.Top + origin_.y, r.Right + origin_.x, r.Bottom + origin_.y};
    HBRUSH brush = CreateSolidBrush(ToColorRef(color));
    ::FillRect(dc_, &rc, brush);
    DeleteObject(brush);
  }
  void Line(Point from, Point to, TColor color, int width) override {
    // GDI lines leave out their end point, as the canvas asks.
    HPEN pen = CreatePen(PS_SOLID, std::max(1, width), ToColorRef(color));
    // The previous pen is kept and selected back before the new one is deleted, because a GDI
    // object must not be deleted while it is selected into a DC.
    HGDIOBJ old = SelectObject(dc_, pen);
    MoveToEx(dc_, from.X + origin_.x, from.Y + origin_.y, nullptr);
    LineTo(dc_, to.X + origin_.x, to.Y + origin_.y);
    SelectObject(dc_, old);
    DeleteObject(pen);
  }

 private:
  HDC dc_;
  POINT origin_;
};

class Win32Backend;
// Window procedures are plain functions, so they find the backend through this pointer. It is set
// before the first window is created and cleared after the message window is destroyed, which
// allows one backend at a time.
Win32Backend* g_backend = nullptr;

// Where posted-message wake-ups go, shared with the hook (any thread).
struct WakeTarget {
  std::mutex lock;
  HWND window = nullptr;
};

// Joins the form model to the Windows message queue. Posted messages and timers come in through
// MessageProc, input and painting through FormProc; both call into the model and then CheckQuit,
// which ends the loop in Run. In the other direction, the model reports changes through the
// overrides below, which update native children or invalidate the form.
class Win32Backend : public Backend {
 public:
  Win32Backend();
  ~Win32Backend() override;

  const char* Name() const override { return "win32"; }
  // Milliseconds since the system started, unaffected by changes of the wall clock. TimersChanged
  // subtracts this from due times, so both must be on the same clock.
  std::chrono::milliseconds Now() override { return std::chrono::milliseconds(GetTickCount64()); }
  void Attached(Application& app) override { app_ = &app; }
  void Detached(Application& app) override {
    if (app_ == &app) app_ = nullptr;
    KillTimer(messages_, kTimerId);
  }
  int Run(Application& app) override;
  // Posting only queues the message and returns, so the work happens later on the thread that owns
  // the window.
  void Wake() override { PostMessageA(messages_, kWake, 0, 0); }
  void TimersChanged() override;

  void FormCreated(Form& form) override;
  void FormShown(Form& form) override;
  void FormClosed(Form& form) override;
  void FormToFront(Form& form) override;
  void ControlAdded(Control& c) override;
  void ControlChanged(Control& c, Property what) override;
  bool LoadPicture(Control& image, const std::string& path) override;
  void RepaintNow(PaintBox& box) override;
  void Invalidate(Control& c) override { InvalidateForm(c); }
  DialogButton ShowDialog(Application& app, const DialogRequest& request) override;

  LRESULT FormProc(Form& form, HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT MessageProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

 private:
  // A request to quit is held back while a modal level is open; it takes effect once the depth is
  // 0 again.
  bool Quitting() const { return app_ && app_->ModalDepth() == 0 && app_->ShouldQuit(); }
  // WM_QUIT is posted only while Run is looping, because otherwise it would stay in the queue and
  // end whichever loop reads it next.
  void CheckQuit() {
    if (running_ && Quitting()) PostQuitMessage(0);
  }
  void InvalidateForm(Control& c) {
    if (Form* f = c.OwnerForm())
      if (HWND w = WindowOf(*f)) InvalidateRect(w, nullptr, FALSE);
  }
  void SyncNative(Control& c);
  void PaintForm(Form& form, HDC dc);
  void PaintChildren(Control& parent, HDC dc, POINT origin);
  Control* HitTest(Control& parent, POINT at, POINT origin);

  // Null while no application is attached; the message handlers test it before they use it.
  Application* app_ = nullptr;
  HWND messages_ = nullptr;
  std::shared_ptr<WakeTarget> wake_;
  bool running_ = false;
  // True only if COM was initialised here, so that the destructor balances it with exactly one
  // CoUninitialize.
  bool comReady_ = false;
};

LRESULT CALLBACK FormWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // The Form pointer given to CreateWindowExA arrives with this message and is stored in the
  // window. Messages sent even earlier, such as WM_GETMINMAXINFO, find null and get the default
  // handling.
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTA*>(lp);
    SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* form = reinterpret_cast<Form*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
  if (form && g_backend) return g_backend->FormProc(*form, hwnd, msg, wp, lp);
  return DefWindowProcA(hwnd, msg, wp, lp);
}

LRESULT CALLBACK MessageWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (g_backend) return g_backend->MessageProc(hwnd, msg, wp, lp);
  return DefWindowProcA(hwnd, msg, wp, lp);
}

// The order matters: the classes must be registered before a window is created, g_backend must be
// set before the message window gets its first message, and the hook comes last because it needs
// that window.
Win32Backend::Win32Backend() {
  // S_FALSE, meaning COM was already initialised on this thread, also counts as success and also
  // needs its own CoUninitialize.
  comReady_ = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  // The bar classes register the trackbar; without them, creating a TrackBar's window could fail.
  INITCOMMONCONTROLSEX icc{sizeof(icc), ICC_STANDARD_CLASSES | ICC_BAR_CLASSES};
  InitCommonControlsEx(&icc);
  HINSTANCE instance = GetModuleHandleA(nullptr);
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = FormWindowProc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
  wc.hIcon = LoadIconA(nullptr, reinterpret_cast<LPCSTR>(IDI_APPLICATION));
  wc.lpszClassName = kFormClass;
  RegisterClassExA(&wc);
  WNDCLASSEXA mc{};
  mc.cbSize = sizeof(mc);
  mc.lpfnWndProc = MessageWindowProc;
  mc.hInstance = instance;
  mc.lpszClassName = kMessageClass;
  RegisterClassExA(&mc);
  g_backend = this;
  // A message-only window is never visible and gets no broadcasts, but it can receive posted
  // messages and timers like any other.
  messages_ = CreateWindowExA(0, kMessageClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
  wake_ = std::make_shared<WakeTarget>();
  wake_->window = messages_;
  // Captures the shared target, not the backend, so the hook never touches a destroyed backend.
  platform::SetPostWakeHook([wake = wake_] {
    std::lock_guard<std::mutex> guard(wake->lock);
    if (wake->window) PostMessageA(wake->window, kPostedMessage, 0, 0);
  });
}

// Shuts down in the order that keeps other threads out: first the hook is removed, then the target
// is cleared under its lock for a caller already inside it, and only then is the window destroyed.
Win32Backend::~Win32Backend() {
  platform::SetPostWakeHook({});
  {
    std::lock_guard<std::mutex> guard(wake_->lock);
    wake_->window = nullptr;
  }
  if (messages_) DestroyWindow(messages_);
  g_backend = nullptr;
  if (comReady_) CoUninitialize();
}

int Win32Backend::Run(Application& app) {
  app.ShowMainForm();
  // Messages posted before the loop existed still wait for their wake-up.
  for (std::size_t i = platform::PendingMessageCount(); i > 0; --i) PostMessageA(messages_, kPostedMessage, 0, 0);
  TimersChanged();
  // Showing the main form can already have asked to quit; in that case the loop is never entered
  // and the exit code is returned at once.
  if (!app.ShouldQuit()) {
    running_ = true;
    MSG msg;
    // GetMessage gives 0 for WM_QUIT and -1 for an error; both end the loop.
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
      // Tab and Enter between the controls of a form.
      if (msg.message >= WM_KEYFIRST && msg.message <= WM_KEYLAST && msg.hwnd) {
        // IsDialogMessage needs the top-level window, while the key message names the focused
        // child. A key it handles skips the Quitting test below, but a click it causes still
        // reaches CheckQuit through WM_COMMAND.
        HWND top = GetAncestor(msg.hwnd, GA_ROOT);
        if (top && top != messages_ && IsDialogMessageA(top, &msg)) continue;
      }
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
      // Catches a quit requested by a handler that did not call CheckQuit itself.
      if (Quitting()) break;
    }
    running_ = false;
  }
  return app.ExitCode();
}

// Arms the one system timer for the earliest due time. Setting it again under the same id replaces
// the earlier wait, so calling this more often than needed does no harm.
void Win32Backend::TimersChanged() {
  if (!app_) return;
  auto next = app_->NextTimerDue();
  if (!next) {
    KillTimer(messages_, kTimerId);
    return;
  }
  // A timer due in 250 ms waits 250; one overdue by 5 ms gives -5 and is raised to the system
  // minimum.
  auto wait = std::max<std::chrono::milliseconds::rep>(USER_TIMER_MINIMUM, (*next - Now()).count());
  // The cap is about 12 days. A timer due later than that simply wakes early, and the WM_TIMER
  // handler then arms the rest of the wait.
  SetTimer(messages_, kTimerId, static_cast<UINT>(std::min<std::chrono::milliseconds::rep>(wait, 1 << 30)), nullptr);
}

LRESULT Win32Backend::MessageProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case kPostedMessage:
      // Once the application is quitting, the wake is used up but its message is left
      // undispatched.
      if (app_ && !Quitting()) platform::DispatchOnePostedMessage();
      CheckQuit();
      return 0;
    case kWake:
      TimersChanged();
      CheckQuit();
      return 0;
    case WM_TIMER:
      if (wp == kTimerId && app_) {
        // A system timer repeats until it is killed, so it is stopped before the handlers run and
        // armed again afterwards for whatever is due next.
        KillTimer(messages_, kTimerId);
        if (!Quitting()) app_->FireDueTimers();
        TimersChanged();
        CheckQuit();
      }
      return 0;
    default: return DefWindowProcA(hwnd, msg, wp, lp);
  }
}

DWORD FormStyle(const Form& form) {
  if (form.GetBorderStyle() == BorderStyle::Single) return WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
  return WS_OVERLAPPEDWINDOW;
}

// The model holds the client size while SetWindowPos wants the outer size. If the frame adds 8
// pixels at the left, right and bottom and 31 at the top, a 400 x 300 client needs a 416 x 339
// window.
void PlaceForm(Form& form, HWND hwnd) {
  DWORD style = FormStyle(form);
  // Writing the style replaces all its bits, so the visible bit is carried over from the current
  // style; without it a shown form would be marked hidden.
  SetWindowLongPtrA(hwnd, GWL_STYLE, static_cast<LONG_PTR>(style | (GetWindowLongPtrA(hwnd, GWL_STYLE) & WS_VISIBLE)));
  RECT r{0, 0, form.ClientWidth(), form.ClientHeight()};
  AdjustWindowRectEx(&r, style, FALSE, 0);
  int w = r.right - r.left, h = r.bottom - r.top;
  int x = form.Left(), y = form.Top();
  // Centres in the work area, which leaves out the taskbar. A 416 x 339 window in a 1920 x 1040
  // area at the origin goes to (752, 350).
  if (form.Position() == FormPosition::ScreenCenter) {
    RECT area{};
    SystemParametersInfoA(SPI_GETWORKAREA, 0, &area, 0);
    x = area.left + (area.right - area.left - w) / 2;
    y = area.top + (area.bottom - area.top - h) / 2;
  }
  // SWP_FRAMECHANGED makes Windows apply the style written above; without it the old frame could
  // remain.
  SetWindowPos(hwnd, nullptr, x, y, w, h, SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
}

// Creates the window hidden; FormShown gives it its real size and place. Messages sent during
// creation already reach FormProc, before the peer is set, so WindowOf(form) is still null for
// them.
void Win32Backend::FormCreated(Form& form) {
  auto peer = std::make_unique<Peer>();
  peer->window = CreateWindowExA(0, kFormClass, form.Caption().c_str(), FormStyle(form) | WS_CLIPCHILDREN,
                                 CW_USEDEFAULT, CW_USEDEFAULT, form.ClientWidth(), form.ClientHeight(), nullptr,
                                 nullptr, GetModuleHandleA(nullptr), &form);
  form.SetPeer(std::move(peer));
}

void Win32Backend::FormShown(Form& form) {
  HWND w = WindowOf(form);
  if (!w) return;
  SetWindowTextA(w, form.Caption().c_str());
  PlaceForm(form, w);
  ShowWindow(w, SW_SHOW);
  // Paints at once instead of waiting for the queue to run dry, so the form does not appear empty.
  UpdateWindow(w);
  if (Control* active = form.ActiveControl())
    if (HWND aw = WindowOf(*active)) SetFocus(aw);
}

// The window is only hidden; it lives until the form's peer is destroyed, so the form can be shown
// again.
void Win32Backend::FormClosed(Form& form) {
  if (HWND w = WindowOf(form)) ShowWindow(w, SW_HIDE);
  CheckQuit();
}

void Win32Backend::FormToFront(Form& form) {
  if (HWND w = WindowOf(form)) SetForegroundWindow(w);
}

void Win32Backend::ControlAdded(Control& c) {
  // Makes a second call for the same control harmless, and skips a control that is not yet inside
  // a form.
  if (c.Peer() || !c.OwnerForm()) return;
  HWND formWindow = WindowOf(*c.OwnerForm());
  if (!formWindow) return;
  auto peer = std::make_unique<Peer>();
  HINSTANCE instance = GetModuleHandleA(nullptr);
  // WS_TABSTOP lets the dialog key handling in Run reach the child. It starts invisible and with
  // no size; SyncNative supplies both. Its parent window is the form even when the control sits in
  // a panel, so its notifications arrive in FormProc and its position is counted from the form.
  DWORD style = WS_CHILD | WS_TABSTOP;
  if (dynamic_cast<Button*>(&c))
    peer->window = CreateWindowExA(0, "BUTTON", "", style | BS_PUSHBUTTON, 0, 0, 0, 0, formWindow, nullptr, instance,
                                   nullptr);
  else if (dynamic_cast<CheckBox*>(&c))
    peer->window = CreateWindowExA(0, "BUTTON", "", style | BS_AUTOCHECKBOX, 0, 0, 0, 0, formWindow, nullptr, instance,
                                   nullptr);
  else if (dynamic_cast<TrackBar*>(&c))
    peer->window = CreateWindowExA(0, TRACKBAR_CLASSA, "", style | TBS_HORZ | TBS_AUTOTICKS | TBS_BOTTOM, 0, 0, 0, 0,
                                   formWindow, nullptr, instance, nullptr);
  // The way back from a child window to its control, read when the child sends a click, a scroll
  // or a colour request.
  if (peer->window) SetWindowLongPtrA(peer->window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&c));
  // The peer must be in place first, because SyncNative looks the window up through it.
  c.SetPeer(std::move(peer));
  SyncNative(c);
  InvalidateForm(c);
}

// Pushes the control's whole state to its native window, whatever changed; it does nothing for a
// drawn control.
void Win32Backend::SyncNative(Control& c) {
  Peer* peer = PeerOf(c);
  if (!peer || !peer->window) return;
  HWND w = peer->window;
  POINT at = OffsetInForm(c);
  SetWindowPos(w, nullptr, at.x, at.y, c.Width(), c.Height(), SWP_NOZORDER | SWP_NOACTIVATE);
  // SW_SHOWNA shows the child without activating it, so a visibility change does not move the
  // focus.
  ShowWindow(w, c.Showing() ? SW_SHOWNA : SW_HIDE);
  EnableWindow(w, c.Enabled());
  if (peer->font) DeleteObject(peer->font);
  peer->font = MakeFont(c.GetFont());
  SendMessageA(w, WM_SETFONT, reinterpret_cast<WPARAM>(peer->font), TRUE);
  if (auto* b = dynamic_cast<Button*>(&c)) {
    SetWindowTextA(w, b->Caption().c_str());
    SendMessageA(w, BM_SETSTYLE, b->Default() ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON, TRUE);
  } else if (auto* cb = dynamic_cast<CheckBox*>(&c)) {
    SetWindowTextA(w, cb->Caption().c_str());
    SendMessageA(w, BM_SETCHECK, cb->Checked() ? BST_CHECKED : BST_UNCHECKED, 0);
  } else if (auto* tb = dynamic_cast<TrackBar*>(&c)) {
    // The range goes first because a trackbar cuts its position to the current range: with the
    // default 0 to 100, a position of 200 would end up at 100.
    SendMessageA(w, TBM_SETRANGEMIN, FALSE, tb->Min());
    SendMessageA(w, TBM_SETRANGEMAX, FALSE, tb->Max());
    SendMessageA(w, TBM_SETLINESIZE, 0, tb->LineSize());
    SendMessageA(w, TBM_SETPAGESIZE, 0, tb->PageSize());
    // A frequency of zero or less is raised to 1, a tick at each step.
    SendMessageA(w, TBM_SETTICFREQ, std::max(1, tb->Frequency()), 0);
    SendMessageA(w, TBM_SETPOS, TRUE, tb->Position());
  }
}

// Applies the call to a control and then to its descendants at any depth. The private method comes
// in as a member pointer, which the caller can form because it is inside the class.
void SyncTree(Win32Backend& b, Control& c, void (Win32Backend::*sync)(Control&)) {
  (b.*sync)(c);
  for (Control* child : c.Controls()) SyncTree(b, *child, sync);
}

void Win32Backend::ControlChanged(Control& c, Property what) {
  if (auto* form = dynamic_cast<Form*>(&c)) {
    HWND w = WindowOf(*form);
    if (!w) return;
    if (what == Property::Caption) SetWindowTextA(w, form->Caption().c_str());
    // A hidden form is left alone here; FormShown places it with the values current at that time.
    if (what == Property::Geometry && IsWindowVisible(w)) PlaceForm(*form, w);
    // Native children made while the form was hidden were made hidden: they
    // follow the form when it is shown (the downloader's Pause button is one).
    if (what == Property::Visible)
      for (Control* child : form->Controls()) SyncTree(*this, *child, &Win32Backend::SyncNative);
    InvalidateRect(w, nullptr, FALSE);
    return;
  }
  // Visibility and position of native children follow their parents.
  for (Control* child : c.Controls()) SyncNative(*child);
  SyncNative(c);
  InvalidateForm(c);
}

// Decoding comes first, so a file that cannot be read returns false and leaves the earlier picture
// in place.
bool Win32Backend::LoadPicture(Control& image, const std::string& path) {
  auto picture = Decode(path);
  if (!picture) return false;
  if (Peer* peer = PeerOf(image)) peer->picture = std::move(picture);
  InvalidateForm(image);
  return true;
}

// UpdateWindow sends WM_PAINT straight to the window, past the queue, so the new content is drawn
// before this returns. The whole form is redrawn, because the box has no window of its own.
void Win32Backend::RepaintNow(PaintBox& box) {
  if (Form* f = box.OwnerForm())
    if (HWND w = WindowOf(*f)) {
      InvalidateRect(w, nullptr, FALSE);
      UpdateWindow(w);
    }
}

void DrawPicture(HDC dc, const Picture& pic, const Image& image, POINT at) {
  HDC src = CreateCompatibleDC(dc);
  HGDIOBJ old = SelectObject(src, pic.bitmap);
  int w = image.Width(), h = image.Height();
  int dw = pic.width, dh = pic.height;
  if (image.Stretch()) {
    dw = w;
    dh = h;
    if (image.Proportional()) {
      // The smaller ratio makes the picture fit both ways: 400 x 200 in a 200 x 200 control gives
      // 0.5, so it is drawn at 200 x 100.
      double s = std::min(double(w) / pic.width, double(h) / pic.height);
      dw = int(pic.width * s);
      dh = int(pic.height * s);
    }
  }
  int x = at.x, y = at.y;
  // Without stretching, the picture may be larger than the control: 300 wide in 200 gives an
  // offset of -50, and the clip region below cuts both sides evenly.
  if (image.Center()) {
    x += (w - dw) / 2;
    y += (h - dh) / 2;
  }
  HRGN clip = CreateRectRgn(at.x, at.y, at.x + w, at.y + h);
  SelectClipRgn(dc, clip);
  // The constant alpha of 255 leaves transparency to the pixels' own alpha.
  BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
  SetStretchBltMode(dc, HALFTONE);
  AlphaBlend(dc, x, y, dw, dh, src, 0, 0, pic.width, pic.height, blend);
  // The memory DC is shared by the whole form, so the clip must be lifted or the controls drawn
  // next would be cut to this one.
  SelectClipRgn(dc, nullptr);
  DeleteObject(clip);
  // A bitmap can be selected into only one DC at a time, so it is released here for the next
  // paint.
  SelectObject(src, old);
  DeleteDC(src);
}

// DT_NOPREFIX shows an ampersand as it is instead of underlining the letter after it.
void DrawText(HDC dc, const std::string& caption, const Font& f, RECT r, UINT flags) {
  HFONT font = MakeFont(f);
  HGDIOBJ old = SelectObject(dc, font);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, ToColorRef(f.Color));
  std::string text = ToWindowsText(caption);
  ::DrawTextA(dc, text.c_str(), static_cast<int>(text.size()), &r, flags | DT_NOPREFIX);
  SelectObject(dc, old);
  DeleteObject(font);
}

void Fill(HDC dc, RECT r, TColor color) {
  HBRUSH brush = CreateSolidBrush(ToColorRef(color));
  FillRect(dc, &r, brush);
  DeleteObject(brush);
}

// Draws in list order, so later controls cover earlier ones; HitTest walks the same list backwards
// to match. The origin is the parent's place in the form, and each level adds its own offset.
void Win32Backend::PaintChildren(Control& parent, HDC dc, POINT origin) {
  for (Control* c : parent.Controls()) {
    if (!c->Visible()) continue;
    POINT at{origin.x + c->Left(), origin.y + c->Top()};
    RECT r{at.x, at.y, at.x + c->Width(), at.y + c->Height()};
    if (auto* image = dynamic_cast<Image*>(c)) {
      Peer* peer = PeerOf(*image);
      if (peer && peer->picture && image->HasPicture()) DrawPicture(dc, *peer->picture, *image, at);
    } else if (auto* label = dynamic_cast<Label*>(c)) {
      UINT flags = label->WordWrap() ? DT_WORDBREAK : 0;
      if (label->AutoSize()) {
        // The box is large enough not to limit the text, and DT_WORDBREAK is left out, so only
        // breaks in the caption start new lines.
        RECT calc{at.x, at.y, at.x + 100000, at.y + 100000};
        HFONT font = MakeFont(label->GetFont());
        HGDIOBJ old = SelectObject(dc, font);
        std::string text = ToWindowsText(label->Caption());
        ::DrawTextA(dc, text.c_str(), static_cast<int>(text.size()), &calc, DT_CALCRECT | DT_NOPREFIX);
        SelectObject(dc, old);
        DeleteObject(font);
        // The label's rectangle only grows to fit the text; it does not shrink below the size the
        // control was given.
        r.right = std::max<LONG>(r.right, calc.right);
        // With the top at 50, the bottom at 70 and text 40 high, the measured bottom is 90, so the
        // top moves up to 30 and the bottom stays at 70.
        if (label->Layout() == TextLayout::Bottom && calc.bottom > r.bottom)
          r.top = r.bottom - (calc.bottom - calc.top);  // taller text grows upward
        else
          r.bottom = std::max<LONG>(r.bottom, calc.bottom);
      }
      if (!label->Transparent()) Fill(dc, r, label->Color());
      switch (label->GetAlignment()) {
        case Alignment::Left: flags |= DT_LEFT; break;
        case Alignment::Center: flags |= DT_CENTER; break;
        case Alignment::Right: flags |= DT_RIGHT; break;
      }
      if (!label->WordWrap()) {
        // Vertical centring and bottom alignment work in GDI only together with DT_SINGLELINE,
        // which ignores line breaks. A caption with breaks therefore drops all three flags below
        // and is drawn from the top of the rectangle.
        if (label->Layout() == TextLayout::Center) flags |= DT_VCENTER | DT_SINGLELINE;
        if (label->Layout() == TextLayout::Bottom) flags |= DT_BOTTOM | DT_SINGLELINE;
        if (label->Caption().find_first_of("\r\n") != std::string::npos)
          flags &= ~(DT_SINGLELINE | DT_VCENTER | DT_BOTTOM);
      }
      DrawText(dc, label->Caption(), label->GetFont(), r, flags);
    } else if (auto* panel = dynamic_cast<Panel*>(c)) {
      Fill(dc, r, panel->Color());
      if (panel->Bevel()) DrawEdge(dc, &r, BDR_RAISEDINNER, BF_RECT);
      DrawText(dc, panel->Caption(), panel->GetFont(), r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
      // Children come after the panel's fill and caption, so they lie on top of them.
      PaintChildren(*c, dc, at);
    } else if (auto* shape = dynamic_cast<Shape*>(c)) {
      int pw = shape->PenWidth();
      // The inside is inset by the pen width, and the border is then drawn as four bars within the
      // shape's bounds, so a thick pen does not spill outside.
      if (shape->Filled()) Fill(dc, RECT{r.left + pw, r.top + pw, r.right - pw, r.bottom - pw}, shape->BrushColor());
      if (pw > 0) {
        Fill(dc, RECT{r.left, r.top, r.right, r.top + pw}, shape->PenColor());
        Fill(dc, RECT{r.left, r.bottom - pw, r.right, r.bottom}, shape->PenColor());
        Fill(dc, RECT{r.left, r.top, r.left + pw, r.bottom}, shape->PenColor());
        Fill(dc, RECT{r.right - pw, r.top, r.right, r.bottom}, shape->PenColor());
      }
    } else if (auto* box = dynamic_cast<PaintBox*>(c)) {
      // Keeps whatever the box draws inside its own bounds; the region can be deleted afterwards
      // because selecting it stored a copy.
      HRGN clip = CreateRectRgn(r.left, r.top, r.right, r.bottom);
      SelectClipRgn(dc, clip);
      DcDevice device(dc, at);
      box->PaintOn(device);
      SelectClipRgn(dc, nullptr);
      DeleteObject(clip);
    } else if (!WindowOf(*c)) {
      // Native children draw themselves and are passed over; other kinds of control draw nothing
      // of their own, but their children still appear.
      PaintChildren(*c, dc, at);
    }
  }
}

void Win32Backend::PaintForm(Form& form, HDC dc) {
  RECT client{0, 0, form.ClientWidth(), form.ClientHeight()};
  Fill(dc, client, form.Color());
  PaintChildren(form, dc, POINT{0, 0});
}

// Returns the innermost drawn control under the point, or null. Shapes are passed over, so a frame
// laid over a label does not take its clicks.
Control* Win32Backend::HitTest(Control& parent, POINT at, POINT origin) {
  auto children = parent.Controls();
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    Control* c = *it;
    if (!c->Visible() || dynamic_cast<Shape*>(c) || WindowOf(*c)) continue;
    POINT o{origin.x + c->Left(), origin.y + c->Top()};
    // The right and bottom edges are outside: a control at 10 with width 20 covers 10 to 29. A
    // child is found only where its parent is hit as well.
    if (at.x < o.x || at.y < o.y || at.x >= o.x + c->Width() || at.y >= o.y + c->Height()) continue;
    if (Control* inner = HitTest(*c, at, o)) return inner;
    return c;
  }
  return nullptr;
}

LRESULT Win32Backend::FormProc(Form& form, HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_ERASEBKGND: return 1;  // everything is drawn in WM_PAINT
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      RECT client;
      GetClientRect(hwnd, &client);
      HDC memory = CreateCompatibleDC(dc);
      // A minimised window has an empty client area, hence the minimum of 1. The bitmap is made to
      // match the window's DC because a fresh memory DC would yield a monochrome one.
      HBITMAP bitmap = CreateCompatibleBitmap(dc, std::max<LONG>(1, client.right), std::max<LONG>(1, client.bottom));
      HGDIOBJ old = SelectObject(memory, bitmap);
      PaintForm(form, memory);
      BitBlt(dc, 0, 0, client.right, client.bottom, memory, 0, 0, SRCCOPY);
      SelectObject(memory, old);
      DeleteObject(bitmap);
      DeleteDC(memory);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_COMMAND:
      // The click code is 0, the same as for a menu command, so lp, the child's window, is what
      // tells a control's click apart.
      if (HIWORD(wp) == BN_CLICKED && lp) {
        auto* c = reinterpret_cast<Control*>(GetWindowLongPtrA(reinterpret_cast<HWND>(lp), GWLP_USERDATA));
        if (auto* b = dynamic_cast<Button*>(c))
          b->Click();
        else if (auto* cb = dynamic_cast<CheckBox*>(c))
          cb->UserToggled(SendMessageA(reinterpret_cast<HWND>(lp), BM_GETCHECK, 0, 0) == BST_CHECKED);
        // The click handler may have closed the form or asked to quit.
        CheckQuit();
      }
      return 0;
    case WM_HSCROLL:
      if (lp) {
        // The position is read from the trackbar itself because wp carries it only for thumb
        // movements, not for arrow or page steps.
        auto* c = reinterpret_cast<Control*>(GetWindowLongPtrA(reinterpret_cast<HWND>(lp), GWLP_USERDATA));
        if (auto* tb = dynamic_cast<TrackBar*>(c))
          tb->SetPosition(static_cast<int>(SendMessageA(reinterpret_cast<HWND>(lp), TBM_GETPOS, 0, 0)));
      }
      return 0;
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN: {
      // Check boxes take the form's colour and their own font colour.
      auto* c = reinterpret_cast<Control*>(GetWindowLongPtrA(reinterpret_cast<HWND>(lp), GWLP_USERDATA));
      HDC dc = reinterpret_cast<HDC>(wp);
      SetBkColor(dc, ToColorRef(form.Color()));
      if (c) SetTextColor(dc, ToColorRef(c->FontColor()));
      // One brush is shared by all forms and kept between calls, since the system uses it after
      // this returns and does not delete it. It is remade when a form with another colour asks.
      static HBRUSH brush = nullptr;
      static TColor brushColor = 0xFFFFFFFF;
      if (brushColor != form.Color()) {
        if (brush) DeleteObject(brush);
        brush = CreateSolidBrush(ToColorRef(form.Color()));
        brushColor = form.Color();
      }
      return reinterpret_cast<LRESULT>(brush);
    }
    case WM_SETCURSOR:
      // Only the client area is handled; over the frame the default procedure still picks the
      // resize arrows. Returning TRUE keeps it from setting the cursor again.
      if (LOWORD(lp) == HTCLIENT) {
        POINT p;
        GetCursorPos(&p);
        ScreenToClient(hwnd, &p);
        Control* c = HitTest(form, p, POINT{0, 0});
        bool hand = c && c->GetCursor() == Cursor::HandPoint;
        SetCursor(LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(hand ? IDC_HAND : IDC_ARROW)));
        return TRUE;
      }
      break;
    case WM_LBUTTONUP: {
      // LOWORD and HIWORD are unsigned; the casts to short bring back negative coordinates.
      POINT p{static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp))};
      if (Control* c = HitTest(form, p, POINT{0, 0}))
        if (c->Enabled()) c->Click();
      CheckQuit();
      return 0;
    }
    case WM_CLOSE:
      // The form decides what closing means. The default procedure is not called, because it would
      // destroy the window that the peer owns.
      form.Close();
      CheckQuit();
      return 0;
    default: break;
  }
  return DefWindowProcA(hwnd, msg, wp, lp);
}

// Blocks until the person answers. The message box runs its own loop, so timers, posted messages
// and painting still reach the window procedures meanwhile. Without a visible form the owner is
// null, and MB_TASKMODAL then still disables the thread's other windows.
DialogButton Win32Backend::ShowDialog(Application& app, const DialogRequest& request) {
  HWND owner = nullptr;
  for (Form* f : app.Forms())
    if (f->Visible() && !f->IsClosed()) {
      owner = WindowOf(*f);
      break;
    }
  bool yes = false, no = false, cancel = false;
  for (DialogButton b : request.Buttons) {
    yes |= b == DialogButton::Yes;
    no |= b == DialogButton::No;
    cancel |= b == DialogButton::Cancel;
  }
  // Yes and No count only as a pair. Cancel is added to the pair or else gives OK and Cancel;
  // anything else becomes a plain OK box.
  UINT type = yes && no ? (cancel ? MB_YESNOCANCEL : MB_YESNO) : cancel ? MB_OKCANCEL : MB_OK;
  switch (request.Kind) {
    case DialogKind::Message: break;
    case DialogKind::Warning: type |= MB_ICONWARNING; break;
    case DialogKind::Error: type |= MB_ICONERROR; break;
    case DialogKind::Information: type |= MB_ICONINFORMATION; break;
    case DialogKind::Confirmation: type |= MB_ICONQUESTION; break;
  }
  // The place in the request stands for the place in the box, so the request must list its buttons
  // in the order Windows shows them: Yes, No, Cancel. Index 0 needs no flag.
  auto index = std::find(request.Buttons.begin(), request.Buttons.end(), request.DefaultButton) -
               request.Buttons.begin();
  if (index == 1) type |= MB_DEFBUTTON2;
  if (index == 2) type |= MB_DEFBUTTON3;
  std::string text = ToWindowsText(request.Text);
  int answer = MessageBoxA(owner, text.c_str(), request.Caption.c_str(), type | MB_TASKMODAL);
  switch (answer) {
    case IDYES: return DialogButton::Yes;
    case IDNO: return DialogButton::No;
    // Esc and the close box also report IDCANCEL, so it is mapped to a button the request offered:
    // Cancel if present, else No, else Ok.
    case IDCANCEL: return cancel ? DialogButton::Cancel : no ? DialogButton::No : DialogButton::Ok;
    default: return DialogButton::Ok;
  }
}

}  // namespace

// The class is local to this file, so callers create it here and see only the Backend interface.
std::unique_ptr<Backend> CreateWin32Backend() { return std::make_unique<Win32Backend>(); }

}  // namespace ui
