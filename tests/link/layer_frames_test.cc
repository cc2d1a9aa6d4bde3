#include "link/layer/layer_frames.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ondrel::link::layer {
namespace {

constexpr int64_t kMs = 1000 * 1000;
// The exact protocol's enquiry with acknowledgement number 7.
const std::string kEnquiry("\x16\x16\x07\x05\x2B\x20", 6);

// What a reader reported, in order; bytes passed on in a row are one event, so that how they were cut into
// calls does not count.
struct Recorder {
  std::vector<std::string> events;
  std::vector<DataFrame> data;
  std::vector<AckFrame> acks;
  std::vector<size_t> repaired;
  std::string passed;

  void Pass(std::string_view b) {
    passed += b;
    if (!events.empty() && events.back().rfind("pass ", 0) == 0)
      events.back() += b;
    else
      events.push_back("pass " + std::string(b));
  }
  FrameReader::Sink Sink() {
    FrameReader::Sink s;
    s.data = [this](const DataFrame& f, size_t rep, size_t bytes) {
      data.push_back(f);
      repaired.push_back(rep);
      events.push_back("data " + std::to_string(f.offset) + " n" + std::to_string(f.bytes.size()) + " r" +
                       std::to_string(rep) + " b" + std::to_string(bytes));
    };
    s.ack = [this](const AckFrame& f, size_t rep, size_t) {
      acks.push_back(f);
      repaired.push_back(rep);
      events.push_back("ack " + std::to_string(f.received) + " r" + std::to_string(rep));
    };
    s.damaged = [this](size_t bytes) { events.push_back("damaged " + std::to_string(bytes)); };
    s.offer = [this](uint32_t nonce) { events.push_back("offer " + std::to_string(nonce)); };
    s.passOn = [this](std::string_view b) { Pass(b); };
    return s;
  }
};

std::string Pattern(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

DataFrame Data(size_t n, uint32_t offset = 1000, unsigned seed = 1) {
  return DataFrame{{0x11223344, 0x55667788}, offset, 4242, 9999, Pattern(n, seed)};
}

AckFrame Ack(size_t ranges, uint32_t received = 77) {
  AckFrame a{{1, 2}, received, 5000, 123456, 789, 3, {}};
  for (size_t r = 0; r < ranges; ++r)
    a.ranges.push_back({static_cast<uint32_t>(100 * r + 10), static_cast<uint32_t>(100 * r + 50)});
  return a;
}

// Damage helpers, as leveldb's log_test has them.
void SetByte(std::string& s, size_t at, uint8_t v) {
  s[at] = static_cast<char>(v);
}
void FlipBit(std::string& s, size_t bit) {
  s[bit / 8] = static_cast<char>(s[bit / 8] ^ (0x80 >> (bit % 8)));
}
void Damage(std::string& s, size_t at) {
  s[at] = static_cast<char>(s[at] ^ 0x5A);
}

std::vector<std::string> Read(const std::string& stream, size_t chunk = 0, FrameReader* keep = nullptr) {
  Recorder r;
  FrameReader reader(r.Sink());
  if (chunk == 0) {
    reader.Take(stream, 0);
  } else {
    for (size_t at = 0; at < stream.size(); at += chunk)
      reader.Take(std::string_view(stream).substr(at, chunk), 0);
  }
  (void)keep;
  return r.events;
}

size_t BlockCount(size_t body, int parity) {
  const size_t k = static_cast<size_t>(255 - parity);
  return (body + k - 1) / k;
}

TEST(LayerFrames, LayoutOfAFrameAndAnOffer) {
  const std::string f = EncodeData(DataFrame{{1, 2}, 3, 4, 5, "abc"}, 0);
  ASSERT_EQ(f.size(), 4u + 8 + 20 + 3 + 4);
  EXPECT_EQ(f.substr(0, 4), std::string("\xA5\x6C\xE1\x3B", 4));
  EXPECT_EQ(f.substr(4, 4), std::string("D\x00\x00\x1B", 4));  // type, parity 0, body 27
  EXPECT_EQ(f.substr(12, 23),
            std::string("\0\0\0\x01\0\0\0\x02\0\0\0\x03\0\0\0\x04\0\0\0\x05" "abc", 23));
  std::string covered = f.substr(4, 4) + f.substr(12, 23);
  const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(covered.data()), 27));
  EXPECT_EQ(static_cast<uint8_t>(f[35]), crc >> 24);
  EXPECT_EQ(static_cast<uint8_t>(f[38]), crc & 0xff);

