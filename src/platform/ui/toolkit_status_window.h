// The status window frmOnd shows while a connection is being made, as a window of the toolkit: the handset
// picture, one status line, a Cancel button and the notice. On a display it is drawn; headless it keeps the
// same state, and a test plays the user through its window.
#pragma once

#include <string>

#include "platform/ui/status_window.h"
#include "platform/ui/window_toolkit.h"

namespace ondrel::platform {

class ToolkitStatusWindow final : public StatusWindow {
 public:
  static constexpr const char* kNotice = "Ondrel Protocol\n\xA9 2026 the Ondrel developers";

  explicit ToolkitStatusWindow(Toolkit& toolkit);
  void Show() override { m_window.Show(); }
  void Hide() override { m_window.Hide(); }
  bool Visible() const override { return m_window.Visible(); }
  void SetCaption(const std::string& caption) override { m_window.SetCaption(caption); }
  std::string Caption() const override { return m_window.Caption(); }
  void SetStatusText(const std::string& text) override { m_lblStatus.SetCaption(text); }
  std::string StatusText() const override { return m_lblStatus.Caption(); }

  Window& Form() { return m_window; }

 private:
  Window m_window;
  Picture& m_imgOnd;
  Label& m_lblCopyright;
  Label& m_lblStatus;
  Button& m_cmdCancel;
};

}  // namespace ondrel::platform
