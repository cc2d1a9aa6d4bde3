#include "serial/hayes_modem.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/sim_modem.h"
#include "support/loop_run.h"

namespace ondrel::serial {
namespace {

using platform::EventLoop;
using platform::kNsPerMs;
using platform::kNsPerSecond;
using sim::LineConfig;
using sim::SimComm;
using sim::SimModem;
using sim::SimModemLink;

// A modem alone, its DTE output collected; time moves only when a test runs the loop.
struct BareModem {
  BareModem() : loop(EventLoop::CreateVirtual(0)), modem(*loop) {
    modem.SetToDte([this](std::string_view bytes) { out += bytes; });
    modem.SetDtr(true);
  }
  std::string Type(std::string_view bytes) {
    out.clear();
    modem.FromDte(bytes);
    return out;
  }
  void RunFor(int64_t ns) { ondrel::testing::RunLoopTo(*loop, loop->NowNs() + ns); }
  std::unique_ptr<EventLoop> loop;
  HayesModem modem;
  std::string out;
};

TEST(HayesModemTest, CommandLinesEchoAndResults) {
  // One modem, lines typed in order: each row depends on the settings the rows before it left.
  struct Row {
    const char* typed;
    const char* expected;
  };
  const Row rows[] = {
      // Echo is on until the line that turns it off has run; the engine's set-up line, all run together.
      {"ATE0Q0V1X4&C1&D2&K3\r", "ATE0Q0V1X4&C1&D2&K3\r\r\nOK\r\n"},
      {"AT\r", "\r\nOK\r\n"},
      {"at e1 \r", "\r\nOK\r\n"},
      {"ATE0\r", "ATE0\r\r\nOK\r\n"},
      // Typed in pieces, with a backspace and a line feed (ignored) on the way.
      {"AT", ""},
      {"S7=3X\x08"
       "5S7?",
       ""},
      {"\n\r", "\r\n035\r\n\r\nOK\r\n"},
      {"ATS0=1S0?S1?\r", "\r\n001\r\n\r\n000\r\n\r\nOK\r\n"},
      // Text before "AT" is skipped; a line without "AT" gets no answer at all.
      {"xyzAT\r", "\r\nOK\r\n"},
      {"hello\r", ""},
      // Numeric and quiet results.
      {"ATV0\r", "0\r"},
      {"ATQ9\r", "4\r"},
      {"ATV1Q1\r", ""},
      {"ATQ0\r", "\r\nOK\r\n"},
      // A bad command stops the line with ERROR.
      {"ATE0J\r", "\r\nERROR\r\n"},
      {"ATS300=1\r", "\r\nERROR\r\n"},
      {"ATS1=256\r", "\r\nERROR\r\n"},
      {"ATX5\r", "\r\nERROR\r\n"},
      {"AT&Z\r", "\r\nERROR\r\n"},
      {"ATL2M1B0\\N3%C1&W&F\r", "\r\nOK\r\n"},  // &F restores echo: the next line is echoed
      {"ATO\r", "ATO\r\r\nNO CARRIER\r\n"},     // no call to return to
      {"ATH0E0\r", "ATH0E0\r\r\nOK\r\n"},
      {"ATDT555;\r", "\r\nOK\r\n"},  // dial and stay in command mode: no call made
      {"ATZ\r", "\r\nOK\r\n"},
      {"AT\r", "AT\r\r\nOK\r\n"},  // Z restored echo
  };
  BareModem m;
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(std::string(row.typed)));
    EXPECT_EQ(m.Type(row.typed), row.expected);
  }
}

TEST(HayesModemTest, ScriptedRepliesAndSilence) {
  BareModem m;
  m.Type("ATE0\r");
  m.modem.ScriptNextReply("ERROR");
  EXPECT_EQ(m.Type("ATQ1\r"), "\r\nERROR\r\n");
  EXPECT_EQ(m.Type("AT\r"), "\r\nOK\r\n") << "the scripted line was not run: Q1 not set";

  m.modem.ScriptNextReply("");
  EXPECT_EQ(m.Type("AT\r"), "");
  EXPECT_EQ(m.Type("AT\r"), "\r\nOK\r\n");

  m.modem.SetSilent(true);
  m.Type("ATE1\r");
  EXPECT_EQ(m.Type("AT\r"), "");
  m.modem.SetSilent(false);
  EXPECT_EQ(m.Type("AT\r"), "\r\nOK\r\n") << "nothing typed while silent was run";
}

