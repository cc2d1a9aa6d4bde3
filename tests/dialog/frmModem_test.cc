// The modem settings dialog and the status window, headless: the toolkit's model plays the user (clicks,
// typed keys, choices, close requests) on the engine's event loop, on simulated time.
#include "dialog/frmModem.h"

#include <gtest/gtest.h>

#include <clocale>
#include <optional>

#include "platform/ui/toolkit_status_window.h"
#include "sim/in_process.h"
#include "sim/sim_line.h"
#include "support/fake_comm.h"

namespace ondrel::dialog {
namespace {

using platform::ControlKind;
using platform::EventLoop;
using platform::HeadlessToolkit;
using platform::kNsPerSecond;
using platform::MessageBoxResult;
using platform::TwipsRect;

// The sixteen values the dialog shows.
struct Config {
  // The port, the speed and the 14 text rows, in the order of frmModem::kRows. The defaulted ==
  // compares all of them at once.
  int16_t port;
  int32_t speed;
  std::array<std::string, 14> rows;
  bool operator==(const Config&) const = default;
};

Config Read(link::frmOnd& engine) {
  Config c{engine.Port(), engine.Speed(), {}};
  // Each row is read through the member-function pointer the dialog's own table holds, so the
  // index constants below must follow that table's order.
  for (size_t i = 0; i < 14; ++i) c.rows[i] = (engine.*frmModem::kRows[i].get)();
  return c;
}

// What Set Defaults followed by OK writes, as the case near the end of the table shows.
const Config kDefaults{
    1, 19200, {"AT", "D", "T", "E0", "+++", "H0", "S0=1", "Q0", "V1", "X4", "&C1", "&D2", "&K3", ""}};

void TypeText(platform::TextBox& box, const std::string& keys) {
  // Each byte is passed as unsigned char, so bytes of 0x80 and above reach Type as positive values
  // rather than negative chars.
  for (unsigned char c : keys) box.Type(c);
}

// Toolkit, fake port, status window and engine all share one virtual loop. open points at the
// dialog only while its ShowModal runs.
class ModemDialogTest : public ::testing::Test {
 protected:
  ModemDialogTest() { OpenDialogsOn(engine); }

  // ConfigureModem on this engine opens a frmModem that the test can reach while it is open.
  void OpenDialogsOn(link::frmOnd& e) {
    // The dialog lives on this hook's stack. open is cleared once ShowModal returns, so any step
    // still scheduled finds null and does nothing.
    e.SetModemDialog([this](link::frmOnd& form) {
      frmModem dialog(kit, form);
      ++opened;
      open = &dialog;
      dialog.ShowModal();
      open = nullptr;
    });
  }

  // Calls ConfigureModem while the user does `steps`, one a second, and returns when ConfigureModem does.
  // Returns whether the dialog was still open after the last step (ConfigureModem then closes it by Cancel).
  bool Configure(const std::vector<std::function<void(frmModem&)>>& steps) {
    return Configure(engine, steps);
  }
  // The steps run at 1 s, 2 s and so on, and the closing check runs one second after the last
  // step. With two steps, they run at 1 s and 2 s, and the check and Cancel come at 3 s. They all
  // fire from inside ConfigureModem's modal wait.
  bool Configure(link::frmOnd& e, const std::vector<std::function<void(frmModem&)>>& steps) {
    bool stillOpen = false;
    std::vector<uint64_t> scheduled;
    for (size_t i = 0; i < steps.size(); ++i) {
      scheduled.push_back(
          loop->CallAfter(static_cast<int64_t>(i + 1) * kNsPerSecond, [this, step = steps[i]] {
            if (open != nullptr) step(*open);
          }));
    }
    // If the dialog closes before this step runs, it is cancelled below and stillOpen stays false.
    scheduled.push_back(loop->CallAfter(static_cast<int64_t>(steps.size() + 1) * kNsPerSecond, [&] {
      stillOpen = open != nullptr;
      if (open) Click(*open, "cmdCancel");
    }));
    e.ConfigureModem();
    // Steps left over when the dialog closed early are the user's no more.
    for (uint64_t id : scheduled) loop->Cancel(id);
    // The hook clears open, so a dialog still referenced here would mean ShowModal never returned.
    EXPECT_EQ(open, nullptr);
    return stillOpen;
  }

  static void Click(frmModem& d, const char* button) {
    // The name must belong to a button; Find's result is cast without a check.
    static_cast<platform::Button*>(d.Form().Find(button))->Click();
  }