  const std::string offer = EncodeOffer(0x00c0ffee);
  const uint32_t check = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>("00c0ffee"), 8));
  char expected[64];
  std::snprintf(expected, sizeof expected, "<ondrel1 00c0ffee %08x>", check);
  EXPECT_EQ(offer, expected);
}

TEST(LayerFrames, RoundTripOverTypesParitiesAndLengths) {
  for (int parity : kParityChoices) {
    const size_t k = static_cast<size_t>(255 - parity);
    // Bodies of one block, exactly full blocks, a last block of one byte, and the longest.
    std::vector<size_t> lengths = {0, 1, 100, k - 24, k - 23, 2 * k - 24, 2 * k - 23, 3 * k - 24 + 1,
                                   4096, kMaxBodyLength - 24};
    for (size_t n : lengths) {
      SCOPED_TRACE("parity " + std::to_string(parity) + " n " + std::to_string(n));
      const DataFrame sent = Data(n, static_cast<uint32_t>(n), static_cast<unsigned>(n + 7));
      const std::string wire = EncodeData(sent, parity);
      ASSERT_EQ(wire.size(), DataFrameLength(n, parity));
      ASSERT_EQ(wire.size(), 12 + (n + 24) + BlockCount(n + 24, parity) * static_cast<size_t>(parity));
      Recorder r;
      FrameReader reader(r.Sink());
      reader.Take(wire, 0);
      ASSERT_EQ(r.data.size(), 1u);
      EXPECT_EQ(r.data[0].ids, sent.ids);
      EXPECT_EQ(r.data[0].offset, sent.offset);
      EXPECT_EQ(r.data[0].received, sent.received);
      EXPECT_EQ(r.data[0].limit, sent.limit);
      EXPECT_EQ(r.data[0].bytes, sent.bytes);
      EXPECT_EQ(r.events, std::vector<std::string>{"data " + std::to_string(n) + " n" + std::to_string(n) +
                                                   " r0 b" + std::to_string(wire.size())});
      EXPECT_EQ(reader.BufferedBytes(), 0u);
      EXPECT_EQ(reader.DeadlineNs(), -1);
    }
    for (size_t ranges = 0; ranges <= AckFrame::kMaxRanges; ++ranges) {
      const AckFrame sent = Ack(ranges);
      Recorder r;
      FrameReader reader(r.Sink());
      reader.Take(EncodeAck(sent, parity), 0);
      ASSERT_EQ(r.acks.size(), 1u);
      const AckFrame& got = r.acks[0];
      EXPECT_EQ(got.ids, sent.ids);
      EXPECT_EQ(got.received, sent.received);
      EXPECT_EQ(got.limit, sent.limit);
      EXPECT_EQ(got.bytesRead, sent.bytesRead);
      EXPECT_EQ(got.bytesRepaired, sent.bytesRepaired);
      EXPECT_EQ(got.framesLost, sent.framesLost);
      EXPECT_EQ(got.ranges, sent.ranges);
      EXPECT_TRUE(r.passed.empty());
    }
  }
}

TEST(LayerFrames, EncodingRefusesWhatNoFrameCarries) {
  EXPECT_THROW(EncodeData(Data(10), 6), std::invalid_argument);
  EXPECT_THROW(EncodeData(Data(kMaxBodyLength - 23), 0), std::invalid_argument);
  EXPECT_THROW(EncodeAck(Ack(AckFrame::kMaxRanges + 1), 0), std::invalid_argument);
}

// Damages `perBlock` bytes in every block of the body and two in the head of a frame of `n` stream bytes.
std::string DamagedFrame(size_t n, int parity, size_t perBlock, size_t headBytes, size_t* damaged) {
  std::string wire = EncodeData(Data(n), parity);
  *damaged = 0;
  for (size_t h = 0; h < headBytes; ++h, ++*damaged) Damage(wire, 4 + 3 * h);  // a field and a parity byte
  const size_t body = n + 24;
  const size_t k = static_cast<size_t>(255 - parity);
  size_t at = 12;
  for (size_t b = 0; b < BlockCount(body, parity); ++b) {
    const size_t len = std::min(k, body - b * k) + static_cast<size_t>(parity);
    for (size_t d = 0; d < perBlock; ++d, ++*damaged) Damage(wire, at + (d * 37) % len);
    at += len;
  }
  return wire;
}

