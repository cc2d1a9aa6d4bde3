// A Hayes-type modem: the command interpreter, the escape sequence and the call states, with no transport of
// its own. Its DTE side is bytes in and out (the computer's serial port), its line side a ModemLine (another
// modem, reached by number). The simulation joins it to simulated lines on a virtual clock; the emulator tool
// joins it to a pseudo-terminal and to other emulator processes on the real clock.
//
// Command mode: lines starting "AT" (any case) and ended by CR (S3), several commands run together, blanks
// ignored; verbose results "CR LF word CR LF" (V1) or numeric "n CR" (V0), none with Q1. Commands: A, D (T, P
// and the usual dial modifiers; ';' returns to command mode), E, H, I, L, M, O, Q, S (Sn=v, Sn?), V, X, Z,
// &C, &D, &F, &K, &W. Data mode: bytes pass to the far modem; "+++" (S2) with S12 guard time before and after
// returns to command mode with OK while the call stays up.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/event_loop.h"

namespace ondrel::serial {

class HayesModem;

// The telephone side of a modem. The implementation reports outcomes back through the modem's line events
// (OnIncomingCall, OnConnected, OnDialFailed, OnCallEnded, FromLine), never from inside these calls.
class ModemLine {
 public:
  virtual ~ModemLine() = default;
  // Places a call. A number that reaches no one simply never answers.
  virtual void Dial(const std::string& number) = 0;
  // Answers the call that is ringing.
  virtual void Answer() = 0;
  // Data to the far modem during a call.
  virtual void Send(std::string_view bytes) = 0;
  // Ends the call, abandons the dial, or refuses the ringing call.
  virtual void HangUp() = 0;
};

struct ModemCounters {
  uint64_t bytesFromDte = 0;
  uint64_t bytesToDte = 0;
  uint64_t bytesToLine = 0;
  uint64_t bytesFromLine = 0;
  uint64_t callsConnected = 0;
};

class HayesModem {
 public:
  enum class State {
    kCommand,        // on hook, interpreting commands
    kDialing,        // off hook, waiting for the call to be answered
    kAnswering,      // off hook after ATA, waiting for the carrier
    kOnline,         // data mode
    kOnlineCommand,  // the call is up, commands are interpreted (after the escape)
  };

  static constexpr int32_t kDefaultLineSpeed = 19200;
  // Time from the dial command until the number has been dialled (dial tone wait and digits).
  static constexpr int64_t kDialNs = 1'000'000'000;
  // Time between RING lines of an incoming call.
  static constexpr int64_t kRingIntervalNs = 2'000'000'000;
  // Time before a scripted dial result is given.
  static constexpr int64_t kScriptedDialNs = 1'000'000'000;

  HayesModem(platform::EventLoop& loop, int32_t lineSpeed = kDefaultLineSpeed);
  ~HayesModem();
  HayesModem(const HayesModem&) = delete;
  HayesModem& operator=(const HayesModem&) = delete;

  // Wiring. Without a line the modem finds no dial tone.
  void SetLine(ModemLine* line) { m_line = line; }
  void SetToDte(std::function<void(std::string_view bytes)> toDte) { m_toDte = std::move(toDte); }
  // Hears every change of the carrier-detect signal it presents to the DTE (always on under &C0).
  void SetOnCarrierDetect(std::function<void(bool cd)> onChange) { m_onCarrierDetect = std::move(onChange); }

  // DTE side.
  void FromDte(std::string_view bytes);
  void SetDtr(bool up);
  bool CarrierDetect() const;

  // Line side, called by the ModemLine.
  void OnIncomingCall();
  // Our call was answered, or we answered: both modems go on line at this speed.
  void OnConnected(int32_t speed);
  // Our call did not go through: "BUSY", "NO DIALTONE", "NO ANSWER" or "NO CARRIER" (before the X setting).
  void OnDialFailed(const std::string& result);
  // The far modem hung up, the caller gave up ringing, or the line was lost.
  void OnCallEnded();
  void FromLine(std::string_view bytes);

  // Scripting for tests. The next command line is not run and is answered with `line` instead (no answer when
  // it is empty).
  void ScriptNextReply(std::string line);
  // The next dial is answered with `line`. A "CONNECT..." line places the call for real and shows this text
  // instead of "CONNECT <speed>" when it connects; any other line comes after kScriptedDialNs with no call
  // made.
  void ScriptDialResult(std::string line);
  // The next connection, dialled or answered, shows this text instead of "CONNECT <speed>".
  void ScriptConnectLine(std::string line) { m_scriptedConnect = std::move(line); }
  // A silent modem ignores its DTE entirely, as if switched off.
  void SetSilent(bool silent) { m_silent = silent; }

  State state() const { return m_state; }
  int32_t LineSpeed() const { return m_lineSpeed; }
  int Register(int n) const { return m_s[static_cast<size_t>(n)]; }
  const ModemCounters& Counters() const { return m_counters; }
  bool Ringing() const { return m_ringing; }

 private:
  void Reset();
  void CommandByte(char c);
  void DataFromDte(std::string_view bytes);
  void RunLine(const std::string& line);
  // Runs the commands after "AT"; returns the result word, or nullopt when the result comes later (D, A, O).
  std::optional<std::string> RunCommands(std::string_view commands);
  std::optional<std::string> Dial(std::string_view dialString);
  std::optional<std::string> Answer();
  void HangUp();
  void StartCarrierWait();
  void Ring();
  void StopRinging();
  void EscapeGuardExpired();
  void SetCarrier(bool carrier);
  void SendResult(const std::string& word);
  void SendText(const std::string& text);  // an information line, framed like a verbose result
  void ToDte(std::string_view bytes);
  void CancelCall(uint64_t& callId);
  int64_t GuardNs() const { return static_cast<int64_t>(m_s[12]) * 20'000'000; }

  platform::EventLoop& m_loop;
  int32_t m_lineSpeed;
  ModemLine* m_line = nullptr;
  std::function<void(std::string_view)> m_toDte;
  std::function<void(bool)> m_onCarrierDetect;

  // Settings (Z and &F restore them).
  std::array<uint8_t, 256> m_s{};
  bool m_echo = true;
  bool m_quiet = false;
  bool m_verbose = true;
  int m_resultLevel = 4;  // X
  int m_carrierMode = 1;  // &C
  int m_dtrMode = 2;      // &D

  State m_state = State::kCommand;
  bool m_dtr = false;
  bool m_carrier = false;
  int32_t m_connectSpeed = 0;
  std::string m_commandLine;
  std::string m_lastNumber;

  bool m_ringing = false;
  uint64_t m_ringCall = 0;
  uint64_t m_waitCall = 0;  // dialling delay, S7 carrier wait, scripted dial result
  uint64_t m_guardCall = 0;

  // Escape sequence: the time of the last byte from the DTE in data mode and the '+' seen after a guard time.
  int64_t m_lastDteNs = 0;
  int64_t m_lastPlusNs = 0;
  int m_plusCount = 0;

  std::optional<std::string> m_scriptedReply;
  std::optional<std::string> m_scriptedDial;
  std::optional<std::string> m_scriptedConnect;
  bool m_silent = false;
  ModemCounters m_counters;
};

}  // namespace ondrel::serial