  std::unique_ptr<EventLoop> loop = EventLoop::CreateVirtual();
  HeadlessToolkit kit{*loop};
  testing::FakeComm comm{*loop};
  platform::ToolkitStatusWindow window{kit};
  link::frmOnd engine{*loop, comm, window};
  frmModem* open = nullptr;
  int opened = 0;
};

using Step = std::function<void(frmModem&)>;
Step ClickOn(const char* button) {
  return [button](frmModem& d) { static_cast<platform::Button*>(d.Form().Find(button))->Click(); };
}
Step SetRow(size_t row, std::string text) {
  return [row, text](frmModem& d) { d.Text(row).SetText(text); };
}
// Clears the row, then sends the keys one by one through Type, so the row's key filter and typing
// limit apply to them.
Step TypeInto(size_t row, std::string keys) {
  return [row, keys](frmModem& d) {
    d.Text(row).SetText("");
    TypeText(d.Text(row), keys);
  };
}
// Passes the check through unchanged; it only makes the case lists read as expectations.
Step Expect(std::function<void(frmModem&)> check) {
  return check;
}
// Indices into frmModem::kRows; they must match the dialog's row order.
constexpr size_t kPrefix = 0, kDial = 1, kEscape = 4, kAutoAnswer = 6, kHardwareFlow = 12, kAdditional = 13;

// Each case sets the engine up, reads its configuration, and applies expectedChange to that
// reading to get what the engine must hold after the dialog closes.
TEST_F(ModemDialogTest, EditingCheckingAndWritingBack) {
  struct Case {
    const char* name;
    std::function<void(link::frmOnd&)> before;  // client calls before ConfigureModem
    std::vector<Step> steps;
    MessageBoxResult boxAnswer;
    std::optional<std::string> message;  // the box shown, if any
    bool stillOpen;
    std::function<void(Config&)> expectedChange;  // applied to the configuration before the call
  };
  auto none = [](link::frmOnd&) {};
  auto same = [](Config&) {};
  const std::vector<Case> cases = {
      {"port 300 selects no port; OK keeps it and writes the rest",
       [](link::frmOnd& e) { e.LetPort(300); },
       {Expect([](frmModem& d) { EXPECT_EQ(d.Port().ListIndex(), -1); }), SetRow(kDial, "DP"),
        ClickOn("cmdOK")},
       MessageBoxResult::kOk,
       std::nullopt,
       false,
       [](Config& c) {
         // Port 300 is not in the list, so no entry is selected, and OK leaves the port as it was.
         c.port = 300;
         c.rows[kDial] = "DP";
       }},
      {"speed 38400 selects no speed; OK keeps it",
       [](link::frmOnd& e) { e.LetSpeed(38400); },
       {Expect([](frmModem& d) { EXPECT_EQ(d.Speed().ListIndex(), -1); }), ClickOn("cmdOK")},
       MessageBoxResult::kOk,
       std::nullopt,
       false,
       [](Config& c) { c.speed = 38400; }},
      {"Clear All then OK names the last empty row and writes nothing",
       none,
       {ClickOn("cmdClearAll"), ClickOn("cmdOK")},
       MessageBoxResult::kOk,
       "Hardware Flow Control command is missing!",
       true,
       same},
      {"Cancel in the message box also keeps the dialog open",
       none,
       {ClickOn("cmdClearAll"), ClickOn("cmdOK")},
       MessageBoxResult::kCancel,
       "Hardware Flow Control command is missing!",
       true,
       same},
      {"Prefix and Dial empty: the message names Dial",
       none,
       {SetRow(kPrefix, ""), SetRow(kDial, ""), ClickOn("cmdOK")},
       MessageBoxResult::kOk,
       "Dial command is missing!",
       true,
       same},
      {"Clear All, thirteen rows filled, no port or speed: the strings are written, port and speed stay",
       [](link::frmOnd& e) {
         e.LetPort(3);
         e.LetSpeed(9600);
         e.LetAdditionalCommands("M1");
       },
       {ClickOn("cmdClearAll"),
        [](frmModem& d) {
          for (size_t i = 0; i < 13; ++i) TypeText(d.Text(i), "x");
        },
        ClickOn("cmdOK")},
       MessageBoxResult::kOk,
       std::nullopt,
       false,
       [](Config& c) {
         c.port = 3;
         c.speed = 9600;
         // After Clear All, each of the first 13 rows holds only the typed "x", which the key
         // filter upper-cases except in Auto-Answer. Additional Commands was cleared and not typed
         // into.
         for (size_t i = 0; i < 13; ++i) c.rows[i] = i == kAutoAnswer ? "x" : "X";
         c.rows[kAdditional] = "";
       }},
      {"blanks pass the check and are written",
       none,
       {SetRow(kPrefix, "  "), SetRow(kEscape, " "), ClickOn("cmdOK")},
       MessageBoxResult::kOk,
       std::nullopt,
       false,
       [](Config& c) {
         c.rows[kPrefix] = "  ";
         c.rows[kEscape] = " ";
       }},
      {"typed letters are upper-cased, but not in Auto-Answer",
       none,
       {TypeInto(kAdditional, "atz"), TypeInto(kAutoAnswer, "s0=2"), Expect([](frmModem& d) {
          EXPECT_EQ(d.Text(kAdditional).Text(), "ATZ");
          EXPECT_EQ(d.Text(kAutoAnswer).Text(), "s0=2");
        }),
        ClickOn("cmdOK")},
       MessageBoxResult::kOk,
       std::nullopt,
       false,
       [](Config& c) {
         c.rows[kAdditional] = "ATZ";
         c.rows[kAutoAnswer] = "s0=2";
       }},
      {"Set Defaults then Cancel changes nothing",
       [](link::frmOnd& e) {
         e.LetPort(4);
         e.LetEscape("~~~");
       },
       {ClickOn("cmdSetDefaults"), ClickOn("cmdCancel")},
       MessageBoxResult::kOk,
       std::nullopt,
       false,
       [](Config& c) {
         c.port = 4;
         c.rows[kEscape] = "~~~";
       }},
      {"Set Defaults then OK writes port 1, 19200 and the default strings",
       [](link::frmOnd& e) {
         e.LetPort(300);
         e.LetSpeed(2400);
         e.LetHangUp("H1");
         e.LetAdditionalCommands("M1");
       },
       {ClickOn("cmdSetDefaults"), Expect([](frmModem& d) {
          EXPECT_EQ(d.Port().ListIndex(), 0);
          EXPECT_EQ(d.Speed().ListIndex(), 2);
        }),
        ClickOn("cmdOK")},
       MessageBoxResult::kOk,
       std::nullopt,
       false,
       [](Config& c) { c = kDefaults; }},
      {"chosen entries are written as port and speed",
       none,
       {[](frmModem& d) {
          // Entry 255 of the port list is "Com 256" and entry 0 of the speed list is "2400", as
          // the list test below shows.
          d.Port().Choose(255);
          d.Speed().Choose(0);
        },
        ClickOn("cmdOK")},
       MessageBoxResult::kOk,
       std::nullopt,
       false,
       [](Config& c) {
         c.port = 256;
         c.speed = 2400;
       }},
      {"closing the window writes nothing",
       none,
       {TypeInto(kDial, "p"), [](frmModem& d) { d.Form().RequestClose(); }},
       MessageBoxResult::kOk,
       std::nullopt,
       false,
       same},
      {"a value longer than the typing limit is shown whole and written back whole",
       [](link::frmOnd& e) { e.LetHardwareFlowControl("&K3&Q5\\N3%C0"); },
       {Expect([](frmModem& d) { EXPECT_EQ(d.Text(kHardwareFlow).Text(), "&K3&Q5\\N3%C0"); }),
        ClickOn("cmdOK")},
       MessageBoxResult::kOk,
       std::nullopt,
       false,
       [](Config& c) { c.rows[kHardwareFlow] = "&K3&Q5\\N3%C0"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh engine for each case: every server starts from the defaults.
    testing::FakeComm caseComm{*loop};
    platform::ToolkitStatusWindow caseWindow{kit};
    link::frmOnd caseEngine{*loop, caseComm, caseWindow};
    OpenDialogsOn(caseEngine);
    c.before(caseEngine);
    Config expected = Read(caseEngine);
    c.expectedChange(expected);
    // Counting the boxes shown before the case means that only boxes this case caused are checked.
    const size_t boxes = kit.ShownBoxes().size();
    // Every message box this case shows is answered at once with boxAnswer, so the modal wait can
    // go on.
    kit.SetAutomaticAnswer(c.boxAnswer);

    EXPECT_EQ(Configure(caseEngine, c.steps), c.stillOpen);
    if (c.message) {
      ASSERT_EQ(kit.ShownBoxes().size(), boxes + 1);
      EXPECT_EQ(kit.ShownBoxes().back().text, *c.message);
      EXPECT_EQ(kit.ShownBoxes().back().title, "Error");
      EXPECT_EQ(kit.ShownBoxes().back().style, platform::kMbOkCancel | platform::kMbIconExclamation);
    } else {
      EXPECT_EQ(kit.ShownBoxes().size(), boxes);
    }
    EXPECT_EQ(Read(caseEngine), expected);
  }
}

// Two openings in a row must each show 256 ports, not a list appended to itself. Port 256 selects
// index 255, and speed 9600 selects index 1.
TEST_F(ModemDialogTest, OpeningLoadsTheConfigurationAndTwiceGivesTheSameList) {
  engine.LetPort(256);
  engine.LetSpeed(9600);
  engine.LetAdditionalCommands("M0");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Configure({Expect([](frmModem& d) {
      EXPECT_TRUE(d.Form().Visible());
      EXPECT_TRUE(d.Form().Modal());
      ASSERT_EQ(d.Port().ListCount(), 256);
      EXPECT_EQ(d.Port().List(0), "Com 1");
      EXPECT_EQ(d.Port().List(9), "Com 10");
      EXPECT_EQ(d.Port().List(255), "Com 256");
      EXPECT_EQ(d.Port().ListIndex(), 255);
      ASSERT_EQ(d.Speed().ListCount(), 3);
      EXPECT_EQ(d.Speed().List(0), "2400");
      EXPECT_EQ(d.Speed().List(1), "9600");
      EXPECT_EQ(d.Speed().List(2), "19200");
      EXPECT_EQ(d.Speed().ListIndex(), 1);
      for (size_t i = 0; i < 13; ++i) EXPECT_EQ(d.Text(i).Text(), kDefaults.rows[i]);
      EXPECT_EQ(d.Text(kAdditional).Text(), "M0");
    })});
  }
  EXPECT_EQ(opened, 2);
}

TEST_F(ModemDialogTest, TheTypingLimitIsTenExceptInAdditionalCommands) {
  // The steps run only while the dialog is open: it must still be open at the end.
  EXPECT_TRUE(Configure({[](frmModem& d) {
    for (size_t i = 0; i < 14; ++i) {
      SCOPED_TRACE(frmModem::kRows[i].suffix);
      d.Text(i).SetText("");
      TypeText(d.Text(i), "0123456789X");
      EXPECT_EQ(d.Text(i).Text(), i == kAdditional ? "0123456789X" : "0123456789");
    }
  }}));
}

// The key filter upper-cases by the rules of the locale in force; control keys and signs pass unchanged,
// and a letter whose capital a one-byte string cannot hold stays as typed.
TEST_F(ModemDialogTest, TheKeyFilterUpperCasesByTheLocale) {
  struct Case {
    const char* locale;
    int typed;
    int shown;  // 0: nothing inserted
  };
  const Case cases[] = {
      {"C", 'a', 'A'},         {"C", 'z', 'Z'},         {"C", '&', '&'},         {"C", '=', '='},
      {"C", '+', '+'},         {"C", '5', '5'},         {"C", 'A', 'A'},         {"C", 0xE4, 0xE4},
      {"C.UTF-8", 0xE4, 0xC4}, {"C.UTF-8", 0xE9, 0xC9}, {"C.UTF-8", 0xDF, 0xDF}, {"C.UTF-8", 0xFF, 0xFF},
      {"C.UTF-8", 0xB5, 0xB5}, {"C.UTF-8", 'q', 'Q'},
  };
  // setlocale changes state for the whole process, so the locale is saved here and restored at the
  // end. It is copied into a std::string because a later setlocale call may overwrite the returned
  // text.
  const std::string saved = std::setlocale(LC_CTYPE, nullptr);
  EXPECT_TRUE(Configure({[&](frmModem& d) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.locale) + " " + std::to_string(c.typed));
      if (std::setlocale(LC_CTYPE, c.locale) == nullptr) {
        ADD_FAILURE() << "locale " << c.locale << " is missing";
        continue;
      }
      for (size_t row : {kPrefix, kAutoAnswer, kAdditional}) {
        // Each row is reset to "ab" before every key, so the typed key must land third.
        // Auto-Answer takes keys unchanged, so its expected byte is always the typed one.
        d.Text(row).SetText("ab");
        d.Text(row).Type(c.typed);
        const int expected = row == kAutoAnswer ? c.typed : c.shown;
        EXPECT_EQ(d.Text(row).Text(), std::string("ab") + static_cast<char>(expected)) << "row " << row;
      }
      // Backspace passes the filter and still deletes.
      d.Text(kPrefix).Type(8);
      EXPECT_EQ(d.Text(kPrefix).Text(), "ab");
    }
  }}));
  std::setlocale(LC_CTYPE, saved.c_str());
}

