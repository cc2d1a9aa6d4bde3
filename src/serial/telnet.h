// The Telnet byte layer that a serial device server speaks around the line's bytes (RFC 854, 855 and 856):
// IAC commands, option negotiation and subnegotiation in-band with the data, the IAC byte doubled inside
// data.
//
// The decoder keeps its state between reads, so a command or a doubled IAC split by the network anywhere is
// taken whole. It never holds more than kMaxSubnegotiation bytes of a subnegotiation: a longer one is
// reported once and its bytes are dropped up to its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ondrel::serial::telnet {

// Command bytes.
constexpr uint8_t kSE = 240;  // end of subnegotiation
constexpr uint8_t kSB = 250;  // start of subnegotiation
constexpr uint8_t kWILL = 251;
constexpr uint8_t kWONT = 252;
constexpr uint8_t kDO = 253;
constexpr uint8_t kDONT = 254;
constexpr uint8_t kIAC = 255;

// Options.
constexpr uint8_t kBinary = 0;
constexpr uint8_t kEcho = 1;
constexpr uint8_t kSuppressGoAhead = 3;
constexpr uint8_t kComPortOption = 44;

// The longest subnegotiation body taken (option byte included). Serial control messages are at most six
// bytes.
constexpr size_t kMaxSubnegotiation = 64;

class Decoder {
 public:
  class Sink {
   public:
    virtual ~Sink() = default;
    // A run of data bytes, in order.
    virtual void Data(const char* bytes, size_t size) = 0;
    // WILL, WONT, DO or DONT and its option.
    virtual void Negotiation(uint8_t verb, uint8_t option) = 0;
    // The body between IAC SB and IAC SE, option byte first, doubled IACs undone.
    virtual void Subnegotiation(std::string_view body) = 0;
    // A subnegotiation went past kMaxSubnegotiation; its bytes are dropped up to its IAC SE.
    virtual void OverLong() = 0;
    // Any other command (NOP, GA, BRK, ...): nothing the serial control acts on.
    virtual void Command(uint8_t) {}
  };

  // Whether the sender is in Telnet's text mode (it has not agreed to send binary): then every CR it sends is
  // followed by a NUL that is not part of the data.
  void SetTextMode(bool textMode) { m_textMode = textMode; }
  void Feed(const char* bytes, size_t size, Sink& sink);
  // true between two units of the stream: not inside a command, a subnegotiation or a CR NUL pair.
  bool AtBoundary() const { return m_state == State::kData; }
  void Reset();

 private:
  enum class State : uint8_t { kData, kCr, kIac, kVerb, kSb, kSbIac, kSbDrop, kSbDropIac };
  State m_state = State::kData;
  uint8_t m_verb = 0;
  bool m_textMode = false;
  std::string m_body;
};

// Appends bytes as Telnet data: each IAC doubled, and in text mode each CR followed by a NUL.
void AppendData(std::string_view bytes, bool textMode, std::string* out);
void AppendNegotiation(uint8_t verb, uint8_t option, std::string* out);
// IAC SB option body IAC SE, IACs in the body doubled.
void AppendSubnegotiation(uint8_t option, std::string_view body, std::string* out);

}  // namespace ondrel::serial::telnet
