// One link of the layer, both ends driven by hand through the frame reader: what goes again after a loss,
// what a receiver that falls behind holds back, and what a hostile or stale frame changes (nothing).
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "link/layer/layer_link.h"

namespace ondrel::link::layer {
namespace {

constexpr int64_t kMs = 1000 * 1000;
constexpr LinkIds kAtoB{11, 22};
constexpr LinkIds kBtoA{22, 11};

// Two ends and the frames between them: each frame written is read by the other end's reader, unless the
// test drops it.
struct Pair {
  LayerLink a{kAtoB, true, 19200, 0};
  LayerLink b{kBtoA, true, 19200, 0};
  int64_t nowNs = 0;
  std::vector<std::string> delivered;
  FrameReader toB{Sink(b)};
  FrameReader toA{Sink(a)};

  FrameReader::Sink Sink(LayerLink& end) {
    FrameReader::Sink s;
    s.data = [this, &end](const DataFrame& f, size_t repaired, size_t bytes) { end.OnData(f, repaired, bytes, nowNs); };
    s.ack = [this, &end](const AckFrame& f, size_t, size_t) { end.OnAck(f, nowNs); };
    s.damaged = [this, &end](size_t bytes) { end.OnDamaged(bytes, nowNs); };
    s.passOn = [](std::string_view) {};
    return s;
  }
  // A's data frames as they go, each then read by B (dropped: the numbers of the frames, counting from 0, that
  // never arrive).
  std::vector<Outgoing> SendData(const std::vector<int>& dropped = {}) {
    std::vector<Outgoing> sent;
    while (auto f = a.NextData(nowNs, 0)) {
      const int n = static_cast<int>(sent.size());
      sent.push_back(*f);
      nowNs += kMs;
      if (std::find(dropped.begin(), dropped.end(), n) == dropped.end()) toB.Take(f->bytes, nowNs);
      Acknowledge();
    }
    return sent;
  }
  void Acknowledge() {
    while (auto ack = b.NextAck()) toA.Take(ack->bytes, nowNs);
    while (b.HasPacket()) delivered.push_back(b.TakePacket());
  }
};

std::vector<std::string> Packets(size_t count, size_t length) {
  std::vector<std::string> packets;
  for (size_t i = 0; i < count; ++i) {
    std::string p(length, '\0');
    for (size_t j = 0; j < length; ++j) p[j] = static_cast<char>((i * 131 + j * 7) & 0xFF);
    packets.push_back(p);
  }
  return packets;
}

// Packets of every length cross in frames that cut them anywhere: each comes out whole, once, in order.
TEST(LayerLink, PacketsComeOutWholeWhereverFramesCutThem) {
  Pair p;
  std::vector<std::string> packets;
  for (size_t length : {1u, 1024u, 2u, 700u, 1023u, 17u, 1024u, 1024u, 1024u, 1024u, 1024u, 3u}) {
    packets.push_back(Packets(1, length)[0]);
  }
  for (const auto& packet : packets) p.a.Queue(packet);
  p.SendData();
  EXPECT_EQ(p.delivered, packets);
  EXPECT_EQ(p.a.PacketsOutstanding(), 0u);
  EXPECT_EQ(p.a.Counters().framesResent, 0u);
}

// A serial line keeps its order: a frame lost is known as soon as one sent after it is acknowledged, and only
// that frame's bytes go again, at once, not after a time-out.
TEST(LayerLink, OnlyTheLostFrameGoesAgain) {
  Pair p;
  const auto packets = Packets(12, 1024);
  for (const auto& packet : packets) p.a.Queue(packet);
  const auto sent = p.SendData({2});
  ASSERT_GT(sent.size(), 3u);
  EXPECT_EQ(p.a.Counters().framesMissed, 1u);
  EXPECT_EQ(p.a.Counters().repeatTimeouts, 0u);
  // Every frame after the first pass is a repeat of the lost one's bytes, and nothing else.
  size_t repeated = 0;
  for (const Outgoing& f : sent) {
    if (!f.repeat) continue;
    EXPECT_GE(f.position, sent[2].position);
    EXPECT_LE(f.position + f.length, sent[2].position + sent[2].length);
    repeated += f.length;
  }
  EXPECT_EQ(repeated, sent[2].length);
  EXPECT_EQ(p.delivered, packets);
}

// The last frame lost has no frame behind it to show the loss: it goes again when its time runs out.
TEST(LayerLink, TheLastFrameLostGoesAgainAfterItsTime) {
  Pair p;
  p.a.Queue(Packets(1, 500)[0]);
  p.SendData({0});
  EXPECT_TRUE(p.delivered.empty());
  ASSERT_GT(p.a.DeadlineNs(), p.nowNs);
  p.nowNs = p.a.DeadlineNs();
  p.SendData();
  EXPECT_EQ(p.delivered.size(), 1u);
  EXPECT_EQ(p.a.Counters().repeatTimeouts, 1u);
  EXPECT_EQ(p.a.DeadlineNs(), -1);
}

// A receiver whose client takes nothing holds what it acknowledged and lets the sender go no further than
// its buffer; once the client takes packets, the sender goes on, and nothing is lost on the way.
TEST(LayerLink, AReceiverThatFallsBehindHoldsTheSenderBack) {
  Pair p;
  const auto packets = Packets(LayerLink::kReceiveBufferBytes / 1024 + 40, 1024);
  size_t queued = 0;
  auto feed = [&] {
    while (queued < packets.size() && p.a.MayQueue()) p.a.Queue(packets[queued++]);
  };
  std::vector<std::string> taken;
  for (int round = 0; round < 400 && taken.size() < packets.size(); ++round) {
    feed();
    while (auto f = p.a.NextData(p.nowNs, 0)) {
      p.nowNs += kMs;
      p.toB.Take(f->bytes, p.nowNs);
      while (auto ack = p.b.NextAck()) p.toA.Take(ack->bytes, p.nowNs);
    }
    // The client wakes up only after the sender has stopped for the limit.
    if (round >= 5) {
      while (p.b.HasPacket()) taken.push_back(p.b.TakePacket());
      while (auto ack = p.b.NextAck()) p.toA.Take(ack->bytes, p.nowNs);
    } else {
      EXPECT_LE(p.b.PacketsReady() * 1026, LayerLink::kReceiveBufferBytes);
    }
  }
  EXPECT_EQ(taken, packets);
  EXPECT_EQ(p.a.Counters().framesResent, 0u);
}

// Frames that name another link, and acknowledgements of what was never sent, change nothing.
TEST(LayerLink, StaleAndHostileFramesChangeNothing) {
  LayerLink a{kAtoB, true, 19200, 0};
  a.Queue("hello");
  ASSERT_TRUE(a.NextData(0, 0).has_value());
  AckFrame beyond;
  beyond.ids = kBtoA;
  beyond.received = 1000;  // more than was ever sent
  beyond.limit = 5000;
  a.OnAck(beyond, kMs);
  EXPECT_EQ(a.PacketsOutstanding(), 1u);
  AckFrame stale = beyond;
  stale.ids = LinkIds{33, 11};  // the peer as it was before it started over
  stale.received = 7;
  a.OnAck(stale, kMs);
  EXPECT_EQ(a.PacketsOutstanding(), 1u);
  EXPECT_EQ(a.Counters().framesStale, 1u);

  LayerLink b{kBtoA, true, 19200, 0};
  DataFrame old;
  old.ids = LinkIds{33, 22};
  old.bytes = std::string("\0\5hello", 7);
  b.OnData(old, 0, 40, 0);
  EXPECT_FALSE(b.HasPacket());
  EXPECT_EQ(b.Counters().framesStale, 1u);
  // A length no packet has is passed over, not handed to the client, and what follows still comes through.
  DataFrame bad;
  bad.ids = kAtoB;
  bad.bytes = std::string("\xFF\xFF", 2) + std::string(0xFFFF, 'x') + std::string("\0\2ok", 4);
  b.OnData(bad, 0, bad.bytes.size(), 0);
  ASSERT_TRUE(b.HasPacket());
  EXPECT_EQ(b.TakePacket(), "ok");
  EXPECT_FALSE(b.HasPacket());
}

}  // namespace
}  // namespace ondrel::link::layer