TEST_F(ModemDialogTest, LayoutCaptionsAndFocusOrder) {
  struct Expected {
    const char* name;
    ControlKind kind;
    const char* caption;
  };
  const Expected controls[] = {
      {"fraSerialPort", ControlKind::kFrame, "Serial Port"},
      {"lblPort", ControlKind::kLabel, "Port:"},
      {"cmbPort", ControlKind::kDropDownList, ""},
      {"lblSpeed", ControlKind::kLabel, "Speed:"},
      {"cmbSpeed", ControlKind::kDropDownList, ""},
      {"fraCommands", ControlKind::kFrame, "Modem Commands"},
      {"lblPrefix", ControlKind::kLabel, "Prefix:"},
      {"txtPrefix", ControlKind::kTextBox, ""},
      {"lblDial", ControlKind::kLabel, "Dial"},
      {"lblAutoAnswer", ControlKind::kLabel, "Auto-Answer:"},
      {"txtAutoAnswer", ControlKind::kTextBox, ""},
      {"lblEnableResponse", ControlKind::kLabel, "Enable Response:"},
      {"txtEnableResponse", ControlKind::kTextBox, ""},
      {"lblResultCodes", ControlKind::kLabel, "Extended Result Codes:"},
      {"txtHardwareFlowControl", ControlKind::kTextBox, ""},
      {"lblAdditionalCommands", ControlKind::kLabel, "Additional Commands:"},
      {"txtAdditionalCommands", ControlKind::kTextBox, ""},
      {"cmdClearAll", ControlKind::kButton, "Clear &All"},
      {"cmdSetDefaults", ControlKind::kButton, "Set &Defaults"},
      {"cmdOK", ControlKind::kButton, "&OK"},
      {"cmdCancel", ControlKind::kButton, "&Cancel"},
  };
  frmModem dialog(kit, engine);
  EXPECT_EQ(dialog.Form().Caption(), "Modem");
  EXPECT_EQ(dialog.Form().ClientArea(), (TwipsRect{2655, 1920, 6000, 4650}));
  EXPECT_EQ(dialog.Form().Icon(), platform::PictureKind::kPhoneOnModem);
  // Two frames, the port and speed labels and lists (4), a label and a text box for each of the 14
  // rows (28), and four buttons.
  EXPECT_EQ(dialog.Form().Controls().size(), 2u + 4u + 28u + 4u);
  for (const Expected& e : controls) {
    SCOPED_TRACE(e.name);
    platform::Control* c = dialog.Form().Find(e.name);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Kind(), e.kind);
    EXPECT_EQ(c->Caption(), e.caption);
    if (e.kind == ControlKind::kLabel) {
      EXPECT_TRUE(c->Style().sizedToText);
    }
  }
  // The layout itself is the form's to say (the windows' test looks at it on a screen); what must hold of any
  // layout: every control inside the client area and inside its frame, and no two controls of one container
  // on top of each other (a label sized to its text has no width of its own, so only its top counts).
  const TwipsRect area = dialog.Form().ClientArea();
  auto inside = [](const TwipsRect& r, int width, int height) {
    return r.left >= 0 && r.top >= 0 && r.left + r.width <= width && r.top + r.height <= height;
  };
  // The comparisons are strict, so controls whose edges only touch do not count as overlapping.
  auto overlap = [](const TwipsRect& a, const TwipsRect& b) {
    return a.left < b.left + b.width && b.left < a.left + a.width && a.top < b.top + b.height &&
           b.top < a.top + a.height;
  };
  const auto& all = dialog.Form().Controls();
  for (const auto& c : all) {
    SCOPED_TRACE(c->Name());
    EXPECT_TRUE(inside(c->ClientRect(), area.width, area.height));
    if (platform::Control* frame = c->Container()) {
      // Subtracting the frame's left and top puts the control in the frame's own coordinates
      // before the bounds check.
      const TwipsRect f = frame->ClientRect(), r = c->ClientRect();
      EXPECT_TRUE(inside(TwipsRect{r.left - f.left, r.top - f.top, r.width, r.height}, f.width, f.height))
          << "outside " << frame->Name();
    }
    for (const auto& d : all) {
      // Each unordered pair is visited once, and only controls sharing a container are compared.
      if (d.get() <= c.get() || d->Container() != c->Container()) continue;
      EXPECT_FALSE(overlap(c->ClientRect(), d->ClientRect())) << "on top of " << d->Name();
    }
  }
  std::vector<std::string> order = {"cmbPort", "cmbSpeed"};
  for (const auto& row : frmModem::kRows) order.push_back(std::string("txt") + row.suffix);
  for (const char* b : {"cmdClearAll", "cmdSetDefaults", "cmdOK", "cmdCancel"}) order.push_back(b);
  EXPECT_EQ(dialog.Form().TabOrder(), order);
  // Auto-Answer is row 6, after the two lists, so its tab index is 2 + 6 = 8. Cancel comes after 2
  // lists, 14 rows and 3 other buttons, so its index is 2 + 14 + 3 = 19.
  EXPECT_EQ(dialog.Form().Find("txtAutoAnswer")->TabIndex(), 8);
  EXPECT_EQ(dialog.Form().Find("cmdCancel")->TabIndex(), 19);
}

