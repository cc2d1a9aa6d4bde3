// The window toolkit on a display: FLTK on X11, served by the platform event loop.
//
// The display connection's descriptor is watched in the loop, and on every pass the loop lets FLTK handle
// the events Xlib has already queued and draw what changed; FLTK never waits on its own. So a click and a
// serial event are handled one after the other on the one thread, and a modal dialog leaves the link going.
// The drop-down lists open their entries in a popup of our own for the same reason (FLTK's menus would run a
// loop of their own while open).
//
// To the window manager the windows name the program (WM_CLASS) and form one group, led by a window of the
// toolkit's own that is never mapped; a modal window is transient for its owner, the main window when that is
// on screen, else that never-mapped window.
//
// When the display goes (the X server ends, the connection is cut), the server goes on without windows: the
// windows keep their state in their models, open dialogs and message boxes end as cancelled, and OnDisplay()
// turns false, so that what would show a window does as without a display. An error in a request is ignored.
#pragma once

#include <memory>

#include "platform/ui/window_toolkit.h"

namespace ondrel::platform {

class FltkToolkit final : public Toolkit {
 public:
  // The toolkit on the display named by $DISPLAY; nullptr when none is named or it does not open.
  static std::unique_ptr<FltkToolkit> Open(EventLoop& loop);
  ~FltkToolkit() override;

  bool OnDisplay() const override;
  MessageBoxResult ShowMessageBox(const std::string& text, const std::string& title, unsigned style) override;
  void Realize(Window& window) override;

 private:
  explicit FltkToolkit(EventLoop& loop);
  // Handles what the display sent; notices a lost display.
  bool Pump();
  void LoseDisplay();
  void StopWatching();
  uint64_t m_watch = 0;
  uint64_t m_source = 0;
  // The server's own window: never mapped, it owns a dialog shown while the status window is not on screen
  // and leads the group of the server's windows, so that a window manager keeps them together.
  unsigned long m_leader = 0;
};

// The pictures the server draws (the handset, the telephone on a modem), into the box x, y, w, h of the
// current FLTK drawing surface.
void DrawPicture(PictureKind kind, int x, int y, int w, int h);

}  // namespace ondrel::platform