TEST(HayesModemTest, ScriptedDialResults) {
  for (const char* result : {"BUSY", "NO DIALTONE", "NO ANSWER", "NO CARRIER", "OK", "ERROR"}) {
    SCOPED_TRACE(result);
    BareModem m;
    m.Type("ATE0\r");
    m.modem.ScriptDialResult(result);
    EXPECT_EQ(m.Type("ATDT5551234\r"), "");
    EXPECT_EQ(m.modem.state(), HayesModem::State::kDialing);
    m.RunFor(HayesModem::kScriptedDialNs);
    EXPECT_EQ(m.out, std::string("\r\n") + result + "\r\n");
    EXPECT_EQ(m.modem.state(), HayesModem::State::kCommand);
    EXPECT_FALSE(m.modem.CarrierDetect());
    EXPECT_EQ(m.Type("AT\r"), "\r\nOK\r\n");
  }
}

TEST(HayesModemTest, NoLineMeansNoDialtoneAndLowResultLevelsSayNoCarrier) {
  for (auto [level, expected] : {std::pair{"X4", "NO DIALTONE"}, std::pair{"X2", "NO DIALTONE"},
                                 std::pair{"X3", "NO CARRIER"}, std::pair{"X0", "NO CARRIER"}}) {
    SCOPED_TRACE(level);
    BareModem m;
    m.Type(std::string("ATE0") + level + "\r");
    m.Type("ATDP123\r");
    m.RunFor(HayesModem::kDialNs);
    EXPECT_EQ(m.out, std::string("\r\n") + expected + "\r\n");
  }
}

// Two ports behind two modems on one exchange, as two link engines see them: what each port receives and the
// carrier events it raises are recorded.
struct ModemPair {
  explicit ModemPair(LineConfig phone = {}) : loop(EventLoop::CreateVirtual(0)), link(*loop, phone) {
    for (Side* side : {&a, &b}) {
      SimComm& comm = side == &a ? link.a.comm() : link.b.comm();
      side->comm = &comm;
      comm.SetOnComm([side] {
        if (side->comm->CommEvent() == kComEvReceive) side->text += side->comm->Input();
        if (side->comm->CommEvent() == kComEvCD) side->carrierEvents.push_back(side->comm->CDHolding());
      });
      comm.SetPortOpen(true);
    }
  }
  struct Side {
    sim::SimComm* comm = nullptr;
    std::string text;
    std::vector<bool> carrierEvents;
    // Everything received so far, then forgotten.
    std::string Take() {
      std::string t;
      t.swap(text);
      return t;
    }
  };
  void RunFor(int64_t ns) { ondrel::testing::RunLoopTo(*loop, loop->NowNs() + ns); }
  // Sends a command line and returns what came back within a second.
  std::string Command(Side& side, const std::string& line) {
    side.Take();
    side.comm->Output(line);
    RunFor(kNsPerSecond);
    return side.Take();
  }
  // a dials b, which answers after one ring; both are in data mode afterwards.
  void Connect() {
    ASSERT_EQ(Command(a, "ATE0\r"), "ATE0\r\r\nOK\r\n");
    ASSERT_EQ(Command(b, "ATE0S0=1\r"), "ATE0S0=1\r\r\nOK\r\n");
    a.comm->Output("ATDT5550002\r");
    RunFor(3 * kNsPerSecond);
    ASSERT_EQ(a.Take(), "\r\nCONNECT 19200\r\n");
    ASSERT_EQ(b.Take(), "\r\nRING\r\n\r\nCONNECT 19200\r\n");
    RunFor(2 * kNsPerSecond);  // the guard time before an escape
  }
  std::unique_ptr<EventLoop> loop;
  SimModemLink link;
  Side a;
  Side b;
};

