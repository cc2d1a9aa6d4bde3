// The window toolkit's modal message box (FLTK on X11).
#pragma once

#include <functional>
#include <string>

#include "platform/ui/message_box.h"

namespace ondrel::platform {

class FltkMessageBox final : public MessageBox {
 public:
  // Shows the box on the display named by $DISPLAY; kNoDisplay when no display can be opened.
  MessageBoxResult Show(const std::string& text, const std::string& title, unsigned style) override;
};

// What the server's windows call themselves to the window manager (WM_CLASS: this instance name, and as class
// the same capitalised, as FLTK writes it), named after the program so that a desktop can tell them apart.
constexpr const char* kWindowInstance = "ondrel-server";
constexpr const char* kWindowClass = "Ondrel-server";

// Opens the display named by $DISPLAY for FLTK, with the windows named as the server's; false when none is
// named or it does not open. The server's own probe: FLTK ends the process when it cannot open a display.
bool OpenFltkDisplay();

// Builds the box (text and title in UTF-8) and has runModal run events until done() holds; returns the
// button pressed. The stand-alone refusal runs FLTK's own loop, the toolkit the platform event loop.
MessageBoxResult RunFltkMessageBox(const std::string& text, const std::string& title, unsigned style,
                                   const std::function<void(const std::function<bool()>& done)>& runModal);

}  // namespace ondrel::platform
