#include "link/frames.h"

#include <cstdint>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ondrel::link {
namespace {

// "16 16 07" -> the three bytes.
std::string Bytes(const std::string& hex) {
  std::istringstream in(hex);
  std::string out;
  unsigned value;
  while (in >> std::hex >> value) out.push_back(static_cast<char>(value));
  return out;
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Where a receiver reading the data field from offset 5 finds the DLE ETX trailer: DLE DLE is a data byte,
// DLE ETX ends the data. npos when the field is malformed (a DLE followed by anything else) or has no
// trailer.
size_t TrailerOffset(const std::string& frame) {
  for (size_t i = 5; i + 1 < frame.size(); ++i) {
    if (static_cast<uint8_t>(frame[i]) != kDLE) continue;
    if (static_cast<uint8_t>(frame[i + 1]) == kETX) return i;
    if (static_cast<uint8_t>(frame[i + 1]) != kDLE) return std::string::npos;
    ++i;
  }
  return std::string::npos;
}

TEST(Frames, KnownVectors) {
  struct FrameCase {
    const char* name;
    std::string built;
    const char* expected;
    std::optional<std::string> packet;  // for data frames: what ExtractData must give back
  };
  const FrameCase frames[] = {
      {"ACK ack 7", BuildControlFrame(kACK, 7), "16 16 07 06 2B 2A", std::nullopt},
      {"ENQ ack 7", BuildControlFrame(kENQ, 7), "16 16 07 05 2B 20", std::nullopt},
      {"NAK ack 7", BuildControlFrame(kNAK, 7), "16 16 07 15 AB 43", std::nullopt},
      {"data ack 7 seq 0 abc", BuildDataFrame("abc", 0, 7), "16 16 07 00 00 61 62 63 10 03 1C A7", "abc"},
      {"data ack 0 seq 1 with DLE", BuildDataFrame(Bytes("61 10 62"), 1, 0),
       "16 16 00 00 01 61 10 10 62 10 03 B3 FD", Bytes("61 10 62")},
  };
  for (const FrameCase& c : frames) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(c.built), c.expected);
    EXPECT_EQ(CalcCRC(Bytes(c.expected)), 0);
    if (c.packet) {
      EXPECT_EQ(Hex(ExtractData(Bytes(c.expected))), Hex(*c.packet));
    }
  }

  struct CrcCase {
    std::string input;
    int32_t expected;
  };
  const CrcCase crcs[] = {{"abcd", 0x58E7}, {"123456789", 0xFEE8}};
  for (const CrcCase& c : crcs) {
    EXPECT_EQ(CalcCRC(c.input), c.expected) << c.input;
    EXPECT_EQ(CalcCRCBitSerial(c.input), c.expected) << c.input;
  }
}

TEST(Frames, TableCrcEqualsBitSerialCrc) {
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<size_t> length(4, 3000);
  for (int n = 0; n < 1000; ++n) {
    std::string s(length(rng), '\0');
    for (char& c : s) c = static_cast<char>(byte(rng));
    ASSERT_EQ(CalcCRC(s), CalcCRCBitSerial(s)) << "length " << s.size() << ", input " << n;
  }
}

// A packet of k DLE bytes is the worst case for doubling: 1024 of them make the longest frame there is.
TEST(Frames, PacketsOfDleBytes) {
  for (size_t k : {1u, 2u, 3u, 4u, 1024u}) {
    SCOPED_TRACE(k);
    const std::string packet(k, static_cast<char>(kDLE));
    const std::string frame = BuildDataFrame(packet, 3, 2);
    ASSERT_EQ(frame.size(), 9 + 2 * k);
    EXPECT_EQ(frame.substr(5, 2 * k + 2),
              std::string(2 * k + 1, static_cast<char>(kDLE)) + static_cast<char>(kETX));
    EXPECT_EQ(TrailerOffset(frame), frame.size() - 4);
    EXPECT_EQ(ExtractData(frame), packet);
    EXPECT_EQ(CalcCRC(frame), 0);
  }
  EXPECT_EQ(BuildDataFrame(std::string(kMaxPacketLength, static_cast<char>(kDLE)), 0, 7).size(),
            kMaxFrameLength);
}

