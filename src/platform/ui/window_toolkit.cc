/*
 * Keeps the state of windows and their controls as a model and applies user input to it, so a
 * backend only draws it and reports events. Each setter stores its value and calls Changed(),
 * which the owning Window forwards to its peer when one is attached, so nothing is drawn before
 * the first Show. A window owns its controls in creation order, and that order decides ties in the
 * tab order and which button an access key reaches. The user-event calls (Type, Paste, EditedTo,
 * Click, Choose, RequestClose, PressAccessKey) enforce the typing limit, close handler and list
 * range here. Modal windows and message boxes run the event loop through RunModal, and a
 * generation counter lets EndModalLoops end all of them at once.
 */
#include "platform/ui/window_toolkit.h"

#include <algorithm>
#include <cctype>

namespace ondrel::platform {

Control::Control(Window& window, ControlKind kind, std::string name, TwipsRect rect, Control* container,
                 int tabIndex)
    : m_window(window),
      m_kind(kind),
      m_name(std::move(name)),
      m_rect(rect),
      m_container(container),
      m_tabIndex(tabIndex) {}

// Adds each enclosing container's offset; for example, a button at 100, 50 inside a frame at 240,
// 360 gives 340, 410 in the client area.
TwipsRect Control::ClientRect() const {
  TwipsRect r = m_rect;
  for (const Control* c = m_container; c != nullptr; c = c->Container()) {
    r.left += c->Rect().left;
    r.top += c->Rect().top;
  }
  return r;
}

void Control::SetStyle(const ControlStyle& style) {
  m_style = style;
  Changed();
}

void Control::SetCaption(const std::string& caption) {
  m_caption = caption;
  Changed();
}

void Control::Changed() {
  m_window.ControlChanged(*this);
}

// "&Cancel" gives 'c'; "A&&B" skips the literal ampersand and gives 0. A trailing "&" is never
// read because the loop stops one short of the end.
char Button::AccessKey() const {
  const std::string& c = Caption();
  for (size_t i = 0; i + 1 < c.size(); ++i) {
    if (c[i] != '&') continue;
    if (c[i + 1] == '&') {  // "&&" is a literal ampersand
      ++i;
      continue;
    }
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c[i + 1])));
  }
  return 0;
}

void Button::Click() {
  if (m_onClick) m_onClick();
}

void TextBox::SetText(const ByteString& text) {
  m_text = text;
  m_selStart = static_cast<int>(m_text.size());
  m_selLength = 0;
  Changed();
}

// Both values are clamped into the text; with 5 characters, (3, 10) gives start 3 and length 2,
// and (-2, 1) gives start 0 and length 1.
void TextBox::SetSelection(int start, int length) {
  const int size = static_cast<int>(m_text.size());
  m_selStart = std::clamp(start, 0, size);
  m_selLength = std::clamp(length, 0, size - m_selStart);
  Changed();
}

// Does not notify the peer; each caller calls Changed() after its own steps.
void TextBox::ReplaceSelection(const ByteString& with) {
  m_text.replace(static_cast<size_t>(m_selStart), static_cast<size_t>(m_selLength), with);
  m_selStart += static_cast<int>(with.size());
  m_selLength = 0;
}

void TextBox::Type(int code) {
  if (m_onKeyPress) code = m_onKeyPress(code);
  if (code == 0) return;  // the hook swallowed the key
  if (code == 8) {        // backspace: the selection, or the character before the caret
    // With no selection, the character before the caret becomes a one-character selection and is
    // removed; at the start with nothing selected, nothing is removed.
    if (m_selLength == 0 && m_selStart > 0) {
      --m_selStart;
      m_selLength = 1;
    }
    ReplaceSelection({});
    Changed();
    return;
  }
  // Other control keys insert nothing; nor does a character that a one-byte string cannot hold.
  if (code < 32 || code == 127 || code > 255) return;
  // The selection will be replaced, so it does not count: with a limit of 5, five characters and
  // two selected, a typed key still goes in.
  if (m_maxLength > 0 && static_cast<int>(m_text.size()) - m_selLength >= m_maxLength) return;
  ReplaceSelection(ByteString(1, static_cast<char>(code)));
  Changed();
}

