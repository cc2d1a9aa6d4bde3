#include "dialog/frmModem.h"

#include <cwctype>
#include <type_traits>

namespace ondrel::dialog {

using link::frmOnd;
using platform::ControlStyle;
using platform::TwipsRect;

namespace {

// The dialog's handlers skip a statement that fails and go on with the next; nothing leaves the dialog.
template <typename F>
void Step(F&& statement) {
  try {
    statement();
  } catch (...) {
  }
}

const char* const kSpeeds[] = {"2400", "9600", "19200"};
constexpr ControlStyle kRowLabel{.sizedToText = true};

}  // namespace

namespace {

// A property of the table as a row of the dialog: only the strings shown as text rows are; the numbers have
// lists of their own.
void AddRow(std::vector<frmModem::Row>& rows, const char* suffix, const char* caption,
            ByteString (frmOnd::*get)() const, void (frmOnd::*let)(const ByteString&), link::DialogRow kind,
            const char* defaultValue, const char* missingMessage) {
  if (kind == link::DialogRow::kNone) return;
  rows.push_back(
      {suffix, caption, get, let, kind == link::DialogRow::kUpperCase, defaultValue, missingMessage});
}
template <typename T, typename... Rest, typename = std::enable_if_t<!std::is_same_v<T, ByteString>>>
void AddRow(std::vector<frmModem::Row>&, const char*, const char*, T (frmOnd::*)() const, Rest&&...) {}

std::vector<frmModem::Row> MakeRows() {
  std::vector<frmModem::Row> rows;
#define ONDREL_DIALOG_ROW(Name, Type, Default, Check, Caption, RowKind, Missing) \
  AddRow(rows, #Name, Caption, &frmOnd::Name, &frmOnd::Let##Name, link::DialogRow::RowKind, Default, Missing);
  ONDREL_LINK_PROPERTIES(ONDREL_DIALOG_ROW)
#undef ONDREL_DIALOG_ROW
  return rows;
}

}  // namespace

const std::vector<frmModem::Row> frmModem::kRows = MakeRows();

// Layout in twips: a client area of 6000 x 4650 at 2655, 1920 on the screen. Controls are created in focus
// order inside each container.
frmModem::frmModem(platform::Toolkit& toolkit, frmOnd& form)
    : m_toolkit(toolkit),
      m_form(form),
      m_window(toolkit, "Modem", {2655, 1920, 6000, 4650}, platform::PictureKind::kPhoneOnModem),
      m_cmbPort([this]() -> platform::DropDownList& {
        auto& fraSerialPort = m_window.AddFrame("fraSerialPort", {120, 105, 5775, 870}, "Serial Port");
        m_window.AddLabel("lblPort", {120, 360, 0, 195}, link::kPropertyCaptions.Port, kRowLabel,
                          &fraSerialPort);
        return m_window.AddDropDownList("cmbPort", {720, 360, 1800, 315}, 0, &fraSerialPort);
      }()),
      m_cmbSpeed([this]() -> platform::DropDownList& {
        auto* fraSerialPort = m_window.Find("fraSerialPort");
        m_window.AddLabel("lblSpeed", {3000, 360, 0, 195}, link::kPropertyCaptions.Speed, kRowLabel,
                          fraSerialPort);
        return m_window.AddDropDownList("cmbSpeed", {3720, 360, 1800, 315}, 1, fraSerialPort);
      }()) {
  for (const char* speed : kSpeeds) m_cmbSpeed.AddItem(speed);

  auto& fraCommands = m_window.AddFrame("fraCommands", {120, 1080, 5775, 2940}, "Modem Commands");
  for (size_t i = 0; i < kRows.size(); ++i) {
    const Row& row = kRows[i];
    const bool right = i >= 7;
    const int top = 360 + 360 * static_cast<int>(i % 7);
    const int width = i + 1 == kRows.size() ? 1245 : 1215;
    m_window.AddLabel(std::string("lbl") + row.suffix, {right ? 2640 : 120, top, 0, 195}, row.caption,
                      kRowLabel, &fraCommands);
    platform::TextBox& box =
        m_window.AddTextBox(std::string("txt") + row.suffix, {right ? 4440 : 1200, top, width, 285},
                            2 + static_cast<int>(i), &fraCommands);
    if (row.missingMessage != nullptr) box.SetMaxLength(kTypingLimit);
    if (row.upperCased) box.SetOnKeyPress([this](int keyAscii) { return txt_KeyPress(keyAscii); });
    m_txt.push_back(&box);
  }

  m_window.AddButton("cmdClearAll", {120, 4200, 1470, 375}, "Clear &All", 16).SetOnClick([this] {
    cmdClearAll_Click();
  });
  m_window.AddButton("cmdSetDefaults", {1680, 4200, 1575, 375}, "Set &Defaults", 17).SetOnClick([this] {
    cmdSetDefaults_Click();
  });
  m_window.AddButton("cmdOK", {3360, 4200, 1245, 375}, "&OK", 18).SetOnClick([this] { cmdOK_Click(); });
  m_window.AddButton("cmdCancel", {4680, 4200, 1215, 375}, "&Cancel", 19).SetOnClick([this] {
    cmdCancel_Click();
  });
  // Closing the window any other way writes nothing, as Cancel.
  Form_Load();
}

void frmModem::Form_Load() {
  for (int n = 1; n <= kPortEntries; ++n) Step([&] { m_cmbPort.AddItem("Com " + std::to_string(n)); });
  // A port past the list's end selects nothing.
  Step([&] { m_cmbPort.SetListIndex(m_form.Port() - 1); });
  Step([&] { SelectSpeed(m_form.Speed()); });
  for (size_t i = 0; i < kRows.size(); ++i) Step([&] { m_txt[i]->SetText((m_form.*kRows[i].get)()); });
}

void frmModem::SelectSpeed(int32_t speed) {
  for (int i = 0; i < 3; ++i) {
    if (std::to_string(speed) == kSpeeds[i]) m_cmbSpeed.SetListIndex(i);
  }
}

int frmModem::UpperCase(int code) {
  const wint_t upper = std::towupper(static_cast<wint_t>(code));
  return upper <= 0xFFFF ? static_cast<int>(upper) : code;
}

int frmModem::txt_KeyPress(int keyAscii) {
  const int upper = UpperCase(keyAscii);
  // A capital that the one-byte strings of the configuration cannot hold: the letter stays as typed.
  return keyAscii <= 0xFF && upper > 0xFF ? keyAscii : upper;
}

void frmModem::cmdSetDefaults_Click() {
  const link::LinkConfiguration defaults;
  Step([&] { m_cmbPort.SetListIndex(defaults.Port - 1); });
  Step([&] { SelectSpeed(defaults.Speed); });
  for (size_t i = 0; i < kRows.size(); ++i) Step([&] { m_txt[i]->SetText(kRows[i].defaultValue); });
}

void frmModem::cmdClearAll_Click() {
  Step([&] { m_cmbPort.SetListIndex(-1); });
  Step([&] { m_cmbSpeed.SetListIndex(-1); });
  for (platform::TextBox* box : m_txt) Step([&] { box->SetText({}); });
}

void frmModem::cmdOK_Click() {
  // The message names the last empty mandatory row.
  std::string message;
  for (size_t i = 0; i < kRows.size(); ++i) {
    if (kRows[i].missingMessage != nullptr && m_txt[i]->Text().empty()) message = kRows[i].missingMessage;
  }
  if (!message.empty()) {
    // Either button leaves the dialog open as it was.
    Step([&] {
      m_toolkit.ShowMessageBox(message, "Error", platform::kMbOkCancel | platform::kMbIconExclamation);
    });
    return;
  }
  // Each write on its own: a refused value keeps its property and the writes after it still happen. No port
  // selected writes 0, which the setter refuses; no speed selected has no entry text to convert.
  Step([&] { m_form.LetPort(static_cast<int16_t>(m_cmbPort.ListIndex() + 1)); });
  Step([&] { m_form.LetSpeed(std::stoi(m_cmbSpeed.List(m_cmbSpeed.ListIndex()))); });
  for (size_t i = 0; i < kRows.size(); ++i) Step([&] { (m_form.*kRows[i].let)(m_txt[i]->Text()); });
  m_window.Hide();
}

void frmModem::cmdCancel_Click() {
  m_window.Hide();
}

void ShowModemDialog(platform::Toolkit& toolkit, link::frmOnd& form) {
  frmModem dialog(toolkit, form);
  dialog.ShowModal();
}

}  // namespace ondrel::dialog