TEST(Frames, DleEtxInsideAPacketIsDataNotTheTrailer) {
  const std::string packet = Bytes("41 10 03 42 10 10 03 16 16");
  const std::string frame = BuildDataFrame(packet, 5, 4);
  EXPECT_EQ(Hex(frame.substr(5, frame.size() - 9)), "41 10 10 03 42 10 10 10 10 03 16 16");
  EXPECT_EQ(TrailerOffset(frame), frame.size() - 4);
  EXPECT_EQ(ExtractData(frame), packet);
}

// Every packet of every byte value, of every length the engine sends, survives the trip through a frame, and
// the frame is one a receiver accepts: the right header, one trailer at the end, check value 0 over the whole
// frame.
TEST(Frames, RandomPacketsRoundTrip) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> anyByte(0, 255);
  // Half of the packets are drawn from the bytes that matter to framing, so that runs of DLE and DLE ETX are
  // common.
  const char kFramingBytes[] = {0x10, 0x10, 0x03, 0x16, 0x00, 0x06, 0x15, 0x05, static_cast<char>(0xFF)};
  std::uniform_int_distribution<size_t> framingByte(0, sizeof kFramingBytes - 1);
  std::uniform_int_distribution<size_t> length(0, kMaxPacketLength);

  std::vector<size_t> lengths = {0, 1, kMaxPacketLength};
  for (int n = 0; n < 400; ++n) lengths.push_back(length(rng));

  for (size_t i = 0; i < lengths.size(); ++i) {
    std::string packet(lengths[i], '\0');
    for (char& c : packet) c = i % 2 ? kFramingBytes[framingByte(rng)] : static_cast<char>(anyByte(rng));
    const uint8_t seq = static_cast<uint8_t>(i % 8);
    const int16_t ack = static_cast<int16_t>((i / 8) % 8);
    const std::string frame = BuildDataFrame(packet, seq, ack);
    SCOPED_TRACE("packet " + std::to_string(i) + ", length " + std::to_string(packet.size()));

    size_t dles = 0;
    for (char c : packet) dles += static_cast<uint8_t>(c) == kDLE;
    ASSERT_EQ(frame.size(), 9 + packet.size() + dles);
    ASSERT_LE(frame.size(), kMaxFrameLength);
    ASSERT_EQ(Hex(frame.substr(0, 5)),
              Hex({static_cast<char>(kSYN), static_cast<char>(kSYN), static_cast<char>(ack),
                   static_cast<char>(kNUL), static_cast<char>(seq)}));
    ASSERT_EQ(TrailerOffset(frame), frame.size() - 4);
    ASSERT_EQ(CalcCRC(frame), 0);
    ASSERT_EQ(ExtractData(frame), packet);
  }
}

// The receive path rejects a frame whose check over the whole frame is not 0: any single flipped bit, in the
// header, the data or the check bytes, must show.
TEST(Frames, EverySingleBitErrorIsDetected) {
  std::mt19937 rng(11);
  std::string packet(200, '\0');
  for (char& c : packet) c = static_cast<char>(rng());
  for (const std::string& frame :
       {BuildControlFrame(kACK, 3), BuildDataFrame("abc", 0, 7), BuildDataFrame(packet, 6, 1)}) {
    for (size_t bit = 0; bit < 8 * frame.size(); ++bit) {
      std::string damaged = frame;
      damaged[bit / 8] = static_cast<char>(damaged[bit / 8] ^ (0x80 >> (bit % 8)));
      ASSERT_NE(CalcCRC(damaged), 0) << "bit " << bit << " of " << Hex(frame);
    }
  }
}

TEST(Frames, SequenceNumbersWrapModuloEight) {
  const int16_t next[8] = {1, 2, 3, 4, 5, 6, 7, 0};
  const int16_t previous[8] = {7, 0, 1, 2, 3, 4, 5, 6};
  for (int16_t n = 0; n < 8; ++n) {
    EXPECT_EQ(NextSeq(n), next[n]) << n;
    EXPECT_EQ(PrevSeq(n), previous[n]) << n;
  }
}

}  // namespace
}  // namespace ondrel::link
