/*
 * Carries the client side of the telnet Com Port Control option: it negotiates options and port
 * settings and tracks the carrier and flow state. Start resets the object and queues the opening
 * requests. Receive passes bytes to the decoder, which calls back Data, Negotiation and
 * Subnegotiation. These write through m_data and m_out, which are set only for the length of that
 * call. Once the local com-port option is agreed, SendSettings runs once. Its replies are checked
 * against what was asked for, and the result is recorded in m_acked and m_refused.
 */
#include "serial/com_port_client.h"

#include <cstdlib>

namespace ondrel::serial {

namespace {

// The modem-state changes the server is asked to report: the carrier and its change.
constexpr uint8_t kModemStateMask = com_port::kModemCarrier | com_port::kModemCarrierChanged;
// A speed acknowledged more than this far from the one asked for is a refusal, as on a local port.
constexpr int64_t kRateTolerancePercent = 2;

}  // namespace

bool ComPortClient::LocalSupported(uint8_t option) {
  return option == telnet::kBinary || option == telnet::kSuppressGoAhead || option == telnet::kComPortOption;
}

// The server's echo is refused: it would send the line's own output back as input.
bool ComPortClient::RemoteSupported(uint8_t option) {
  return option == telnet::kBinary || option == telnet::kSuppressGoAhead || option == telnet::kComPortOption;
}

void ComPortClient::Start(int32_t bitsPerSecond, std::string* out) {
  *this = ComPortClient();
  m_bitsPerSecond = bitsPerSecond;
  m_decoder.SetTextMode(true);
  m_out = out;
  Request(telnet::kWILL, telnet::kBinary);
  Request(telnet::kDO, telnet::kBinary);
  Request(telnet::kWILL, telnet::kComPortOption);
  m_out = nullptr;
}

void ComPortClient::Request(uint8_t verb, uint8_t option) {
  // WILL asks about this side and DO about the peer's. Marking the option kWantYes makes the
  // peer's agreement complete the request without another answer.
  Q* state = verb == telnet::kWILL ? &m_local[option] : &m_remote[option];
  *state = Q::kWantYes;
  telnet::AppendNegotiation(verb, option, m_out);
}

// The decoder's callbacks write through these pointers, which are valid only during Feed and are
// cleared afterwards.
void ComPortClient::Receive(const char* bytes, size_t size, std::string* data, std::string* out) {
  m_data = data;
  m_out = out;
  m_decoder.Feed(bytes, size, *this);
  m_data = nullptr;
  m_out = nullptr;
}

bool ComPortClient::TakeCarrierChange() {
  const bool changed = m_carrierChanged;
  m_carrierChanged = false;
  return changed;
}

void ComPortClient::Data(const char* bytes, size_t size) {
  m_data->append(bytes, size);
}

void ComPortClient::Negotiation(uint8_t verb, uint8_t option) {
  if (m_broken) return;
  // After more than kMaxNegotiations negotiations the client is marked broken, and it then ignores
  // all further negotiations and subnegotiations.
  if (++m_negotiations > kMaxNegotiations) {
    m_broken = true;
    return;
  }
  // WILL and WONT concern the peer's side and are answered with DO or DONT; DO and DONT concern
  // this side and are answered with WILL or WONT.
  const bool remoteSide = verb == telnet::kWILL || verb == telnet::kWONT;
  const bool enable = verb == telnet::kWILL || verb == telnet::kDO;
  Q& state = remoteSide ? m_remote[option] : m_local[option];
  const uint8_t yes = remoteSide ? telnet::kDO : telnet::kWILL;
  const uint8_t no = remoteSide ? telnet::kDONT : telnet::kWONT;
  if (enable) {
    if (!(remoteSide ? RemoteSupported(option) : LocalSupported(option))) {
      // Refused once; asking again changes nothing and gets no answer, so two ends never loop.
      bool& refused = m_refusedOnce[remoteSide ? 1 : 0][option];
      if (!refused) telnet::AppendNegotiation(no, option, m_out);
      refused = true;
    } else if (state == Q::kNo) {
      telnet::AppendNegotiation(yes, option, m_out);
      state = Q::kYes;
    } else if (state == Q::kWantYes) {
      state = Q::kYes;
    } else if (state == Q::kWantNo) {
      state = Q::kNo;
    }
  } else {
    // A DONT for the com-port option after it was requested or agreed records that the server
    // declined it.
    if (!remoteSide && option == telnet::kComPortOption && state != Q::kNo) m_comPortDeclined = true;
    if (state == Q::kYes) {
      telnet::AppendNegotiation(no, option, m_out);
      state = Q::kNo;
    } else if (state == Q::kWantYes || state == Q::kWantNo) {
      state = Q::kNo;
    }
  }
  // Incoming data is decoded in text mode unless the peer's binary option is on.
  m_decoder.SetTextMode(m_remote[telnet::kBinary] != Q::kYes);
  // The settings go out once, the first time the local com-port option reaches kYes.
  if (m_local[telnet::kComPortOption] == Q::kYes && !m_settingsSent) SendSettings();
}

void ComPortClient::SendSettings() {
  m_settingsSent = true;
  // The rate is sent big-endian; 9600 is 0x00002580, which gives the bytes 00 00 25 80.
  const uint32_t rate = static_cast<uint32_t>(m_bitsPerSecond);
  const char speed[] = {static_cast<char>(com_port::kSetBaudRate), static_cast<char>(rate >> 24),
                        static_cast<char>(rate >> 16), static_cast<char>(rate >> 8), static_cast<char>(rate)};
  telnet::AppendSubnegotiation(telnet::kComPortOption, std::string_view(speed, sizeof speed), m_out);
  const uint8_t settings[][2] = {
      {com_port::kSetDataSize, 8},
      {com_port::kSetParity, com_port::kParityNone},
      {com_port::kSetStopSize, com_port::kStopBitsOne},
      {com_port::kSetControl, com_port::kControlHardwareFlow},
      {com_port::kSetControl, com_port::kControlDtrOn},
      {com_port::kSetControl, com_port::kControlRtsOn},
      {com_port::kSetLineStateMask, 0},
      {com_port::kSetModemStateMask, kModemStateMask},
      // Bytes that arrived while nobody had the port open belong to no one.
      {com_port::kPurgeData, com_port::kPurgeBoth},
  };
  for (const auto& s : settings) {
    telnet::AppendSubnegotiation(telnet::kComPortOption,
                                 std::string_view(reinterpret_cast<const char*>(s), 2), m_out);
  }
}

void ComPortClient::Subnegotiation(std::string_view body) {
  if (m_broken || body.size() < 2 || static_cast<uint8_t>(body[0]) != telnet::kComPortOption) return;
  const uint8_t command = static_cast<uint8_t>(body[1]);
  // Commands below 100 are the client's own; a server has no business sending them.
  if (command < com_port::kServerOffset) return;
  // Server replies carry the command number plus kServerOffset; subtracting it names the command
  // being answered.
  TakeComPortReply(static_cast<uint8_t>(command - com_port::kServerOffset), body.substr(2));
}

void ComPortClient::TakeComPortReply(uint8_t command, std::string_view value) {
  // Replies to set commands count only after the settings are sent and until m_acked equals
  // kAllSettings; later ones are ignored.
  const bool settling = m_settingsSent && m_acked != kAllSettings;
  // An empty value gives -1, which matches no expected setting and so counts as a refusal.
  auto byteValue = [&value]() { return value.empty() ? -1 : static_cast<uint8_t>(value[0]); };
  switch (command) {
    case com_port::kSetBaudRate: {
      if (!settling) return;
      if (value.size() != 4) {
        m_broken = true;
        return;
      }
      int64_t actual = 0;
      for (char c : value) actual = actual * 256 + static_cast<uint8_t>(c);
      const int64_t wanted = m_bitsPerSecond;
      // With 9600 asked for, the limit is 9600 * 2 = 19200: a reply of 9700 gives 100 * 100 =
      // 10000 and is accepted, while 9900 gives 30000 and is refused.
      if (std::llabs(actual - wanted) * 100 > wanted * kRateTolerancePercent) m_refused = true;
      // Each of the four checked settings sets its own bit in m_acked.
      m_acked |= 1;
      break;
    }
    case com_port::kSetDataSize:
      if (!settling) return;
      if (byteValue() != 8) m_refused = true;
      m_acked |= 2;
      break;
    case com_port::kSetParity:
      if (!settling) return;
      if (byteValue() != com_port::kParityNone) m_refused = true;
      m_acked |= 4;
      break;
    case com_port::kSetStopSize:
      if (!settling) return;
      if (byteValue() != com_port::kStopBitsOne) m_refused = true;
      m_acked |= 8;
      break;
    case com_port::kNotifyModemState: {
      if (value.empty()) return;
      // An unknown carrier counts as present, so the first report sets the change flag only when
      // the carrier is off.
      const bool before = !m_carrierKnown || m_carrier;
      m_carrierKnown = true;
      m_carrier = (static_cast<uint8_t>(value[0]) & com_port::kModemCarrier) != 0;
      if (m_carrier != before) m_carrierChanged = true;
      break;
    }
    case com_port::kFlowControlSuspend:
      m_suspended = true;
      break;
    case com_port::kFlowControlResume:
      m_suspended = false;
      break;
    default:  // the handshake and line acknowledgements, line state: nothing to act on
      break;
  }
}

void ComPortClient::AppendData(std::string_view bytes, std::string* out) const {
  // The second argument is true unless this side's binary option is agreed, so outgoing data
  // follows the mode agreed for this direction.
  telnet::AppendData(bytes, m_local[telnet::kBinary] != Q::kYes, out);
}

void ComPortClient::AppendControl(uint8_t value, std::string* out) const {
  const char body[] = {static_cast<char>(com_port::kSetControl), static_cast<char>(value)};
  telnet::AppendSubnegotiation(telnet::kComPortOption, std::string_view(body, 2), out);
}

void ComPortClient::AppendPurge(uint8_t value, std::string* out) const {
  const char body[] = {static_cast<char>(com_port::kPurgeData), static_cast<char>(value)};
  telnet::AppendSubnegotiation(telnet::kComPortOption, std::string_view(body, 2), out);
}

}  // namespace ondrel::serial