TEST(LayerFrames, ParityRepairsUpToItsLimitInEveryBlock) {
  for (int parity : {4, 8, 16, 32}) {
    for (size_t n : {size_t{1}, size_t{700}, size_t{4096}}) {
      SCOPED_TRACE("parity " + std::to_string(parity) + " n " + std::to_string(n));
      size_t damaged = 0;
      const std::string wire = DamagedFrame(n, parity, static_cast<size_t>(parity / 2), 2, &damaged);
      Recorder r;
      FrameReader reader(r.Sink());
      reader.Take(wire, 0);
      ASSERT_EQ(r.data.size(), 1u);
      EXPECT_EQ(r.data[0].bytes, Data(n).bytes);
      EXPECT_EQ(r.repaired[0], damaged);
      EXPECT_TRUE(r.passed.empty());
    }
  }
}

// A body whose check value fits is taken as it came: damage in its parity bytes alone needs no repair.
TEST(LayerFrames, DamageInParityBytesAloneIsNotARepair) {
  std::string wire = EncodeData(Data(300), 16);
  for (size_t d = 0; d < 16; ++d) Damage(wire, 12 + 239 + d);  // every parity byte of the first block
  EXPECT_EQ(Read(wire), std::vector<std::string>{"data 1000 n300 r0 b" + std::to_string(wire.size())});
}

TEST(LayerFrames, DamageBeyondTheParityCostsTheFrameAndIsReported) {
  for (int parity : kParityChoices) {
    SCOPED_TRACE("parity " + std::to_string(parity));
    std::string wire = EncodeData(Data(600), parity);
    const size_t k = static_cast<size_t>(255 - parity);
    // One byte more than the parity repairs, in the second block.
    for (size_t d = 0; d <= static_cast<size_t>(parity / 2); ++d)
      Damage(wire, 12 + k + static_cast<size_t>(parity) + 3 * d);
    const std::string next = EncodeAck(Ack(1), parity);
    Recorder r;
    FrameReader reader(r.Sink());
    reader.Take(wire + next, 0);
    EXPECT_TRUE(r.data.empty());
    ASSERT_EQ(r.acks.size(), 1u);
    ASSERT_GE(r.events.size(), 2u);
    EXPECT_EQ(r.events[0], "damaged " + std::to_string(wire.size()));
    EXPECT_EQ(r.events.back(), "ack 77 r0");
    EXPECT_EQ(r.passed, wire);  // the frame not read whole is passed on
  }
}

TEST(LayerFrames, AHeadRepairsTwoBytesNotThree) {
  std::string two = EncodeData(Data(50), 8);
  SetByte(two, 4, 'A');
  SetByte(two, 10, 0);
  EXPECT_EQ(Read(two), std::vector<std::string>{"data 1000 n50 r2 b" + std::to_string(two.size())});
  std::string three = two;
  Damage(three, 6);
  const std::vector<std::string> events = Read(three);
  EXPECT_EQ(events, std::vector<std::string>{"pass " + three});  // no head: no frame begun
}

TEST(LayerFrames, AMarkerWithTwoBitsWrongIsFoundThreeNot) {
  for (int bits = 0; bits <= 3; ++bits) {
    for (size_t spread : {1u, 7u, 11u}) {
      std::string wire = EncodeData(Data(30), 16);
      for (int b = 0; b < bits; ++b) FlipBit(wire, (static_cast<size_t>(b) * spread) % 32);
      if (bits <= 2) {
        EXPECT_EQ(Read("xy" + wire + "z"),
                  (std::vector<std::string>{"pass xy", "data 1000 n30 r0 b" + std::to_string(wire.size()),
                                            "pass z"}))
            << bits << " bits";
      } else {
        EXPECT_EQ(Read("xy" + wire + "z"), std::vector<std::string>{"pass xy" + wire + "z"});
      }
    }
  }
}

