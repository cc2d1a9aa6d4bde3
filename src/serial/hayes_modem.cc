/*
 * Emulates a modem. Bytes from the DTE enter through FromDte, which, depending on the state, does
 * one of three things: it feeds the command-line editor, passes data to the line while watching
 * for the escape, or abandons a call attempt. Finished command lines go through RunLine and
 * RunCommands, which change the S registers and settings or start a dial, an answer or a hang-up.
 * Timed steps are scheduled on the event loop: the dial delay, the S7 carrier wait, the repeated
 * RING and the escape guard. Each pending call id is kept in a member and reset to 0 once it has
 * fired or been cancelled. The line reports back through OnIncomingCall, OnConnected,
 * OnDialFailed, OnCallEnded and FromLine, which move the state and send results to the DTE.
 */
#include "serial/hayes_modem.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace ondrel::serial {

namespace {

constexpr const char* kOk = "OK";
constexpr const char* kError = "ERROR";
constexpr const char* kNoCarrier = "NO CARRIER";

// Goes through unsigned char so that bytes above 127 never reach toupper as negative values.
char Upper(char c) {
  return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Numeric result codes (V0) of the standard words.
int NumericCode(const std::string& word) {
  if (word == "OK") return 0;
  // Any CONNECT line maps to 1, with or without a speed.
  if (word.rfind("CONNECT", 0) == 0) return 1;
  if (word == "RING") return 2;
  if (word == "NO CARRIER") return 3;
  if (word == "ERROR") return 4;
  if (word == "NO DIALTONE") return 6;
  if (word == "BUSY") return 7;
  if (word == "NO ANSWER") return 8;
  // -1 makes SendResult send the word in verbose form even under V0.
  return -1;
}

}  // namespace

HayesModem::HayesModem(platform::EventLoop& loop, int32_t lineSpeed) : m_loop(loop), m_lineSpeed(lineSpeed) {
  // Gives the S registers their factory values. The DTE callback is not set yet, so no
  // carrier-detect change is reported here.
  Reset();
}

HayesModem::~HayesModem() {
  m_loop.Cancel(m_ringCall);
  m_loop.Cancel(m_waitCall);
  m_loop.Cancel(m_guardCall);
}

void HayesModem::Reset() {
  // The factory profile.
  m_s.fill(0);
  m_s[2] = '+';  // escape character
  m_s[3] = 13;   // end of command line
  m_s[4] = 10;   // line feed
  m_s[5] = 8;    // backspace
  m_s[6] = 2;    // seconds to wait for dial tone
  m_s[7] = 50;   // seconds to wait for the carrier
  m_s[8] = 2;    // seconds of a comma pause
  m_s[10] = 14;  // tenths of a second of carrier loss before hang-up
  m_s[12] = 50;  // escape guard time in fiftieths of a second
  m_echo = true;
  m_quiet = false;
  m_verbose = true;
  m_resultLevel = 4;
  // The DTE is told only if restoring &C1 changes the signal it sees. For example, after &C0 with
  // no call, the signal drops from on to off.
  const bool cdBefore = CarrierDetect();
  m_carrierMode = 1;
  m_dtrMode = 2;
  if (CarrierDetect() != cdBefore && m_onCarrierDetect) m_onCarrierDetect(CarrierDetect());
}

bool HayesModem::CarrierDetect() const {
  // Under &C0 the DTE always sees a carrier; under &C1 it follows the call.
  return m_carrierMode == 0 || m_carrier;
}

void HayesModem::SetCarrier(bool carrier) {
  // Only a change in the signal the DTE sees is reported, so carrier changes under &C0 stay
  // silent.
  const bool before = CarrierDetect();
  m_carrier = carrier;
  if (CarrierDetect() != before && m_onCarrierDetect) m_onCarrierDetect(CarrierDetect());
}

void HayesModem::CancelCall(uint64_t& callId) {
  if (callId) m_loop.Cancel(callId);
  // 0 marks "nothing pending"; the timers and HangUp rely on it.
  callId = 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Output to the DTE

void HayesModem::ToDte(std::string_view bytes) {
  // A silent modem sends nothing and counts nothing.
  if (m_silent || bytes.empty()) return;
  m_counters.bytesToDte += bytes.size();
  if (m_toDte) m_toDte(bytes);
}

void HayesModem::SendResult(const std::string& word) {
  if (m_quiet) return;
  // The framing follows S3 and S4, so changing those registers changes every result.
  const std::string cr(1, static_cast<char>(m_s[3]));
  const std::string lf(1, static_cast<char>(m_s[4]));
  const int code = NumericCode(word);
  // V0 sends the number only for words that have one. For example, OK becomes "0" followed by CR,
  // while an unknown word stays verbose.
  if (!m_verbose && code >= 0) {
    ToDte(std::to_string(code) + cr);
  } else {
    ToDte(cr + lf + word + cr + lf);
  }
}

void HayesModem::SendText(const std::string& text) {
  const std::string cr(1, static_cast<char>(m_s[3]));
  const std::string lf(1, static_cast<char>(m_s[4]));
  ToDte(cr + lf + text + cr + lf);
}

// ---------------------------------------------------------------------------------------------------------------
// Input from the DTE

void HayesModem::FromDte(std::string_view bytes) {
  if (m_silent) return;
  m_counters.bytesFromDte += bytes.size();
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The state is checked again for each byte, because a command can change it partway through
    // the buffer. After "ATO" and CR, the bytes that follow go out as data.
    switch (m_state) {
      case State::kOnline:
        // In data mode the whole rest of the buffer is handled at once.
        DataFromDte(bytes.substr(i));
        return;
      case State::kDialing:
      case State::kAnswering:
        // Any character but a line feed abandons the call attempt; the rest of what was typed goes with it.
        if (bytes[i] == static_cast<char>(m_s[4])) continue;
        HangUp();
        SendResult(kNoCarrier);
        return;
      case State::kCommand:
      case State::kOnlineCommand:
        CommandByte(bytes[i]);
        break;
    }
  }
}

// Every byte is echoed, including CR and backspace, before it is interpreted.
void HayesModem::CommandByte(char c) {
  if (m_echo) ToDte(std::string_view(&c, 1));
  if (c == static_cast<char>(m_s[3])) {
    std::string line;
    // The buffer is emptied before the line runs, so anything typed afterwards starts a fresh
    // line.
    line.swap(m_commandLine);
    RunLine(line);
  } else if (c == static_cast<char>(m_s[5])) {
    if (!m_commandLine.empty()) m_commandLine.pop_back();
  } else if (c != static_cast<char>(m_s[4]) && m_commandLine.size() < 255) {
    m_commandLine.push_back(c);
  }
}

void HayesModem::DataFromDte(std::string_view bytes) {
  // The escape is "+++" with a guard time of silence before the first '+' and after the last; the '+' are
  // data until the second guard time has passed.
  const int64_t nowNs = m_loop.NowNs();
  const char plus = static_cast<char>(m_s[2]);
  for (char c : bytes) {
    // An escape character of 128 or above turns the escape off.
    if (c == plus && m_s[2] < 128) {
      // A '+' begins a new sequence when none is counted or the previous '+' is more than a guard
      // time old. It counts as 1 only after a full guard time with no DTE byte. A fourth quick '+'
      // resets the count to 0. All bytes of one write share nowNs. So "+++" written together after
      // one second of silence (S12=50 gives 1 s) counts 1, 2, 3.
      if (m_plusCount == 0 || nowNs - m_lastPlusNs > GuardNs()) {
        m_plusCount = nowNs - m_lastDteNs >= GuardNs() ? 1 : 0;
      } else {
        m_plusCount = m_plusCount < 3 ? m_plusCount + 1 : 0;
      }
      m_lastPlusNs = nowNs;
    } else {
      m_plusCount = 0;
    }
    m_lastDteNs = nowNs;
  }
  // Any new data cancels a pending escape, so bytes typed within the guard time after "+++" keep
  // the call in data mode.
  CancelCall(m_guardCall);
  if (m_line) m_line->Send(bytes);
  m_counters.bytesToLine += bytes.size();
  // The escape completes only if no byte arrives for a whole guard time after the third '+'.
  if (m_plusCount == 3) m_guardCall = m_loop.CallAfter(GuardNs(), [this] { EscapeGuardExpired(); });
}

void HayesModem::EscapeGuardExpired() {
  m_guardCall = 0;
  // The call may have ended, or been escaped by DTR, before the timer fired.
  if (m_state != State::kOnline || m_plusCount != 3) return;
  m_plusCount = 0;
  m_state = State::kOnlineCommand;
  SendResult(kOk);
}

// ---------------------------------------------------------------------------------------------------------------
// Commands

void HayesModem::RunLine(const std::string& line) {
  // The first "AT" may come after other characters: "xxATZ" runs Z. A line with no "AT" gets no
  // result at all.
  size_t at = std::string::npos;
  for (size_t i = 0; i + 1 < line.size(); ++i) {
    if (Upper(line[i]) == 'A' && Upper(line[i + 1]) == 'T') {
      at = i;
      break;
    }
  }
  if (at == std::string::npos) return;  // not a command: ignored, as a modem does
  // A scripted reply is used up only by a line that contains "AT".
  if (m_scriptedReply) {
    std::string reply = std::move(*m_scriptedReply);
    m_scriptedReply.reset();
    if (!reply.empty()) SendText(reply);
    return;
  }
  std::optional<std::string> result = RunCommands(std::string_view(line).substr(at + 2));
  // No result here means it comes later, from a timer or a line event.
  if (result) SendResult(*result);
}

std::optional<std::string> HayesModem::RunCommands(std::string_view commands) {
  size_t pos = 0;
  // Reads a decimal number at pos and caps it at 1000, so long digit runs cannot overflow and
  // still fail the range checks. With no digit it returns the default: "E" alone means E0.
  auto number = [&](int defaultValue = 0) {
    if (pos >= commands.size() || !IsDigit(commands[pos])) return defaultValue;
    int value = 0;
    while (pos < commands.size() && IsDigit(commands[pos])) {
      value = std::min(value * 10 + (commands[pos] - '0'), 1000);
      ++pos;
    }
    return value;
  };
  while (pos < commands.size()) {
    const char command = Upper(commands[pos++]);
    if (command == ' ') continue;
    switch (command) {
      case 'A':
        // A and D end the line: D takes the rest as its dial string, and anything after A is not
        // run.
        return Answer();
      case 'D':
        return Dial(commands.substr(pos));
      case 'E': {
        int n = number();
        if (n > 1) return kError;
        m_echo = n == 1;
        break;
      }
      case 'Q': {
        int n = number();
        if (n > 1) return kError;
        m_quiet = n == 1;
        break;
      }
      case 'V': {
        int n = number();
        if (n > 1) return kError;
        m_verbose = n == 1;
        break;
      }
      case 'X': {
        int n = number();
        if (n > 4) return kError;
        m_resultLevel = n;
        break;
      }
      case 'H': {
        int n = number();
        // H1 is accepted and has no effect.
        if (n > 1) return kError;
        if (n == 0) HangUp();
        break;
      }
      case 'L':
      case 'M':
        if (number() > 3) return kError;  // speaker volume and mode: nothing to hear
        break;
      case 'B':
        if (number() > 1) return kError;
        break;
      case 'I':
        if (number() == 0) {
          SendText("Ondrel Hayes modem emulator");
        } else {
          SendText(std::to_string(m_lineSpeed));
        }
        break;
      case 'O':
        number();
        // O resumes only a call escaped to command mode. The escape state restarts with now as the
        // last DTE byte, so a new "+++" needs a fresh guard time.
        if (m_state != State::kOnlineCommand) return kNoCarrier;
        m_state = State::kOnline;
        m_plusCount = 0;
        m_lastDteNs = m_loop.NowNs();
        return "CONNECT " + std::to_string(m_connectSpeed);
      case 'Z': {
        if (number() > 1) return kError;
        HangUp();
        Reset();
        return kOk;  // the rest of the line is not run
      }
      case 'S': {
        // Defaults to -1 so that "S" with no register number is an error.
        int reg = number(-1);
        if (reg < 0 || reg > 255 || pos >= commands.size()) return kError;
        if (commands[pos] == '=') {
          ++pos;
          int value = number();
          // number() caps at 1000, so any value above 255 is refused rather than wrapped.
          if (value > 255) return kError;
          m_s[static_cast<size_t>(reg)] = static_cast<uint8_t>(value);
        } else if (commands[pos] == '?') {
          ++pos;
          char text[4];
          // Values are at most 255, so three zero-padded digits and the NUL fit: S7? with the
          // default shows "050".
          std::snprintf(text, sizeof text, "%03d", m_s[static_cast<size_t>(reg)]);
          SendText(text);
        } else {
          return kError;
        }
        break;
      }
      case '&': {
        if (pos >= commands.size()) return kError;
        const char sub = Upper(commands[pos++]);
        const int n = number();
        switch (sub) {
          case 'C': {
            if (n > 1) return kError;
            const bool before = CarrierDetect();
            m_carrierMode = n;
            // Switching to &C0 while there is no call raises carrier detect at the DTE.
            if (CarrierDetect() != before && m_onCarrierDetect) m_onCarrierDetect(CarrierDetect());
            break;
          }
          case 'D':
            if (n > 3) return kError;
            m_dtrMode = n;
            break;
          case 'K':  // flow control: the emulated lines never overrun
            if (n > 6) return kError;
            break;
          case 'F': {
            if (n > 0) return kError;
            // Unlike Z, this keeps the call and lets the rest of the line run.
            Reset();
            break;
          }
          case 'W':
          case 'V':
          case 'Y':
          case 'Q':
          case 'S':
            break;  // stored profiles and other settings this modem has no use for
          default:
            return kError;
        }
        break;
      }
      case '\\':
      case '%':
        // Vendor extensions (error control, compression): accepted and ignored.
        if (pos >= commands.size() || !std::isalpha(static_cast<unsigned char>(commands[pos]))) return kError;
        ++pos;
        number();
        break;
      default:
        return kError;
    }
  }
  return kOk;
}

std::optional<std::string> HayesModem::Dial(std::string_view dialString) {
  // Dialing is refused in online command mode as well as during a call attempt.
  if (m_state != State::kCommand) return kError;
  std::string number;
  bool returnToCommand = false;
  for (char c : dialString) {
    if (IsDigit(c) || c == '*' || c == '#') {
      number.push_back(c);
    } else if (Upper(c) == 'L') {
      // L replaces the digits collected so far with the last number, and any later digits are
      // appended to it.
      number = m_lastNumber;
    } else if (c == ';') {
      returnToCommand = true;
    }
    // T, P, W, ',', '@', '!', blanks and punctuation: dial modifiers with no effect on an emulated line.
  }
  // The number is stored even for a ';' dial or an empty string.
  m_lastNumber = number;
  if (returnToCommand) return kOk;
  // Dialing while a call rings refuses that call on the line.
  if (m_ringing) {
    StopRinging();
    if (m_line) m_line->HangUp();  // refuses the call that was ringing
  }
  m_state = State::kDialing;
  if (m_scriptedDial) {
    std::string scripted = std::move(*m_scriptedDial);
    m_scriptedDial.reset();
    if (scripted.rfind("CONNECT", 0) == 0) {
      m_scriptedConnect = scripted;
    } else {
      // A scripted failure is shown through SendText, so Q1 and V0 do not change it, and no line
      // call is made.
      m_waitCall = m_loop.CallAfter(kScriptedDialNs, [this, scripted] {
        m_waitCall = 0;
        m_state = State::kCommand;
        SendText(scripted);
      });
      return std::nullopt;
    }
  }
  // During this delay any DTE key abandons the dial, because HangUp cancels m_waitCall. The S7
  // wait starts before the line dials, so it covers the whole call attempt.
  m_waitCall = m_loop.CallAfter(kDialNs, [this, number] {
    m_waitCall = 0;
    if (!m_line) {
      OnDialFailed("NO DIALTONE");
      return;
    }
    StartCarrierWait();
    m_line->Dial(number);
  });
  return std::nullopt;
}

std::optional<std::string> HayesModem::Answer() {
  if (m_state != State::kCommand) return kError;
  // Without a ringing call, ATA still goes off hook and ends with NO CARRIER after S7.
  const bool ringing = m_ringing;
  StopRinging();
  m_state = State::kAnswering;
  StartCarrierWait();
  if (ringing && m_line) m_line->Answer();
  return std::nullopt;
}

void HayesModem::StartCarrierWait() {
  CancelCall(m_waitCall);
  // S7 is in seconds: the default of 50 gives 50 s.
  m_waitCall = m_loop.CallAfter(static_cast<int64_t>(m_s[7]) * platform::kNsPerSecond, [this] {
    m_waitCall = 0;
    HangUp();
    SendResult(kNoCarrier);
  });
}

void HayesModem::HangUp() {
  CancelCall(m_waitCall);
  CancelCall(m_guardCall);
  m_plusCount = 0;
  // The line is told only when the modem is off hook or a call is ringing, so ATH on hook touches
  // nothing.
  bool onLine = m_state != State::kCommand;
  if (m_ringing) {
    StopRinging();
    onLine = true;  // refuses the ringing call
  }
  m_state = State::kCommand;
  SetCarrier(false);
  if (onLine && m_line) m_line->HangUp();
}

void HayesModem::SetDtr(bool up) {
  if (up == m_dtr) return;
  m_dtr = up;
  // Only a drop of DTR acts, and it discards any partly typed command line. &D0 ignores the drop,
  // &D1 escapes an online call, &D2 hangs up, and &D3 hangs up and restores the factory settings.
  if (up) return;
  m_commandLine.clear();
  switch (m_dtrMode) {
    case 1:  // to command mode, the call stays up
      if (m_state == State::kOnline) {
        CancelCall(m_guardCall);
        m_state = State::kOnlineCommand;
        SendResult(kOk);
      }
      break;
    case 2:
      HangUp();
      break;
    case 3:
      HangUp();
      Reset();
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Line events

void HayesModem::OnIncomingCall() {
  // A ring is ignored while the modem is silent, busy, or already ringing; S1 counts rings from 0.
  if (m_silent || m_state != State::kCommand || m_ringing) return;
  m_ringing = true;
  m_s[1] = 0;
  Ring();
}

void HayesModem::Ring() {
  m_ringCall = 0;
  SendResult("RING");
  m_s[1] = static_cast<uint8_t>(std::min(m_s[1] + 1, 255));
  // With DTR watched, a computer that is not there (port closed) does not get its calls answered.
  const bool dteReady = m_dtr || m_dtrMode == 0;
  // Auto-answer happens when S0 is nonzero and S1 reaches it. With S0=2, the first RING sets S1 to
  // 1 and the second sets it to 2 and answers.
  if (m_s[0] > 0 && m_s[1] >= m_s[0] && dteReady) {
    Answer();
    return;
  }
  m_ringCall = m_loop.CallAfter(kRingIntervalNs, [this] { Ring(); });
}

void HayesModem::StopRinging() {
  CancelCall(m_ringCall);
  m_ringing = false;
  m_s[1] = 0;
}

void HayesModem::OnConnected(int32_t speed) {
  // Connections that arrive in any other state are ignored.
  if (m_state != State::kDialing && m_state != State::kAnswering) return;
  CancelCall(m_waitCall);
  m_connectSpeed = speed;
  m_state = State::kOnline;
  m_plusCount = 0;
  m_lastDteNs = m_loop.NowNs();
  ++m_counters.callsConnected;
  SetCarrier(true);
  // X0 reports a plain CONNECT. A scripted line goes through SendText, so it shows even under Q1
  // or V0.
  std::string text = m_resultLevel == 0 ? "CONNECT" : "CONNECT " + std::to_string(speed);
  if (m_scriptedConnect) {
    text = std::move(*m_scriptedConnect);
    m_scriptedConnect.reset();
    SendText(text);
  } else {
    SendResult(text);
  }
}

void HayesModem::OnDialFailed(const std::string& result) {
  if (m_state != State::kDialing) return;
  CancelCall(m_waitCall);
  m_state = State::kCommand;
  // Lower X settings report what they do not detect as a plain NO CARRIER.
  std::string word = result;
  // X0 to X2 report BUSY as NO CARRIER. NO DIALTONE is reported only under X2 and X4.
  if (word == "BUSY" && m_resultLevel < 3) word = kNoCarrier;
  if (word == "NO DIALTONE" && m_resultLevel != 2 && m_resultLevel != 4) word = kNoCarrier;
  SendResult(word);
}

void HayesModem::OnCallEnded() {
  // A caller who gives up ringing stops the RING lines without any result.
  if (m_ringing) {
    StopRinging();
    return;
  }
  if (m_state == State::kCommand) return;
  CancelCall(m_waitCall);
  CancelCall(m_guardCall);
  m_plusCount = 0;
  m_state = State::kCommand;
  SetCarrier(false);
  SendResult(kNoCarrier);
}

void HayesModem::FromLine(std::string_view bytes) {
  // Line bytes are counted even when command mode drops them.
  m_counters.bytesFromLine += bytes.size();
  if (m_state == State::kOnline) ToDte(bytes);  // in command mode the far side's data is not passed on
}

void HayesModem::ScriptNextReply(std::string line) {
  // A new script replaces one that is still pending.
  m_scriptedReply = std::move(line);
}

void HayesModem::ScriptDialResult(std::string line) {
  m_scriptedDial = std::move(line);
}

}  // namespace ondrel::serial