void TextBox::Paste(const ByteString& text) {
  // Only the first line is kept ("ab\r\ncd" gives "ab"); with no line break, find returns npos and
  // substr keeps everything.
  ByteString insert = text.substr(0, text.find_first_of("\r\n"));
  if (m_maxLength > 0) {
    // The room is the limit minus the text that stays: a limit of 8 with 6 characters and nothing
    // selected leaves 2, so pasting "xyz" inserts "xy".
    const int room = std::max(0, m_maxLength - (static_cast<int>(m_text.size()) - m_selLength));
    if (static_cast<int>(insert.size()) > room) insert.resize(static_cast<size_t>(room));
  }
  ReplaceSelection(insert);
  Changed();
}

void TextBox::EditedTo(const ByteString& text, int caret) {
  // The toolkit's own editing may take text away, never add what typing could not: a control character, or
  // text past the typing limit. Such an edit is undone (the view shows the model's text again).
  const auto controls = [](const ByteString& t) {
    return std::count_if(t.begin(), t.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return u < 32 || u == 127;
    });
  };
  // Only an edit that makes the text longer is checked. The refusal leaves m_text as it was and
  // calls Changed() so the peer shows the model's text again.
  if (text.size() > m_text.size() && (controls(text) > controls(m_text) ||
                                      (m_maxLength > 0 && static_cast<int>(text.size()) > m_maxLength))) {
    Changed();
    return;
  }
  m_text = text;
  m_selStart = std::clamp(caret, 0, static_cast<int>(m_text.size()));
  m_selLength = 0;
  Changed();
}

void DropDownList::AddItem(const std::string& text) {
  m_items.push_back(text);
  Changed();
}

const std::string& DropDownList::List(int index) const {
  // Throws for any index outside 0..ListCount()-1, including on an empty list.
  if (index < 0 || index >= ListCount()) throw RuntimeError(kErrInvalidControlValue);
  return m_items[static_cast<size_t>(index)];
}

void DropDownList::SetListIndex(int index) {
  // -1 is accepted and clears the selection; a rejected index leaves m_listIndex unchanged.
  if (index < -1 || index >= ListCount()) throw RuntimeError(kErrInvalidControlValue);
  m_listIndex = index;
  Changed();
}

Window::Window(Toolkit& toolkit, std::string caption, TwipsRect clientArea, PictureKind icon)
    : m_toolkit(toolkit), m_caption(std::move(caption)), m_clientArea(clientArea), m_icon(icon) {}

// Clears the toolkit's main-window pointer so that it does not keep pointing at a destroyed
// window.
Window::~Window() {
  if (m_toolkit.MainWindow() == this) m_toolkit.SetMainWindow(nullptr);
  // The peer goes first: it may still look at the controls while it takes its widgets down.
  m_peer.reset();
}

void Window::SetCaption(const std::string& caption) {
  m_caption = caption;
  Changed();
}

template <typename T>
T& Window::Add(ControlKind kind, const std::string& name, TwipsRect rect, Control* container, int tabIndex) {
  // The Control lives on the heap under a unique_ptr, so the returned reference stays valid when
  // the vector grows.
  auto control = std::make_unique<T>(*this, kind, name, rect, container, tabIndex);
  T& ref = *control;
  m_controls.push_back(std::move(control));
  return ref;
}

Label& Window::AddLabel(const std::string& name, TwipsRect rect, const std::string& caption,
                        ControlStyle style, Control* container) {
  // Labels take no focus, so their tab index is -1 and TabOrder leaves them out.
  Label& label = Add<Label>(ControlKind::kLabel, name, rect, container, -1);
  label.SetStyle(style);
  label.SetCaption(caption);
  return label;
}

Frame& Window::AddFrame(const std::string& name, TwipsRect rect, const std::string& caption) {
  Frame& frame = Add<Frame>(ControlKind::kFrame, name, rect, nullptr, -1);
  frame.SetCaption(caption);
  return frame;
}

Picture& Window::AddPicture(const std::string& name, TwipsRect rect, PictureKind image) {
  Picture& picture = Add<Picture>(ControlKind::kPicture, name, rect, nullptr, -1);
  picture.SetImage(image);
  return picture;
}

Button& Window::AddButton(const std::string& name, TwipsRect rect, const std::string& caption, int tabIndex,
                          Control* container) {
  Button& button = Add<Button>(ControlKind::kButton, name, rect, container, tabIndex);
  button.SetCaption(caption);
  return button;
}