// Access keys reach the buttons: Alt+D sets the defaults, Alt+C cancels.
TEST_F(ModemDialogTest, AccessKeysClickTheButtons) {
  engine.LetDial("DP");
  EXPECT_FALSE(Configure({[](frmModem& d) {
    // Alt+A clears all rows, Alt+D fills the defaults back in, and Alt+O presses OK. The dialog is
    // closed at the end, so Configure returns false and the engine holds the defaults.
    EXPECT_TRUE(d.Form().PressAccessKey('a'));
    EXPECT_EQ(d.Text(kDial).Text(), "");
    EXPECT_TRUE(d.Form().PressAccessKey('d'));
    EXPECT_EQ(d.Text(kDial).Text(), "D");
    EXPECT_TRUE(d.Form().PressAccessKey('o'));
  }}));
  EXPECT_EQ(Read(engine), kDefaults);
}

// The status window on the toolkit: its layout, its caption from TitleBar while it shows, a close request
// refused while a connect waits, and Cancel failing the connect with 710.
TEST_F(ModemDialogTest, StatusWindowDuringAConnect) {
  platform::Window& form = window.Form();
  EXPECT_EQ(form.Caption(), "Ondrel Protocol");
  EXPECT_EQ(form.ClientArea(), (TwipsRect{3465, 2610, 3900, 1650}));
  EXPECT_EQ(form.Find("imgOnd")->Rect(), (TwipsRect{120, 120, 480, 480}));
  EXPECT_EQ(form.Find("lblStatus")->Rect(), (TwipsRect{840, 240, 2895, 255}));
  EXPECT_EQ(form.Find("cmdCancel")->Rect(), (TwipsRect{1440, 720, 1095, 375}));
  EXPECT_EQ(form.Find("cmdCancel")->Caption(), "&Cancel");
  EXPECT_EQ(form.Find("lblCopyright")->Rect(), (TwipsRect{0, 1200, 3855, 495}));
  EXPECT_EQ(form.TabOrder(), std::vector<std::string>{"cmdCancel"});
  const platform::ControlStyle& status = form.Find("lblStatus")->Style();
  EXPECT_TRUE(status.bold && status.centred && status.border);
  EXPECT_EQ(status.textRgb, 0x0000C0u);
  EXPECT_EQ(window.StatusText(), "");
  EXPECT_FALSE(window.Visible());

  std::vector<std::string> seen;
  // These steps run at 1 s, 2 s and 3 s, while ConnectDirect below is still waiting.
  loop->CallAfter(1 * kNsPerSecond, [&] {
    form.RequestClose();
    seen.push_back(window.Visible() ? "still shown" : "closed");
  });
  loop->CallAfter(2 * kNsPerSecond, [&] {
    engine.LetTitleBar("Linking to the office");
    seen.push_back(form.Caption());
  });
  loop->CallAfter(3 * kNsPerSecond, [&] {
    // The port still being open shows the connect is still waiting when Cancel is clicked.
    seen.push_back(comm.PortOpen() ? "waiting" : "ended");
    static_cast<platform::Button*>(form.Find("cmdCancel"))->Click();
  });
  try {
    sim::InProcess(engine).ConnectDirect();
    ADD_FAILURE() << "connected";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.number(), link::kErrUserCancel);
    EXPECT_EQ(e.description(), "User cancel.");
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"still shown", "Linking to the office", "waiting"}));
  // The window hides once the connect fails, and the engine keeps the title it was given.
  EXPECT_FALSE(window.Visible());
  EXPECT_EQ(engine.TitleBar(), "Linking to the office");
}

