#include "platform/ui/toolkit_status_window.h"

namespace ondrel::platform {

namespace {
constexpr ControlStyle kStatusStyle{.bold = true, .centred = true, .border = true, .textRgb = 0x0000C0};
constexpr ControlStyle kNoticeStyle{.centred = true};
}  // namespace

// Layout in twips: a client area of 3900 x 1650 at 3465, 2610 on the screen.
ToolkitStatusWindow::ToolkitStatusWindow(Toolkit& toolkit)
    : m_window(toolkit, HeadlessStatusWindow::kDesignCaption, {3465, 2610, 3900, 1650},
               PictureKind::kHandset),
      m_imgOnd(m_window.AddPicture("imgOnd", {120, 120, 480, 480}, PictureKind::kHandset)),
      m_lblCopyright(m_window.AddLabel("lblCopyright", {0, 1200, 3855, 495}, kNotice, kNoticeStyle)),
      m_lblStatus(m_window.AddLabel("lblStatus", {840, 240, 2895, 255}, "", kStatusStyle)),
      m_cmdCancel(m_window.AddButton("cmdCancel", {1440, 720, 1095, 375}, "&Cancel", 2)) {
  m_cmdCancel.SetOnClick([this] { ClickCancel(); });
  // The user cannot close the window: it goes when the connect operation that showed it ends.
  m_window.SetOnCloseRequest([] { return false; });
}

}  // namespace ondrel::platform
