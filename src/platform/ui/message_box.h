// The modal message box of the window toolkit. Without a display the message goes to standard error
// instead, so that a program started from a console or a service still says why it ends.
#pragma once

#include <memory>
#include <string>

namespace ondrel::platform {

enum MessageBoxStyle : unsigned {
  kMbOkCancel = 0x01,
  kMbIconExclamation = 0x30,
};

enum class MessageBoxResult { kNoDisplay, kOk, kCancel };

class MessageBox {
 public:
  virtual ~MessageBox() = default;
  // Shows the box modally and returns the button pressed (kNoDisplay when nobody could be asked).
  virtual MessageBoxResult Show(const std::string& text, const std::string& title, unsigned style) = 0;
};

// Writes "title: text" as one line to a stream (standard error by default) and returns kNoDisplay.
class ConsoleMessageBox final : public MessageBox {
 public:
  explicit ConsoleMessageBox(int fd = 2) : m_fd(fd) {}
  MessageBoxResult Show(const std::string& text, const std::string& title, unsigned style) override;

 private:
  int m_fd;
};

// The toolkit's message box when $DISPLAY names a display that opens, else the console one. Defined with the
// toolkit (platform/ui/fltk, library ondrel_platform_fltk), so that programs without windows do not link it.
std::unique_ptr<MessageBox> CreateMessageBox();

}  // namespace ondrel::platform
