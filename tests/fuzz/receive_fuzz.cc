// Fuzz target for the receive path of frmOnd: arbitrary bytes, valid and damaged frames, timer ticks, clock
// jumps and client calls (some arriving while another call waits), on a fake serial port and a virtual clock.
// The input is read as a program (receive_program.h). After every step the engine's state must stay within
// its bounds: the recogniser with at most one longest frame of bytes, the send window 0..4 frames with
// exactly the slots in it timed, sequence numbers 0..7. Memory use is bounded by the run's malloc limit.
//
// Every byte that arrives also goes to a byte recogniser of its own, driven directly: what it reports must
// agree with its state and bytes (a frame is complete in its layout, a drop leaves it between frames, its
// buffer stays bounded).
//
// With option bit 4 the port is on a device server speaking RFC 2217: every delivery then passes through the
// Telnet layer of the network serial control (com_port_client.h) before it reaches the engine. Frames are
// escaped as a server escapes them, so they still arrive whole; raw deliveries are not, so they carry every
// kind of malformed Telnet (an IAC at the end of a delivery, unknown options, endless subnegotiations) and
// modem-state reports that move the carrier. The layer's answers must stay bounded however the bytes come,
// and a server that breaks the protocol ends the connection: a fresh one replaces it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz/receive_program.h"
#include "link/frames.h"
#include "link/frmOnd.h"
#include "platform/runtime/event_loop.h"
#include "platform/ui/status_window.h"
#include "serial/com_port_client.h"
#include "serial/comm_control.h"
#include "serial/telnet.h"
#include "sim/in_process.h"
#include "support/fake_comm.h"

