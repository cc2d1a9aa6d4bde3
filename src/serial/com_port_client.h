// The client side of the Telnet Com Port Control option (RFC 2217), without any I/O: it is handed what the
// server sent and gives back the data bytes and the bytes to answer with, so that the serial control over the
// network and the fuzz target drive the same code.
//
// Start() asks for binary transmission both ways and offers the com port option; once the server agrees to
// the option, the port is set up: the speed, 8 data bits, no parity, 1 stop bit, RTS/CTS handshaking, DTR and
// RTS on, the modem-state mask (carrier detect and its change) and a purge of both of the server's buffers.
// The connection is ready when the server has acknowledged the speed, the data size, the parity and the stop
// size (the handshake and the lines are not waited for: servers that cannot do them still carry data).
//
// Options are negotiated so that no request is ever answered twice while nothing changes (RFC 1143's rule):
// an option the client does not know is refused once, and a server that keeps asking is ignored. A server
// that sends more than kMaxNegotiations requests, or a subnegotiation longer than telnet::kMaxSubnegotiation,
// breaks the protocol: Broken() becomes true and the connection is to end. A server that acknowledges another
// speed (more than 2% off) or framing than asked for refuses the settings: Refused() becomes true.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "serial/telnet.h"

namespace ondrel::serial {

namespace com_port {
// Client-to-server commands of the com port option; the server answers each with the number plus 100.
constexpr uint8_t kSetBaudRate = 1;
constexpr uint8_t kSetDataSize = 2;
constexpr uint8_t kSetParity = 3;
constexpr uint8_t kSetStopSize = 4;
constexpr uint8_t kSetControl = 5;
constexpr uint8_t kNotifyLineState = 6;
constexpr uint8_t kNotifyModemState = 7;
constexpr uint8_t kFlowControlSuspend = 8;
constexpr uint8_t kFlowControlResume = 9;
constexpr uint8_t kSetLineStateMask = 10;
constexpr uint8_t kSetModemStateMask = 11;
constexpr uint8_t kPurgeData = 12;
constexpr uint8_t kServerOffset = 100;

// SET-CONTROL values.
constexpr uint8_t kControlHardwareFlow = 3;
constexpr uint8_t kControlDtrOn = 8;
constexpr uint8_t kControlDtrOff = 9;
constexpr uint8_t kControlRtsOn = 11;
// SET-PARITY and SET-STOPSIZE values.
constexpr uint8_t kParityNone = 1;
constexpr uint8_t kStopBitsOne = 1;
// PURGE-DATA values.
constexpr uint8_t kPurgeReceive = 1;
constexpr uint8_t kPurgeTransmit = 2;
constexpr uint8_t kPurgeBoth = 3;
// Modem-state bits.
constexpr uint8_t kModemCarrier = 0x80;
constexpr uint8_t kModemCarrierChanged = 0x08;
}  // namespace com_port

// More option requests than a server ever needs; past this many the server is taken to be looping.
constexpr int kMaxNegotiations = 64;

class ComPortClient : private telnet::Decoder::Sink {
 public:
  // Forgets any earlier connection and appends the opening requests to *out.
  void Start(int32_t bitsPerSecond, std::string* out);
  // Takes bytes from the server: data bytes are appended to *data, answers to *out.
  void Receive(const char* bytes, size_t size, std::string* data, std::string* out);

  bool Ready() const { return m_acked == kAllSettings && !Refused() && !Broken(); }
  bool Refused() const { return m_refused; }
  bool Broken() const { return m_broken; }
  // Whether the server has reported the modem lines, and the carrier it reported last.
  bool CarrierKnown() const { return m_carrierKnown; }
  bool Carrier() const { return m_carrier; }
  // true once per reported change of the carrier since the last call.
  bool TakeCarrierChange();
  // true while the server has asked for output to stop (its buffer is full).
  bool Suspended() const { return m_suspended; }
  // Whether the server turned the com port option down: it is no serial device server.
  bool ComPortDeclined() const { return m_comPortDeclined; }
  // Whether the server agreed to take binary data from us (else a CR it receives is followed by a NUL).
  bool BinaryOut() const { return m_local[telnet::kBinary] == Q::kYes; }

  // Appends line bytes, made Telnet data the way the server takes them.
  void AppendData(std::string_view bytes, std::string* out) const;
  void AppendControl(uint8_t value, std::string* out) const;
  void AppendPurge(uint8_t value, std::string* out) const;

 private:
  // An option's state on one side, RFC 1143 without the queue bit.
  enum class Q : uint8_t { kNo, kWantYes, kYes, kWantNo };
  static constexpr uint8_t kAllSettings = 0x0F;  // speed, data size, parity, stop size

  void Data(const char* bytes, size_t size) override;
  void Negotiation(uint8_t verb, uint8_t option) override;
  void Subnegotiation(std::string_view body) override;
  void OverLong() override { m_broken = true; }
  void Request(uint8_t verb, uint8_t option);
  void SendSettings();
  void TakeComPortReply(uint8_t command, std::string_view value);
  static bool LocalSupported(uint8_t option);
  static bool RemoteSupported(uint8_t option);

  telnet::Decoder m_decoder;
  int32_t m_bitsPerSecond = 0;
  Q m_local[256] = {};   // options we perform (WILL / WONT)
  Q m_remote[256] = {};  // options the server performs (DO / DONT)
  bool m_refusedOnce[2][256] = {};
  int m_negotiations = 0;
  bool m_settingsSent = false;
  uint8_t m_acked = 0;
  bool m_refused = false;
  bool m_broken = false;
  bool m_carrierKnown = false;
  bool m_carrier = false;
  bool m_carrierChanged = false;
  bool m_suspended = false;
  bool m_comPortDeclined = false;
  // Where Receive() puts what it produces.
  std::string* m_data = nullptr;
  std::string* m_out = nullptr;
};

}  // namespace ondrel::serial
