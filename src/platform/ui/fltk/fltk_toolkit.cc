#include "platform/ui/fltk/fltk_toolkit.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Image_Surface.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Menu_Window.H>
#include <FL/Fl_RGB_Image.H>
#include <FL/Fl_Scrollbar.H>
#include <FL/fl_draw.H>
#include <FL/fl_utf8.h>
#include <FL/x.H>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "platform/ui/fltk/message_box.h"

namespace ondrel::platform {
namespace {

// Set when the connection to the display has failed (the X server ended or the connection was cut): from then
// on nothing is drawn and the windows keep their state in the model only, as without a display.
bool g_displayLost = false;

// An error in a request (a window that went meanwhile, a resource refused) spoils a picture at most: it must
// not end the server and the link it carries, as Xlib's default handler would.
int OnXError(Display*, XErrorEvent*) {
  return 0;
}

// A lost connection: Xlib calls this, then the exit handler below, which returns instead of ending the
// process; Xlib then marks the connection dead and every later call on it returns at once.
int OnXIoError(Display*) {
  g_displayLost = true;
  return 0;
}

void OnXIoErrorExit(Display*, void*) {}

constexpr int kPopupRows = 8;          // entries an open drop-down list shows at once
constexpr Fl_Fontsize kFontSize = 10;  // near 8.25 pt MS Sans Serif in width on a 96 dpi screen

int Px(int twips) {
  return TwipsToPixels(twips);
}

// The model's strings are one byte per character (Latin-1); FLTK's are UTF-8.
std::string ToUtf8(const std::string& latin1) {
  std::string out;
  for (unsigned char c : latin1) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Characters outside one byte become "?".
std::string ToLatin1(const char* utf8, int length) {
  std::string out;
  const char* p = utf8;
  const char* end = utf8 + length;
  while (p < end) {
    int n = 0;
    unsigned code = fl_utf8decode(p, end, &n);
    if (n <= 0) n = 1;
    out += code <= 0xFF ? static_cast<char>(code) : '?';
    p += n;
  }
  return out;
}

// Byte offset in the UTF-8 form of a Latin-1 string <-> character index.
int ByteOffset(const std::string& latin1, int index) {
  int offset = 0;
  for (int i = 0; i < index && i < static_cast<int>(latin1.size()); ++i) {
    offset += static_cast<unsigned char>(latin1[static_cast<size_t>(i)]) < 0x80 ? 1 : 2;
  }
  return offset;
}
int CharIndex(const char* utf8, int byteOffset) {
  int index = 0;
  for (int i = 0; i < byteOffset; ++i) {
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) ++index;
  }
  return index;
}

// --- The pictures, drawn with FLTK's vector calls in a 32 x 32 design scaled to the box. ---

void DrawHandset(double x, double y, double s) {
  // A handset seen from the side, tilted: the grip arches over, the ear cup and the mouthpiece hang from its
  // ends.
  const Fl_Color body = fl_rgb_color(24, 24, 24);
  fl_push_matrix();
  fl_translate(x + s / 2, y + s / 2);
  fl_scale(s / 27.0);
  fl_rotate(30);
  fl_color(body);
  fl_begin_complex_polygon();
  fl_arc(0, 14, 19, 42, 138);
  fl_arc(0, 14, 14, 138, 42);
  fl_end_complex_polygon();
  for (int side : {-1, 1}) {
    fl_push_matrix();
    fl_translate(side * 12.5, 3);
    fl_rotate(side * -18);
    fl_begin_complex_polygon();
    fl_vertex(-3, -4);
    fl_vertex(3, -4);
    fl_vertex(6, 3);
    fl_arc(0, 3, 6, 0, -180);
    fl_vertex(-6, 3);
    fl_end_complex_polygon();
    fl_pop_matrix();
  }
  fl_pop_matrix();
}

void DrawPhoneOnModem(double x, double y, double s) {
  fl_push_matrix();
  fl_translate(x, y);
  fl_scale(s / 32.0);
  // The modem: a flat grey box with three lamps.
  fl_color(fl_rgb_color(150, 150, 160));
  fl_begin_polygon();
  fl_vertex(2, 22);
  fl_vertex(30, 22);
  fl_vertex(30, 30);
  fl_vertex(2, 30);
  fl_end_polygon();
  fl_color(fl_rgb_color(60, 60, 70));
  fl_begin_loop();
  fl_vertex(2, 22);
  fl_vertex(30, 22);
  fl_vertex(30, 30);
  fl_vertex(2, 30);
  fl_end_loop();
  const Fl_Color lamps[] = {fl_rgb_color(0, 200, 0), fl_rgb_color(230, 160, 0), fl_rgb_color(220, 0, 0)};
  for (int i = 0; i < 3; ++i) {
    fl_color(lamps[i]);
    fl_begin_polygon();
    fl_circle(7 + 4 * i, 26, 1.3);
    fl_end_polygon();
  }
  // The telephone standing on it: a base with a dial and the handset across the top.
  fl_color(fl_rgb_color(150, 20, 20));
  fl_begin_polygon();
  fl_vertex(8, 21);
  fl_vertex(24, 21);
  fl_vertex(21, 11);
  fl_vertex(11, 11);
  fl_end_polygon();
  fl_color(fl_rgb_color(240, 240, 240));
  fl_begin_polygon();
  fl_circle(16, 16, 3);
  fl_end_polygon();
  fl_pop_matrix();
  DrawHandset(x + s * 0.16, y - s * 0.12, s * 0.68);
}

// --- Widgets ---

// A label: its text drawn as it is ("&" and "@" mean nothing here), at the label's own left edge.
class LabelWidget final : public Fl_Widget {
 public:
  LabelWidget(int x, int y, int w, int h) : Fl_Widget(x, y, w, h) { clear_visible_focus(); }
  void draw() override {
    const int inset = m_style.border ? 2 : 0;
    if (m_style.border) {
      fl_draw_box(FL_BORDER_BOX, x(), y(), w(), h(), color());
    }
    fl_font(FontOf(m_style), kFontSize);
    fl_color(ColourOf(m_style.textRgb));
    fl_push_clip(x() + inset, y() + inset, w() - 2 * inset, h() - 2 * inset);
    const Fl_Align align =
        (m_style.centred ? FL_ALIGN_CENTER : FL_ALIGN_TOP_LEFT) | FL_ALIGN_INSIDE | FL_ALIGN_WRAP;
    fl_draw(m_text.c_str(), x() + inset, y(), w() - 2 * inset, h(), align, nullptr, 0);
    fl_pop_clip();
  }
  void Set(const std::string& utf8, const ControlStyle& style) {
    m_text = utf8;
    m_style = style;
    if (style.sizedToText) {
      fl_font(FontOf(style), kFontSize);
      int tw = 0, th = 0;
      fl_measure(m_text.c_str(), tw, th, 0);
      size(tw + 1, h());
    }
    redraw();
  }

