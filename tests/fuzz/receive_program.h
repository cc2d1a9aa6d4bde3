// The little language a fuzz input is read in: a sequence of operations on one link engine, each an operation
// byte followed by its arguments. The reader never fails: a missing byte reads as 0, so every byte string is
// a program. The seed generator writes programs with ProgramWriter; the fuzz target runs them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ondrel::fuzz {

// Operation byte (taken modulo kOpCount) and its arguments.
enum Op : uint8_t {
  kDeliver,       // n, n bytes: bytes arrive on the port now
  kDeliverLater,  // delay (10 ms units), n, n bytes: bytes arrive later, perhaps inside a waiting call
  kDataFrame,     // when (0 now, else later in 10 ms units), ack, seq, repeat, n, n bytes: a valid data frame
                  // whose packet is the n bytes repeated (capped at 1024)
  kControlFrame,  // when, type (0 ACK, 1 NAK, 2 ENQ), ack: a valid control frame
  kDamagedFrame,  // when, ack, seq, n, n bytes, bit: a data frame with one bit flipped
  kAdvance,       // t: let 10·t ms pass, running every timer and arrival due meanwhile
  kJump,          // t: the clock jumps t seconds at once (a process that was stopped); then the loop runs
  kSend,          // repeat, n, n bytes: SendPacket of the n bytes repeated (may exceed 1024 and be refused)
  kGet,           // GetPacket
  kDisconnect,    // Disconnect
  kConnectDirect,  // answer: ConnectDirect; with answer odd the peer answers every ENQ with an ACK
  kConnectModem,   // which: ConnectDialUp (even) or WaitForCall (odd); modem lines come from kDeliverLater
  kCarrier,        // present: the carrier-detect line changes
  kLaterCall,      // delay (10 ms units), call (0 SendPacket, 1 GetPacket, 2 Disconnect, 3 ConnectDirect): a
                   // client call arriving as an event, perhaps while another call waits
  kCancel,         // delay (100 ms units): the user presses Cancel then, if the status window shows
  kTimeOut,        // seconds: sets TimeOut (a refused 0 included)
  kOpCount,
};

class ProgramReader {
 public:
  ProgramReader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
  bool AtEnd() const { return m_at >= m_size; }
  uint8_t Byte() { return m_at < m_size ? m_data[m_at++] : 0; }
  std::string Bytes(size_t n) {
    const size_t take = n < m_size - m_at ? n : m_size - m_at;
    std::string out(reinterpret_cast<const char*>(m_data + m_at), take);
    m_at += take;
    return out;
  }

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_at = 0;
};

class ProgramWriter {
 public:
  ProgramWriter& Op(fuzz::Op op) { return Byte(op); }
  ProgramWriter& Byte(uint8_t b) {
    m_program.push_back(static_cast<char>(b));
    return *this;
  }
  // A length byte and the bytes (at most 255).
  ProgramWriter& Counted(const std::string& bytes) {
    Byte(static_cast<uint8_t>(bytes.size()));
    m_program += bytes.substr(0, 255);
    return *this;
  }
  const std::string& Program() const { return m_program; }

 private:
  std::string m_program;
};

}  // namespace ondrel::fuzz