TEST(LayerFrames, BytesBetweenFramesArePassedOnInOrder) {
  const std::string a = EncodeData(Data(10), 8), b = EncodeAck(Ack(2), 0);
  const std::string stream = "ATZ\r\nOK\r\n" + kEnquiry + a + kEnquiry + "CONNECT 9600\r\n" + b + kEnquiry;
  for (size_t chunk : {0u, 1u, 5u, 64u}) {
    Recorder r;
    FrameReader reader(r.Sink());
    for (size_t at = 0; at < stream.size(); at += chunk ? chunk : stream.size())
      reader.Take(std::string_view(stream).substr(at, chunk ? chunk : stream.size()), 0);
    EXPECT_EQ(r.events, (std::vector<std::string>{
                            "pass ATZ\r\nOK\r\n" + kEnquiry, "data 1000 n10 r0 b" + std::to_string(a.size()),
                            "pass " + kEnquiry + "CONNECT 9600\r\n", "ack 77 r0", "pass " + kEnquiry}))
        << chunk;
    // The enquiry at the end is passed on at once, not held.
    EXPECT_EQ(reader.BufferedBytes(), 0u);
  }
}

TEST(LayerFrames, ADamagedHeadCostsOnlyItsFrame) {
  const std::string second = EncodeData(Data(40, 2), 16);
  const std::string third = EncodeAck(Ack(0), 8);
  struct Case {
    const char* name;
    std::string first;
  };
  std::vector<Case> cases;
  {
    std::string f = EncodeData(Data(300), 16);  // three head bytes damaged: no head
    Damage(f, 4), Damage(f, 6), Damage(f, 9);
    cases.push_back({"unrepairable head", f});
  }
  {
    // A head whose length a burst changed into another valid head: the longest body.
    const std::string longest = EncodeData(Data(kMaxBodyLength - 24), 16);
    std::string f = EncodeData(Data(300), 16);
    f.replace(4, 8, longest.substr(4, 8));
    cases.push_back({"huge length", f});
  }
  {
    const std::string shorter = EncodeData(Data(250), 16);  // plausible, a little short
    std::string f = EncodeData(Data(300), 16);
    f.replace(4, 8, shorter.substr(4, 8));
    cases.push_back({"shorter length", f});
  }
  {
    const std::string longer = EncodeData(Data(320), 16);  // plausible, a little long
    std::string f = EncodeData(Data(300), 16);
    f.replace(4, 8, longer.substr(4, 8));
    cases.push_back({"longer length", f});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Enough frames behind it to fill the longest length the head may claim.
    std::string stream = c.first + second + third;
    size_t frames = 0;
    while (stream.size() < c.first.size() + kMaxLayerFrameLength + 2 * third.size())
      stream += third, ++frames;
    Recorder r;
    FrameReader reader(r.Sink());
    reader.Take(stream, 0);
    ASSERT_EQ(r.data.size(), 1u);
    EXPECT_EQ(r.data[0].bytes, Data(40, 2).bytes);
    EXPECT_EQ(r.acks.size(), frames + 1);
    EXPECT_EQ(r.passed, c.first);
    EXPECT_LE(std::count_if(r.events.begin(), r.events.end(),
                            [](const std::string& e) { return e.rfind("damaged", 0) == 0; }),
              1);
  }
}

TEST(LayerFrames, TheEventsDoNotDependOnHowTheBytesCome) {
  std::mt19937 rng(42);
  std::string stream;
  for (int i = 0; i < 40; ++i) {
    const int parity = kParityChoices[rng() % std::size(kParityChoices)];
    std::string piece;
    switch (rng() % 5) {
      case 0:
        piece = EncodeData(Data(rng() % 700, i, static_cast<unsigned>(i)), parity);
        break;
      case 1:
        piece = EncodeAck(Ack(rng() % 9, static_cast<uint32_t>(i)), parity);
        break;
      case 2:
        piece = kEnquiry + "RING\r\n";
        break;
      case 3:
        piece = EncodeOffer(static_cast<uint32_t>(rng()));
        break;
      case 4:
        piece = Pattern(rng() % 40, static_cast<unsigned>(i));
        break;
    }
    for (size_t d = rng() % 4; d > 0 && !piece.empty(); --d) Damage(piece, rng() % piece.size());
    stream += piece;
  }
  const std::vector<std::string> whole = Read(stream);
  EXPECT_EQ(Read(stream, 1), whole);
  for (size_t chunk : {2u, 3u, 7u, 100u, 1000u}) EXPECT_EQ(Read(stream, chunk), whole) << chunk;
  // Random cuts.
  Recorder r;
  FrameReader reader(r.Sink());
  for (size_t at = 0; at < stream.size();) {
    const size_t n = std::min<size_t>(rng() % 300, stream.size() - at);
    reader.Take(std::string_view(stream).substr(at, n), 0);
    at += n;
  }
  EXPECT_EQ(r.events, whole);
}

