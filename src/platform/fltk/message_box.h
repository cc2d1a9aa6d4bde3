// The window toolkit's modal message box (FLTK on X11).
#pragma once

#include <string>

#include "platform/message_box.h"

namespace ondrel::platform {

class FltkMessageBox final : public MessageBox {
 public:
  // Shows the box on the display named by $DISPLAY; kNoDisplay when no display can be opened.
  MessageBoxResult Show(const std::string& text, const std::string& title, unsigned style) override;
};

}  // namespace ondrel::platform
