// Simulated Hayes modems on a virtual clock: a telephone exchange that joins modems by number over simulated
// phone lines, and the computer side of a modem (a serial control on a short cable to the modem) that the
// link engine drives with AT commands exactly as it drives a real modem on a tty.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include "platform/runtime/event_loop.h"
#include "serial/hayes_modem.h"
#include "sim/sim_line.h"

namespace ondrel::sim {

// Joins the modems plugged into it. A call to a number nobody has rings into the void (the caller's S7 wait
// ends it); a call to a modem that is off hook or already has a call is answered BUSY. A call that is
// answered is carried at the lower of the two modems' line speeds, with the latency and noise of the
// exchange's line configuration (its rate is not used) and a generator per call derived from its seed.
class PhoneExchange {
 public:
  PhoneExchange(platform::EventLoop& loop, const LineConfig& line = {});
  ~PhoneExchange();
  PhoneExchange(const PhoneExchange&) = delete;
  PhoneExchange& operator=(const PhoneExchange&) = delete;

  // Plugs the modem in under `number` (and makes this exchange its line); Unplug ends its call, if any.
  void Plug(const std::string& number, serial::HayesModem& modem);
  void Unplug(serial::HayesModem& modem);

  // The phone line of the modem's current answered call (for counters and cuts), or nullptr.
  SimCable* CallCable(const serial::HayesModem& modem);

 private:
  struct Call;
  struct Subscriber;
  void Dial(const std::shared_ptr<Subscriber>& caller, const std::string& number);
  void Answer(const std::shared_ptr<Subscriber>& callee);
  void Send(const std::shared_ptr<Subscriber>& from, std::string_view bytes);
  void HangUp(const std::shared_ptr<Subscriber>& from);
  void EndCall(const std::shared_ptr<Call>& call);
  void Later(std::function<void()> action);

  platform::EventLoop& m_loop;
  LineConfig m_line;
  std::map<std::string, std::shared_ptr<Subscriber>> m_byNumber;
  std::map<const serial::HayesModem*, std::shared_ptr<Subscriber>> m_byModem;
  std::set<uint64_t> m_pending;
  uint64_t m_callsPlaced = 0;
};

// A computer's serial port with a modem on it: the control the link engine drives, a short noiseless cable at
// the DTE rate, and the modem, plugged into an exchange. The port's carrier detect follows the modem; the
// modem sees DTR go up and down with the port.
class SimModem {
 public:
  SimModem(platform::EventLoop& loop, PhoneExchange& exchange, const std::string& number,
           int32_t lineSpeed = serial::HayesModem::kDefaultLineSpeed, int32_t dteBitsPerSecond = 19200);
  ~SimModem();
  SimModem(const SimModem&) = delete;
  SimModem& operator=(const SimModem&) = delete;

  SimComm& comm() { return m_comm; }
  serial::HayesModem& modem() { return m_modem; }
  SimCable& dteCable() { return m_dteCable; }
  const std::string& number() const { return m_number; }

 private:
  PhoneExchange& m_exchange;
  std::string m_number;
  SimCable m_dteCable;  // end A: the computer, end B: the modem
  SimComm m_comm;
  serial::HayesModem m_modem;
};

// Two computers' ports behind two modems on one exchange, the usual fixture for two link engines over modems.
// The phone line runs at phoneLine.bitsPerSecond (both modems offer that speed) with its latency and noise.
struct SimModemLink {
  SimModemLink(platform::EventLoop& loop, const LineConfig& phoneLine, const std::string& numberA = "5550001",
               const std::string& numberB = "5550002");
  PhoneExchange exchange;
  SimModem a;
  SimModem b;
};

}  // namespace ondrel::sim