// One thread, one loop: while the dialog waits for the user, the link engines go on exchanging packets
// (frames, acknowledgements, timers), and what the dialog writes applies from then on.
TEST(ModalDialogAndLink, PacketsFlowWhileTheDialogIsOpen) {
  auto loop = EventLoop::CreateVirtual();
  HeadlessToolkit kit{*loop};
  // One simulated direct cable, with one end for each engine.
  sim::SimDirectLink line(*loop, sim::LineConfig{});
  platform::ToolkitStatusWindow windowA{kit}, windowB{kit};
  link::frmOnd a{*loop, line.a, windowA}, b{*loop, line.b, windowB};
  frmModem* open = nullptr;
  a.SetModemDialog([&](link::frmOnd& form) {
    frmModem dialog(kit, form);
    open = &dialog;
    dialog.ShowModal();
    open = nullptr;
  });

  int connected = 0;
  // A starts connecting at once and B half a second later. RunUntil returns when both
  // ConnectDirect calls have returned.
  loop->CallAfter(0, [&] {
    sim::InProcess(a).ConnectDirect();
    ++connected;
  });
  loop->CallAfter(kNsPerSecond / 2, [&] {
    sim::InProcess(b).ConnectDirect();
    ++connected;
  });
  loop->RunUntil([&] { return connected == 2; });

  // While A's dialog is open, B sends 20 packets (its window of four fills, so every one past the fourth
  // needs A's acknowledgements) and A's client, in a call nested in the dialog's wait, receives them.
  constexpr int kPackets = 20;
  std::vector<std::string> received;
  int sent = 0;
  bool openWhileFlowing = true;
  // B queues all 20 packets at 1 s in one go.
  loop->CallAfter(kNsPerSecond, [&] {
    for (int i = 0; i < kPackets; ++i) {
      sim::InProcess(b).SendPacket("packet " + std::to_string(i));
      ++sent;
    }
  });
  // Polls every tenth of a second, rescheduling itself through the std::function it captures by
  // reference, until all 20 packets have arrived. Only then does it edit the Escape row and press
  // OK.
  std::function<void()> poll = [&] {
    for (std::string p = a.GetPacket(); !p.empty(); p = a.GetPacket()) received.push_back(p);
    if (static_cast<int>(received.size()) < kPackets) {
      loop->CallAfter(kNsPerSecond / 10, poll);
      return;
    }
    // Everything has arrived with the dialog still open; now the user edits and presses OK.
    openWhileFlowing = open != nullptr && open->Form().Visible();
    if (open == nullptr) return;
    open->Text(kEscape).SetText("");
    TypeText(open->Text(kEscape), "@@@");
    static_cast<platform::Button*>(open->Form().Find("cmdOK"))->Click();
  };
  loop->CallAfter(kNsPerSecond, poll);
  // Blocks in the dialog's modal wait; B's sends and A's polling both run from inside this call.
  a.ConfigureModem();

  EXPECT_TRUE(openWhileFlowing);
  EXPECT_EQ(sent, kPackets);
  ASSERT_EQ(received.size(), static_cast<size_t>(kPackets));
  EXPECT_EQ(received.back(), "packet 19");
  EXPECT_EQ(a.Escape(), "@@@");
  EXPECT_EQ(a.ConnectionKind(), link::ConnectionKindValue::kDirect);  // the link is still up
  // The dialog's wait must not hold back acknowledgements long enough to make either side resend a
  // packet.
  EXPECT_EQ(a.Counters().retransmissions + b.Counters().retransmissions, 0u);
  // The link still carries packets after the dialog has closed.
  sim::InProcess(b).SendPacket("after");
  loop->RunUntil([&] { return a.QueuedPackets() == 1; });
  EXPECT_EQ(a.GetPacket(), "after");
}

}  // namespace
}  // namespace ondrel::dialog
