// Transmit path: SendPacket with the send window of four, retransmission and the enquiry timer.
#include <algorithm>
#include <optional>

#include "link/frames.h"
#include "link/frmOnd.h"
#include "link/frmOnd_internal.h"

namespace ondrel::link {

namespace {
// A wait for the output buffer to drain wakes no more often than this, even if the control cannot say when
// the bytes will have left.
constexpr int64_t kMinDrainWaitNs = platform::kNsPerMs;
constexpr int64_t kSendWaitNs = 30 * platform::kNsPerSecond;
// However often the peer asks for frames again, SendPacket's wait ends when none has been acknowledged for
// this long (or for kNoAckFrames full frames' time at the line rate, if longer: 36.7 minutes at 300 bit/s),
// counted from when what our output held at the last acknowledgement had left. The figure is a frame's own
// time (at the port's speed, or as our frames have been seen to leave when the line is slower), not how long
// they took to leave behind what was queued: a line that damages every frame while copies queue up would
// otherwise stretch the bound with every copy.
constexpr int64_t kNoAckWaitNs = 120 * platform::kNsPerSecond;
constexpr int64_t kNoAckFrames = 64;
}  // namespace

ByteString frmOnd::BuildDataFrame(const ByteString& packet, uint8_t seq) const {
  return link::BuildDataFrame(packet, seq, PrevSeq(m_recv.Next()));
}

ByteString frmOnd::BuildControlFrame(uint8_t type) const {
  return link::BuildControlFrame(type, PrevSeq(m_recv.Next()));
}

void frmOnd::Write(const ByteString& bytes, LineTrace::Resend resend) {
  // The guard silence around the escape of a hang-up is kept: nothing else goes to the modem then, or it
  // would not see the escape and would pass the hang-up command to the far end as data.
  if (m_phase == LinkPhase::kHangingUp) return;
  if (m_trace) m_trace->Sent(bytes, resend);
  if (m_options.ackEarly) {
    // Whether the output holds only control frames written since it was last empty.
    const bool control = bytes.size() == kControlFrameLength && static_cast<uint8_t>(bytes[0]) == kSYN;
    m_ack.onlyControlQueued = control && (m_ack.onlyControlQueued || m_comm.OutBufferCount() == 0);
  }
  m_comm.Output(bytes);
  // Every frame carries our acknowledgement number.
  m_ack.deliveredSinceAck = 0;
}

bool frmOnd::OutputFreeForData() const {
  const int queued = m_comm.OutBufferCount();
  // The acknowledgements the acknowledge-early policy sends would otherwise hold a sender back on every frame
  // that arrives; a data frame behind an ACK or two still queues behind no other data frame.
  return queued == 0 || (m_options.ackEarly && m_ack.onlyControlQueued &&
                         queued <= 2 * static_cast<int>(kControlFrameLength));
}

void frmOnd::TakeAcknowledgement(int16_t a) {
  if (!m_send.Acknowledge(a, [&](int slot) { m_tmrFrame[slot]->SetEnabled(false); })) return;
  m_handshake.step = HandshakeStep::kPeerPastHandshake;
}

bool frmOnd::FrameArriving() const {
  // A recogniser stuck in a frame whose bytes stopped coming long ago holds nothing back.
  const int64_t periodNs = static_cast<int64_t>(m_tmrFrame[0]->Interval()) * platform::kNsPerMs;
  return m_rx.InFrame() && m_loop.NowNs() - m_input.lastNs < periodNs;
}

void frmOnd::Retransmit(int slot, LineTrace::Resend why, bool restartTimer) {
  Write(BuildDataFrame(m_send.Slot(slot).Data, m_send.Slot(slot).Seq), why);
  ++m_counters.retransmissions;
  if (why == LineTrace::Resend::kTimeout) {
    ++m_counters.retransmissionsByTimeout;
  } else {
    ++m_counters.retransmissionsByNak;
  }
  StartFrameTimer(slot, restartTimer);
  // The frame carries our acknowledgement number: no delayed ACK is needed.
  m_tmrACK.SetEnabled(false);
}

void frmOnd::ResendDeferred() {
  for (int slot = 0; slot < 4; ++slot) {
    if (!m_send.Deferred(slot)) continue;
    // The peer answers ours by the first frame it begins after ours has arrived, or by its delayed ACK a
    // second later, queued behind the frame it is sending then: a frame begun before that cannot answer
    // ours, so the retransmission waits for the next one.
    const int64_t answerDueNs =
        m_send.LeaveNs(slot) + static_cast<int64_t>(m_tmrACK.Interval()) * platform::kNsPerMs;
    if (m_input.frameStartNs < answerDueNs) continue;
    m_send.Defer(slot, false);
    if (!m_tmrFrame[slot]->Enabled()) continue;
    Retransmit(slot, LineTrace::Resend::kTimeout, true);
  }
}

void frmOnd::StartFrameTimer(int slot, bool restart) {
  // On a slow line a frame can take longer to leave than the whole period (a 1024-byte packet takes 35 s at
  // 300 bit/s): the period counts from when it can have left, so no copy is sent while the last one still
  // leaves.
  const int64_t drainNs = m_comm.OutputDrainNs();
  m_send.Leaves(slot, m_loop.NowNs() + drainNs);
  platform::Timer& timer = *m_tmrFrame[slot];
  if (!restart && timer.Enabled()) return;
  timer.RestartAfter(drainNs);
}

bool frmOnd::MaySendNow() const {
  return m_comm.PortOpen() && m_phase != LinkPhase::kHangingUp && m_calls.waiting.empty() && WindowHasRoom();
}

int64_t frmOnd::LayerHoldEndNs() const {
  // We offered the layer and came up without hearing the peer's offer (damaged, or the peer has none): our
  // first packets wait a little for the greeting of a peer that reads the layer, which comes once it is up
  // too. Sent by the exact protocol at once, they would hold every later packet behind them, and a line too
  // noisy for full exact frames never lets them through.
  if (!m_layer.on || !m_layer.link || LayerSending() || m_phase != LinkPhase::kUp) return 0;
  return m_layer.madeNs + 2 * platform::kNsPerSecond + LineNs(256);
}

bool frmOnd::WindowHasRoom() const {
  if (m_loop.NowNs() < LayerHoldEndNs()) return false;
  // Packets that went by the exact protocol before the peer was heard to read the layer's frames are
  // delivered first: the next packet goes by the layer only once they are acknowledged, or the peer could
  // queue it ahead of them.
  if (LayerSending()) return m_send.Count() == 0 && m_layer.link->MayQueue();
  return !m_send.Full() && OutputFreeForData();
}

void frmOnd::SendPacket(const ByteString& p, Answered done) {
  StartCall(Trapping(Sending(p)),
            [done = std::move(done)](std::optional<Done>, std::exception_ptr error) { done(error); });
}

Operation<Done> frmOnd::Sending(ByteString p) {
  if (!m_comm.PortOpen() || m_phase == LinkPhase::kHangingUp) Raise(kErrPortClosed);
  if (p.size() > kMaxPacketLength) Raise(kErrPacketTooLong);
  if (p.empty()) co_return Done{};

  // Wait for a free slot and an empty output buffer: data frames never queue up behind one another in the
  // driver, so an acknowledgement or NAK never waits behind more than one frame. The 30 s count from when
  // the bytes queued now can have left the port: on a slow line one frame alone takes longer.
  // A peer that acknowledges a frame meanwhile, asks for one again, or enquires, is responding: the count
  // starts again, from when what our output holds then can have left (the copies we send again behind an
  // answer to its enquiry can take longer than 30 s to leave on a slow line). So is a peer whose frame is
  // arriving (on a slow line its answer may queue behind a frame of its own that takes longer than 30 s):
  // the count starts when the frame has come. A NAK says that the peer is there, but not that anything gets
  // through: a line that damages every frame of ours and lets the 6-byte NAKs pass would restart the count
  // for ever. So the wait also ends when no frame has been acknowledged for a limit far beyond what a noisy
  // line takes to bring one through.
  // With the link layer, what its stream holds leaves before this packet does, as what the output holds.
  auto deadlineFromNow = [&](int64_t waitNs) {
    const int64_t layerNs =
        LayerSending() ? LineNs(static_cast<int64_t>(m_layer.link->BytesOutstanding())) : 0;
    return m_loop.NowNs() + m_comm.OutputDrainNs() + layerNs + waitNs;
  };
  const int64_t noAckWaitNs =
      std::max(kNoAckWaitNs, kNoAckFrames * std::max(FrameNs(), m_send.LongestFrameNs()));
  int64_t endNs = deadlineFromNow(kSendWaitNs);
  int64_t noAckEndNs = deadlineFromNow(noAckWaitNs);
  auto answersSoFar = [&] {
    return m_send.FramesAcknowledged() + m_send.AcksHeard() + m_send.NaksTaken() + m_counters.enqsReceived +
           m_counters.layerAcksReceived;
  };
  // The layer's acknowledgements that moved something count as acknowledged frames.
  auto acknowledgedSoFar = [&] { return m_send.FramesAcknowledged() + (m_layer.link ? m_layer.link->Progress() : 0); };
  uint64_t answers = answersSoFar();
  uint64_t acknowledged = acknowledgedSoFar();
  co_await WaitFor(
      true, [&] { return WindowHasRoom(); },
      [&] {
        if (answers != answersSoFar() || FrameArriving()) {
          answers = answersSoFar();
          endNs = deadlineFromNow(kSendWaitNs);
        }
        // A frame of the peer's heard while this wait was not looked at (a call nested in it ran the loop
        // until after the frame had come) counts as one seen arriving: the 30 s count from when it was last
        // heard.
        endNs = std::max(endNs, m_input.frameHeardNs + kSendWaitNs);
        if (acknowledged != acknowledgedSoFar()) {
          acknowledged = acknowledgedSoFar();
          noAckEndNs = deadlineFromNow(noAckWaitNs);
        }
        const int64_t untilNs = std::min(endNs, noAckEndNs);
        if (m_loop.NowNs() >= untilNs) Raise(kErrNotResponding);
        if (const int64_t holdNs = LayerHoldEndNs(); holdNs > m_loop.NowNs()) return std::min(untilNs, holdNs);
        // Only the output buffer holds us: sleep until it has drained at the line rate.
        if (!LayerSending() && !m_send.Full()) {
          return std::min(untilNs, m_loop.NowNs() + std::max(m_comm.OutputDrainNs(), kMinDrainWaitNs));
        }
        return untilNs;
      });

  if (LayerSending()) {
    m_layer.link->Queue(p);
    PumpLayer();
    co_return Done{};
  }
  const int slot = m_send.Add(p);
  const ByteString frame = BuildDataFrame(m_send.Slot(slot).Data, m_send.Slot(slot).Seq);
  const int64_t drainBeforeNs = m_comm.OutputDrainNs();
  Write(frame);
  // How long this frame itself takes to leave (not what it queued behind), as a full frame's time: the line
  // may be slower than the port's speed says (a device server, a paced pseudo-terminal).
  m_send.FrameLeft(m_comm.OutputDrainNs() - drainBeforeNs, static_cast<int64_t>(frame.size()));
  ++m_counters.dataFramesSent;
  StartFrameTimer(slot, true);
  // The frame just written carries the current acknowledgement number: no delayed ACK is needed.
  m_tmrACK.SetEnabled(false);
  m_send.Sent();
  co_return Done{};
}

void frmOnd::tmrFrame_Timer(int16_t index) {
  if (FrameArriving()) {
    // The peer is sending a frame (on a slow line it can take longer than the whole period) that may carry
    // its answer, or comes before the one that does: the retransmission waits until a frame the peer began
    // after ours had left has ended. Should none come, the next tick sends it.
    m_send.Defer(index, true);
    return;
  }
  m_send.Defer(index, false);
  try {
    Retransmit(index, LineTrace::Resend::kTimeout, true);
  } catch (...) {
    EndLinkOnFailure();
  }
}

void frmOnd::StartHandshake() {
  const bool running = m_tmrENQ.Enabled();
  EnterPhase(LinkPhase::kHandshake);
  if (running || !m_options.enquireAtOnce) return;
  SendEnquiry();
}

void frmOnd::SendEnquiry(bool behindAnswer) {
  // What waits in the output is dropped so that the enquiry goes at once, but not an answer to the peer's
  // enquiry that is still leaving: cut off, it is lost, and on a slow line the two ends' enquiries can fall
  // in the same phase every 3 s, so that neither end ever hears an answer.
  const bool clearing = m_loop.NowNs() >= m_handshake.answerLeftNs;
  // A frame of ours may be cut off in front of this enquiry: the first since the port opened may follow the
  // last bytes of a program that ran before us on it, and clearing the output may cut one off as it leaves.
  // The peer would read the enquiry as that frame's data; then it never learns that we started over, and an
  // acknowledgement of its own, sent meanwhile, makes our link with its old window. Enquiring at once, no
  // silence ends the frame first.
  const bool mayFollowCutFrame = !m_handshake.Enquired() || (clearing && m_comm.OutBufferCount() > 0);
  if (clearing) m_comm.ClearOutBuffer();
  if (m_options.enquireAtOnce && mayFollowCutFrame) Write(ByteString(kFrameBreak));
  OfferLayer();
  Write(BuildControlFrame(kENQ));
  // A new period of tmrENQ (or the handshake's first enquiry) starts the count of enquiries behind answers
  // afresh; one that follows our answer to the peer's is the period's one.
  if (behindAnswer) {
    m_handshake.step = HandshakeStep::kEnquiredBehindAnswer;
  } else if (m_handshake.step == HandshakeStep::kNoEnquiry ||
             m_handshake.step == HandshakeStep::kEnquiredBehindAnswer) {
    m_handshake.step = HandshakeStep::kEnquiring;
  }
  ++m_counters.enqsSent;
}

void frmOnd::tmrENQ_Timer() {
  try {
    SendEnquiry();
  } catch (...) {
    EndLinkOnFailure();
  }
}

}  // namespace ondrel::link
