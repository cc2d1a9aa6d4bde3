// The serial communications control that the link engine drives: one serial port, its settings, its buffers,
// its carrier-detect line and its communication event.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace ondrel::serial {

// Communication event codes.
constexpr int16_t kComEvReceive = 2;  // characters received
constexpr int16_t kComEvCD = 5;       // the carrier-detect line changed

// Failure numbers of the control; each is raised as platform::RuntimeError(number).
constexpr int32_t kErrInvalidPort = 8002;          // no such device for the port number
constexpr int32_t kErrPortAlreadyOpen = 8005;      // held by another program
constexpr int32_t kErrHardwareUnavailable = 8010;  // permission or device error
constexpr int32_t kErrDeviceNotOpen = 8012;
constexpr int32_t kErrCommState = 8015;      // speed or settings refused
constexpr int32_t kErrPortNotOpen = 8018;    // operation valid only when the port is open
constexpr int32_t kErrOutBufferFull = 8019;  // the transmit buffer has no room for the bytes: refused whole
constexpr int32_t kErrRead = 8020;           // error reading the device

// The settings at creation.
constexpr int16_t kDefaultCommPort = 1;
constexpr const char* kDefaultSettings = "19200,n,8,1";
constexpr int kBufferSize = 16384;

class CommControl {
 public:
  virtual ~CommControl() = default;

  // Port number and settings take effect at the next opening.
  virtual void SetCommPort(int16_t port) = 0;
  virtual int16_t CommPort() const = 0;
  virtual void SetSettings(const std::string& settings) = 0;
  virtual std::string Settings() const = 0;

  // true opens the port (raising an error if it cannot); false closes it and drops DTR. Closing a closed port
  // is not an error.
  virtual void SetPortOpen(bool open) = 0;
  virtual bool PortOpen() const = 0;

  // Queues bytes for sending in order and returns at once. A control whose queue is bounded refuses a write
  // that does not fit with kErrOutBufferFull and queues none of it.
  virtual void Output(std::string_view bytes) = 0;
  // Bytes still waiting to be sent (in the process and in the driver).
  virtual int OutBufferCount() const = 0;
  // Discards every unsent byte (the only value that may be set is 0).
  virtual void ClearOutBuffer() = 0;
  // Nanoseconds from now until the bytes waiting to be sent have left at the line rate (0 when none wait).
  // Lets a wait for an empty output buffer sleep until then instead of polling.
  virtual int64_t OutputDrainNs() const = 0;

  // Every received byte waiting, removed from the buffer; each byte 0..255 is one character.
  virtual std::string Input() = 0;
  // A hint from a reader that expects more bytes shortly (a frame is being assembled): the next receive event
  // may wait up to ns after bytes arrive, so that it carries more of them. A control that cannot wait ignores
  // it; closing the port ends the wait.
  virtual void HoldInput(int64_t ns) { (void)ns; }
  // Event code of the communication event being delivered.
  virtual int16_t CommEvent() const = 0;
  // true while the carrier is present.
  virtual bool CDHolding() const = 0;

  // The communication event, raised on the loop's thread after arrivals and carrier-detect changes.
  void SetOnComm(std::function<void()> handler) { m_onComm = std::move(handler); }

 protected:
  void RaiseOnComm(int16_t event) {
    m_commEvent = event;
    if (m_onComm) m_onComm();
  }
  int16_t m_commEvent = 0;

 private:
  std::function<void()> m_onComm;
};

// Speed from a settings string "speed,parity,data,stop" (only "n,8,1" is supported). Returns false when the
// text does not have that form or the speed is not a positive number.
bool ParseSettings(const std::string& settings, int32_t* speed);

}  // namespace ondrel::serial
