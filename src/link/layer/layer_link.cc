#include "link/layer/layer_link.h"

#include <algorithm>
#include <cmath>

namespace ondrel::link::layer {

namespace {

constexpr int64_t kNsPerSecond = 1000LL * 1000 * 1000;
constexpr int64_t kNsPerMs = 1000LL * 1000;
// Each packet in the stream: its length, two bytes, then its bytes.
constexpr size_t kLengthBytes = 2;
constexpr size_t kMaxPacket = 1024;
// A block of the code: parity chosen so that one fails at most this often at the damage measured.
constexpr double kBlockFailure = 2e-3;
constexpr size_t kBlockBytes = 255;
// The parity is dropped once the peer has read this much without a repair or a loss.
constexpr uint64_t kCleanBytesForNoParity = 64 * 1024;
// After parity that repaired nothing while frames were lost, losses bring no parity back for this long.
constexpr uint64_t kDropsOnlyBytes = 512 * 1024;
// The repeat time-out never falls below this, and doubles with each time-out up to kMaxRepeatNs.
constexpr int64_t kMinRepeatNs = 200 * kNsPerMs;
constexpr int64_t kMaxRepeatNs = 60 * kNsPerSecond;
// A data frame stands for an acknowledgement of its own until this much has been read since the last one.
constexpr uint32_t kPiggybackBytes = 64 * 1024;
// Damage per byte is smoothed over about this many bytes read.
constexpr double kSmoothingBytes = 32768;

// The chance that more than t of a block's bytes are damaged when lambda are on average (Poisson).
double TailAbove(double lambda, int t) {
  double term = std::exp(-lambda);
  double below = term;
  for (int i = 1; i <= t; ++i) {
    term *= lambda / i;
    below += term;
  }
  return std::max(0.0, 1.0 - below);
}

uint32_t Low32(uint64_t v) {
  return static_cast<uint32_t>(v & 0xFFFFFFFFu);
}

}  // namespace

LayerLink::LayerLink(LinkIds ids, bool sending, int32_t bitsPerSecond, int64_t nowNs)
    : m_ids(ids), m_sending(sending), m_bitsPerSecond(bitsPerSecond > 0 ? bitsPerSecond : 300) {
  m_lastProgressNs = nowNs;
  m_advertised = kReceiveBufferBytes;
  m_frameData = std::min(kStartFrameData, LongestFrameData());
  // A link that knows its peer says so at once with an acknowledgement of nothing: a peer whose copy of our
  // offer was damaged learns from it that we read the layer, before its first packet goes by the exact
  // protocol.
  m_ackDue = sending;
}

int64_t LayerLink::ByteNs() const {
  return 10 * kNsPerSecond / m_bitsPerSecond;
}

int64_t LayerLink::RepeatTimeoutNs() const {
  // An acknowledgement may queue behind frames of the peer's own: three at most, as long as the longest the
  // peer has sent lately (a peer that sends nothing holds its acknowledgements behind nothing).
  const int64_t peerFrameNs = 3 * static_cast<int64_t>(m_peerFrameBytes) * ByteNs();
  int64_t ns = 0;
  if (m_rttNs == 0) {
    // No round trip measured yet: a second, and the time of two frames of ours and the peer's, for a modem
    // pair's or a device server's delay. A first frame lost on a bad line goes again soon, not after a guess
    // sized for the longest frames.
    ns = kNsPerSecond + 2 * static_cast<int64_t>(DataFrameLength(m_frameData, m_parity)) * ByteNs() + peerFrameNs;
  } else {
    ns = m_rttNs + 4 * m_rttVarNs + peerFrameNs;
  }
  ns = std::max(ns, kMinRepeatNs);
  // Each time-out in a row doubles the wait, up to a bound (or the first wait, on a line slower than that).
  const int64_t bound = std::max(kMaxRepeatNs, ns);
  for (int i = 0; i < m_timeouts && ns < bound; ++i) ns *= 2;
  return std::min(ns, bound);
}

size_t LayerLink::WindowBytes() const {
  const double bytesPerSecond = m_bitsPerSecond / 10.0;
  const int64_t rttNs = m_rttNs == 0 ? 500 * kNsPerMs : m_rttNs + 4 * m_rttVarNs;
  // Twice the round trip's worth, so the line stays full while acknowledgements come back, and a few frames.
  const double bdp = bytesPerSecond * static_cast<double>(rttNs) / kNsPerSecond;
  const size_t window = static_cast<size_t>(2 * bdp) + 4 * m_frameData;
  // At least 16 KB, or 8 s of the line where that is less: on a slow line more waiting to be acknowledged
  // only lengthens what a loss or a stop of the peer holds up.
  const size_t floor = std::min<size_t>(16 * 1024, static_cast<size_t>(8 * bytesPerSecond));
  return std::clamp<size_t>(window, std::max(floor, 4 * m_frameData), kMaxWindowBytes);
}

uint64_t LayerLink::Unwrap(uint32_t position, uint64_t near) const {
  constexpr uint64_t kWrap = 1ULL << 32;
  uint64_t candidate = (near & ~(kWrap - 1)) | position;
  if (candidate + kWrap / 2 < near) {
    candidate += kWrap;
  } else if (candidate > near + kWrap / 2 && candidate >= kWrap) {
    candidate -= kWrap;
  }
  return candidate;
}

bool LayerLink::MayQueue() const {
  // The window and two frames more, so that the next frame is there when the window opens; one packet at
  // least, whatever the line.
  return m_sending && (m_sendBuffer.empty() || m_sendBuffer.size() + kLengthBytes + kMaxPacket <=
                                                   WindowBytes() + 2 * m_frameData);
}

void LayerLink::Queue(const ByteString& packet) {
  const size_t length = std::min(packet.size(), kMaxPacket);
  m_sendBuffer.push_back(static_cast<char>(length >> 8));
  m_sendBuffer.push_back(static_cast<char>(length & 0xFF));
  m_sendBuffer.append(packet, 0, length);
  m_sendPackets.push_back(m_sendBase + m_sendBuffer.size());
  ++m_counters.packetsQueued;
}

Outgoing LayerLink::BuildData(uint64_t begin, uint64_t end, bool repeat) {
  DataFrame frame;
  frame.ids = m_ids;
  frame.offset = Low32(begin);
  frame.bytes.assign(m_sendBuffer, begin - m_sendBase, end - begin);
  // The frame acknowledges the other direction as well: an acknowledgement of its own is left out when it
  // would say no more (nothing held beyond the gap, nothing new repaired or lost, and not much read since the
  // last one), so that a link busy both ways is not slowed by them.
  m_advertised = m_consumed + kReceiveBufferBytes;
  frame.received = Low32(m_recvNext);
  frame.limit = Low32(m_advertised);
  if (m_ackDue && m_early.empty() && m_bytesRepaired == m_ackedRepaired && m_framesLost == m_ackedLost &&
      m_bytesRead - m_ackedRead < kPiggybackBytes) {
    m_ackDue = false;
  }
  ++m_counters.dataFramesSent;
  if (repeat) ++m_counters.framesResent;
  return Outgoing{EncodeData(frame, m_parity), FrameType::kData, frame.offset, frame.bytes.size(), m_parity, repeat};
}

std::optional<Outgoing> LayerLink::NextAck() {
  if (!m_ackDue) return std::nullopt;
  m_ackDue = false;
  // A link that knows no peer (it never offered the layer, or its offer was lost) has no one to answer: the
  // peer may not read the layer's frames at all.
  if (m_ids.to == 0) return std::nullopt;
  return BuildAck();
}

Outgoing LayerLink::BuildAck() {
  AckFrame ack;
  ack.ids = m_ids;
  ack.received = Low32(m_recvNext);
  m_advertised = m_consumed + kReceiveBufferBytes;
  ack.limit = Low32(m_advertised);
  m_ackedRead = m_bytesRead;
  m_ackedRepaired = m_bytesRepaired;
  m_ackedLost = m_framesLost;
  ack.bytesRead = m_bytesRead;
  ack.bytesRepaired = m_bytesRepaired;
  ack.framesLost = m_framesLost;
  // What came early, merged into ranges, lowest first.
  for (const auto& [offset, bytes] : m_early) {
    const uint64_t end = offset + bytes.size();
    if (!ack.ranges.empty() && offset <= Unwrap(ack.ranges.back().end, offset)) {
      if (end > Unwrap(ack.ranges.back().end, offset)) ack.ranges.back().end = Low32(end);
      continue;
    }
    if (ack.ranges.size() == AckFrame::kMaxRanges) break;
    ack.ranges.push_back(Range{Low32(offset), Low32(end)});
  }
  ++m_counters.acksSent;
  // Acknowledgements are short: parity costs them little once the line has shown damage.
  // Parity 8 repairs four damaged bytes of an acknowledgement's few dozen: it costs a few bytes of a direction
  // that is mostly idle, or of one whose data frames carry the acknowledgements.
  const int parity = 8;
  return Outgoing{EncodeAck(ack, parity), FrameType::kAck, ack.received, 0, parity, false};
}

std::optional<Outgoing> LayerLink::NextData(int64_t nowNs, int64_t drainNs) {
  if (!m_sending) return std::nullopt;
  // The oldest frame in flight that has had its time goes again.
  if (!m_inFlight.empty()) {
    auto oldest = std::min_element(m_inFlight.begin(), m_inFlight.end(),
                                   [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
    if (nowNs >= oldest->second.leftNs + RepeatTimeoutNs()) {
      m_repeat.push_front(Span{oldest->first, oldest->second.end});
      m_inFlight.erase(oldest);
      ++m_timeouts;
      ++m_counters.repeatTimeouts;
      // Nothing came back in time: the line may damage every frame too badly for the peer to answer, or
      // lose bytes in each. More parity and shorter frames give the next ones a better chance.
      StepUpProtection();
    }
  }
  uint64_t begin = 0;
  uint64_t end = 0;
  bool repeat = false;
  while (!m_repeat.empty()) {
    Span& span = m_repeat.front();
    span.begin = std::max(span.begin, m_sendBase);
    if (span.begin >= span.end) {
      m_repeat.pop_front();
      continue;
    }
    begin = span.begin;
    end = std::min(span.end, begin + m_frameData);
    span.begin = end;
    if (span.begin >= span.end) m_repeat.pop_front();
    repeat = true;
    break;
  }
  const uint64_t unsentEnd = m_sendBase + m_sendBuffer.size();
  if (!repeat) {
    const uint64_t limit = std::min<uint64_t>(m_peerLimit, m_sendBase + WindowBytes());
    if (m_sendNext < unsentEnd && m_sendNext < limit) {
      begin = m_sendNext;
      end = std::min({unsentEnd, limit, begin + m_frameData});
      m_sendNext = end;
    } else if (m_sendNext < unsentEnd && m_inFlight.empty() && nowNs >= m_lastProgressNs + RepeatTimeoutNs()) {
      // The peer's limit holds us and nothing is in flight to bring its next acknowledgement: an empty frame
      // asks for one.
      m_lastProgressNs = nowNs;
      ++m_timeouts;
      begin = end = m_sendNext;
    } else {
      return std::nullopt;
    }
  }
  Outgoing frame = BuildData(begin, end, repeat);
  if (end > begin) {
    const int64_t leftNs = nowNs + drainNs + static_cast<int64_t>(frame.bytes.size()) * ByteNs();
    m_inFlight[begin] = InFlight{end, ++m_order, leftNs, repeat};
  }
  return frame;
}

int64_t LayerLink::DeadlineNs() const {
  if (!m_sending) return -1;
  int64_t deadline = -1;
  for (const auto& [begin, frame] : m_inFlight) {
    const int64_t due = frame.leftNs + RepeatTimeoutNs();
    if (deadline < 0 || due < deadline) deadline = due;
  }
  if (m_inFlight.empty() && m_sendNext < m_sendBase + m_sendBuffer.size() && m_sendNext >= m_peerLimit) {
    deadline = m_lastProgressNs + RepeatTimeoutNs();
  }
  return deadline;
}

void LayerLink::OnAck(const AckFrame& frame, int64_t nowNs) {
  if (frame.ids.from != m_ids.to || frame.ids.to != m_ids.from) {
    ++m_counters.framesStale;
    return;
  }
  if (!m_sending) return;
  const uint64_t received = Unwrap(frame.received, m_sendBase);
  // An acknowledgement of what was never sent is not ours to believe.
  if (received < m_sendBase || received > m_sendNext) return;
  const uint64_t limit = Unwrap(frame.limit, m_sendBase);
  if (limit >= received) m_peerLimit = limit;
  AdaptToLine(frame, nowNs);
  TakeAcknowledged(received, frame.ranges, nowNs);
}

void LayerLink::TakeAcknowledged(uint64_t received, const std::vector<Range>& ranges, int64_t nowNs) {
  bool progress = false;
  if (received > m_sendBase) {
    m_sendBuffer.erase(0, received - m_sendBase);
    m_sendBase = received;
    progress = true;
    while (!m_sendPackets.empty() && m_sendPackets.front() <= m_sendBase) m_sendPackets.pop_front();
  }
  std::vector<Span> held;
  for (const Range& r : ranges) {
    const uint64_t begin = Unwrap(r.begin, m_sendBase);
    const uint64_t end = Unwrap(r.end, begin);
    if (begin < end && end <= m_sendNext) held.push_back(Span{begin, end});
  }
  uint64_t latestOrder = 0;
  for (auto it = m_inFlight.begin(); it != m_inFlight.end();) {
    const uint64_t begin = it->first;
    const InFlight& frame = it->second;
    bool acknowledged = frame.end <= m_sendBase;
    for (const Span& s : held) acknowledged |= s.begin <= begin && frame.end <= s.end;
    if (!acknowledged) {
      ++it;
      continue;
    }
    latestOrder = std::max(latestOrder, frame.order);
    if (!frame.resent) {
      // The round trip of a frame sent once: smoothed as TCP smooths it.
      const int64_t sample = std::max<int64_t>(0, nowNs - frame.leftNs);
      if (m_rttNs == 0) {
        m_rttNs = sample;
        m_rttVarNs = sample / 2;
      } else {
        m_rttVarNs += (std::abs(m_rttNs - sample) - m_rttVarNs) / 4;
        m_rttNs += (sample - m_rttNs) / 8;
      }
    }
    progress = true;
    it = m_inFlight.erase(it);
  }
  // A line keeps the order of what it carries: a frame written before one that arrived, and not acknowledged,
  // was lost on the way.
  std::vector<Span> lost;
  for (auto it = m_inFlight.begin(); it != m_inFlight.end();) {
    if (it->second.order < latestOrder) {
      lost.push_back(Span{it->first, it->second.end});
      ++m_counters.framesMissed;
      it = m_inFlight.erase(it);
    } else {
      ++it;
    }
  }
  // Repeats go lowest first, ahead of any earlier ones still waiting.
  for (auto span = lost.rbegin(); span != lost.rend(); ++span) m_repeat.push_front(*span);
  if (progress) {
    m_lastProgressNs = nowNs;
    m_timeouts = 0;
    ++m_progress;
  }
}

void LayerLink::StepUpProtection() {
  for (int parity : kParityChoices) {
    if (parity > m_parity) {
      if (m_parity == 0) m_lostSinceRepair = 0;
      m_parity = parity;
      break;
    }
  }
  // The damage measured from frames read whole says too little here: the parity stays at least this high
  // until frames come through again.
  m_parityFloor = m_parity;
  m_floorBytes = 0;
  m_frameData = std::max(kMinFrameData, m_frameData / 2);
  m_cleanBytes = 0;
}

size_t LayerLink::LongestFrameData() const {
  // A frame takes at most about two seconds of the line: on a slow line a longer one only waits longer to be
  // found lost.
  const size_t twoSeconds = static_cast<size_t>(m_bitsPerSecond / 10 * 2);
  return std::clamp(twoSeconds, kMinFrameData, kMaxFrameData);
}

void LayerLink::AdaptToLine(const AckFrame& frame, int64_t nowNs) {
  const uint32_t read = frame.bytesRead - m_peerBytesRead;
  const uint32_t repaired = frame.bytesRepaired - m_peerBytesRepaired;
  const uint32_t lost = frame.framesLost - m_peerFramesLost;
  m_peerBytesRead = frame.bytesRead;
  m_peerBytesRepaired = frame.bytesRepaired;
  m_peerFramesLost = frame.framesLost;
  m_counters.peerBytesRepaired += repaired;
  // Totals that go backwards (or leap beyond what we can have sent) are not this link's: no choice follows them.
  if (read > kMaxWindowBytes * 4 || repaired > read) return;

  if (read > 0) {
    const double sample = static_cast<double>(repaired) / read;
    const double weight = std::min(1.0, read / kSmoothingBytes);
    m_errorsPerByte += weight * (sample - m_errorsPerByte);
  }
  // Bytes read since the parity last repaired anything: losses alone (bytes that never came) are no reason
  // for parity.
  m_cleanBytes = repaired == 0 ? m_cleanBytes + read : 0;
  m_lostSinceRepair = repaired == 0 ? m_lostSinceRepair + lost : 0;

  // The parity: none on a clean line; once frames are lost or repaired, enough that a block fails rarely at
  // the damage measured. Frames lost while parity repaired nothing lost bytes on the way, which no parity
  // brings back: the parity goes, and such losses bring none back for a while.
  if (m_dropsOnlyBytes > 0) m_dropsOnlyBytes = read >= m_dropsOnlyBytes ? 0 : m_dropsOnlyBytes - read;
  m_floorBytes = lost > 0 ? 0 : m_floorBytes + read;
  if (m_floorBytes >= kCleanBytesForNoParity) m_parityFloor = 0;
  if (lost > 0 && m_parity > 0 && read < lost * m_frameData && nowNs - m_lastStepNs >= RepeatTimeoutNs()) {
    // More lost than read: the line damages beyond what the parity repairs (and frames read whole are too few
    // to measure it by). A step up at most once a round trip, while the frames already sent come back.
    m_lastStepNs = nowNs;
    StepUpProtection();
  } else if (lost > 0 && m_parity == 0) {
    if (m_dropsOnlyBytes == 0) {
      // What was read without parity says nothing of what parity would repair: the count starts now.
      m_parity = kParityChoices[1];
      m_cleanBytes = 0;
      m_lostSinceRepair = 0;
    }
  } else if (m_parity > 0 || repaired > 0) {
    if (m_cleanBytes >= kCleanBytesForNoParity && m_parityFloor == 0) {
      // Frames lost again and again while the parity repaired nothing: what the line does to them no parity
      // mends (a frame that lost bytes in several places; frames the parity can put a lost byte back into
      // count as repaired).
      if (m_parity > 0 && m_lostSinceRepair >= 2) m_dropsOnlyBytes = kDropsOnlyBytes;
      m_parity = 0;
    } else {
      const double lambda = m_errorsPerByte * kBlockBytes;
      int chosen = kParityChoices[std::size(kParityChoices) - 1];
      for (int parity : kParityChoices) {
        if (parity > 0 && TailAbove(lambda, parity / 2) < kBlockFailure) {
          chosen = parity;
          break;
        }
      }
      m_parity = std::max(chosen, m_parityFloor);
    }
  }

  // The length: frames lost (bytes that never came, or damage beyond the parity) cost a frame each, frames
  // cost their overhead each. With q frames lost per byte, frames of sqrt(overhead / q) bytes lose least; a
  // line that loses nothing gets the longest.
  // A lost frame counts as the bytes it carried, so that the rate is per byte sent whatever the frames' length.
  const double sent = read + static_cast<double>(lost) * static_cast<double>(m_frameData);
  if (sent > 0) {
    const double weight = std::min(1.0, sent / kSmoothingBytes);
    m_lossPerByte += weight * (lost / sent - m_lossPerByte);
  }
  if (m_lossPerByte <= 0) {
    m_frameData = LongestFrameData();
  } else {
    const double overhead = static_cast<double>(DataFrameLength(0, m_parity));
    const double best = std::sqrt(overhead / m_lossPerByte);
    m_frameData =
        static_cast<size_t>(std::clamp(best, double{kMinFrameData}, static_cast<double>(LongestFrameData())));
  }
}

void LayerLink::OnData(const DataFrame& frame, size_t repaired, size_t frameBytes, int64_t nowNs) {
  if (frame.ids.from != m_ids.to || frame.ids.to != m_ids.from) {
    ++m_counters.framesStale;
    return;
  }
  m_bytesRead += static_cast<uint32_t>(frameBytes);
  m_bytesRepaired += static_cast<uint32_t>(repaired);
  // The longest frame the peer has sent in the last ten seconds.
  if (frameBytes >= m_peerFrameBytes || nowNs - m_peerFrameNs > 10 * kNsPerSecond) {
    m_peerFrameBytes = frameBytes;
    m_peerFrameNs = nowNs;
  }
  m_counters.bytesRepaired += repaired;
  if (repaired > 0) m_sawDamage = true;
  m_ackDue = true;
  const uint64_t offset = Unwrap(frame.offset, m_recvNext);
  HoldData(offset, frame.bytes);
  // What the frame acknowledges of ours, as an acknowledgement without ranges would.
  if (m_sending) {
    const uint64_t received = Unwrap(frame.received, m_sendBase);
    if (received >= m_sendBase && received <= m_sendNext) {
      const uint64_t limit = Unwrap(frame.limit, m_sendBase);
      if (limit >= received) m_peerLimit = limit;
      TakeAcknowledged(received, {}, nowNs);
    }
  }
}

void LayerLink::HoldData(uint64_t offset, const ByteString& bytes) {
  // Nothing beyond the limit we gave is kept: a peer that sends past it is not ours to trust.
  const uint64_t limit = m_consumed + kReceiveBufferBytes;
  uint64_t end = std::min<uint64_t>(offset + bytes.size(), limit);
  if (end <= m_recvNext || offset >= end) return;
  if (offset > m_recvNext) {
    auto [it, inserted] = m_early.try_emplace(offset);
    if (inserted || it->second.size() < end - offset) {
      m_earlyBytes += (end - offset) - it->second.size();
      it->second.assign(bytes, 0, end - offset);
    }
    return;
  }
  m_assembly.append(bytes, m_recvNext - offset, end - m_recvNext);
  m_recvNext = end;
  // What came early and now joins on.
  while (!m_early.empty() && m_early.begin()->first <= m_recvNext) {
    auto first = m_early.begin();
    const uint64_t earlyEnd = first->first + first->second.size();
    if (earlyEnd > m_recvNext) {
      m_assembly.append(first->second, m_recvNext - first->first, earlyEnd - m_recvNext);
      m_recvNext = earlyEnd;
    }
    m_earlyBytes -= first->second.size();
    m_early.erase(first);
  }
  ExtractPackets();
}

void LayerLink::ExtractPackets() {
  size_t at = 0;
  while (m_assembly.size() - at >= kLengthBytes) {
    const size_t length = (static_cast<uint8_t>(m_assembly[at]) << 8) | static_cast<uint8_t>(m_assembly[at + 1]);
    if (m_assembly.size() - at < kLengthBytes + length) break;
    if (length <= kMaxPacket) {
      m_ready.push_back(m_assembly.substr(at + kLengthBytes, length));
      m_readyBytes += kLengthBytes + length;
      ++m_counters.packetsDelivered;
    } else {
      // Longer than any packet: a peer at fault. Its bytes are passed over, counted as consumed.
      m_consumed += kLengthBytes + length;
    }
    at += kLengthBytes + length;
  }
  m_assembly.erase(0, at);
}

ByteString LayerLink::TakePacket() {
  ByteString packet = std::move(m_ready.front());
  m_ready.pop_front();
  m_consumed += kLengthBytes + packet.size();
  m_readyBytes -= kLengthBytes + packet.size();
  // The limit has moved on by a good part of the buffer since we last gave it: tell the peer, which may be
  // waiting for it.
  if (m_consumed + kReceiveBufferBytes - m_advertised >= kReceiveBufferBytes / 4) m_ackDue = true;
  return packet;
}

void LayerLink::OnDamaged(size_t /*frameBytes*/, int64_t /*nowNs*/) {
  ++m_framesLost;
  ++m_counters.framesDamaged;
  m_sawDamage = true;
  // The sender learns of the loss (and may add parity) at once, not only with the next frame that comes
  // whole: on a line that damages every frame no other acknowledgement would come.
  m_ackDue = true;
}

}  // namespace ondrel::link::layer
