// Transmit path: SendPacket with the send window of four, retransmission and the enquiry timer.
#include "link/frames.h"
#include "link/frmOnd.h"
#include "link/frmOnd_internal.h"

namespace ondrel::link {

namespace {
// A wait for the output buffer to drain wakes no more often than this, even if the control cannot say when
// the bytes will have left.
constexpr int64_t kMinDrainWaitNs = platform::kNsPerMs;
constexpr double kSendWaitSeconds = 30.0;
}  // namespace

ByteString frmOnd::BuildDataFrame(const ByteString& packet, uint8_t seq) const {
  return link::BuildDataFrame(packet, seq, PrevSeq(m_recvNext));
}

ByteString frmOnd::BuildControlFrame(uint8_t type) const {
  return link::BuildControlFrame(type, PrevSeq(m_recvNext));
}

void frmOnd::Write(const ByteString& bytes, LineTrace::Resend resend) {
  if (m_trace) m_trace->Sent(bytes, resend);
  m_comm.Output(bytes);
}

bool frmOnd::IsOutstanding(int16_t n) const {
  for (int16_t i = 0; i < m_sendCount; ++i) {
    if ((m_sendBase + i) % 8 == n) return true;
  }
  return false;
}

void frmOnd::SendPacket(const ByteString& p) {
  Trapped([&] {
    if (!m_comm.PortOpen()) Raise(kErrPortClosed);
    if (p.size() > kMaxPacketLength) Raise(kErrPacketTooLong);
    if (p.empty()) return;

    // Wait for a free slot and an empty output buffer: data frames never queue up behind one another in the
    // driver, so an acknowledgement or NAK never waits behind more than one frame.
    double start = m_loop.TimeOfDay();
    while (m_sendCount >= 4 || m_comm.OutBufferCount() > 0) {
      if (!m_comm.PortOpen()) Raise(kErrPortClosed);
      double now = m_loop.TimeOfDay();
      if (now >= start + kSendWaitSeconds) Raise(kErrNotResponding);
      if (now < start) start -= platform::kSecondsPerDay;
      int64_t deadline = DeadlineFor(m_loop, start + kSendWaitSeconds);
      if (m_sendCount < 4) {
        // Only the output buffer holds us: sleep until it has drained at the line rate.
        int64_t drainNs = std::max(m_comm.OutputDrainNs(), kMinDrainWaitNs);
        deadline = std::min(deadline, m_loop.NowNs() + drainNs);
      }
      m_loop.WaitUntil(deadline);
    }

    const int16_t k = static_cast<int16_t>(m_sendBase + m_sendCount);
    const int slot = k % 4;
    m_sendSlots[slot].Seq = static_cast<uint8_t>(k % 8);
    m_sendSlots[slot].Data = p;
    Write(BuildDataFrame(m_sendSlots[slot].Data, m_sendSlots[slot].Seq));
    ++m_counters.dataFramesSent;
    m_tmrFrame[slot]->SetEnabled(true);
    // The frame just written carries the current acknowledgement number: no delayed ACK is needed.
    m_tmrACK.SetEnabled(false);
    ++m_sendCount;
  });
}

void frmOnd::tmrFrame_Timer(int16_t index) {
  try {
    Write(BuildDataFrame(m_sendSlots[index].Data, m_sendSlots[index].Seq), LineTrace::Resend::kTimeout);
    ++m_counters.retransmissions;
    ++m_counters.retransmissionsByTimeout;
    m_tmrACK.SetEnabled(false);
  } catch (...) {
    Disconnect();
  }
}

void frmOnd::tmrENQ_Timer() {
  try {
    m_comm.ClearOutBuffer();
    Write(BuildControlFrame(kENQ));
    ++m_counters.enqsSent;
  } catch (...) {
    Disconnect();
  }
}

}  // namespace ondrel::link
