// Frame format: two SYN, acknowledgement number, type, [sequence number, data with DLE doubled, DLE ETX],
// then the 16-bit check value, high byte first.
//
//   data frame:    SYN SYN ack 0x00 seq <data, DLE doubled> DLE ETX crcHi crcLo   (9 + doubled length bytes)
//   control frame: SYN SYN ack type crcHi crcLo                                    (type ACK, NAK or ENQ)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ondrel::link {

constexpr uint8_t kSYN = 0x16;
constexpr uint8_t kDLE = 0x10;
constexpr uint8_t kETX = 0x03;
constexpr uint8_t kENQ = 0x05;
constexpr uint8_t kACK = 0x06;
constexpr uint8_t kNAK = 0x15;
constexpr uint8_t kNUL = 0x00;

constexpr size_t kMaxPacketLength = 1024;
// Header (5) + every byte doubled + DLE ETX + check value.
constexpr size_t kMaxFrameLength = 5 + 2 * kMaxPacketLength + 4;  // 2057
// A data frame carrying a full packet with no DLE in it: the time a full frame takes on the line.
constexpr size_t kFullFrameLength = 5 + kMaxPacketLength + 4;  // 1033
// An ACK, NAK or ENQ frame: two SYN, the acknowledgement number, the type and the check value.
constexpr size_t kControlFrameLength = 6;

// Bytes that end any frame a receiver is assembling, whatever it has read of it (a DLE followed by neither
// DLE nor ETX, a header byte no frame carries there, or two check bytes that complete it damaged), and that
// are text between frames. Sent before an enquiry that may follow a frame cut off on its way.
inline constexpr char kFrameBreakBytes[] = {0x10, 0x00, 0x10, 0x00};
inline constexpr std::string_view kFrameBreak(kFrameBreakBytes, sizeof kFrameBreakBytes);

inline int16_t NextSeq(int16_t n) {
  return static_cast<int16_t>((n + 1) % 8);
}
inline int16_t PrevSeq(int16_t n) {
  return n == 0 ? 7 : static_cast<int16_t>(n - 1);
}

// CRC-16 with polynomial 0x8005, initial value 0, no reflection, no final XOR, over s (at least 4 bytes).
// Over a complete undamaged frame, check bytes included, it is 0.
int32_t CalcCRC(std::string_view s);
// The same value computed one bit at a time, the defining form; kept for tests and benchmarks.
int32_t CalcCRCBitSerial(std::string_view s);

// Builds a data frame carrying packet with sequence number seq and acknowledgement number ack.
std::string BuildDataFrame(std::string_view packet, uint8_t seq, int16_t ack);
// Builds the 6-byte control frame of type (kACK, kNAK or kENQ) with acknowledgement number ack.
std::string BuildControlFrame(uint8_t type, int16_t ack);
// The packet of a complete data frame (header, trailer and check value removed, DLE doubling undone).
std::string ExtractData(std::string_view frame);
// The length of that packet, without building it.
size_t DataLength(std::string_view frame);

}  // namespace ondrel::link