TEST(SimModemTest, DialRingsAndConnectsBothSidesWithCarrier) {
  ModemPair p(LineConfig{.bitsPerSecond = 2400});
  p.Command(p.a, "ATE0\r");
  p.Command(p.b, "ATE0S0=2\r");
  EXPECT_FALSE(p.a.comm->CDHolding());

  p.a.comm->Output("ATDT555-0002\r");
  p.RunFor(HayesModem::kDialNs + 50 * kNsPerMs);
  EXPECT_EQ(p.b.Take(), "\r\nRING\r\n");
  EXPECT_EQ(p.a.Take(), "");
  p.RunFor(HayesModem::kRingIntervalNs);
  EXPECT_EQ(p.b.Take(), "\r\nRING\r\n\r\nCONNECT 2400\r\n");
  EXPECT_EQ(p.a.Take(), "\r\nCONNECT 2400\r\n");
  for (auto* side : {&p.a, &p.b}) {
    EXPECT_TRUE(side->comm->CDHolding());
    EXPECT_EQ(side->carrierEvents, std::vector<bool>{true});
  }

  // Data passes both ways, paced by the phone line: 240 bytes at 2400 bit/s take a second.
  std::string data(240, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i);
  p.a.comm->Output(data);
  p.b.comm->Output("reply");
  p.RunFor(900 * kNsPerMs);
  EXPECT_LT(p.b.text.size(), data.size());
  p.RunFor(200 * kNsPerMs);
  EXPECT_EQ(p.b.Take(), data);
  EXPECT_EQ(p.a.Take(), "reply");
  EXPECT_EQ(p.link.exchange.CallCable(p.link.a.modem())->FromA().Counters().bytesDelivered, data.size());
}

TEST(SimModemTest, ManualAnswerAndCallerGivingUp) {
  ModemPair p;
  p.Command(p.a, "ATE0S7=10\r");
  p.Command(p.b, "ATE0\r");  // S0=0: rings until told to answer
  p.a.comm->Output("ATDT5550002\r");
  p.RunFor(HayesModem::kDialNs + 2 * HayesModem::kRingIntervalNs + 100 * kNsPerMs);
  EXPECT_EQ(p.b.Take(), "\r\nRING\r\n\r\nRING\r\n\r\nRING\r\n");
  EXPECT_EQ(p.Command(p.b, "ATA\r"), "\r\nCONNECT 19200\r\n");
  EXPECT_EQ(p.a.Take(), "\r\nCONNECT 19200\r\n");
  EXPECT_TRUE(p.a.comm->CDHolding());

  // A second caller gets BUSY from the modem that is in a call.
  SimModem third(*p.loop, p.link.exchange, "5550003");
  std::string thirdText;
  third.comm().SetOnComm([&] { thirdText += third.comm().Input(); });
  third.comm().SetPortOpen(true);
  third.comm().Output("ATE0DT5550001\r");
  p.RunFor(HayesModem::kDialNs + kNsPerSecond);
  EXPECT_EQ(thirdText, "ATE0DT5550001\r\r\nBUSY\r\n");

  // A call nobody answers ends with NO CARRIER after S7 seconds, and the ringing stops.
  thirdText.clear();
  third.comm().Output("ATS7=10DT5550002\r");  // b is in a call: BUSY too
  p.RunFor(HayesModem::kDialNs + kNsPerSecond);
  EXPECT_EQ(thirdText, "\r\nBUSY\r\n");
  p.a.comm->SetPortOpen(false);  // a hangs up (DTR drop)
  p.RunFor(kNsPerSecond);
  p.b.Take();
  thirdText.clear();
  third.comm().Output("ATDT5550002\r");
  p.RunFor(HayesModem::kDialNs + 9 * kNsPerSecond);
  EXPECT_EQ(thirdText, "");
  EXPECT_TRUE(p.link.b.modem().Ringing());
  p.RunFor(2 * kNsPerSecond);
  EXPECT_EQ(thirdText, "\r\nNO CARRIER\r\n");
  EXPECT_FALSE(p.link.b.modem().Ringing());
  EXPECT_EQ(p.b.Take().find("CONNECT"), std::string::npos);

  // A number nobody has never answers either; a key pressed while dialling abandons the call.
  thirdText.clear();
  third.comm().Output("ATDT999\r");
  p.RunFor(HayesModem::kDialNs + kNsPerSecond);
  third.comm().Output(" ");
  p.RunFor(kNsPerSecond);
  EXPECT_EQ(thirdText, "\r\nNO CARRIER\r\n");
  EXPECT_EQ(third.modem().state(), HayesModem::State::kCommand);
}

TEST(SimModemTest, ScriptedConnectLinesStillConnect) {
  for (const char* line : {"CONNECT 2400/ARQ", "CONNECT 75", "CONNECT FAST LINK"}) {
    SCOPED_TRACE(line);
    ModemPair p;
    p.Command(p.a, "ATE0\r");
    p.Command(p.b, "ATE0S0=1\r");
    p.link.a.modem().ScriptDialResult(line);
    p.a.comm->Output("ATDT5550002\r");
    p.RunFor(3 * kNsPerSecond);
    EXPECT_EQ(p.a.Take(), std::string("\r\n") + line + "\r\n");
    EXPECT_EQ(p.b.Take(), "\r\nRING\r\n\r\nCONNECT 19200\r\n");
    EXPECT_TRUE(p.a.comm->CDHolding());
    p.a.comm->Output("data");
    p.RunFor(kNsPerSecond);
    EXPECT_EQ(p.b.Take(), "data");
  }
  // The answering side can be scripted the same way.
  ModemPair p;
  p.link.b.modem().ScriptConnectLine("CONNECT FAST LINK");
  p.Command(p.b, "ATE0S0=1\r");
  p.a.comm->Output("ATE0DT5550002\r");
  p.RunFor(3 * kNsPerSecond);
  EXPECT_EQ(p.b.Take(), "\r\nRING\r\n\r\nCONNECT FAST LINK\r\n");
}

