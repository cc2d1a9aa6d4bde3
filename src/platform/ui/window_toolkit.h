// The window toolkit: windows and their controls as the server's forms use them, laid out in twips.
//
// The state of every window and control lives here, in the model, and so do the reactions to user input (a
// typed key through the key-press hook and the typing limit, a click, a choice in a list, a close request).
// A backend only draws the model and turns its own input events into the model's user-event calls: the FLTK
// backend (platform/ui/fltk) on a display, the headless one for tests and servers without a display. So the
// same logic runs with and without a screen, and tests drive it through the same calls.
//
// One thread: everything here runs on the event loop's thread. A modal window or message box runs that loop
// until it closes, so serial events, timers and client calls go on being served meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/automation/values.h"
#include "platform/runtime/event_loop.h"
#include "platform/ui/message_box.h"

namespace ondrel::platform {

constexpr int kTwipsPerPixel = 15;
constexpr int TwipsToPixels(int twips) {
  return (twips + (twips >= 0 ? kTwipsPerPixel / 2 : -kTwipsPerPixel / 2)) / kTwipsPerPixel;
}

// The run-time error a control raises for a property value it cannot take (a list index out of range).
constexpr int32_t kErrInvalidControlValue = 380;

// Left, top, width, height in twips. A control's is relative to its container (the client area or a
// frame); a window's left and top are its client area's place on the screen.
struct TwipsRect {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  bool operator==(const TwipsRect&) const = default;
};

enum class ControlKind { kLabel, kFrame, kButton, kTextBox, kDropDownList, kPicture };
// Pictures the server draws itself.
enum class PictureKind { kNone, kHandset, kPhoneOnModem };

struct ControlStyle {
  bool bold = false;
  bool centred = false;
  bool border = false;       // a thin single-line border
  uint32_t textRgb = 0;      // 0xRRGGBB
  bool sizedToText = false;  // width follows the caption (the rect's width is ignored)
};

class Window;
class Toolkit;

class Control {
 public:
  Control(Window& window, ControlKind kind, std::string name, TwipsRect rect, Control* container,
          int tabIndex);
  virtual ~Control() = default;
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  ControlKind Kind() const { return m_kind; }
  const std::string& Name() const { return m_name; }
  // Relative to the container; ClientRect() relative to the window's client area.
  TwipsRect Rect() const { return m_rect; }
  TwipsRect ClientRect() const;
  Control* Container() const { return m_container; }
  // Place in the focus order; -1 for a control that takes no focus.
  int TabIndex() const { return m_tabIndex; }
  const ControlStyle& Style() const { return m_style; }
  void SetStyle(const ControlStyle& style);
  // The caption of a label, frame or button ("&" marks a button's access key).
  const std::string& Caption() const { return m_caption; }
  void SetCaption(const std::string& caption);
  Window& Owner() const { return m_window; }

 protected:
  void Changed();

 private:
  Window& m_window;
  ControlKind m_kind;
  std::string m_name;
  TwipsRect m_rect;
  Control* m_container;
  int m_tabIndex;
  ControlStyle m_style;
  std::string m_caption;
};

class Label final : public Control {
 public:
  using Control::Control;
};

class Frame final : public Control {
 public:
  using Control::Control;
};

class Picture final : public Control {
 public:
  using Control::Control;
  PictureKind Image() const { return m_image; }
  void SetImage(PictureKind image) {
    m_image = image;
    Changed();
  }

 private:
  PictureKind m_image = PictureKind::kNone;
};

class Button final : public Control {
 public:
  using Control::Control;
  void SetOnClick(std::function<void()> handler) { m_onClick = std::move(handler); }
  // The letter after "&" in the caption, lower-cased; 0 when there is none.
  char AccessKey() const;
  // User event: the button is clicked (with the mouse, the space bar or its access key).
  void Click();

