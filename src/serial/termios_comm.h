// The serial control on a real tty (a serial port, a USB adapter, a pseudo-terminal) through POSIX termios.
//
// Opening: the device named by the port map (port_map.h) is opened non-blocking without becoming the
// controlling terminal and locked with flock(), so that a port another program holds fails with
// kErrPortAlreadyOpen instead of being shared (two readers of one tty silently split its bytes between them).
// The lock dies with its holder, however it ends. The tty is not put into exclusive mode (TIOCEXCL): that
// mode outlives a killed holder while anything else keeps the tty open and would lock every later opener out;
// one found on a tty whose lock is free is cleared. The line is set to raw 8N1 at the speed of the settings
// (any rate the driver accepts, non-standard ones included), with RTS/CTS handshaking, DTR and RTS asserted,
// and whatever the driver had buffered is thrown away.
//
// Output is queued in the process in order and written whenever the tty can take more; nothing ever waits for
// the device. OutBufferCount() counts the bytes queued here and those handed to the driver that have not left
// yet: the driver's own count, or, when it is larger, the bytes that cannot have left at the line rate since
// they were handed over. A pseudo-terminal, like some USB adapters, takes bytes at once and reports them gone
// while the line behind it (a paced null-modem cable, the adapter's own buffer) still sends them; counting
// only the driver, a frame on a slow line would look sent before it had begun to leave, and its
// retransmission timer would run out while it was still on its way. OutputDrainNs() is the time they all
// need at the line rate. The queue here is
// bounded by the transmit buffer's kBufferSize bytes beyond what the driver holds: when the line does not
// move (CTS held low, a peer that does not read), a write that would take it past that is refused whole with
// kErrOutBufferFull, so a stuck line cannot grow memory and no frame is ever cut or silently dropped. A write
// into an empty queue is always taken.
//
// Input is read whenever the tty has bytes and the communication event (kComEvReceive) is raised from the
// loop; after HoldInput(ns) the next read waits until ns have passed, so a frame that trickles in at the
// line rate is read a few bytes at a time rather than byte by byte. A hold saves wake-ups only when two or
// more of the device's hand-overs fall into it: a request is declined while the last read the loop woke us
// for found more bytes than half the hold takes at the line rate (a UART's receive FIFO, a USB adapter's
// packets, or a thread slow to wake: the reads then gather bytes by themselves). A hold that finds nothing
// only cost a wake-up: the next requests are ignored, more after each such hold, until a hold finds bytes
// again. At most kBufferSize bytes
// are held here; beyond that reading pauses until Input() is called, and the driver's buffer and the
// handshake hold the rest back.
//
// Carrier detect is polled every kModemPollMs while the port is open, and each change raises kComEvCD. A
// pseudo-terminal has no modem lines: there CDHolding() is true while the port is open, kComEvCD is never
// raised, and DTR and RTS are not driven.
//
// Failures (each raised as platform::RuntimeError; those of opening carry a detail: the device path, where a
// port directory entry leads, and the system's reason):
// - opening: kErrPortAlreadyOpen when this control already has it open or another program holds it;
//   kErrInvalidPort when the port number names no device or the device is not a tty; kErrHardwareUnavailable
//   for a refused permission or a device error; kErrCommState for settings that are not "speed,n,8,1" or a
//   speed the driver refuses.
// - Output() and Input() on a closed port: kErrPortNotOpen.
// - When the device stops working under an open port (an adapter unplugged, the other side of a
// pseudo-terminal
//   gone), kComEvReceive is raised; Input() then returns what had arrived and after that fails with kErrRead,
//   and Output() fails with kErrDeviceNotOpen. Closing the port clears the condition.
// OutBufferCount(), OutputDrainNs() and CDHolding() report 0 / false on a closed port, ClearOutBuffer() does
// nothing there, and closing a closed port is not an error.
//
// Closing writes what it still can without waiting, drops DTR and closes. Output the driver still holds is
// left to drain unless it would take more than kCloseDrainLimitMs at the line rate or CTS is down: then it is
// thrown away, because closing a tty waits until its output has drained.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/runtime/event_loop.h"
#include "serial/comm_control.h"
#include "serial/port_map.h"

