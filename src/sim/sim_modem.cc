/*
 * Carries simulated phone calls between Hayes modems on an event loop. Each plugged modem gets a
 * Subscriber that serves as its line, and the modem's dial, answer, send and hang-up calls come
 * back into the exchange with that subscriber's own shared pointer. A Call joins caller and
 * callee, and answering it builds a SimCable whose end A belongs to the caller; bytes then travel
 * through that cable to the other modem. Each outcome sent toward a modem (ring, busy, connect,
 * call ended) is posted through Later, and most recheck that the call has not ended by the time
 * they run. SimModem wires a port control, a short DTE cable and a modem together, and keeps the
 * modem plugged in for its own lifetime.
 */
#include "sim/sim_modem.h"

#include <algorithm>

namespace ondrel::sim {

// One call from dial to end. While it lasts, both subscribers point at it and it points back at
// them. EndCall breaks both links, so posted steps hold the Call itself and test ended rather than
// reading a subscriber's call field.
struct PhoneExchange::Call {
  std::shared_ptr<Subscriber> caller;
  std::shared_ptr<Subscriber> callee;
  // Set once by Answer, so a second answer on the same call is ignored.
  bool answered = false;
  // Set by EndCall; deferred ring, busy and connect steps check it before touching a modem.
  bool ended = false;
  // Stays null until Answer, so while the call only rings, Send drops bytes and CallCable returns
  // nullptr.
  std::shared_ptr<SimCable> cable;  // the phone line, end A at the caller
};

// The exchange's side of one modem's line.
struct PhoneExchange::Subscriber : serial::ModemLine {
  PhoneExchange* exchange = nullptr;
  serial::HayesModem* modem = nullptr;  // null once unplugged
  std::string number;
  std::shared_ptr<Call> call;
  // Lets the ModemLine overrides below hand the exchange a shared pointer to this subscriber. Plug
  // sets it, and m_byModem keeps the subscriber alive while the modem is plugged in.
  std::weak_ptr<Subscriber> self;