 private:
  std::function<void()> m_onClick;
};

// A single-line text box holding a byte string. Typed keys go through the key-press hook, which may replace
// the character (0 swallows it), and then through the typing limit.
class TextBox final : public Control {
 public:
  using Control::Control;
  const ByteString& Text() const { return m_text; }
  // Puts the caret after the text. The typing limit does not apply to text set by the program.
  void SetText(const ByteString& text);
  // 0: no limit.
  int MaxLength() const { return m_maxLength; }
  void SetMaxLength(int maxLength) { m_maxLength = maxLength; }
  // Gets the typed character's code and returns the one to insert.
  void SetOnKeyPress(std::function<int(int)> hook) { m_onKeyPress = std::move(hook); }
  // Caret and selection, in characters.
  int SelStart() const { return m_selStart; }
  int SelLength() const { return m_selLength; }
  void SetSelection(int start, int length);

  // User events. Type: a key typed, as a character code (8 is backspace). Paste: text inserted at the caret
  // without the key-press hook, cut at the typing limit. EditedTo: the backend's own editing (deleting,
  // cutting) left this text and caret.
  void Type(int code);
  void Paste(const ByteString& text);
  void EditedTo(const ByteString& text, int caret);

 private:
  void ReplaceSelection(const ByteString& with);
  ByteString m_text;
  int m_maxLength = 0;
  int m_selStart = 0;
  int m_selLength = 0;
  std::function<int(int)> m_onKeyPress;
};

// A drop-down list from which the user can only choose (no typing).
class DropDownList final : public Control {
 public:
  using Control::Control;
  void AddItem(const std::string& text);
  int ListCount() const { return static_cast<int>(m_items.size()); }
  // The text of entry index; raises kErrInvalidControlValue for an index outside the list.
  const std::string& List(int index) const;
  // -1: nothing selected.
  int ListIndex() const { return m_listIndex; }
  // Raises kErrInvalidControlValue for an index below -1 or past the end; the selection then stays.
  void SetListIndex(int index);
  // User event: an entry is chosen.
  void Choose(int index) { SetListIndex(index); }

 private:
  std::vector<std::string> m_items;
  int m_listIndex = -1;
};

// What a backend attaches to a window to draw it.
class WindowPeer {
 public:
  virtual ~WindowPeer() = default;
  // Caption, visibility or modality changed.
  virtual void WindowChanged() = 0;
  virtual void ControlChanged(Control& control) = 0;
};

class Window {
 public:
  // clientArea: the client area's size and its top-left corner on the screen.
  Window(Toolkit& toolkit, std::string caption, TwipsRect clientArea, PictureKind icon);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  Toolkit& Kit() const { return m_toolkit; }
  TwipsRect ClientArea() const { return m_clientArea; }
  PictureKind Icon() const { return m_icon; }
  const std::string& Caption() const { return m_caption; }
  void SetCaption(const std::string& caption);

  // Controls are created in focus order within each container, so that a backend that follows creation
  // order gets the tab order right.
  Label& AddLabel(const std::string& name, TwipsRect rect, const std::string& caption,
                  ControlStyle style = {}, Control* container = nullptr);
  Frame& AddFrame(const std::string& name, TwipsRect rect, const std::string& caption);
  Picture& AddPicture(const std::string& name, TwipsRect rect, PictureKind image);
  Button& AddButton(const std::string& name, TwipsRect rect, const std::string& caption, int tabIndex,
                    Control* container = nullptr);
  TextBox& AddTextBox(const std::string& name, TwipsRect rect, int tabIndex, Control* container = nullptr);
  DropDownList& AddDropDownList(const std::string& name, TwipsRect rect, int tabIndex,
                                Control* container = nullptr);
  const std::vector<std::unique_ptr<Control>>& Controls() const { return m_controls; }
  Control* Find(const std::string& name) const;
  // Names of the controls that take the focus, in focus order.
  std::vector<std::string> TabOrder() const;

  // Modeless show; Hide. A hidden modal window ends its modal loop.
  void Show();
  void Hide();
  bool Visible() const { return m_visible; }
  bool Modal() const { return m_modal; }
  // Shows the window modally and returns when it is hidden (or the toolkit ends its modal loops).
  void ShowModal();
  // The window a modal window belongs to, which a window manager keeps it with: the toolkit's main window.
  // None for a modeless window and for the main window itself.
  Window* Owner() const;

