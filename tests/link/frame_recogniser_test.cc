#include "link/frame_recogniser.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "link/frames.h"

namespace ondrel::link {
namespace {

constexpr int64_t kMs = 1000 * 1000;

// Feeds bytes at one time and returns what each one made.
std::vector<Recognition> Feed(FrameRecogniser& rx, const std::string& bytes, int64_t nowNs = 0) {
  std::vector<Recognition> out;
  for (unsigned char c : bytes) out.push_back(rx.Take(c, nowNs));
  return out;
}

// Whole frames come out whole, on their last byte and not before; text lines end at their line feed.
TEST(FrameRecogniser, FramesAndTextLines) {
  const std::string packet = std::string("a\x10") + '\x10' + "\x03z";  // DLEs doubled by the builder
  const std::string inputs[] = {BuildDataFrame(packet, 5, 2), BuildControlFrame(kENQ, 7),
                                BuildDataFrame(std::string(kMaxPacketLength, '\x10'), 0, 0)};
  FrameRecogniser rx;
  for (const std::string& frame : inputs) {
    const auto got = Feed(rx, frame);
    for (size_t i = 0; i + 1 < got.size(); ++i) ASSERT_EQ(got[i].what, Recognised::kNothing) << i;
    EXPECT_EQ(got.back().what, Recognised::kFrame);
    EXPECT_EQ(rx.Frame(), frame);
    EXPECT_FALSE(rx.InFrame());
  }
  FrameRecogniser text;
  auto got = Feed(text, "\r\nCONNECT 9600\r\n");
  EXPECT_EQ(got[1].what, Recognised::kTextLine);
  EXPECT_EQ(got.back().what, Recognised::kTextLine);
  EXPECT_EQ(text.TakeText(), "\rCONNECT 9600\r") << "text after a line not taken is added to it";
}

// Every kind of break in a frame is dropped with its reason, and the recogniser is back between frames.
TEST(FrameRecogniser, DropsWithReason) {
  const std::string syn2 = "\x16\x16";
  struct Case {
    const char* name;
    std::string bytes;
    DropReason why;
  } cases[] = {
      {"second byte not SYN",
       "\x16"
       "A",
       DropReason::kBadHeader},
      {"acknowledgement number above 7", syn2 + "\x08", DropReason::kBadHeader},
      {"unknown frame type", syn2 + "\x01\x07", DropReason::kBadHeader},
      {"sequence number above 7", syn2 + std::string("\x01\x00\x09", 3), DropReason::kBadHeader},
      {"DLE followed by neither DLE nor ETX",
       syn2 + std::string("\x01\x00\x02"
                          "ab\x10"
                          "c",
                          7),
       DropReason::kBadEscape},
      {"data beyond the longest frame", syn2 + std::string("\x01\x00\x02", 3) + std::string(2100, 'x'),
       DropReason::kTooLong},
      {"1025 data bytes", syn2 + std::string("\x01\x00\x02", 3) + std::string(1025, 'x'),
       DropReason::kTooLong},
      {"1025 doubled DLEs", syn2 + std::string("\x01\x00\x02", 3) + std::string(2050, '\x10'),
       DropReason::kTooLong},
  };
  for (const Case& c : cases) {
    FrameRecogniser rx;
    const auto got = Feed(rx, c.bytes);
    size_t dropAt = got.size();
    for (size_t i = 0; i < got.size() && dropAt == got.size(); ++i) {
      if (got[i].what != Recognised::kNothing) dropAt = i;
    }
    ASSERT_LT(dropAt, got.size()) << c.name;
    EXPECT_EQ(got[dropAt].what, Recognised::kDropped) << c.name;
    EXPECT_EQ(got[dropAt].why, c.why) << c.name;
    EXPECT_FALSE(rx.InFrame()) << c.name;
    EXPECT_LE(rx.BufferedBytes(), kMaxFrameLength) << c.name;
    // A frame right after the break is read whole.
    const std::string next = BuildControlFrame(kACK, 3);
    EXPECT_EQ(Feed(rx, next).back().what, Recognised::kFrame) << c.name;
    EXPECT_EQ(rx.Frame(), next) << c.name;
  }
}

// A full frame whose DLE ETX was damaged on the line runs on into the frames sent right behind it. It is
// given up as soon as it holds more than a packet, so those frames are read: at 300 bit/s, swallowing them up
// to the longest frame's length lost a minute of line and the next data frame, and the sender gave the link
// up.
TEST(FrameRecogniser, AFrameWhoseEndWasDamagedDoesNotSwallowTheNextFrames) {
  std::string packet;
  for (size_t i = 0; packet.size() < kMaxPacketLength; ++i)
    packet += static_cast<char>(i % 7 == 0 ? '\x10' : 'a' + i % 26);
  std::string damaged = BuildDataFrame(packet, 0, 7);
  const size_t trailer = damaged.size() - 4;  // DLE ETX, then the two check bytes
  ASSERT_EQ(damaged.substr(trailer, 2), "\x10\x03");
  damaged[trailer] = 'x';
  const std::string behind[] = {BuildControlFrame(kACK, 7), BuildControlFrame(kACK, 7),
                                BuildDataFrame("the next packet", 1, 7)};
  FrameRecogniser rx;
  auto got = Feed(rx, damaged);
  std::vector<std::string> frames;
  for (const std::string& frame : behind) {
    for (const Recognition& r : Feed(rx, frame)) {
      if (r.what == Recognised::kFrame) frames.push_back(rx.Frame());
    }
  }
  EXPECT_EQ(frames, std::vector<std::string>(std::begin(behind), std::end(behind)));
  bool dropped = false;
  for (const Recognition& r : got)
    dropped = dropped || (r.what == Recognised::kDropped && r.why == DropReason::kTooLong);
  EXPECT_TRUE(dropped);
}

// A frame whose bytes stop for longer than any pause inside a frame was cut off: the next byte starts afresh,
// so a control frame that follows is not taken as the cut frame's data. A shorter pause keeps the frame.
TEST(FrameRecogniser, SilenceCutsAFrameOff) {
  const std::string frame = BuildDataFrame("hello", 1, 0);
  const std::string ack = BuildControlFrame(kACK, 4);
  FrameRecogniser rx;
  constexpr int64_t kSilence = 2500 * kMs;  // the longest pause inside a frame
  Feed(rx, frame.substr(0, 7), 0);
  const int64_t later = kSilence + kMs;
  const auto got = Feed(rx, ack, later);
  EXPECT_EQ(got.front().what, Recognised::kDropped);
  EXPECT_EQ(got.front().why, DropReason::kSilence);
  EXPECT_EQ(got.back().what, Recognised::kFrame);
  EXPECT_EQ(rx.Frame(), ack);

  Feed(rx, frame.substr(0, 7), later);
  EXPECT_EQ(Feed(rx, frame.substr(7), later + kSilence - kMs).back().what, Recognised::kFrame);
  EXPECT_EQ(rx.Frame(), frame);
}

// Text between frames is kept only as a bounded tail however long it runs.
TEST(FrameRecogniser, TextStaysBounded) {
  FrameRecogniser rx;
  Feed(rx, std::string(100000, 'x'));
  EXPECT_LT(rx.BufferedBytes(), 2 * FrameRecogniser::kMaxTextLength);
}

}  // namespace
}  // namespace ondrel::link