TEST(LayerFrames, OffersAreFoundAcrossChunksAndBadOnesIgnored) {
  const std::string offer = EncodeOffer(0xdeadbeef);
  for (size_t cut = 0; cut <= offer.size(); ++cut) {
    Recorder r;
    FrameReader reader(r.Sink());
    const std::string stream = "<<ondrel1 " + offer + "ok";
    reader.Take(std::string_view(stream).substr(0, cut + 10), 0);
    reader.Take(std::string_view(stream).substr(cut + 10), 1);
    EXPECT_EQ(r.events, (std::vector<std::string>{"pass <<ondrel1 " + offer, "offer 3735928559", "pass ok"}))
        << cut;
  }
  std::string wrongCheck = offer;
  wrongCheck[20] = wrongCheck[20] == '0' ? '1' : '0';
  std::string upper = offer;
  upper[10] = 'E';
  const std::string cut = offer.substr(0, 20) + offer.substr(21);
  for (const std::string& bad : {wrongCheck, upper, cut})
    EXPECT_EQ(Read(bad + " "), std::vector<std::string>{"pass " + bad + " "});
}

TEST(LayerFrames, SilenceGivesUpACutFrameAndTheNextIsRead) {
  const std::string cutOff = EncodeData(Data(900), 16).substr(0, 500);
  const std::string next = EncodeData(Data(20, 5, 9), 8);
  Recorder r;
  FrameReader reader(r.Sink());
  reader.SetSilenceNs(500 * kMs);
  reader.Take(cutOff, 0);
  EXPECT_EQ(reader.BufferedBytes(), cutOff.size());
  EXPECT_EQ(reader.DeadlineNs(), 500 * kMs);
  reader.Idle(499 * kMs);
  reader.Take("", 300 * kMs);  // no bytes: the silence goes on
  EXPECT_TRUE(r.events.empty());
  reader.Idle(500 * kMs);
  EXPECT_EQ(r.events, (std::vector<std::string>{"damaged 500", "pass " + cutOff}));
  EXPECT_EQ(reader.BufferedBytes(), 0u);
  EXPECT_EQ(reader.DeadlineNs(), -1);

  // Without Idle: the bytes after the silence end the frame begun before it.
  Recorder r2;
  FrameReader reader2(r2.Sink());
  reader2.Take(cutOff, 0);
  reader2.Take(next, 2000 * kMs);
  EXPECT_EQ(r2.events, (std::vector<std::string>{"damaged 500", "pass " + cutOff,
                                                 "data 5 n20 r0 b" + std::to_string(next.size())}));
  // Without the silence the next frame is read as the cut frame's body: both are lost until enough bytes
  // come.
  Recorder r3;
  FrameReader reader3(r3.Sink());
  reader3.Take(cutOff, 0);
  reader3.Take(next, 100 * kMs);
  EXPECT_TRUE(r3.data.empty());
  reader3.Idle(600 * kMs);
  EXPECT_EQ(r3.events,
            (std::vector<std::string>{"damaged " + std::to_string(cutOff.size() + next.size()),
                                      "pass " + cutOff, "data 5 n20 r0 b" + std::to_string(next.size())}));
}

// Bytes that may begin a marker wait for the rest only briefly: they may end an exact protocol's frame, whose
// answer must not wait for the line's next bytes. A frame begun waits for the whole silence.
TEST(LayerFrames, AMarkerStartHeldAtTheEndIsPassedOnAfterTheMarkerWait) {
  Recorder r;
  FrameReader reader(r.Sink());
  reader.Take("abc" + std::string("\xA5\x6C", 2), 0);
  EXPECT_EQ(reader.BufferedBytes(), 2u);
  EXPECT_EQ(reader.DeadlineNs(), 20 * kMs);
  reader.Idle(20 * kMs);
  EXPECT_EQ(r.passed, "abc" + std::string("\xA5\x6C", 2));
  EXPECT_EQ(reader.BufferedBytes(), 0u);
}

