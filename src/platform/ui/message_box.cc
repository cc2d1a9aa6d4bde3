/*
 * Writes the box as one "title: text" line to a descriptor, for when no window can show it.
 */
#include "platform/ui/message_box.h"

#include <unistd.h>

namespace ondrel::platform {

MessageBoxResult ConsoleMessageBox::Show(const std::string& text, const std::string& title, unsigned) {
  std::string line = title + ": " + text + "\n";
  const char* p = line.data();
  size_t left = line.size();
  // A partial write resumes from the rest; an error ends the line there.
  while (left > 0) {
    ssize_t n = write(m_fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return MessageBoxResult::kNoDisplay;
}

}  // namespace ondrel::platform
