#include "link/frames.h"

#include <array>

namespace ondrel::link {
namespace {

// One entry per byte value: the CRC register's change after shifting that byte through, most significant
// first.
constexpr std::array<uint16_t, 256> MakeTable() {
  std::array<uint16_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    uint16_t r = static_cast<uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) r = static_cast<uint16_t>((r & 0x8000) ? (r << 1) ^ 0x8005 : (r << 1));
    table[i] = r;
  }
  return table;
}
constexpr std::array<uint16_t, 256> kCrcTable = MakeTable();

void AppendCheck(std::string& frame) {
  int32_t c = CalcCRC(frame);
  frame.push_back(static_cast<char>(c >> 8));
  frame.push_back(static_cast<char>(c & 0xFF));
}

}  // namespace

int32_t CalcCRC(std::string_view s) {
  uint16_t crc = 0;
  for (unsigned char c : s) crc = static_cast<uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ c) & 0xFF]);
  return crc;
}

int32_t CalcCRCBitSerial(std::string_view s) {
  // The register holds 32 bits: the CRC in the upper half and the next message bytes below it. The first four
  // bytes are loaded at once; after every eighth shift the next byte enters the low eight bits until the last
  // byte has been loaded, and 16 more zero bits flush the message through.
  const size_t len = s.size();
  auto at = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i])); };
  uint32_t r = 0;
  for (size_t i = 0; i < 4 && i < len; ++i) r |= at(i) << (24 - 8 * i);
  const long long steps = 8LL * static_cast<long long>(len);
  for (long long j = 1; j <= steps; ++j) {
    r = (r & 0x80000000u) ? (r << 1) ^ 0x80050000u : (r << 1);
    if (j % 8 == 0 && j < steps - 31) r |= at(static_cast<size_t>(j / 8 + 3));
  }
  return static_cast<int32_t>(r >> 16);
}

std::string BuildDataFrame(std::string_view packet, uint8_t seq, int16_t ack) {
  std::string frame;
  frame.reserve(9 + 2 * packet.size());
  frame.push_back(static_cast<char>(kSYN));
  frame.push_back(static_cast<char>(kSYN));
  frame.push_back(static_cast<char>(ack));
  frame.push_back(static_cast<char>(kNUL));
  frame.push_back(static_cast<char>(seq));
  for (char c : packet) {
    frame.push_back(c);
    if (static_cast<uint8_t>(c) == kDLE) frame.push_back(c);
  }
  frame.push_back(static_cast<char>(kDLE));
  frame.push_back(static_cast<char>(kETX));
  AppendCheck(frame);
  return frame;
}

std::string BuildControlFrame(uint8_t type, int16_t ack) {
  std::string frame{static_cast<char>(kSYN), static_cast<char>(kSYN), static_cast<char>(ack),
                    static_cast<char>(type)};
  AppendCheck(frame);
  return frame;
}

namespace {

// Calls take(byte) for each packet byte of a complete data frame, undoing the DLE doubling.
template <typename Take>
void ForEachDataByte(std::string_view frame, Take take) {
  if (frame.size() < 9) return;
  std::string_view d = frame.substr(5, frame.size() - 9);
  for (size_t i = 0; i < d.size(); ++i) {
    take(d[i]);
    if (static_cast<uint8_t>(d[i]) == kDLE && i + 1 < d.size() && static_cast<uint8_t>(d[i + 1]) == kDLE) ++i;
  }
}

}  // namespace

std::string ExtractData(std::string_view frame) {
  std::string packet;
  if (frame.size() >= 9) packet.reserve(frame.size() - 9);
  ForEachDataByte(frame, [&](char c) { packet.push_back(c); });
  return packet;
}

size_t DataLength(std::string_view frame) {
  size_t length = 0;
  ForEachDataByte(frame, [&](char) { ++length; });
  return length;
}

}  // namespace ondrel::link
