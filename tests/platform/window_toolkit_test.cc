// The window toolkit's model, driven headless: typing through the key-press hook and the typing limit, the
// drop-down list's selection, close requests, access keys, the layout in twips, and modal windows (and the
// window they belong to) and message boxes that run the event loop.
#include "platform/ui/window_toolkit.h"

#include <gtest/gtest.h>

#include <cctype>

namespace ondrel::platform {
namespace {

// Each test gets a fresh virtual event loop, a headless toolkit bound to it and a 6000 by 4650
// twip window. Members are built in declaration order, so the loop must stay declared before the
// kit and the kit before the window, since each takes a reference to the one before it.
class ToolkitTest : public ::testing::Test {
 protected:
  std::unique_ptr<EventLoop> loop = EventLoop::CreateVirtual();
  HeadlessToolkit kit{*loop};
  Window window{kit, "Test", {0, 0, 6000, 4650}, PictureKind::kNone};
};

// Only values below 128 go through std::toupper, whose argument must fit an unsigned char. Wider
// values such as 0x20AC come back unchanged.
int Upper(int c) {
  return c < 128 ? std::toupper(c) : c;
}

TEST_F(ToolkitTest, TypedKeysGoThroughTheHookAndTheTypingLimit) {
  struct Case {
    const char* name;
    std::string initial;
    int maxLength;
    std::function<int(int)> hook;
    int selStart, selLength;  // -1: the caret as SetText leaves it (after the text)
    std::vector<int> keys;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"plain typing", "", 0, nullptr, -1, 0, {'a', 't', 'z'}, "atz"},
      {"the hook replaces each character", "", 10, Upper, -1, 0, {'a', 't', 'z', '&', '=', '1'}, "ATZ&=1"},
      {"the hook swallows with 0",
       "",
       10,
       [](int c) { return c == 'x' ? 0 : c; },
       -1,
       0,
       {'a', 'x', 'b'},
       "ab"},
      {"the eleventh character is refused",
       "",
       10,
       nullptr,
       -1,
       0,
       {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'X'},
       "0123456789"},
      {"backspace works at the limit", "abc", 3, nullptr, -1, 0, {'d', 8, 'd'}, "abd"},
      {"backspace goes through the hook", "abc", 0, [](int c) { return c == 8 ? 0 : c; }, -1, 0, {8}, "abc"},
      {"typing over a selection at the limit", "abc", 3, nullptr, 1, 2, {'z'}, "az"},
      {"typing at the caret", "ac", 0, nullptr, 1, 0, {'b'}, "abc"},
      {"backspace at the start deletes nothing", "ab", 0, nullptr, 0, 0, {8}, "ab"},
      {"control keys insert nothing", "a", 0, nullptr, -1, 0, {9, 13, 27, 127}, "a"},
      {"a character past one byte is refused", "a", 0, nullptr, -1, 0, {0x20AC, 0xE4}, "a\xE4"},
      {"text set longer than the limit stays whole and takes no more",
       "abcdefghijkl",
       10,
       nullptr,
       -1,
       0,
       {'m'},
       "abcdefghijkl"},
  };
  // Each case starts from a fresh box. The limit is set before the initial text, and the hook is
  // set last, so the setup steps never reach it. Worked case: "abc" at limit 3 refuses 'd',
  // backspace leaves "ab", and a second 'd' gives "abd".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextBox box(window, ControlKind::kTextBox, "txt", {}, nullptr, 0);
    box.SetMaxLength(c.maxLength);
    box.SetText(c.initial);
    if (c.selStart >= 0) box.SetSelection(c.selStart, c.selLength);
    box.SetOnKeyPress(c.hook);
    for (int key : c.keys) box.Type(key);
    EXPECT_EQ(box.Text(), c.expected);
  }
}

// The box starts as "ab" with a limit of 5. Only "cde" of the paste fits, and it stays lower case
// because paste bypasses the Upper hook. Next, with no limit and all five characters selected,
// "xy\rz" replaces them but stops at the CR, giving "xy" with the caret after the inserted text.
TEST_F(ToolkitTest, PasteSkipsTheHookAndIsCutAtTheLimit) {
  TextBox box(window, ControlKind::kTextBox, "txt", {}, nullptr, 0);
  box.SetOnKeyPress(Upper);
  box.SetMaxLength(5);
  box.SetText("ab");
  box.Paste("cdefg\nhij");
  EXPECT_EQ(box.Text(), "abcde");
  box.SetMaxLength(0);
  box.SetSelection(0, 5);
  box.Paste("xy\rz");
  EXPECT_EQ(box.Text(), "xy");
  EXPECT_EQ(box.SelStart(), 2);
}

