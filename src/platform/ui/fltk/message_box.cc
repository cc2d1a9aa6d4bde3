#include "platform/ui/fltk/message_box.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Return_Button.H>
#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include <algorithm>

namespace ondrel::platform {
namespace {

struct Answer {
  MessageBoxResult result;
  Fl_Window* window;
};

void Answered(void* data, MessageBoxResult result) {
  auto* answer = static_cast<Answer*>(data);
  answer->result = result;
  answer->window->hide();
}

void PressedOk(Fl_Widget*, void* data) {
  Answered(data, MessageBoxResult::kOk);
}
void PressedCancel(Fl_Widget*, void* data) {
  Answered(data, MessageBoxResult::kCancel);
}

// Closing the box from the window manager, or Escape, answers as the box's cancelling button would.
void Closed(Fl_Widget*, void* data) {
  static_cast<Answer*>(data)->window->hide();
}

}  // namespace

bool OpenFltkDisplay() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  fl_open_display(display);
  // Without it every window says "FLTK", like any other program built on the toolkit.
  Fl_Window::default_xclass(kWindowInstance);
  return true;
}

MessageBoxResult FltkMessageBox::Show(const std::string& text, const std::string& title, unsigned style) {
  if (!OpenFltkDisplay()) return MessageBoxResult::kNoDisplay;
  return RunFltkMessageBox(text, title, style, [](const std::function<bool()>& done) {
    while (!done()) Fl::wait();
  });
}

MessageBoxResult RunFltkMessageBox(const std::string& text, const std::string& title, unsigned style,
                                   const std::function<void(const std::function<bool()>& done)>& runModal) {
  // Size the text as the toolkit will draw it, wrapped at a readable width.
  constexpr int kMargin = 10, kIcon = 50, kButtonW = 90, kButtonH = 25;
  fl_font(FL_HELVETICA, FL_NORMAL_SIZE);
  int textW = 380, textH = 0;
  fl_measure(text.c_str(), textW, textH, 0);
  textW = std::max(textW, 2 * kButtonW + kMargin);
  textH = std::max(textH, kIcon);
  const int w = kMargin + kIcon + kMargin + textW + kMargin;
  const int h = kMargin + textH + kMargin + kButtonH + kMargin;

  // The window owns its widgets and deletes them when it goes.
  const bool okCancel = (style & kMbOkCancel) != 0;
  const bool exclamation = (style & kMbIconExclamation) == kMbIconExclamation;
  Fl_Window window(w, h, title.c_str());
  Answer answer{okCancel ? MessageBoxResult::kCancel : MessageBoxResult::kOk, &window};
  window.callback(Closed, &answer);

  auto* icon = new Fl_Box(kMargin, kMargin, kIcon, kIcon, exclamation ? "!" : "i");
  icon->box(FL_THIN_UP_BOX);
  icon->labelfont(FL_TIMES_BOLD);
  icon->labelsize(34);
  icon->color(FL_WHITE);
  icon->labelcolor(exclamation ? FL_RED : FL_BLUE);

  auto* message = new Fl_Box(2 * kMargin + kIcon, kMargin, textW, textH, text.c_str());
  message->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_WRAP);

  const int buttonY = h - kMargin - kButtonH;
  const int okX = okCancel ? w - 2 * (kMargin + kButtonW) : w - kMargin - kButtonW;
  auto* ok = new Fl_Return_Button(okX, buttonY, kButtonW, kButtonH, "OK");
  ok->callback(PressedOk, &answer);
  if (okCancel) {
    auto* cancel = new Fl_Button(w - kMargin - kButtonW, buttonY, kButtonW, kButtonH, "Cancel");
    cancel->shortcut(FL_Escape);
    cancel->callback(PressedCancel, &answer);
  }
  window.end();
  window.set_modal();
  window.hotspot(ok);
  window.show();
  runModal([&window] { return !window.shown(); });
  // A loop ended before an answer (the server going) leaves the box to be taken down here.
  window.hide();
  return answer.result;
}

namespace {

// The toolkit's box, falling back to the console when no display is named or the one named cannot be opened.
class DisplayOrConsoleBox final : public MessageBox {
 public:
  MessageBoxResult Show(const std::string& text, const std::string& title, unsigned style) override {
    MessageBoxResult result = FltkMessageBox().Show(text, title, style);
    if (result == MessageBoxResult::kNoDisplay) result = ConsoleMessageBox().Show(text, title, style);
    return result;
  }
};

}  // namespace

std::unique_ptr<MessageBox> CreateMessageBox() {
  return std::make_unique<DisplayOrConsoleBox>();
}

}  // namespace ondrel::platform
