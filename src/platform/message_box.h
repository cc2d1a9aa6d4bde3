// The modal message box of the window toolkit. The build has no toolkit yet: without one (or without a
// display) the message goes to standard error, so a toolkit can take the console box's place behind this
// interface.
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

// The toolkit's message box when one is built in and a display is reachable, else the console one.
std::unique_ptr<MessageBox> CreateMessageBox();

}  // namespace ondrel::platform