// An acknowledgement whose CRC is right but whose range count does not match its length, or exceeds the most.
TEST(LayerFrames, AnAckWithAWrongRangeCountIsRefused) {
  for (int count : {9, 3, 200}) {
    std::string f = EncodeAck(Ack(2), 0);
    const size_t body = 12, countAt = body + 28;
    SetByte(f, countAt, static_cast<uint8_t>(count));
    std::string covered = f.substr(4, 4) + f.substr(body, f.size() - body - 4);
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(covered.data()), static_cast<uInt>(covered.size())));
    for (int i = 0; i < 4; ++i)
      SetByte(f, f.size() - 4 + static_cast<size_t>(i), static_cast<uint8_t>(crc >> (24 - 8 * i)));
    EXPECT_EQ(Read(f), (std::vector<std::string>{"damaged " + std::to_string(f.size()), "pass " + f}))
        << count;
  }
}

// A frame whose bytes from `at` on, `count` of them, the line lost.
std::string LoseBytes(const std::string& wire, size_t at, size_t count = 1) {
  std::string s = wire;
  s.erase(at, count);
  return s;
}

// Where in a frame of body `body` at `parity` a byte is lost: an offset into the wire bytes. Every block but
// the last takes 255 bytes on the line, data and parity.
struct LossPlace {
  const char* name;
  size_t (*at)(size_t body, int parity);
};
const LossPlace kLossPlaces[] = {
    {"first block", [](size_t, int) { return size_t{12 + 100}; }},
    {"parity of the first block",
     [](size_t, int parity) { return 12 + 255 - static_cast<size_t>(parity) / 2; }},
    {"middle block", [](size_t, int) { return size_t{12 + 255 + 60}; }},
    {"last block", [](size_t, int) { return size_t{12 + 2 * 255 + 5}; }},
    {"check value",
     [](size_t body, int parity) {
       return 12 + 2 * 255 + (body - 2 * (255 - static_cast<size_t>(parity))) - 3;
     }},
    {"last byte",
     [](size_t body, int parity) {
       return 12 + 2 * 255 + (body - 2 * (255 - static_cast<size_t>(parity))) + static_cast<size_t>(parity) -
              1;
     }},
};

// A line that loses bytes: a frame short of one byte, anywhere in its body, is repaired from its parity,
// whether the next frame's marker or a silence shows where it ended; the frame behind it is read too, and how
// the bytes come changes nothing.
TEST(LayerFrames, AFrameShortOfAByteIsRepairedFromItsParity) {
  const DataFrame sent = Data(700);
  for (int parity : {4, 8, 16}) {
    const std::string wire = EncodeData(sent, parity);
    ASSERT_EQ(BlockCount(716, parity), 3u);
    const std::string next = EncodeAck(Ack(1), parity);
    for (const LossPlace& place : kLossPlaces) {
      const size_t at = place.at(716, parity);
      ASSERT_LT(at, wire.size());
      const std::string shortFrame = LoseBytes(wire, at);
      const std::string delivered = "data 1000 n700 r1 b" + std::to_string(shortFrame.size());
      SCOPED_TRACE("parity " + std::to_string(parity) + ", lost in the " + place.name);
      {
        const std::vector<std::string> events = Read(shortFrame + next + "z");
        EXPECT_EQ(events, (std::vector<std::string>{delivered, "ack 77 r0", "pass z"}));
        EXPECT_EQ(Read(shortFrame + next + "z", 1), events);
        EXPECT_EQ(Read(shortFrame + next + "z", 300), events);
      }
      for (size_t chunk : {shortFrame.size(), size_t{1}}) {  // followed by silence, then another frame
        Recorder r;
        FrameReader reader(r.Sink());
        for (size_t from = 0; from < shortFrame.size(); from += chunk)
          reader.Take(std::string_view(shortFrame).substr(from, chunk), 0);
        EXPECT_TRUE(r.events.empty());
        reader.Idle(reader.DeadlineNs());
        reader.Take(next, 1000 * kMs);
        EXPECT_EQ(r.events, (std::vector<std::string>{delivered, "ack 77 r0"}));
        ASSERT_EQ(r.data.size(), 1u);
        EXPECT_EQ(r.data[0].bytes, sent.bytes);
        EXPECT_EQ(reader.BufferedBytes(), 0u);
      }
    }
  }
}

