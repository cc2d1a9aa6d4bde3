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

// Builds the box (text and title in UTF-8) and has runModal run events until done() holds; returns the
// button pressed. The stand-alone refusal runs FLTK's own loop, the toolkit the platform event loop.
MessageBoxResult RunFltkMessageBox(const std::string& text, const std::string& title, unsigned style,
                                   const std::function<void(const std::function<bool()>& done)>& runModal);

}  // namespace ondrel::platform