 private:
  static Fl_Font FontOf(const ControlStyle& style) { return style.bold ? FL_HELVETICA_BOLD : FL_HELVETICA; }
  static Fl_Color ColourOf(uint32_t rgb) {
    return rgb == 0 ? FL_FOREGROUND_COLOR : fl_rgb_color((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
  }
  std::string m_text;
  ControlStyle m_style;
};

class PictureWidget final : public Fl_Widget {
 public:
  PictureWidget(int x, int y, int w, int h, PictureKind kind) : Fl_Widget(x, y, w, h), m_kind(kind) {}
  void draw() override { DrawPicture(m_kind, x(), y(), w(), h()); }
  void Kind(PictureKind kind) {
    m_kind = kind;
    redraw();
  }

 private:
  PictureKind m_kind;
};

// A frame: an engraved rectangle with the caption on its top edge; its controls are its children.
class FrameGroup final : public Fl_Group {
 public:
  FrameGroup(int x, int y, int w, int h) : Fl_Group(x, y, w, h) {
    box(FL_NO_BOX);
    end();
  }
  void draw() override {
    // A control inside may repaint only part of itself (a text box taking or losing the focus, its caret
    // moving): the frame is then damaged only through that child, and painting the frame's background would
    // wipe the rest of the control, its border and its text, until something redraws it whole. So the frame
    // paints itself only when it is damaged itself; otherwise only the children that asked are brought up to
    // date.
    if (damage() & ~FL_DAMAGE_CHILD) {
      fl_color(color());
      fl_rectf(x(), y(), w(), h());
      fl_font(FL_HELVETICA, kFontSize);
      const int mid = y() + fl_height() / 2;
      fl_draw_box(FL_ENGRAVED_FRAME, x(), mid, w(), h() - (mid - y()), color());
      int tw = 0, th = 0;
      fl_measure(m_caption.c_str(), tw, th, 0);
      fl_color(color());
      fl_rectf(x() + 6, y(), tw + 4, fl_height());
      fl_color(FL_FOREGROUND_COLOR);
      fl_draw(m_caption.c_str(), x() + 8, y() + fl_height() - fl_descent());
    }
    draw_children();
  }
  void Caption(const std::string& utf8) {
    m_caption = utf8;
    redraw();
  }

 private:
  std::string m_caption;
};

// A single-line text box whose typed keys go through the model (key-press hook, typing limit).
class TextInput final : public Fl_Input {
 public:
  TextInput(int x, int y, int w, int h, TextBox& model) : Fl_Input(x, y, w, h), m_model(model) {}
  int handle(int event) override {
    if (event == FL_PASTE) {
      SelectionToModel();
      m_model.Paste(ToLatin1(Fl::event_text(), Fl::event_length()));
      return 1;
    }
    if (event == FL_KEYBOARD && InsertsAControlCharacter()) {
      // FLTK's input would insert TAB, LF, FF or CR for these, behind the key filter and the typing limit
      // (a CR in a command would split it): they go through the model as typed keys, which inserts none.
      SelectionToModel();
      m_model.Type(Fl::event_key() & 0x1F);
      return 1;
    }
    if (event == FL_KEYBOARD && (Fl::event_state() & (FL_ALT | FL_CTRL | FL_META)) == 0) {
      int code = 0;
      if (Fl::event_key() == FL_BackSpace) {
        code = 8;
      } else if (Fl::event_length() > 0) {
        int n = 0;
        code = static_cast<int>(fl_utf8decode(Fl::event_text(), Fl::event_text() + Fl::event_length(), &n));
        if (code < 32 || code == 127) code = 0;  // Tab, Return, Escape: not typing
      }
      if (code != 0) {
        SelectionToModel();
        m_model.Type(code);
        return 1;
      }
    }
    const int handled = Fl_Input::handle(event);
    // FLTK's own editing (Delete, cut, undo) changes the text behind the model's back: take it over.
    if (event == FL_KEYBOARD && !m_updating) {
      const std::string now = ToLatin1(value(), size());
      if (now != m_model.Text()) m_model.EditedTo(now, CharIndex(value(), position()));
    }
    return handled;
  }
  // Shows the model's text and caret.
  void FromModel() {
    m_updating = true;
    const std::string& text = m_model.Text();
    const std::string utf8 = ToUtf8(text);
    if (utf8 != value()) value(utf8.c_str());
    const int start = ByteOffset(text, m_model.SelStart());
    const int end = ByteOffset(text, m_model.SelStart() + m_model.SelLength());
    position(end, start);
    m_updating = false;
  }

 private:
  // Ctrl+I, J, L or M, which FLTK's input inserts as control characters.
  static bool InsertsAControlCharacter() {
    if ((Fl::event_state() & (FL_CTRL | FL_ALT | FL_META)) != FL_CTRL) return false;
    const int key = Fl::event_key();
    return key == 'i' || key == 'j' || key == 'l' || key == 'm';
  }
  void SelectionToModel() {
    const int a = CharIndex(value(), std::min(position(), mark()));
    const int b = CharIndex(value(), std::max(position(), mark()));
    m_updating = true;
    m_model.SetSelection(a, b - a);
    m_updating = false;
  }
  TextBox& m_model;
  bool m_updating = false;
};

class DropDownWidget;

// The open list of a drop-down: a borderless window under it that holds the pointer until an entry is
// chosen or the user clicks elsewhere. It draws its rows itself (and a scroll bar for a long list).
class DropPopup final : public Fl_Menu_Window {
 public:
  DropPopup(DropDownWidget& owner, int x, int y, int w, int rows, int rowHeight);
  void draw() override;
  int handle(int event) override;
  void Close();

 private:
  static void Scrolled(Fl_Widget*, void* data);
  int RowAt(int y) const;  // the entry under window y, or -1
  void Highlight(int index);
  int ListWidth() const { return w() - (m_scroll ? m_scroll->w() : 0); }

  DropDownWidget& m_owner;
  int m_rows;
  int m_rowHeight;
  int m_top = 0;         // first entry shown
  int m_highlight = -1;  // entry under the pointer or the arrow keys
  Fl_Scrollbar* m_scroll = nullptr;
};

class DropDownWidget final : public Fl_Widget {
 public:
  DropDownWidget(int x, int y, int w, int h, DropDownList& model) : Fl_Widget(x, y, w, h), m_model(model) {
    box(FL_DOWN_BOX);
    color(FL_BACKGROUND2_COLOR);
    set_visible_focus();
  }
  ~DropDownWidget() override { ClosePopup(); }
  DropDownList& Model() { return m_model; }

  void draw() override {
    draw_box(box(), color());
    const int bw = h() - 4;
    const int bx = x() + w() - 2 - bw;
    fl_draw_box(FL_UP_BOX, bx, y() + 2, bw, h() - 4, FL_BACKGROUND_COLOR);
    fl_color(active_r() ? FL_FOREGROUND_COLOR : fl_inactive(FL_FOREGROUND_COLOR));
    fl_draw_symbol("@-22>", bx + 3, y() + 5, bw - 6, h() - 10, FL_FOREGROUND_COLOR);
    const int index = m_model.ListIndex();
    const int tx = x() + 3, ty = y() + 3, tw = bx - x() - 5, th = h() - 6;
    if (Fl::focus() == this) {
      fl_color(FL_SELECTION_COLOR);
      fl_rectf(tx, ty, tw, th);
    }
    if (index >= 0) {
      fl_font(FL_HELVETICA, kFontSize);
      fl_color(Fl::focus() == this ? fl_contrast(FL_FOREGROUND_COLOR, FL_SELECTION_COLOR)
                                   : FL_FOREGROUND_COLOR);
      fl_draw(ToUtf8(m_model.List(index)).c_str(), tx + 2, ty, tw - 2, th, FL_ALIGN_LEFT | FL_ALIGN_CLIP);
    }
  }

  int handle(int event) override {
    switch (event) {
      case FL_PUSH:
        if (Fl::visible_focus()) take_focus();
        OpenPopup();
        return 1;
      case FL_FOCUS:
      case FL_UNFOCUS:
        redraw();
        return 1;
      case FL_KEYBOARD: {
        const int key = Fl::event_key();
        if (key == FL_F + 4 || (key == FL_Down && (Fl::event_state() & FL_ALT))) {
          OpenPopup();
          return 1;
        }
        const int count = m_model.ListCount();
        if (count == 0) return 0;
        int index = m_model.ListIndex();
        if (key == FL_Down || key == FL_Right)
          index = std::min(index + 1, count - 1);
        else if (key == FL_Up || key == FL_Left)
          index = std::max(index - 1, 0);
        else if (key == FL_Home)
          index = 0;
        else if (key == FL_End)
          index = count - 1;
        else if (key == FL_Page_Down)
          index = std::min(index + 8, count - 1);
        else if (key == FL_Page_Up)
          index = std::max(index - 8, 0);
        else
          return 0;
        m_model.Choose(index);
        return 1;
      }
      default:
        return Fl_Widget::handle(event);
    }
  }

  void OpenPopup() {
    if (m_popup != nullptr || m_model.ListCount() == 0) return;
    const int rows = std::min(kPopupRows, m_model.ListCount());
    fl_font(FL_HELVETICA, kFontSize);
    const int rowHeight = fl_height() + 2;
    Fl_Window* top = window();
    const int sx = (top ? top->x_root() : 0) + x();
    const int sy = (top ? top->y_root() : 0) + y() + h();
    m_popup = new DropPopup(*this, sx, sy, w(), rows, rowHeight);
  }
  void PopupClosed() { m_popup = nullptr; }
  void ClosePopup() {
    if (m_popup != nullptr) m_popup->Close();
  }

 private:
  DropDownList& m_model;
  DropPopup* m_popup = nullptr;
};

DropPopup::DropPopup(DropDownWidget& owner, int x, int y, int w, int rows, int rowHeight)
    : Fl_Menu_Window(x, y, w, rows * rowHeight + 2), m_owner(owner), m_rows(rows), m_rowHeight(rowHeight) {
  set_override();
  const DropDownList& model = owner.Model();
  if (model.ListCount() > rows) {
    m_scroll = new Fl_Scrollbar(w - 16, 1, 15, h() - 2);
    m_scroll->type(FL_VERTICAL);
    m_scroll->callback(Scrolled, this);
  }
  end();
  m_highlight = model.ListIndex();
  // The chosen entry in sight, near the top of a long list.
  if (m_highlight >= 0) m_top = std::clamp(m_highlight - 2, 0, std::max(0, model.ListCount() - rows));
  if (m_scroll) m_scroll->value(m_top, rows, 0, model.ListCount());
  show();
  Fl::grab(this);
}

void DropPopup::draw() {
  const DropDownList& model = m_owner.Model();
  fl_draw_box(FL_BORDER_BOX, 0, 0, w(), h(), FL_BACKGROUND2_COLOR);
  fl_font(FL_HELVETICA, kFontSize);
  for (int r = 0; r < m_rows && m_top + r < model.ListCount(); ++r) {
    const int index = m_top + r;
    const int ry = 1 + r * m_rowHeight;
    const bool lit = index == m_highlight;
    fl_color(lit ? FL_SELECTION_COLOR : FL_BACKGROUND2_COLOR);
    fl_rectf(1, ry, ListWidth() - 2, m_rowHeight);
    fl_color(lit ? fl_contrast(FL_FOREGROUND_COLOR, FL_SELECTION_COLOR) : FL_FOREGROUND_COLOR);
    fl_draw(ToUtf8(model.List(index)).c_str(), 4, ry, ListWidth() - 6, m_rowHeight,
            FL_ALIGN_LEFT | FL_ALIGN_CLIP, nullptr, 0);
  }
  if (m_scroll) draw_child(*m_scroll);
}

int DropPopup::RowAt(int y) const {
  if (Fl::event_x() < 0 || Fl::event_x() >= ListWidth() || y < 1 || y >= h() - 1) return -1;
  const int index = m_top + (y - 1) / m_rowHeight;
  return index < m_owner.Model().ListCount() ? index : -1;
}

void DropPopup::Highlight(int index) {
  const int count = m_owner.Model().ListCount();
  if (index < 0 || index >= count) return;
  m_highlight = index;
  if (index < m_top) m_top = index;
  if (index >= m_top + m_rows) m_top = index - m_rows + 1;
  if (m_scroll) m_scroll->value(m_top, m_rows, 0, count);
  redraw();
}

void DropPopup::Scrolled(Fl_Widget*, void* data) {
  auto* popup = static_cast<DropPopup*>(data);
  popup->m_top = popup->m_scroll->value();
  popup->redraw();
}

int DropPopup::handle(int event) {
  const bool onScroll = m_scroll && Fl::event_inside(m_scroll);
  switch (event) {
    case FL_PUSH:
      if (!Fl::event_inside(0, 0, w(), h())) {
        Close();
        return 1;
      }
      if (onScroll) return m_scroll->handle(event);
      Highlight(RowAt(Fl::event_y()));
      return 1;
    case FL_DRAG:
      if (m_scroll && Fl::pushed() == m_scroll) return m_scroll->handle(event);
      Highlight(RowAt(Fl::event_y()));
      return 1;
    case FL_RELEASE: {
      if (m_scroll && Fl::pushed() == m_scroll) return m_scroll->handle(event);
      // A release on an entry chooses it (the release of the click that opened the list lands elsewhere).
      const int index = RowAt(Fl::event_y());
      if (index >= 0 && Fl::event_inside(0, 0, w(), h())) {
        m_owner.Model().Choose(index);
        Close();
      }
      return 1;
    }
    case FL_MOUSEWHEEL:
      if (m_scroll) {
        m_top = std::clamp(m_top + Fl::event_dy() * 3, 0, m_owner.Model().ListCount() - m_rows);
        m_scroll->value(m_top, m_rows, 0, m_owner.Model().ListCount());
        redraw();
      }
      return 1;
    case FL_KEYBOARD:
    case FL_SHORTCUT:
      switch (Fl::event_key()) {
        case FL_Escape:
          Close();
          return 1;
        case FL_Enter:
        case FL_KP_Enter:
          if (m_highlight >= 0) m_owner.Model().Choose(m_highlight);
          Close();
          return 1;
        case FL_Up:
          Highlight(std::max(0, m_highlight - 1));
          return 1;
        case FL_Down:
          Highlight(m_highlight + 1);
          return 1;
        default:
          return 1;
      }
    default:
      return Fl_Menu_Window::handle(event);
  }
}

void DropPopup::Close() {
  if (Fl::grab() == this) Fl::grab(nullptr);
  hide();
  m_owner.PopupClosed();
  Fl::delete_widget(this);
}

// A window of the model drawn by FLTK.
class FormWindow final : public Fl_Double_Window {
 public:
  FormWindow(int x, int y, int w, int h) : Fl_Double_Window(x, y, w, h) {}
  // Modal, or an ordinary window. Not FLTK's "non-modal" either: that makes a window transient for whichever
  // window was shown last (the status window for the settings dialog, say) and keeps it above that.
  void Modal(bool modal) {
    clear_flag(MODAL | NON_MODAL);
    if (modal) set_modal();
  }
};

class FltkWindowPeer final : public WindowPeer {
 public:
  // leader: the server's own window, never mapped, which owns a modal window whose owner is not on screen and
  // leads the group of all the server's windows.
  FltkWindowPeer(Window& model, ::Window leader) : m_model(model), m_leader(leader) {
    const TwipsRect area = model.ClientArea();
    m_window = new FormWindow(Px(area.left), Px(area.top), Px(area.width), Px(area.height));
    m_window->end();
    // A fixed dialog border: the size cannot change.
    m_window->size_range(m_window->w(), m_window->h(), m_window->w(), m_window->h());
    m_window->callback(Closing, this);
    m_window->copy_label(ToUtf8(model.Caption()).c_str());
    SetIcon(model.Icon());
    for (auto& control : model.Controls()) Build(*control);
    for (auto& control : model.Controls()) ControlChanged(*control);
  }
  ~FltkWindowPeer() override {
    // Deleting the window deletes its widgets.
    delete m_window;
  }

  void WindowChanged() override {
    if (g_displayLost) return;
    m_window->copy_label(ToUtf8(m_model.Caption()).c_str());
    if (m_model.Visible() && !m_window->shown()) {
      m_window->Modal(m_model.Modal());
      Map();
    } else if (!m_model.Visible() && m_window->shown()) {
      for (auto& [control, widget] : m_widgets) {
        if (control->Kind() == ControlKind::kDropDownList) static_cast<DropDownWidget*>(widget)->ClosePopup();
      }
      m_window->hide();
    }
  }

  void ControlChanged(Control& control) override {
    if (g_displayLost) return;
    auto it = m_widgets.find(&control);
    if (it == m_widgets.end()) return;
    Fl_Widget* widget = it->second;
    switch (control.Kind()) {
      case ControlKind::kLabel:
        static_cast<LabelWidget*>(widget)->Set(ToUtf8(control.Caption()), control.Style());
        break;
      case ControlKind::kFrame:
        static_cast<FrameGroup*>(widget)->Caption(ToUtf8(control.Caption()));
        break;
      case ControlKind::kButton:
        widget->copy_label(ToUtf8(control.Caption()).c_str());
        widget->labelfont(control.Style().bold ? FL_HELVETICA_BOLD : FL_HELVETICA);
        if (char key = static_cast<Button&>(control).AccessKey()) {
          static_cast<Fl_Button*>(widget)->shortcut(FL_ALT | key);
        }
        break;
      case ControlKind::kTextBox:
        static_cast<TextInput*>(widget)->FromModel();
        break;
      case ControlKind::kPicture:
        static_cast<PictureWidget*>(widget)->Kind(static_cast<Picture&>(control).Image());
        break;
      case ControlKind::kDropDownList:
        break;
    }
    widget->redraw();
    if (widget->parent() != nullptr) widget->parent()->redraw();
  }

 private:
  static void Closing(Fl_Widget*, void* data) {
    // Only the window manager's close: Escape closes nothing here.
    if (Fl::event() != FL_CLOSE) return;
    static_cast<FltkWindowPeer*>(data)->m_model.RequestClose();
  }

  static void Clicked(Fl_Widget*, void* data) { static_cast<Button*>(data)->Click(); }

  // A window manager reads how to treat a window (its owner, its group, its first state) when the window is
  // mapped, and FLTK maps a window in the same step that creates it, making a modal one transient for the
  // window shown last, if any. So the window is created unmapped, as FLTK does for one that starts iconified,
  // given its hints, and then mapped: a modal window is transient for its owner (the status window when that
  // is on screen, else the server's own window) and says it is modal, and every window is in the server's
  // group.
  void Map() {
    m_window->iconize();
    const ::Window xid = fl_xid(m_window);
    XWMHints* hints = XGetWMHints(fl_display, xid);
    if (hints == nullptr) hints = XAllocWMHints();
    if (hints != nullptr) {
      hints->flags |= StateHint | WindowGroupHint;
      hints->initial_state = NormalState;
      hints->window_group = m_leader;
      XSetWMHints(fl_display, xid, hints);
      XFree(hints);
    }
    if (m_model.Modal()) {
      XSetTransientForHint(fl_display, xid, OwnerOnScreen());
      Atom modal = XInternAtom(fl_display, "_NET_WM_STATE_MODAL", False);
      XChangeProperty(fl_display, xid, XInternAtom(fl_display, "_NET_WM_STATE", False), XA_ATOM, 32,
                      PropModeReplace, reinterpret_cast<unsigned char*>(&modal), 1);
    }
    m_window->show();
  }

  ::Window OwnerOnScreen() const {
    const Window* owner = m_model.Owner();
    if (owner != nullptr && owner->Visible() && owner->Peer() != nullptr) {
      FormWindow* window = static_cast<const FltkWindowPeer*>(owner->Peer())->m_window;
      if (window->shown()) return fl_xid(window);
    }
    return m_leader;
  }

  void Build(Control& control) {
    const TwipsRect r = control.ClientRect();
    const int x = Px(r.left), y = Px(r.top), w = Px(r.width), h = Px(r.height);
    Fl_Group* parent = m_window;
    if (control.Container() != nullptr) parent = static_cast<Fl_Group*>(m_widgets.at(control.Container()));
    Fl_Widget* widget = nullptr;
    switch (control.Kind()) {
      case ControlKind::kLabel:
        widget = new LabelWidget(x, y, w, h);
        break;
      case ControlKind::kFrame:
        widget = new FrameGroup(x, y, w, h);
        break;
      case ControlKind::kButton: {
        auto* button = new Fl_Button(x, y, w, h);
        button->labelsize(kFontSize);
        button->callback(Clicked, &control);
        widget = button;
        break;
      }
      case ControlKind::kTextBox: {
        auto* input = new TextInput(x, y, w, h, static_cast<TextBox&>(control));
        input->textsize(kFontSize);
        input->textfont(FL_HELVETICA);
        widget = input;
        break;
      }
      case ControlKind::kDropDownList:
        widget = new DropDownWidget(x, y, w, h, static_cast<DropDownList&>(control));
        break;
      case ControlKind::kPicture:
        widget = new PictureWidget(x, y, w, h, static_cast<Picture&>(control).Image());
        break;
    }
    // A frame takes no focus of its own but passes it on to its controls: FLTK's Tab navigation skips a group
    // without visible focus, and with it every control inside.
    if (control.TabIndex() < 0 && control.Kind() != ControlKind::kFrame) widget->clear_visible_focus();
    parent->add(widget);
    m_widgets.emplace(&control, widget);
  }

  void SetIcon(PictureKind kind) {
    if (kind == PictureKind::kNone) return;
    Fl_Image_Surface surface(32, 32);
    surface.set_current();
    fl_color(FL_WHITE);
    fl_rectf(0, 0, 32, 32);
    DrawPicture(kind, 0, 0, 32, 32);
    Fl_RGB_Image* image = surface.image();
    Fl_Display_Device::display_device()->set_current();
    if (image != nullptr) {
      m_window->icon(image);
      delete image;
    }
  }

  Window& m_model;
  ::Window m_leader;
  FormWindow* m_window;
  std::map<const Control*, Fl_Widget*> m_widgets;
};

// Handles what the display has sent and draws what changed; true when there were events.
bool Dispatch() {
  const bool pending = XEventsQueued(fl_display, QueuedAfterReading) > 0;
  if (pending || Fl::damage()) Fl::check();
  // Requests that draw nothing (a new caption, a window hidden) leave now too, not with the next event.
  XFlush(fl_display);
  return pending || XEventsQueued(fl_display, QueuedAlready) > 0;
}

}  // namespace

void DrawPicture(PictureKind kind, int x, int y, int w, int h) {
  const double s = std::min(w, h);
  switch (kind) {
    case PictureKind::kHandset:
      DrawHandset(x, y, s);
      break;
    case PictureKind::kPhoneOnModem:
      DrawPhoneOnModem(x, y, s);
      break;
    case PictureKind::kNone:
      break;
  }
}

std::unique_ptr<FltkToolkit> FltkToolkit::Open(EventLoop& loop) {
  if (!OpenFltkDisplay()) return nullptr;
  // The server carries a link: a display that fails must not end it.
  XSetErrorHandler(OnXError);
  XSetIOErrorHandler(OnXIoError);
  XSetIOErrorExitHandler(fl_display, OnXIoErrorExit, nullptr);
  g_displayLost = false;
  return std::unique_ptr<FltkToolkit>(new FltkToolkit(loop));
}

FltkToolkit::FltkToolkit(EventLoop& loop) : Toolkit(loop) {
  FL_NORMAL_SIZE = kFontSize;
  Fl::visible_focus(1);
  // Never mapped; named as the windows are.
  m_leader = XCreateSimpleWindow(fl_display, RootWindow(fl_display, fl_screen), 0, 0, 1, 1, 0, 0, 0);
  std::string instance = kWindowInstance, windowClass = kWindowClass;
  XClassHint hint{instance.data(), windowClass.data()};
  XSetClassHint(fl_display, m_leader, &hint);
  m_watch = loop.WatchFd(ConnectionNumber(fl_display), POLLIN, [this](short) { Pump(); });
  m_source = loop.AddPendingSource([this] { return Pump(); });
}

FltkToolkit::~FltkToolkit() {
  StopWatching();
  if (!g_displayLost) XDestroyWindow(fl_display, m_leader);
}

bool FltkToolkit::OnDisplay() const {
  return !g_displayLost;
}

bool FltkToolkit::Pump() {
  if (g_displayLost) {
    LoseDisplay();
    return false;
  }
  const bool handled = Dispatch();
  if (g_displayLost) LoseDisplay();
  return handled && !g_displayLost;
}

void FltkToolkit::LoseDisplay() {
  if (m_watch == 0 && m_source == 0) return;
  StopWatching();
  std::fprintf(stderr, "ondrel-server: the display has gone; the server goes on without windows\n");
  // An open dialog or message box ends unanswered, as Cancel.
  EndModalLoops();
}

void FltkToolkit::StopWatching() {
  if (m_watch != 0) Loop().UnwatchFd(m_watch);
  if (m_source != 0) Loop().RemovePendingSource(m_source);
  m_watch = m_source = 0;
}

void FltkToolkit::Realize(Window& window) {
  // Without a display the window is its model only.
  if (g_displayLost) return;
  window.Attach(std::make_unique<FltkWindowPeer>(window, m_leader));
}

MessageBoxResult FltkToolkit::ShowMessageBox(const std::string& text, const std::string& title,
                                             unsigned style) {
  if (g_displayLost) return MessageBoxResult::kCancel;
  return RunFltkMessageBox(ToUtf8(text), ToUtf8(title), style,
                           [this](const std::function<bool()>& done) { RunModal(done); });
}

}  // namespace ondrel::platform