namespace ondrel::serial {

constexpr int kModemPollMs = 100;
constexpr int kCloseDrainLimitMs = 250;
// The most hold requests ignored after holds that found nothing.
constexpr int kMaxHoldsSkipped = 63;

class TermiosComm final : public CommControl {
 public:
  explicit TermiosComm(platform::EventLoop& loop, PortMap map = PortMap::FromEnvironment());
  ~TermiosComm() override;
  TermiosComm(const TermiosComm&) = delete;
  TermiosComm& operator=(const TermiosComm&) = delete;

  void SetCommPort(int16_t port) override { m_port = port; }
  int16_t CommPort() const override { return m_port; }
  void SetSettings(const std::string& settings) override { m_settings = settings; }
  std::string Settings() const override { return m_settings; }
  void SetPortOpen(bool open) override;
  bool PortOpen() const override { return m_fd >= 0; }
  void Output(std::string_view bytes) override;
  int OutBufferCount() const override;
  void ClearOutBuffer() override;
  int64_t OutputDrainNs() const override;
  std::string Input() override;
  void HoldInput(int64_t ns) override;
  int16_t CommEvent() const override { return m_commEvent; }
  bool CDHolding() const override;

  // The device path of the open port ("" while closed).
  const std::string& DevicePath() const { return m_devicePath; }
  // Whether the open device has modem lines (false on a pseudo-terminal).
  bool HasModemLines() const { return m_hasModemLines; }

 private:
  void Open();
  void Close();
  // Returns true when bytes arrived. `held`: called at the end of a hold rather than by the loop.
  bool OnReady(short revents, bool held = false);
  // Writes queued output until the tty takes no more. Returns false when the device failed.
  bool Flush();
  // Reads what is waiting into m_input. Returns true when bytes arrived; sets m_failed on a device error.
  bool ReadWaiting(short revents);
  void UpdateWatch();
  void PollModemLines();
  void Fail();
  size_t QueuedBytes() const { return m_outQueue.size() - m_outHead; }
  // The time bytes take at the line rate, 10 bits each.
  int64_t LineNs(int64_t bytes) const;
  // What the driver says it still holds (0 when it cannot say).
  int64_t DriverQueued() const;
  // Until the bytes handed to the driver have left: the later of the driver's count and our own account.
  int64_t HandedOverNs() const;

  platform::EventLoop& m_loop;
  PortMap m_map;
  int16_t m_port = kDefaultCommPort;
  std::string m_settings = kDefaultSettings;

  int m_fd = -1;
  std::string m_devicePath;
  int32_t m_bitsPerSecond = 0;
  uint64_t m_watchId = 0;
  // Bumped by every close, so that a handler can tell that the port was closed (and maybe reopened) while the
  // communication event ran.
  uint64_t m_openCount = 0;
  std::string m_outQueue;  // bytes from m_outHead on are still to be written
  // When the bytes handed to the driver so far can have left at the line rate (loop time; 0: none counted).
  int64_t m_lineFreeNs = 0;
  size_t m_outHead = 0;
  std::string m_input;
  bool m_failed = false;
  bool m_hasModemLines = false;
  bool m_carrier = false;
  platform::Timer m_modemTimer;
  // While a hold runs, arrivals are not watched: they are read when it ends.
  uint64_t m_holdCall = 0;
  // Holds that found nothing: the next m_holdsToSkip requests are ignored, m_holdBackOff of them after the
  // last such hold (doubling up to kMaxHoldsSkipped, back to none when a hold finds bytes).
  int m_holdBackOff = 0;
  int m_holdsToSkip = 0;
  // Bytes the last read found that the loop woke us for (not a hold's): how many the device hands over at
  // once, or more when this thread was slow to wake.
  size_t m_handOverBytes = 1;
};

}  // namespace ondrel::serial