// The loss and the line's flips together, within the parity: a lost byte takes one parity byte, each flip
// two. Flips beside the loss in its block are sought in frames of at least 128 bytes per parity byte (the
// search's decodes cost in proportion to the parity): 700 stream bytes at parity 4, 1000 at 8, 2000 at 16.
TEST(LayerFrames, ALostByteAndFlipsWithinTheParityAreRepairedTogether) {
  struct Case {
    int parity;
    size_t n;
    std::vector<size_t> flips;  // wire offsets in the frame as sent
    size_t lost;
  };
  const std::vector<Case> cases = {
      {4, 700, {12 + 30}, 12 + 200},                              // one flip beside the loss, parity 4
      {4, 700, {12 + 10, 12 + 510 + 7, 12 + 510 + 9}, 12 + 300},  // flips in the blocks before and after
      {8,
       1000,
       {12 + 255 + 1, 12 + 255 + 100, 12 + 255 + 240},
       12 + 255 + 50},                                                        // three flips beside the loss
      {16, 2000, {6, 12 + 1, 12 + 2, 12 + 3, 12 + 510 + 3}, 12 + 510 + 100},  // and a flip in the head
      {16, 700, {12 + 1, 12 + 2, 12 + 3}, 12 + 510 + 100},  // flips in other blocks need no search
  };
  for (const Case& c : cases) {
    std::string wire = EncodeData(Data(c.n), c.parity);
    for (size_t f : c.flips) Damage(wire, f);
    wire = LoseBytes(wire, c.lost);
    SCOPED_TRACE("parity " + std::to_string(c.parity) + " lost " + std::to_string(c.lost));
    EXPECT_EQ(
        Read(wire + EncodeAck(Ack(0), 0)),
        (std::vector<std::string>{"data 1000 n" + std::to_string(c.n) + " r" +
                                      std::to_string(c.flips.size() + 1) + " b" + std::to_string(wire.size()),
                                  "ack 77 r0"}));
  }
}

// Two bytes lost side by side (a short burst) cost two parity bytes of one block.
TEST(LayerFrames, AFrameShortOfTwoBytesSideBySideIsRepaired) {
  for (int parity : {4, 16}) {
    const std::string wire = EncodeData(Data(700), parity);
    for (size_t at : {size_t{12}, size_t{12 + 255 + 100}, wire.size() - 2}) {
      const std::string shortFrame = LoseBytes(wire, at, 2);
      const std::string delivered = "data 1000 n700 r2 b" + std::to_string(shortFrame.size());
      EXPECT_EQ(Read(shortFrame + EncodeAck(Ack(0), 8)), (std::vector<std::string>{delivered, "ack 77 r0"}))
          << parity << " " << at;
      Recorder r;
      FrameReader reader(r.Sink());
      reader.Take(shortFrame, 0);
      reader.Idle(reader.DeadlineNs());
      EXPECT_EQ(r.events, std::vector<std::string>{delivered}) << parity << " " << at;
    }
  }
}