// An edit made outside typing is kept when it only removes characters. It falls back to the
// previous text when it adds a control character or grows past the limit. A control character
// already put there by SetText survives deletions around it.
TEST_F(ToolkitTest, TheBackendsOwnEditingTakesTextAwayButAddsNoneTypingCouldNot) {
  struct Case {
    const char* name;
    std::string initial;
    int maxLength;
    std::string edited;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a deletion", "ATZ", 5, "AZ", "AZ"},
      {"a CR put in", "ATZ", 5, "AT\rZ", "ATZ"},
      {"a TAB put in without a limit", "ATZ", 0, "\tATZ", "ATZ"},
      {"grown past the limit", "ATZ", 3, "ATZZ", "ATZ"},
      {"a control character set by a program can still be deleted around", "A\rTZ", 5, "A\rT", "A\rT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextBox box(window, ControlKind::kTextBox, "txt", {}, nullptr, 0);
    box.SetMaxLength(c.maxLength);
    box.SetText(c.initial);
    box.EditedTo(c.edited, 1);
    EXPECT_EQ(box.Text(), c.expected);
  }
}

// A new list reports -1. The value -1 is also accepted later, and expected tracks the last
// accepted index.
TEST_F(ToolkitTest, ListIndexOutsideTheListIsRefusedAndKeepsTheSelection) {
  DropDownList list(window, ControlKind::kDropDownList, "cmb", {}, nullptr, 0);
  EXPECT_EQ(list.ListIndex(), -1);
  for (const char* entry : {"2400", "9600", "19200"}) list.AddItem(entry);
  struct Case {
    int index;
    bool accepted;
  };
  // With three items, 3 is one past the end and is refused, as are -2 and 300. A refused index
  // throws and leaves the selection at its previous value.
  const Case cases[] = {{2, true}, {3, false}, {-2, false}, {0, true}, {-1, true}, {300, false}};
  int expected = -1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    if (c.accepted) {
      list.SetListIndex(c.index);
      expected = c.index;
    } else {
      try {
        list.SetListIndex(c.index);
        ADD_FAILURE() << "accepted";
      } catch (const RuntimeError& e) {
        EXPECT_EQ(e.number(), kErrInvalidControlValue);
      }
    }
    EXPECT_EQ(list.ListIndex(), expected);
  }
  EXPECT_EQ(list.List(2), "19200");
  // List reads item text and refuses indexes outside 0 to 2, including -1, even though -1 is a
  // valid ListIndex.
  EXPECT_THROW(list.List(-1), RuntimeError);
  EXPECT_THROW(list.List(3), RuntimeError);
}

TEST_F(ToolkitTest, CloseRequestsAccessKeysAndFocusOrder) {
  Frame& frame = window.AddFrame("fra", {120, 1080, 5775, 2940}, "Frame");
  Button& ok = window.AddButton("cmdOK", {3360, 4200, 1245, 375}, "&OK", 18);
  Button& clear = window.AddButton("cmdClearAll", {120, 4200, 1470, 375}, "Clear &All", 16);
  window.AddButton("cmdAmp", {0, 0, 10, 10}, "A && B", 17);
  TextBox& box = window.AddTextBox("txtInFrame", {1200, 360, 1215, 285}, 2, &frame);
  window.AddLabel("lbl", {120, 360, 0, 195}, "Label:", {}, &frame);
  int clicks = 0;
  ok.SetOnClick([&] { clicks += 1; });
  clear.SetOnClick([&] { clicks += 10; });

  // The character after a single '&' is the access key, reported in lower case. A doubled "&&"
  // stays in the caption and gives no key.
  EXPECT_EQ(ok.AccessKey(), 'o');
  EXPECT_EQ(clear.AccessKey(), 'a');
  EXPECT_EQ(window.Find("cmdAmp")->Caption(), "A && B");
  EXPECT_EQ(static_cast<Button*>(window.Find("cmdAmp"))->AccessKey(), 0);
  // Matching ignores case. 'A' clicks Clear All (+10), 'o' clicks OK (+1), and 'b' matches
  // nothing, so clicks ends at 11.
  EXPECT_TRUE(window.PressAccessKey('A'));
  EXPECT_TRUE(window.PressAccessKey('o'));
  EXPECT_FALSE(window.PressAccessKey('b'));
  EXPECT_EQ(clicks, 11);

  // Frames and labels are left out. The expected order matches the last AddButton and AddTextBox
  // arguments in ascending order: 2, 16, 17, 18.
  EXPECT_EQ(window.TabOrder(), (std::vector<std::string>{"txtInFrame", "cmdClearAll", "cmdAmp", "cmdOK"}));
  // A control in a frame sits relative to the frame; twips become pixels at 15 to one.
  EXPECT_EQ(box.ClientRect(), (TwipsRect{1320, 1440, 1215, 285}));
  EXPECT_EQ(TwipsToPixels(box.ClientRect().left), 88);
  // 3465 / 15 = 231 exactly. 7 / 15 (0.47) gives 0 and 8 / 15 (0.53) gives 1, so the conversion
  // rounds to the nearest pixel.
  EXPECT_EQ(TwipsToPixels(3465), 231);
  EXPECT_EQ(TwipsToPixels(7), 0);
  EXPECT_EQ(TwipsToPixels(8), 1);

  // A refusing handler keeps the window open; without one the request closes it.
  bool refuse = true;
  int asked = 0;
  // Returning true lets the close go ahead, so refuse = true keeps the window shown.
  window.SetOnCloseRequest([&] {
    ++asked;
    return !refuse;
  });
  window.Show();
  window.RequestClose();
  EXPECT_TRUE(window.Visible());
  refuse = false;
  window.RequestClose();
  EXPECT_FALSE(window.Visible());
  window.RequestClose();  // a hidden window is not asked
  EXPECT_EQ(asked, 2);
  window.SetOnCloseRequest(nullptr);
  window.Show();
  window.RequestClose();
  EXPECT_FALSE(window.Visible());
}