  // The user's request to close the window (the window manager's close button or menu). The handler
  // decides: true closes (hides) the window, false refuses. Without a handler the window closes.
  void SetOnCloseRequest(std::function<bool()> handler) { m_onCloseRequest = std::move(handler); }
  void RequestClose();
  // User event: Alt and a letter. Clicks the button with that access key; false when there is none.
  bool PressAccessKey(char key);

  // For backends.
  void Attach(std::unique_ptr<WindowPeer> peer);
  WindowPeer* Peer() const { return m_peer.get(); }
  void ControlChanged(Control& control) {
    if (m_peer) m_peer->ControlChanged(control);
  }

 private:
  template <typename T>
  T& Add(ControlKind kind, const std::string& name, TwipsRect rect, Control* container, int tabIndex);
  void Changed() {
    if (m_peer) m_peer->WindowChanged();
  }

  Toolkit& m_toolkit;
  std::string m_caption;
  TwipsRect m_clientArea;
  PictureKind m_icon;
  bool m_visible = false;
  bool m_modal = false;
  std::function<bool()> m_onCloseRequest;
  std::vector<std::unique_ptr<Control>> m_controls;
  std::unique_ptr<WindowPeer> m_peer;
};

// A toolkit backend on one event loop.
class Toolkit {
 public:
  explicit Toolkit(EventLoop& loop) : m_loop(loop) {}
  virtual ~Toolkit() = default;
  Toolkit(const Toolkit&) = delete;
  Toolkit& operator=(const Toolkit&) = delete;

  EventLoop& Loop() const { return m_loop; }
  // True when windows are drawn on a display.
  virtual bool OnDisplay() const = 0;
  // A modal message box with text, title, icon and buttons (MessageBoxStyle); returns the button pressed.
  virtual MessageBoxResult ShowMessageBox(const std::string& text, const std::string& title,
                                          unsigned style) = 0;

  // Runs the loop until done() holds or EndModalLoops() is called.
  void RunModal(const std::function<bool()>& done);
  // Every modal loop running now returns (the server is ending: nobody is left to answer).
  void EndModalLoops() { ++m_modalGeneration; }
  // Called when a window is first shown: a backend attaches its peer.
  virtual void Realize(Window& window) = 0;
  // The program's own window, which owns the modal windows (the engine's status window); null for none. A
  // window that goes takes itself away.
  void SetMainWindow(Window* window) { m_mainWindow = window; }
  Window* MainWindow() const { return m_mainWindow; }

 private:
  EventLoop& m_loop;
  uint64_t m_modalGeneration = 0;
  Window* m_mainWindow = nullptr;
};

// Windows without a display: the model only. A test plays the user through the model's user-event calls,
// scheduled on the loop while a modal window waits; message boxes are recorded and answered by
// AnswerMessageBox (or at once with the automatic answer).
class HeadlessToolkit final : public Toolkit {
 public:
  struct ShownBox {
    std::string text;
    std::string title;
    unsigned style;
  };
  using Toolkit::Toolkit;
  bool OnDisplay() const override { return false; }
  MessageBoxResult ShowMessageBox(const std::string& text, const std::string& title, unsigned style) override;
  void Realize(Window&) override {}

  // Every box shown, in order.
  const std::vector<ShownBox>& ShownBoxes() const { return m_shown; }
  // True while a box waits for its answer.
  bool BoxOpen() const { return m_boxOpen; }
  // Presses a button of the box that is open.
  void AnswerMessageBox(MessageBoxResult answer);
  // Boxes shown from now on are answered at once with this (kNoDisplay: wait for AnswerMessageBox).
  void SetAutomaticAnswer(MessageBoxResult answer) { m_automatic = answer; }

 private:
  std::vector<ShownBox> m_shown;
  bool m_boxOpen = false;
  MessageBoxResult m_answer = MessageBoxResult::kNoDisplay;
  MessageBoxResult m_automatic = MessageBoxResult::kNoDisplay;
};

}  // namespace ondrel::platform