// What the parity cannot mend stays a damaged frame, and the frame behind it is still read.
TEST(LayerFrames, AShortFrameBeyondRepairIsReportedDamaged) {
  struct Case {
    const char* name;
    int parity;
    std::vector<size_t> lost;  // wire offsets lost, highest first
    std::vector<size_t> flips;
  };
  const std::vector<Case> cases = {
      {"parity 0, one byte", 0, {200}, {}},
      {"parity 16, three bytes", 16, {102, 101, 100}, {}},
      {"parity 16, two bytes in two blocks", 16, {12 + 255 + 100, 12 + 100}, {}},
      {"parity 4, a byte and two flips in its block", 4, {100}, {12 + 20, 12 + 40}},
      // Flips beside the loss are not sought in a frame this short for its parity (764 bytes at 16).
      {"parity 16, a byte and a flip in its block", 16, {12 + 300}, {12 + 255 + 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string wire = EncodeData(Data(700), c.parity);
    for (size_t f : c.flips) Damage(wire, f);
    for (size_t at : c.lost) wire.erase(at, 1);
    const std::string next = EncodeAck(Ack(0), c.parity);
    Recorder r;
    FrameReader reader(r.Sink());
    reader.Take(wire + next, 0);
    EXPECT_TRUE(r.data.empty());
    ASSERT_EQ(r.acks.size(), 1u);
    ASSERT_FALSE(r.events.empty());
    EXPECT_EQ(r.events[0].rfind("damaged ", 0), 0u);
    EXPECT_EQ(r.passed, wire);
    // Followed by silence: cut off, not repaired.
    Recorder s;
    FrameReader silent(s.Sink());
    silent.Take(wire, 0);
    silent.Idle(silent.DeadlineNs());
    EXPECT_TRUE(s.data.empty());
    EXPECT_EQ(s.passed, wire);
  }
}

// Random frames through random damage (flips, drops, insertions, cuts): nothing is delivered that was not
// sent, the reader's memory stays within a frame, and undamaged frames between damaged ones are read.
TEST(LayerFrames, FuzzNothingIsDeliveredThatWasNotSent) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::set<std::string> sentData;
    std::set<uint32_t> sentAcks;
    std::string stream;
    size_t intact = 0;
    for (int i = 0; i < 60; ++i) {
      const int parity = kParityChoices[rng() % std::size(kParityChoices)];
      std::string piece;
      if (rng() % 2) {
        DataFrame f = Data(rng() % 1500, static_cast<uint32_t>(i), seed * 1000 + static_cast<unsigned>(i));
        sentData.insert(f.bytes);
        piece = EncodeData(f, parity);
      } else {
        sentAcks.insert(static_cast<uint32_t>(i));
        piece = EncodeAck(Ack(rng() % 9, static_cast<uint32_t>(i)), parity);
      }
      switch (rng() % 6) {
        case 0:
          for (int f = rng() % 40; f > 0; --f) FlipBit(piece, rng() % (piece.size() * 8));
          break;
        case 1:
          piece.erase(rng() % piece.size(), 1 + rng() % 30);
          break;
        case 2:
          piece.insert(rng() % piece.size(), Pattern(1 + rng() % 30, rng()));
          break;
        case 3:
          piece.resize(rng() % piece.size());
          break;
        default:
          ++intact;
          break;
      }
      stream += piece;
      if (rng() % 4 == 0) stream += Pattern(rng() % 50, rng());
    }
    Recorder r;
    FrameReader reader(r.Sink());
    int64_t now = 0;
    size_t most = 0;
    for (size_t at = 0; at < stream.size();) {
      const size_t n = std::min<size_t>(1 + rng() % 2000, stream.size() - at);
      now += (rng() % 10 == 0) ? 600 * kMs : kMs;
      reader.Take(std::string_view(stream).substr(at, n), now);
      at += n;
      most = std::max(most, reader.BufferedBytes());
      ASSERT_LT(reader.BufferedBytes(), kMaxLayerFrameLength);
    }
    reader.Idle(now + 1000 * kMs);
    EXPECT_EQ(reader.BufferedBytes(), 0u);
    for (const DataFrame& f : r.data) EXPECT_TRUE(sentData.count(f.bytes));
    for (const AckFrame& a : r.acks) EXPECT_TRUE(sentAcks.count(a.received));
    // Every intact frame was read, save those a silence cut or a neighbour's damage took (rare).
    EXPECT_GE(r.data.size() + r.acks.size() + 10, intact);
  }
}

// Megabytes of bytes that are no frame go through in one pass, in reads of any size, whole and in order.
TEST(LayerFrames, ALongStreamWithoutFramesIsPassedOnWhole) {
  std::string stream = Pattern(4 << 20, 5);
  for (size_t at = 0; at + 4 <= stream.size(); ++at)  // no marker by chance
    if (stream.compare(at, 2, "\xA5\x6C", 2) == 0) stream[at] = 'x';
  Recorder r;
  FrameReader reader(r.Sink());
  for (size_t at = 0; at < stream.size(); at += 65536)
    reader.Take(std::string_view(stream).substr(at, 65536), 0);
  reader.Idle(1000 * kMs);
  EXPECT_TRUE(r.data.empty() && r.acks.empty());
  EXPECT_EQ(r.passed, stream);
}

TEST(LayerFrames, HostileBytesDoNotGrowTheBuffer) {
  // Markers and valid heads claiming the longest body, over and over, never completed.
  const std::string head = EncodeData(Data(kMaxBodyLength - 24), 32).substr(0, 12);
  Recorder r;
  FrameReader reader(r.Sink());
  for (int i = 0; i < 3000; ++i) {
    reader.Take(head, i * kMs);
    ASSERT_LT(reader.BufferedBytes(), kMaxLayerFrameLength);
  }
  EXPECT_TRUE(r.data.empty());
}

}  // namespace
}  // namespace ondrel::link::layer