TEST(SimModemTest, EscapeWithGuardTimesThenHangUpGivesNoCarrierAtTheFarEnd) {
  ModemPair p;
  p.Connect();

  // Not an escape: data just before the "+++", or data right after it. The '+' are passed on as data.
  p.a.comm->Output("x+++");
  p.RunFor(2 * kNsPerSecond);
  p.a.comm->Output("+++");
  p.RunFor(500 * kNsPerMs);
  p.a.comm->Output("y");
  p.RunFor(2 * kNsPerSecond);
  EXPECT_EQ(p.a.Take(), "");
  EXPECT_EQ(p.b.Take(), "x++++++y");
  EXPECT_EQ(p.link.a.modem().state(), HayesModem::State::kOnline);

  // The escape: a second of silence, "+++", a second of silence, OK; the call stays up.
  p.a.comm->Output("+++");
  p.RunFor(990 * kNsPerMs);
  EXPECT_EQ(p.a.Take(), "");
  p.RunFor(20 * kNsPerMs);
  EXPECT_EQ(p.a.Take(), "\r\nOK\r\n");
  EXPECT_TRUE(p.a.comm->CDHolding());
  EXPECT_EQ(p.b.Take(), "+++");

  // In command mode nothing passes either way; ATO goes back on line.
  p.b.comm->Output("lost");
  p.RunFor(100 * kNsPerMs);
  EXPECT_EQ(p.Command(p.a, "ATO\r"), "\r\nCONNECT 19200\r\n");
  EXPECT_EQ(p.b.Take(), "");
  p.b.comm->Output("kept");
  p.RunFor(kNsPerSecond);
  EXPECT_EQ(p.a.Take(), "kept");

  // Escape again, then ATH0: the far modem reports NO CARRIER and drops its carrier.
  p.RunFor(kNsPerSecond);
  p.a.comm->Output("+++");
  p.RunFor(1100 * kNsPerMs);
  EXPECT_EQ(p.a.Take(), "\r\nOK\r\n");
  EXPECT_EQ(p.Command(p.a, "ATH0\r"), "\r\nOK\r\n");
  EXPECT_EQ(p.b.Take(), "+++\r\nNO CARRIER\r\n");
  EXPECT_FALSE(p.a.comm->CDHolding());
  EXPECT_FALSE(p.b.comm->CDHolding());
  EXPECT_EQ(p.a.carrierEvents, (std::vector<bool>{true, false}));
  EXPECT_EQ(p.b.carrierEvents, (std::vector<bool>{true, false}));
  EXPECT_EQ(p.Command(p.b, "AT\r"), "\r\nOK\r\n");
}

TEST(SimModemTest, DtrDropHangsUpUnderAmpersandD2Only) {
  {
    ModemPair p;
    p.Connect();
    p.a.comm->SetPortOpen(false);  // DTR drops with the port
    p.RunFor(kNsPerSecond);
    EXPECT_EQ(p.b.Take(), "\r\nNO CARRIER\r\n");
    EXPECT_FALSE(p.b.comm->CDHolding());
    EXPECT_EQ(p.link.a.modem().state(), HayesModem::State::kCommand);
  }
  {
    ModemPair p;
    p.Connect();
    p.a.comm->Output("+++");
    p.RunFor(1100 * kNsPerMs);
    EXPECT_EQ(p.Command(p.a, "AT&D0O\r"), "\r\nCONNECT 19200\r\n");
    EXPECT_EQ(p.b.Take(), "+++");
    p.a.comm->SetPortOpen(false);
    p.RunFor(kNsPerSecond);
    EXPECT_EQ(p.b.Take(), "");
    EXPECT_TRUE(p.b.comm->CDHolding());
    EXPECT_EQ(p.link.a.modem().state(), HayesModem::State::kOnline);
  }
}

}  // namespace
}  // namespace ondrel::serial