TextBox& Window::AddTextBox(const std::string& name, TwipsRect rect, int tabIndex, Control* container) {
  return Add<TextBox>(ControlKind::kTextBox, name, rect, container, tabIndex);
}

DropDownList& Window::AddDropDownList(const std::string& name, TwipsRect rect, int tabIndex,
                                      Control* container) {
  return Add<DropDownList>(ControlKind::kDropDownList, name, rect, container, tabIndex);
}

Control* Window::Find(const std::string& name) const {
  for (auto& c : m_controls) {
    if (c->Name() == name) return c.get();
  }
  return nullptr;
}

std::vector<std::string> Window::TabOrder() const {
  std::vector<const Control*> focusable;
  for (auto& c : m_controls) {
    if (c->TabIndex() >= 0) focusable.push_back(c.get());
  }
  // A stable sort keeps creation order among controls with the same tab index.
  std::stable_sort(focusable.begin(), focusable.end(),
                   [](const Control* a, const Control* b) { return a->TabIndex() < b->TabIndex(); });
  std::vector<std::string> names;
  for (const Control* c : focusable) names.push_back(c->Name());
  return names;
}

void Window::Show() {
  // The backend is asked to attach a peer only on the first Show; after that it is told about each
  // change.
  if (!m_peer) m_toolkit.Realize(*this);
  m_visible = true;
  Changed();
}

void Window::Hide() {
  // Hiding a hidden window sends no change to the peer.
  if (!m_visible) return;
  m_visible = false;
  m_modal = false;
  Changed();
}

void Window::ShowModal() {
  // Modality is set before Show so the peer sees it in the first WindowChanged.
  m_modal = true;
  Show();
  m_toolkit.RunModal([this] { return !m_visible; });
  // Reached still visible only when EndModalLoops ended the loop; the window is then hidden here.
  if (m_visible) Hide();  // the modal loop was ended for us
}

Window* Window::Owner() const {
  Window* main = m_toolkit.MainWindow();
  // Only a modal window other than the main window has an owner.
  return m_modal && main != this ? main : nullptr;
}

void Window::RequestClose() {
  if (!m_visible) return;
  // A handler that returns false keeps the window open; with no handler it is hidden.
  if (m_onCloseRequest && !m_onCloseRequest()) return;
  Hide();
}

// Matches the lower-cased key against each button's AccessKey(), and the first button in creation
// order wins.
bool Window::PressAccessKey(char key) {
  key = static_cast<char>(std::tolower(static_cast<unsigned char>(key)));
  for (auto& c : m_controls) {
    if (c->Kind() != ControlKind::kButton) continue;
    auto& button = static_cast<Button&>(*c);
    if (button.AccessKey() == key) {
      button.Click();
      return true;
    }
  }
  return false;
}

void Window::Attach(std::unique_ptr<WindowPeer> peer) {
  m_peer = std::move(peer);
}

// The generation is captured at entry; EndModalLoops increments it, so every loop running at that
// moment, nested ones included, stops after its current wait returns.
void Toolkit::RunModal(const std::function<bool()>& done) {
  const uint64_t generation = m_modalGeneration;
  while (!done() && generation == m_modalGeneration) m_loop.WaitUntil(kNever);
}

MessageBoxResult HeadlessToolkit::ShowMessageBox(const std::string& text, const std::string& title,
                                                 unsigned style) {
  m_shown.push_back({text, title, style});
  // An automatic answer is still recorded in m_shown before it is returned.
  if (m_automatic != MessageBoxResult::kNoDisplay) return m_automatic;
  // Nested boxes answer innermost first; the outer one waits on.
  const bool outerOpen = m_boxOpen;
  m_boxOpen = true;
  m_answer = MessageBoxResult::kNoDisplay;
  RunModal([this] { return m_answer != MessageBoxResult::kNoDisplay; });
  MessageBoxResult answer = m_answer;
  m_answer = MessageBoxResult::kNoDisplay;
  m_boxOpen = outerOpen;
  // A box whose loop was ended unanswered counts as cancelled.
  return answer == MessageBoxResult::kNoDisplay ? MessageBoxResult::kCancel : answer;
}

// An answer given while no box is open is dropped.
void HeadlessToolkit::AnswerMessageBox(MessageBoxResult answer) {
  if (m_boxOpen) m_answer = answer;
}

}  // namespace ondrel::platform
