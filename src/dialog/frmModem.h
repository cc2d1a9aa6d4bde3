// frmModem: the modem settings dialog. It shows the port, the speed and the fourteen modem command strings of
// the link configuration, lets the user change, reset or clear them, checks on OK that the thirteen
// mandatory strings are not empty, and writes everything back through the engine's validating setters (the
// ones clients use): a refused value is skipped and leaves its property as it was. Cancel, or closing the
// window, writes nothing. The dialog keeps no state beyond its controls; each opening builds it afresh.
#pragma once

#include <string>
#include <vector>

#include "link/frmOnd.h"
#include "platform/ui/window_toolkit.h"

namespace ondrel::dialog {

using platform::ByteString;

class frmModem {
 public:
  // One command row: label and text box, the property behind them, and how the dialog treats it; made from
  // the link's property table, in its order.
  struct Row {
    const char* suffix;  // the controls are "lbl" and "txt" followed by it
    const char* caption;
    ByteString (link::frmOnd::*get)() const;
    void (link::frmOnd::*let)(const ByteString&);
    bool upperCased;
    const char* defaultValue;
    const char* missingMessage;  // nullptr: the row may stay empty
  };
  static const std::vector<Row> kRows;
  static constexpr int kTypingLimit = 10;
  static constexpr int kPortEntries = 256;

  // Builds the dialog and loads it from the engine's configuration.
  frmModem(platform::Toolkit& toolkit, link::frmOnd& form);
  // Shows it modally; returns when OK, Cancel or the window's close has ended it.
  void ShowModal() { m_window.ShowModal(); }

  platform::Window& Form() { return m_window; }
  platform::DropDownList& Port() { return m_cmbPort; }
  platform::DropDownList& Speed() { return m_cmbSpeed; }
  platform::TextBox& Text(size_t row) { return *m_txt[row]; }

  // The key filter's conversion: the character with this code in upper case by the current locale's rules
  // (LC_CTYPE); a code without an upper-case form comes back unchanged.
  static int UpperCase(int code);

 private:
  void Form_Load();
  // Selects the speed in its list; a speed the list does not hold leaves the selection as it was.
  void SelectSpeed(int32_t speed);
  int txt_KeyPress(int keyAscii);
  void cmdSetDefaults_Click();
  void cmdClearAll_Click();
  void cmdOK_Click();
  void cmdCancel_Click();

  platform::Toolkit& m_toolkit;
  link::frmOnd& m_form;
  platform::Window m_window;
  platform::DropDownList& m_cmbPort;
  platform::DropDownList& m_cmbSpeed;
  std::vector<platform::TextBox*> m_txt;
};

// Opens a fresh frmModem modally on the engine; what ConfigureModem does on a display.
void ShowModemDialog(platform::Toolkit& toolkit, link::frmOnd& form);

}  // namespace ondrel::dialog