namespace ondrel::fuzz {
namespace {

using platform::kNsPerMs;
using platform::kNsPerSecond;

[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// A frame being assembled never outgrows the longest conforming frame; text between frames is kept to a
// shorter tail.
void CheckRecogniser(const link::FrameRecogniser& rx) {
  if (rx.BufferedBytes() > link::kMaxFrameLength) Broken("recogniser buffer longer than the longest frame");
}

// What the recogniser reported for one byte agrees with the byte and with its state after it.
void CheckRecognition(const link::FrameRecogniser& rx, uint8_t c, link::Recognition r) {
  using link::Recognised;
  using link::RecogniserState;
  CheckRecogniser(rx);
  switch (r.what) {
    case Recognised::kFrame: {
      const std::string& f = rx.Frame();
      const bool control = f.size() == link::kControlFrameLength && static_cast<uint8_t>(f[3]) != link::kNUL;
      const bool data = f.size() >= 9 && static_cast<uint8_t>(f[3]) == link::kNUL &&
                        static_cast<uint8_t>(f[f.size() - 4]) == link::kDLE &&
                        static_cast<uint8_t>(f[f.size() - 3]) == link::kETX;
      if (static_cast<uint8_t>(f[0]) != link::kSYN || static_cast<uint8_t>(f[1]) != link::kSYN ||
          static_cast<uint8_t>(f[2]) > 7 || !(control || data))
        Broken("recognised frame out of its layout");
      if (rx.InFrame()) Broken("recogniser still in a frame after completing one");
      break;
    }
    case Recognised::kTextLine:
      if (c != '\n' || rx.InFrame()) Broken("text line without a line feed between frames");
      break;
    case Recognised::kDropped:
      if (r.why == link::DropReason::kNone) Broken("frame dropped without a reason");
      if (rx.InFrame() && !(r.why == link::DropReason::kSilence && c == link::kSYN))
        Broken("recogniser still in a frame after dropping it");
      break;
    case Recognised::kNothing:
      if (r.why != link::DropReason::kNone) Broken("a reason with nothing dropped");
      break;
  }
}

void CheckInvariants(const link::frmOnd& engine) {
  CheckRecogniser(engine.Recogniser());
  if (engine.SendCount() < 0 || engine.SendCount() > 4) Broken("send count outside 0..4");
  if (engine.SendBase() < 0 || engine.SendBase() > 7) Broken("send base outside 0..7");
  if (engine.RecvNext() < 0 || engine.RecvNext() > 7) Broken("receive next outside 0..7");
  // A slot's retransmission timer runs exactly while the slot holds an unacknowledged frame.
  for (int slot = 0; slot < 4; ++slot) {
    bool outstanding = false;
    for (int i = 0; i < engine.SendCount(); ++i) outstanding |= (engine.SendBase() + i) % 4 == slot;
    if (engine.FrameTimerEnabled(slot) != outstanding) Broken("frame timer out of step with the send window");
  }
  if (engine.QueuedPackets() >= queue::clsQueue::kSlots) Broken("received-packet queue beyond its ring");
}

class Harness {
 public:
  explicit Harness(uint8_t optionBits)
      : m_loop(platform::EventLoop::CreateVirtual(12 * 3600 * kNsPerSecond)),
        m_comm(*m_loop),
        m_engine(*m_loop, m_comm, m_window, Options(optionBits)),
        m_telnet(optionBits & 16) {
    // At 19200 bit/s, and keeping no record of what is written, so that a long program cannot grow memory
    // through the port.
    m_comm.BehaveAsDriverAt(19200);
    // The peer answers an enquiry with an acknowledgement, as a fresh end would.
    m_comm.onWrite = [this](const std::string& bytes) {
      if (m_answerEnquiries && bytes.size() == 6 && static_cast<uint8_t>(bytes[3]) == link::kENQ) {
        m_loop->CallAfter(10 * kNsPerMs, [this] { m_comm.Receive(link::BuildControlFrame(link::kACK, 7)); });
      }
    };
    m_engine.LetTimeOut(5);
    if (m_telnet) Reconnect();
  }

  void Run(ProgramReader& in) {
    while (!in.AtEnd()) {
      Step(in);
      CheckInvariants(m_engine);
    }
  }

 private:
  static link::EngineOptions Options(uint8_t bits) {
    link::EngineOptions options;
    options.restartAckTimer = bits & 1;
    options.restartFrameTimerOnNak = bits & 2;
    options.resetRecogniserOnOpen = bits & 4;
    options.ackDuplicates = !(bits & 8);
    return options;
  }

  // A fresh connection to the device server, negotiated and set up as a server does.
  void Reconnect() {
    std::string answer, data;
    m_client.Start(19200, &answer);
    // DO BINARY, WILL BINARY, DO COM-PORT-OPTION, then the acknowledgements of 19200 bit/s, 8N1.
    std::string server("\xff\xfd\x00\xff\xfb\x00\xff\xfd\x2c", 9);
    const char acks[][6] = {{101, 0, 0, 0x4b, 0}, {102, 8}, {103, 1}, {104, 1}};
    const size_t sizes[] = {5, 2, 2, 2};
    for (int i = 0; i < 4; ++i) {
      serial::telnet::AppendSubnegotiation(serial::telnet::kComPortOption, std::string(acks[i], sizes[i]),
                                           &server);
    }
    m_client.Receive(server.data(), server.size(), &data, &answer);
    if (!m_client.Ready()) Broken("the Telnet layer does not take a server's set-up");
    m_answerBytes = 0;
  }

  // Bytes from the line; through the Telnet layer when the port is on a device server.
  void Arrive(const std::string& bytes) {
    if (!m_telnet) {
      Recognise(bytes);
      m_comm.Receive(bytes);
      return;
    }
    std::string data, answer;
    m_client.Receive(bytes.data(), bytes.size(), &data, &answer);
    if (data.size() > bytes.size()) Broken("the Telnet layer made data up");
    // Every answer is one negotiation, and their number per connection is bounded.
    m_answerBytes += answer.size();
    if (m_answerBytes > 3 * serial::kMaxNegotiations) Broken("the Telnet layer's answers grow without bound");
    Recognise(data);
    m_comm.Receive(data);
    if (m_client.TakeCarrierChange()) m_comm.SetCarrier(m_client.Carrier());
    if (m_client.Broken()) {
      m_comm.SetCarrier(false);  // the connection ends
      Reconnect();
      m_comm.SetCarrier(true);
    }
  }

  // The bytes go to the recogniser driven directly as well.
  void Recognise(const std::string& bytes) {
    const int64_t nowNs = m_loop->NowNs();
    for (unsigned char c : bytes) CheckRecognition(m_recogniser, c, m_recogniser.Take(c, nowNs));
  }

  // A valid frame as the server sends it: IAC doubled on the device server's connection.
  std::string OnWire(const std::string& frame) const {
    if (!m_telnet) return frame;
    std::string wire;
    m_client.AppendData(frame, &wire);
    return wire;
  }

  static std::string Repeated(const std::string& bytes, uint8_t repeat, size_t cap) {
    std::string out;
    for (int i = 0; i <= repeat % 8 && out.size() < cap; ++i) out += bytes;
    return out.substr(0, cap);
  }

  // Delivers now (when == 0) or when·10 ms later.
  void DeliverAt(uint8_t when, std::string bytes) {
    if (when == 0) {
      Arrive(bytes);
      return;
    }
    m_loop->CallAfter(when * 10 * kNsPerMs, [this, bytes = std::move(bytes)] {
      Arrive(bytes);
      CheckInvariants(m_engine);
    });
  }

  // Runs the loop until time t, handling every event due before it.
  void RunFor(int64_t ns) {
    const int64_t endNs = m_loop->NowNs() + ns;
    while (m_loop->NowNs() < endNs) m_loop->WaitUntil(endNs);
  }

  // A client call; its errors are the client's to see. A call that waits is rescued by Cancel if it waits for
  // minutes (a connect waiting for a ring has no time-out of its own); one that still does not return hangs.
  template <typename F>
  void Call(F&& call) {
    if (m_depth == 0) ScheduleRescue(++m_outerCalls, 0);
    ++m_depth;
    try {
      call();
    } catch (const base::Error&) {
    }
    --m_depth;
  }
  void ScheduleRescue(uint64_t outerCall, int attempt) {
    m_loop->CallAfter(120 * kNsPerSecond, [this, outerCall, attempt] {
      if (m_depth == 0 || outerCall != m_outerCalls) return;
      if (m_trace) std::fprintf(stderr, "rescue %d of a waiting call\n", attempt);
      if (attempt >= 10) Broken("a client call never returns");
      // The user's Cancel while the status window shows; otherwise the client's own way out, a Disconnect
      // arriving during the wait (a failed second connect hides the window of the first, which waits on).
      if (m_window.Visible()) {
        m_window.PressCancel();
      } else {
        ClientCall(2, "");
      }
      ScheduleRescue(outerCall, attempt + 1);
    });
  }

  void ClientCall(uint8_t which, const std::string& packet) {
    switch (which % 4) {
      case 0:
        Call([&] { sim::InProcess(m_engine).SendPacket(packet); });
        break;
      case 1:
        Call([&] { m_engine.GetPacket(); });
        break;
      case 2:
        Call([&] { sim::InProcess(m_engine).Disconnect(); });
        break;
      default:
        Call([&] { sim::InProcess(m_engine).ConnectDirect(); });
        break;
    }
  }

  void Step(ProgramReader& in) {
    const int op = in.Byte() % kOpCount;
    if (m_trace) {
      std::fprintf(stderr, "t=%.3f s op %d send %d/%d recv %d window %s\n",
                   static_cast<double>(m_loop->NowNs()) / kNsPerSecond, op, m_engine.SendBase(),
                   m_engine.SendCount(), m_engine.RecvNext(), m_window.Visible() ? "shown" : "hidden");
    }
    switch (op) {
      case kDeliver: {
        DeliverAt(0, in.Bytes(in.Byte()));
        break;
      }
      case kDeliverLater: {
        const uint8_t delay = in.Byte();
        DeliverAt(delay == 0 ? 1 : delay, in.Bytes(in.Byte()));
        break;
      }
      case kDataFrame: {
        const uint8_t when = in.Byte(), ack = in.Byte() & 7, seq = in.Byte() & 7, repeat = in.Byte();
        const std::string packet = Repeated(in.Bytes(in.Byte()), repeat, link::kMaxPacketLength);
        DeliverAt(when, OnWire(link::BuildDataFrame(packet, seq, ack)));
        break;
      }
      case kControlFrame: {
        static constexpr uint8_t kTypes[] = {link::kACK, link::kNAK, link::kENQ};
        const uint8_t when = in.Byte(), type = kTypes[in.Byte() % 3], ack = in.Byte() & 7;
        DeliverAt(when, OnWire(link::BuildControlFrame(type, ack)));
        break;
      }
      case kDamagedFrame: {
        const uint8_t when = in.Byte(), ack = in.Byte() & 7, seq = in.Byte() & 7;
        std::string frame = link::BuildDataFrame(in.Bytes(in.Byte()), seq, ack);
        const uint8_t bit = in.Byte();
        frame[(bit / 8u) % frame.size()] ^= static_cast<char>(1u << (bit % 8u));
        DeliverAt(when, OnWire(frame));
        break;
      }
      case kAdvance:
        RunFor(in.Byte() * 10 * kNsPerMs);
        break;
      case kJump:
        m_loop->AdvanceVirtualTime(m_loop->NowNs() + in.Byte() * kNsPerSecond);
        m_loop->ProcessPendingEvents();
        break;
      case kSend: {
        const uint8_t repeat = in.Byte();
        ClientCall(0, Repeated(in.Bytes(in.Byte()), repeat, link::kMaxPacketLength + 8));
        break;
      }
      case kGet:
        ClientCall(1, "");
        break;
      case kDisconnect:
        ClientCall(2, "");
        break;
      case kConnectDirect:
        m_answerEnquiries = in.Byte() & 1;
        ClientCall(3, "");
        break;
      case kConnectModem: {
        int32_t modembaud = 0;
        if (in.Byte() & 1) {
          Call([&] { sim::InProcess(m_engine).WaitForCall(modembaud); });
        } else {
          Call([&] { sim::InProcess(m_engine).ConnectDialUp(modembaud); });
        }
        break;
      }
      case kCarrier:
        m_comm.SetCarrier(in.Byte() & 1);
        break;
      case kLaterCall: {
        const uint8_t delay = in.Byte(), which = in.Byte();
        m_loop->CallAfter(delay * 10 * kNsPerMs, [this, which] {
          ClientCall(which, std::string(100, static_cast<char>(which)));
          CheckInvariants(m_engine);
        });
        break;
      }
      case kCancel:
        m_loop->CallAfter(in.Byte() * 100 * kNsPerMs, [this] {
          if (m_window.Visible()) m_window.PressCancel();
        });
        break;
      case kTimeOut: {
        const int16_t seconds = in.Byte() % 61;
        try {
          m_engine.LetTimeOut(seconds);
        } catch (const base::Error&) {
        }
        break;
      }
      default:
        break;
    }
  }

  std::unique_ptr<platform::EventLoop> m_loop;
  testing::FakeComm m_comm;
  platform::HeadlessStatusWindow m_window;
  link::frmOnd m_engine;
  link::FrameRecogniser m_recogniser;
  const bool m_telnet;
  bool m_answerEnquiries = false;
  serial::ComPortClient m_client;
  size_t m_answerBytes = 0;   // answers of the Telnet layer on the current connection
  int m_depth = 0;            // client calls in progress, nested in one another's waits
  uint64_t m_outerCalls = 0;  // client calls made while no other was in progress
  // ONDREL_FUZZ_TRACE=1 prints every step when re-running a crashing input.
  const bool m_trace = std::getenv("ONDREL_FUZZ_TRACE") != nullptr;
};

}  // namespace
}  // namespace ondrel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ondrel::fuzz::ProgramReader in(data, size);
  const uint8_t optionBits = in.Byte();
  ondrel::fuzz::Harness harness(optionBits);
  harness.Run(in);
  return 0;
}