  void Dial(const std::string& dialled) override { exchange->Dial(self.lock(), dialled); }
  void Answer() override { exchange->Answer(self.lock()); }
  void Send(std::string_view bytes) override { exchange->Send(self.lock(), bytes); }
  void HangUp() override { exchange->HangUp(self.lock()); }
};

PhoneExchange::PhoneExchange(platform::EventLoop& loop, const LineConfig& line)
    : m_loop(loop), m_line(line) {}

// Ends every open call and detaches each modem from its line, so no modem keeps a pointer into a
// destroyed subscriber. It then cancels the posted steps still waiting, since each of them
// captures this exchange.
PhoneExchange::~PhoneExchange() {
  for (auto& [modem, sub] : m_byModem) {
    if (sub->call) EndCall(sub->call);
    if (sub->modem) sub->modem->SetLine(nullptr);
  }
  for (uint64_t id : m_pending) m_loop.Cancel(id);
}

// The id lives in a shared pointer because the closure must erase its own id from m_pending, and
// CallAfter returns that id only after the closure is built.
void PhoneExchange::Later(std::function<void()> action) {
  // Outcomes reach a modem from the loop, never from inside the modem's own call into its line.
  auto id = std::make_shared<uint64_t>(0);
  *id = m_loop.CallAfter(0, [this, id, action = std::move(action)] {
    m_pending.erase(*id);
    action();
  });
  m_pending.insert(*id);
}

// Plugging a second modem under a number already in use makes that number reach only the newer
// modem; the older one stays in m_byModem but can no longer be dialled.
void PhoneExchange::Plug(const std::string& number, serial::HayesModem& modem) {
  auto sub = std::make_shared<Subscriber>();
  sub->exchange = this;
  sub->modem = &modem;
  sub->number = number;
  sub->self = sub;
  m_byNumber[number] = sub;
  m_byModem[&modem] = sub;
  modem.SetLine(sub.get());
}

// Hangs up first, so the other party still gets OnCallEnded. The modem pointer is then cleared so
// that already posted steps holding this subscriber skip it.
void PhoneExchange::Unplug(serial::HayesModem& modem) {
  auto it = m_byModem.find(&modem);
  if (it == m_byModem.end()) return;
  std::shared_ptr<Subscriber> sub = it->second;
  HangUp(sub);
  sub->modem = nullptr;
  m_byModem.erase(it);
  auto byNumber = m_byNumber.find(sub->number);
  // Erases the number only if it still maps to this subscriber, so a newer modem plugged under the
  // same number stays reachable.
  if (byNumber != m_byNumber.end() && byNumber->second == sub) m_byNumber.erase(byNumber);
  modem.SetLine(nullptr);
}

SimCable* PhoneExchange::CallCable(const serial::HayesModem& modem) {
  auto it = m_byModem.find(&modem);
  if (it == m_byModem.end() || !it->second->call) return nullptr;
  return it->second->call->cable.get();
}

// A new dial first ends the caller's current call. m_callsPlaced counts every dial, whether it is
// answered, busy or unanswered, and the count seeds the cable of an answered call: if the third
// dial is answered, its seed is DeriveSeed(seed, 3).
void PhoneExchange::Dial(const std::shared_ptr<Subscriber>& caller, const std::string& number) {
  if (caller->call) EndCall(caller->call);
  ++m_callsPlaced;
  auto call = std::make_shared<Call>();
  call->caller = caller;
  caller->call = call;
  auto it = m_byNumber.find(number);
  // The call stays attached to the caller with no callee. Only a hang-up or a new dial by the
  // caller ends it.
  if (it == m_byNumber.end()) return;  // nobody has this number: it rings into the void
  std::shared_ptr<Subscriber> callee = it->second;
  // The callee is busy if it already has a call, is not in command state, or is ringing. The
  // failure is posted so that OnDialFailed does not arrive inside the caller's own Dial.
  if (callee->call || callee->modem->state() != serial::HayesModem::State::kCommand || callee->modem->Ringing()) {
    Later([this, call, caller] {
      if (call->ended) return;
      EndCall(call);
      caller->modem->OnDialFailed("BUSY");
    });
    return;
  }
  // The callee is linked to the call before the ring is posted, so a second dial to it in the
  // meantime is answered BUSY.
  callee->call = call;
  call->callee = callee;
  Later([call, callee] {
    if (!call->ended) callee->modem->OnIncomingCall();
  });
}

// Ignores an answer from anyone but this call's callee, and a repeated answer. The speed is the
// lower of the two modems' speeds, so 2400 against 9600 gives 2400.
void PhoneExchange::Answer(const std::shared_ptr<Subscriber>& callee) {
  std::shared_ptr<Call> call = callee->call;
  if (!call || call->callee != callee || call->answered) return;
  call->answered = true;
  serial::HayesModem* callerModem = call->caller->modem;
  serial::HayesModem* calleeModem = callee->modem;
  const int32_t speed = std::min(callerModem->LineSpeed(), calleeModem->LineSpeed());
  LineConfig config = m_line;
  config.bitsPerSecond = speed;
  config.seed = DeriveSeed(m_line.seed, m_callsPlaced);
  call->cable = std::make_shared<SimCable>(m_loop, config);
  // The receivers cross over: bytes the caller sends into end A reach the callee, and bytes the
  // callee sends into end B reach the caller.
  call->cable->FromA().SetReceiver([calleeModem](std::string bytes) { calleeModem->FromLine(bytes); });
  call->cable->FromB().SetReceiver([callerModem](std::string bytes) { callerModem->FromLine(bytes); });
  Later([call, speed] {
    if (call->ended) return;
    // The caller hears of the connection first. ended is checked again because the caller's
    // OnConnected may hang up before the callee is told.
    call->caller->modem->OnConnected(speed);
    if (!call->ended) call->callee->modem->OnConnected(speed);
  });
}

void PhoneExchange::Send(const std::shared_ptr<Subscriber>& from, std::string_view bytes) {
  const std::shared_ptr<Call>& call = from->call;
  if (!call || !call->cable) return;
  (from == call->caller ? call->cable->FromA() : call->cable->FromB()).Send(bytes);
}

void PhoneExchange::HangUp(const std::shared_ptr<Subscriber>& from) {
  std::shared_ptr<Call> call = from->call;
  if (!call) return;
  // The other party is taken before EndCall clears caller and callee. Only the other party hears
  // OnCallEnded; the side that hung up gets no callback.
  std::shared_ptr<Subscriber> other = from == call->caller ? call->callee : call->caller;
  EndCall(call);
  if (other) {
    Later([other] {
      if (other->modem) other->modem->OnCallEnded();
    });
  }
}

void PhoneExchange::EndCall(const std::shared_ptr<Call>& call) {
  call->ended = true;
  for (auto* sub : {&call->caller, &call->callee}) {
    // A subscriber's call is cleared only if it is still this call. Resetting caller and callee
    // breaks the shared-pointer cycle between Subscriber and Call.
    if (*sub && (*sub)->call == call) (*sub)->call.reset();
    sub->reset();
  }
  if (call->cable) {
    // Whatever is still on the line is lost with the call. The cable may be in the middle of a delivery: it
    // goes away on the next pass of the loop.
    call->cable->Cut();
    // With the receivers dropped, nothing still on the cable reaches either modem after the call
    // has ended.
    call->cable->FromA().SetReceiver(nullptr);
    call->cable->FromB().SetReceiver(nullptr);
    Later([cable = std::move(call->cable)] {});
  }
}

// ---------------------------------------------------------------------------------------------------------------

SimModem::SimModem(platform::EventLoop& loop, PhoneExchange& exchange, const std::string& number,
                   int32_t lineSpeed, int32_t dteBitsPerSecond)
    : m_exchange(exchange),
      m_number(number),
      m_dteCable(loop, LineConfig{.bitsPerSecond = dteBitsPerSecond}),
      m_comm(loop),
      m_modem(loop, lineSpeed) {
  // The computer's port owns both cable ends for signalling. Bytes it sends at end A go to the
  // modem as DTE input, and the modem's output goes in at end B, back toward the port.
  m_comm.Attach(m_dteCable.FromA(), m_dteCable.FromB());
  m_dteCable.FromA().SetReceiver([this](std::string bytes) { m_modem.FromDte(bytes); });
  m_modem.SetToDte([this](std::string_view bytes) { m_dteCable.FromB().Send(bytes); });
  m_modem.SetOnCarrierDetect([this](bool cd) { m_comm.SetCarrier(cd); });
  // The port starts with the modem's current carrier instead of waiting for the first change.
  m_comm.SetCarrier(m_modem.CarrierDetect());
  m_comm.SetOnDtrChange([this](bool up) { m_modem.SetDtr(up); });
  // The modem is plugged in last, after all its wiring is in place.
  exchange.Plug(number, m_modem);
}

SimModem::~SimModem() {
  // The modem is unplugged before the members are destroyed, so the exchange drops its call and
  // subscriber before the modem goes away.
  m_exchange.Unplug(m_modem);
}

SimModemLink::SimModemLink(platform::EventLoop& loop, const LineConfig& phoneLine, const std::string& numberA,
                           const std::string& numberB)
    : exchange(loop, phoneLine),
      a(loop, exchange, numberA, phoneLine.bitsPerSecond),
      b(loop, exchange, numberB, phoneLine.bitsPerSecond) {}

}  // namespace ondrel::sim