// ShowModal runs the virtual loop until the window hides. The click at 1 s opens the box, which
// nests the loop, so the 2 s tick runs while the box is open. The answer at 3 s unwinds the box,
// the handler hides the window, and the clock stops at 3 s.
TEST_F(ToolkitTest, ModalWindowAndMessageBoxRunTheLoopUntilAnswered) {
  Button& ok = window.AddButton("cmdOK", {}, "&OK", 0);
  std::vector<std::string> events;
  MessageBoxResult answer = MessageBoxResult::kNoDisplay;
  ok.SetOnClick([&] {
    events.push_back("box shown");
    answer = kit.ShowMessageBox("Text", "Error", kMbOkCancel | kMbIconExclamation);
    events.push_back("box answered");
    window.Hide();
  });
  // The user: clicks OK at 1 s, answers the box at 3 s. A timer ticks meanwhile, as the link's would.
  loop->CallAfter(kNsPerSecond, [&] { ok.Click(); });
  loop->CallAfter(2 * kNsPerSecond, [&] {
    EXPECT_TRUE(kit.BoxOpen());
    events.push_back("tick");
  });
  loop->CallAfter(3 * kNsPerSecond, [&] { kit.AnswerMessageBox(MessageBoxResult::kCancel); });
  window.ShowModal();
  EXPECT_FALSE(window.Visible());
  EXPECT_EQ(events, (std::vector<std::string>{"box shown", "tick", "box answered"}));
  EXPECT_EQ(answer, MessageBoxResult::kCancel);
  ASSERT_EQ(kit.ShownBoxes().size(), 1u);
  EXPECT_EQ(kit.ShownBoxes()[0].title, "Error");
  EXPECT_EQ(loop->NowNs(), 3 * kNsPerSecond);

  // Ending the modal loops (the server going away) returns from both, the box counting as cancelled.
  ok.SetOnClick([&] { answer = kit.ShowMessageBox("Again", "Error", kMbOkCancel); });
  loop->CallAfter(kNsPerSecond, [&] { ok.Click(); });
  loop->CallAfter(2 * kNsPerSecond, [&] { kit.EndModalLoops(); });
  answer = MessageBoxResult::kOk;
  window.ShowModal();
  EXPECT_EQ(answer, MessageBoxResult::kCancel);
  EXPECT_FALSE(window.Visible());
}

TEST_F(ToolkitTest, AModalWindowBelongsToTheMainWindowWhileThatLasts) {
  // What Owner() says while the window is shown modally.
  const auto ownerWhileModal = [&](Window& w) {
    Window* owner = &w;
    loop->CallAfter(kNsPerSecond, [&] {
      owner = w.Owner();
      w.Hide();
    });
    w.ShowModal();
    return owner;
  };
  {
    Window main{kit, "Main", {0, 0, 3900, 1650}, PictureKind::kNone};
    kit.SetMainWindow(&main);
    EXPECT_EQ(ownerWhileModal(window), &main);
    window.Show();
    EXPECT_EQ(window.Owner(), nullptr);  // shown modeless
    window.Hide();
    // The main window shown modally names no owner, not itself.
    EXPECT_EQ(ownerWhileModal(main), nullptr);
  }
  // The main window has gone: a dialog names no owner rather than a window that is not there.
  EXPECT_EQ(kit.MainWindow(), nullptr);
  EXPECT_EQ(ownerWhileModal(window), nullptr);
}

}  // namespace
}  // namespace ondrel::platform
