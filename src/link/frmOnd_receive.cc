// Receive path: the byte recogniser, frame processing, acknowledgement, NAK, enquiry answers, modem result
// lines, the carrier event and GetPacket.
#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "link/frames.h"
#include "link/frmOnd.h"
#include "link/frmOnd_internal.h"

namespace ondrel::link {

namespace {

// The leading number of a text, skipping leading blanks; 0 when it begins with no digit or the number is
// beyond the 32-bit range: either way the text cannot be read as a speed.
int32_t LeadingNumber(const ByteString& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > INT32_MAX) return 0;
  }
  return static_cast<int32_t>(value);
}

}  // namespace

void frmOnd::MSComm1_OnComm() {
  const int16_t event = m_comm.CommEvent();
  if (event == serial::kComEvReceive) {
    ByteString input;
    try {
      input = m_comm.Input();
    } catch (...) {
      EndLinkOnFailure();
      return;
    }
    const int64_t nowNs = m_loop.NowNs();
    m_input.previousNs = m_input.lastNs;
    m_input.lastNs = nowNs;
    m_readEnded = false;
    if (m_layer.reader) {
      // The layer's frames are taken out first; the rest is the exact protocol's and modem text.
      m_layer.reader->Take(input, nowNs);
      if (m_readEnded) return;
      PumpLayer();
    } else if (!TakeExactBytes(input, nowNs)) {
      return;
    }
    // A frame of the layer is being read: its next bytes are read together too (the layer is never on
    // without the tuned policies' reasons for it; each read costs a wake of this process).
    const bool layerFrameBegun = m_layer.reader && m_layer.reader->BufferedBytes() > 0;
    if ((m_options.coalesceInput && m_rx.InFrame()) || layerFrameBegun) {
      // A frame is being assembled: its next bytes are read together, a few byte times from now.
      constexpr int64_t kBytesToWaitFor = 64;
      const int32_t bps = m_config.Speed > 0 ? m_config.Speed : 19200;
      m_comm.HoldInput(std::min(kInputHoldMaxNs, kBytesToWaitFor * 10 * platform::kNsPerSecond / bps));
    }
  } else if (event == serial::kComEvCD) {
    bool carrier = true;
    try {
      carrier = m_comm.CDHolding();
    } catch (...) {
      carrier = false;
    }
    if (!carrier && m_linkEvent.IsUp()) {
      DisconnectNow();
      m_lineEndReason = "the carrier was lost";
    }
  }
}

bool frmOnd::TakeExactBytes(std::string_view input, int64_t nowNs) {
  {
    const uint64_t disconnectsBefore = m_counters.disconnects;
    // The bytes of one read came off the line one after another, the last by now. Read late (this process or
    // a device server was not scheduled), they come together, and giving them all the time of the read would
    // make the delay look like silence inside a frame and cut off a good one: each is given the time it can
    // have come at the line rate, though not before the previous read.
    const int64_t byteNs = LineNs(1);
    int64_t bytesAfter = static_cast<int64_t>(input.size());
    for (unsigned char c : input) {
      --bytesAfter;
      const int64_t byteTimeNs = std::max(m_input.previousNs, nowNs - bytesAfter * byteNs);
      try {
        const RecogniserState before = m_rx.State();
        const Recognition r = m_rx.Take(c, byteTimeNs);
        // The peer is sending: what SendPacket's wait counts its 30 s from, however late it looks.
        if (m_rx.InFrame() || r.what == Recognised::kFrame) m_input.frameHeardNs = nowNs;
        // The SYN came after the previous input, perhaps long before this event delivered it.
        if (m_rx.State() == RecogniserState::kSecondSyn) m_input.frameStartNs = m_input.previousNs;
        if (r.what == Recognised::kFrame) {
          CompleteFrame(m_rx.Frame());
        } else if (r.what == Recognised::kTextLine) {
          if (m_trace) m_trace->TextReceived(m_rx.Text());
          if (m_linkEvent.IsWaiting()) HandleResultLine(m_rx.TakeText());
        } else if (r.what == Recognised::kDropped && r.why != DropReason::kSilence &&
                   (before == RecogniserState::kSequenceNumber || before == RecogniserState::kData ||
                    before == RecogniserState::kAfterDle)) {
          // A data frame broke as it came: damaged as surely as one with a wrong check value.
          DamagedFrame(m_rx.Frame(), true);
        }
        // A frame has ended (whole or broken off as it came): retransmissions held back for it may go now.
        // One cut off by silence ended long ago.
        const bool frameEnded =
            r.what == Recognised::kFrame || (r.what == Recognised::kDropped && r.why != DropReason::kSilence);
        if (m_send.AnyDeferred() && frameEnded) ResendDeferred();
      } catch (...) {
        // Only failures with positive numbers (run-time and serial control errors) end the event.
        if (base::CurrentErrorNumber() > 0) {
          EndLinkOnFailure();
          return false;
        }
      }
      if (m_counters.disconnects != disconnectsBefore) return false;
    }
  }
  return true;
}

void frmOnd::CompleteFrame(const ByteString& frame) {
  const bool good = CalcCRC(frame) == 0;
  if (m_trace) m_trace->Received(frame, good);
  if (good) {
    // The recogniser has given up on any data frame longer than a packet before it got here.
    ++m_counters.framesReceived;
    ProcessFrame(frame);
  } else {
    DamagedFrame(frame, false);
  }
}

void frmOnd::DamagedFrame(const ByteString& f, bool broken) {
  ++m_counters.badFrames;
  if (broken && m_trace) m_trace->BrokenReceived(f);
  if (broken && !m_options.nakBrokenFrames) return;
  // Until our enquiry is answered a damaged frame belongs to a link we have not joined (the peer's old one,
  // after we started over): a NAK would carry our new acknowledgement number, which the peer would take as
  // acknowledging its frame of that number, a frame we never held.
  if (HandshakeRunning()) return;
  if (f.size() > kControlFrameLength) ShowPeerWeReadTheLayer();
  // A damaged data frame whose header names the frame we wait for is most likely its retransmission.
  NakGap(f.size() > 4 && static_cast<uint8_t>(f[3]) == kNUL && static_cast<uint8_t>(f[4]) == m_recv.Next());
}

void frmOnd::ShowPeerWeReadTheLayer() {
  // The peer offered the layer, and we send by it, but its packets come by the exact protocol: it did not
  // hear our offer (damaged on the way with every enquiry and answer it came with), and ignored, on a line
  // noisy enough for the layer to matter, its full frames might hardly ever get through. A frame of the layer
  // naming it tells it that we read them: an acknowledgement, one per frame of its, is the smallest.
  if (!LayerSending() || m_phase != LinkPhase::kUp) return;
  m_layer.link->AckNow();
  PumpLayer();
}

void frmOnd::NakGap(bool mayBeResend) {
  // Frames held back for a full queue are no gap: asking for them again would only bring more copies.
  if (WaitingForQueue()) return;
  if (!m_options.nakGapOnce) {
    SendNAK();
    return;
  }
  if (m_ack.nakGap == m_recv.Next() && m_nakHold.Enabled() && !mayBeResend) {
    ++m_counters.naksHeld;
    return;
  }
  if (m_ack.nakGap != m_recv.Next()) m_ack.nakRepeats = 0;
  SendNAK();
  m_ack.nakGap = m_recv.Next();
  m_nakHold.RestartAfter(NakHoldNs());
}

int64_t frmOnd::NakHoldNs() const {
  // Our NAK leaves behind what our output holds; the peer may be sending a frame that its retransmission
  // queues behind; then the retransmission itself. Frames are taken at their usual length (a 1024-byte
  // packet), and the latency of a modem pair is allowed for.
  constexpr int64_t kLatencyNs = 100 * platform::kNsPerMs;
  return m_comm.OutputDrainNs() + 2 * FrameNs() + kLatencyNs;
}

int64_t frmOnd::FrameNs() const {
  return LineNs(static_cast<int64_t>(kFullFrameLength));
}

int64_t frmOnd::LineNs(int64_t bytes) const {
  int32_t bps = m_config.Speed;
  if (m_connectSpeed > 0 && m_connectSpeed < bps) bps = m_connectSpeed;
  if (bps <= 0) bps = 300;
  return bytes * 10 * platform::kNsPerSecond / bps;
}

void frmOnd::NakHoldExpired() {
  m_nakHold.SetEnabled(false);
  // The gap is still open while frames behind it wait: ask again, a few times at most (the peer's own
  // retransmission timer takes over after that, as on a silent line).
  constexpr int kMaxRepeats = 3;
  if (m_ack.nakGap != m_recv.Next() || !m_recv.AnyHeld() || WaitingForQueue() ||
      m_ack.nakRepeats >= kMaxRepeats || !m_comm.PortOpen())
    return;
  ++m_ack.nakRepeats;
  try {
    SendNAK();
    m_nakHold.RestartAfter(NakHoldNs());
  } catch (...) {
    EndLinkOnFailure();
  }
}

void frmOnd::AcknowledgeEarly(int delivered) {
  if (!m_options.ackEarly || delivered == 0) return;
  m_ack.deliveredSinceAck += delivered;
  if (m_ack.deliveredSinceAck >= 2 || (m_options.ackWhenIdle && m_comm.OutBufferCount() == 0)) {
    SendACK();
    ++m_counters.acksEarly;
    m_tmrACK.SetEnabled(false);
  }
}

void frmOnd::SendNAK() {
  Write(BuildControlFrame(kNAK));
  ++m_counters.naksSent;
  m_tmrACK.SetEnabled(false);
}

void frmOnd::SendACK() {
  Write(BuildControlFrame(kACK));
  ++m_counters.acksSent;
}

void frmOnd::EnableAckTimer() {
  if (m_options.restartAckTimer) {
    m_tmrACK.Restart();
  } else {
    m_tmrACK.SetEnabled(true);
  }
}

void frmOnd::ProcessFrame(const ByteString& frame) {
  const int16_t a = static_cast<uint8_t>(frame[2]);
  const uint8_t type = static_cast<uint8_t>(frame[3]);
  // An offer of the layer belongs to the enquiry or answer right behind it: the peer that sent that frame
  // reads the layer's frames.
  const std::optional<uint32_t> offer = std::exchange(m_layer.pendingOffer, std::nullopt);
  if (offer && (type == kENQ || type == kACK) && m_phase != LinkPhase::kUp) m_layer.peerNonce = offer;
  if (type == kENQ) {
    AnswerEnquiry(a, offer);
    return;
  }
  if (type == kACK && offer && a == PrevSeq(0) && m_phase == LinkPhase::kUp && LayerSending() &&
      m_layer.link->Ids().to != *offer) {
    // An answer with an offer of a nonce other than our link's peer's: the peer started a new link, with our
    // nonce, on an enquiry of ours or of its own (our frames to its old nonce are dropped as stale there, for
    // ever). Its new link holds nothing of ours: what was outstanding is dropped, as on any start-over, and
    // our nonce stays the one it names.
    PeerStartedOver(std::nullopt, false);
    m_layer.peerNonce = offer;
    NewLayerLink(offer);
    return;
  }
  // Until our enquiry is answered, data and NAK frames belong to a link the peer had before it heard from us
  // (the frames of an old link still on their way after the peer started over): taking them would put old
  // packets into the new link's window. A peer already up sends its frames again when our enquiry reaches it.
  if (HandshakeRunning() && (type == kNUL || type == kNAK)) return;

  // Acknowledgement intake: free every outstanding frame up to and including a.
  TakeAcknowledgement(a);

  switch (type) {
    case kNUL: {
      m_handshake.step = HandshakeStep::kPeerPastHandshake;
      ShowPeerWeReadTheLayer();
      const int16_t s = static_cast<uint8_t>(frame[4]);
      if (s != m_recv.Next()) {
        if (m_options.ackDuplicates && !m_recv.Contains(s)) {
          // A frame we already hold (its acknowledgement was lost or is still on its way): a NAK would ask
          // for the frame after the acknowledged one, which is usually in flight, and start a storm of
          // resends.
          SendACK();
          m_tmrACK.SetEnabled(false);
        } else {
          NakGap(false);
        }
      }
      if (m_recv.Hold(s, ExtractData(frame))) {
        const int delivered = DeliverInOrder();
        if (WaitingForQueue()) ++m_counters.framesHeldForQueue;
        EnableAckTimer();
        if (delivered > 0 && m_recv.AnyHeld() && !WaitingForQueue() && m_options.nakGapOnce) {
          // Frames wait behind the new m_recvNext, so its frame was lost or damaged (a line keeps its
          // order): the NAK asks for it and acknowledges what was just delivered.
          NakGap(false);
        } else {
          AcknowledgeEarly(delivered);
        }
      }
      break;
    }
    case kNAK: {
      const int16_t n = NextSeq(a);
      if (m_send.IsOutstanding(n)) {
        m_send.NakTaken();
        Retransmit(n % 4, LineTrace::Resend::kNak, m_options.restartFrameTimerOnNak);
      }
      break;
    }
    case kACK:
      m_send.AckHeard();
      // The answer to our enquiry says that the peer holds nothing of ours (7): it has not taken a frame of
      // this link, which has sent none yet. An ACK of another frame belongs to the peer's link with the end
      // we were before we started over, and answers nothing.
      if (HandshakeRunning() && m_handshake.Enquired() && a == PrevSeq(0)) {
        // The peer answered our enquiry: the link is up.
        EnterPhase(LinkPhase::kUp);
      }
      break;
    default:
      break;
  }
}

void frmOnd::AnswerEnquiry(int16_t a, std::optional<uint32_t> offer) {
  ++m_counters.enqsReceived;
  // A link being hung up answers nothing: the modem needs its silence, and its unsent escape must stay
  // queued.
  if (m_phase == LinkPhase::kHangingUp) return;
  // A peer sends enquiries only while it makes a link. Its acknowledgement number says what it holds of ours:
  // 7 is nothing (its window starts afresh), anything else is taken as any acknowledgement is.
  const bool holdsNothing = a == PrevSeq(0);
  // An offer of the layer with a nonce other than our link's peer's: that peer has started over, whatever
  // it has shown of its handshake.
  const bool newPeerNonce =
      offer && m_phase == LinkPhase::kUp && LayerSending() && m_layer.link->Ids().to != *offer;
  // No offer, while our packets go by the layer: the peer makes a link without it now (it started over with
  // the layer off), or its offer was damaged on the way. Kept, our layer link would send to a peer that no
  // longer reads its frames for ever, with everything queued behind; so the link starts over (what was
  // outstanding is dropped: it may have been delivered), and should the peer still read the layer, the frames
  // it writes to the nonce we leave tell us so (TellNewNonce).
  // Not an enquiry of the handshake that made our link, though: an end that enquires at once sends one right
  // behind its answer, and on a noisy line its offer is damaged as often as not. A program started again
  // takes longer than an enquiry period to enquire.
  const bool handshakeEnquiry =
      m_loop.NowNs() - m_layer.madeNs < static_cast<int64_t>(m_tmrENQ.Interval()) * platform::kNsPerMs + 2 * FrameNs();
  const bool peerLeftLayer =
      !offer && m_phase == LinkPhase::kUp && LayerSending() && (m_handshake.PeerPast() || !handshakeEnquiry);
  // The offer of the very nonce our link names: a peer that starts over draws a new one, so this is its
  // handshake of our link still going on (our answer has not reached it), though it may have acknowledged our
  // layer's frames already: it reads them from the moment it heard our offer.
  const bool sameLayerLink =
      offer && m_phase == LinkPhase::kUp && LayerSending() && m_layer.link->Ids().to == *offer;
  if (holdsNothing && !sameLayerLink && (m_handshake.PeerPast() || newPeerNonce || peerLeftLayer)) {
    // It was up with us and holds nothing now: it has started over (its client disconnected alone, its
    // program restarted). Its numbering is back at 0, so is ours.
    m_layer.leftNonce = peerLeftLayer && !m_handshake.PeerPast() ? m_layer.nonce : 0;
    m_layer.leftPeer = m_layer.leftNonce != 0 ? m_layer.link->Ids().to : 0;
    PeerStartedOver(offer, true);
  } else {
    if (!holdsNothing) TakeAcknowledgement(a);
    if (offer && m_phase == LinkPhase::kUp && m_layer.link && !m_layer.link->Sending()) {
      // The peer's offer, whose copy with the answer that brought us up was damaged on the way: our link
      // only received (and has taken nothing, or it would name the peer), and our packets went by the exact
      // protocol, on a line that may be too noisy for it. They go by the layer from now on, once the ones
      // outstanding are acknowledged.
      m_layer.peerNonce = offer;
      NewLayerLink(offer);
    }
  }
  // A peer finishing its handshake drops whatever of ours comes before our answer.
  const bool peerJoining = holdsNothing && !HandshakeRunning();
  bool cut = false;
  if (peerJoining && m_options.answerAheadOfData) {
    for (int16_t i = 0; i < m_send.Count() && !cut; ++i) {
      const int slot = m_send.SlotOf(i);
      cut = m_send.LeaveNs(slot) > m_loop.NowNs() && !m_send.LastCopyWentBehindAnswer(slot, m_loop.NowNs());
    }
    if (cut) {
      // What our output holds is of no use to the peer before our answer, and on a slow line the frame still
      // leaving would hold the answer back for as long as it takes.
      m_comm.ClearOutBuffer();
      Write(ByteString(kFrameBreak));
    }
  }
  OfferLayer();
  SendACK();
  m_handshake.answerLeftNs = m_loop.NowNs() + m_comm.OutputDrainNs();
  if (m_options.enquireAtOnce && HandshakeRunning() &&
      m_handshake.step != HandshakeStep::kEnquiredBehindAnswer) {
    // The peer is there now, and ours went unanswered: ask at once instead of at the next tick. Once per
    // period, so that two ends enquiring at once do not answer each other for ever.
    SendEnquiry(true);
  }
  if (peerJoining) {
    // A peer finishing its handshake has dropped whatever we sent before our answer reached it (it was not
    // ours to take yet): send the outstanding frames again behind the answer rather than after 10 s.
    for (int16_t i = 0; i < m_send.Count(); ++i) {
      const int slot = m_send.SlotOf(i);
      // A copy still leaving that went out behind an earlier answer arrives after that answer, once the
      // peer is up: another one would only lengthen the queue (on a slow line every enquiry of the peer's
      // handshake would add a frame's worth, and hold the answers to its later enquiries back behind them).
      // Any other copy still leaving is ahead of this answer: the peer, still making its link, drops it.
      // Cut off, every copy goes again.
      if (!cut && m_send.LastCopyWentBehindAnswer(slot, m_loop.NowNs())) continue;
      // Asked for by the peer, as by a NAK.
      Retransmit(slot, LineTrace::Resend::kNak, true);
      m_send.WentBehindAnswer(slot);
    }
  }
}

void frmOnd::ResetWindows() {
  EndLayerLink();
  m_tmrACK.SetEnabled(false);
  for (auto& timer : m_tmrFrame) timer->SetEnabled(false);
  m_nakHold.SetEnabled(false);
  m_ack.nakGap = Acknowledgements::kNoGap;
  m_ack.deliveredSinceAck = 0;
  m_send.Reset();
  m_recv.Reset();
}

void frmOnd::PeerStartedOver(std::optional<uint32_t> offer, bool newNonce) {
  ++m_counters.peerRestarts;
  // The frames still outstanding went to the peer's old link: it may have delivered them without yet saying
  // so, and sending them again could deliver them twice. They are dropped.
  m_counters.packetsAbandoned += PacketsOutstanding();
  // Unsent bytes of the old numbering must not reach the new link, where they would fill its window.
  m_comm.ClearOutBuffer();
  ResetWindows();
  m_handshake.step = HandshakeStep::kAnswered;
  if (m_layer.on && newNonce) {
    // A new link of the layer: a nonce of ours of its own, which the peer hears in our answer, and the
    // peer's from the offer before its enquiry (none: it started over without the layer).
    m_layer.nonce = static_cast<uint32_t>(m_layer.random()) | 1u;
    m_layer.peerNonce = offer;
    NewLayerLink(offer);
  }
}

void frmOnd::tmrACK_Timer() {
  try {
    SendACK();
    m_tmrACK.SetEnabled(false);
  } catch (...) {
    EndLinkOnFailure();
  }
}

void frmOnd::HandleResultLine(const ByteString& line) {
  struct Word {
    const char* text;
    std::optional<ModemResult> result;
  };
  // Searched in this order; the first word found decides. CONNECT has no result of its own: it starts the
  // handshake.
  static constexpr Word kWords[] = {{"OK", ModemResult::kOk},
                                    {"CONNECT", std::nullopt},
                                    {"NO CARRIER", ModemResult::kNoCarrier},
                                    {"ERROR", ModemResult::kError},
                                    {"NO DIAL", ModemResult::kNoDialTone},
                                    {"BUSY", ModemResult::kBusy},
                                    {"NO ANSWER", ModemResult::kNoAnswer},
                                    {"TIMEOUT", ModemResult::kModemTimeout}};
  for (const Word& word : kWords) {
    const size_t pos = line.find(word.text);
    if (pos == ByteString::npos) continue;
    if (word.result) {
      m_linkEvent = LinkEventValue::Result(*word.result);
      return;
    }
    // The speed follows the word and one separating character; a rest shorter than 4 characters is too short
    // for a speed, and the modem is taken to run at 300.
    const size_t restAt = pos + std::strlen(word.text) + 1;
    const ByteString rest = restAt < line.size() ? line.substr(restAt) : ByteString();
    m_connectSpeed = rest.size() < 4 ? 300 : LeadingNumber(rest);
    StartHandshake();
    m_window.SetStatusText("Connecting...");
    return;
  }
}

void frmOnd::MakeRoomInQueue() {
  const int delivered = DeliverInOrder();
  if (delivered == 0) return;
  // The packets now delivered are acknowledged as any others; the packet being taken must reach the client
  // whatever becomes of that acknowledgement, so a failing write ends the link here and not the call.
  EnableAckTimer();
  try {
    AcknowledgeEarly(delivered);
  } catch (...) {
    EndLinkOnFailure();
  }
}

ByteString frmOnd::GetPacket() {
  return Trapped([&]() -> ByteString {
    if (!m_comm.PortOpen()) Raise(kErrPortClosed);
    platform::Variant item = m_recv.Queue().Remove();
    if (item.IsEmpty() || item.IsNull()) return ByteString();
    if (WaitingForQueue()) MakeRoomInQueue();
    if (m_layer.link || !m_layer.backlog.empty()) {
      DeliverLayerPackets();
      // The room made may let the peer send again: the acknowledgement that says so goes now.
      PumpLayer();
    }
    return item.AsString();
  });
}

void frmOnd::WaitPacket(int32_t timeOut, PacketAnswer done) {
  Trapped([&] {
    if (timeOut < 0 || timeOut > kMaxPacketWaitMs) Raise(kErrInvalidProperty);
    if (!m_comm.PortOpen()) Raise(kErrPortClosed);
  });
  if (timeOut == 0 || (m_packetWaiters.empty() && QueuedPackets() > 0)) {
    done(GetPacket(), nullptr);
    return;
  }
  const uint64_t id = ++m_nextWaiterId;
  PacketWaiter& w = m_packetWaiters.emplace_back();
  w.id = id;
  w.done = std::move(done);
  w.timeOutCall = m_loop.CallAfter(int64_t{timeOut} * 1000 * 1000, [this, id] {
    for (auto it = m_packetWaiters.begin(); it != m_packetWaiters.end(); ++it) {
      if (it->id != id) continue;
      PacketAnswer answer = std::move(it->done);
      m_packetWaiters.erase(it);
      answer(ByteString(), nullptr);
      return;
    }
  });
}

void frmOnd::AnswerPacketWaiters() {
  while (!m_packetWaiters.empty()) {
    const PacketWaiter& first = m_packetWaiters.front();
    const bool linkEnded = !m_comm.PortOpen() || first.linkEnded;
    if (!linkEnded && QueuedPackets() == 0) return;
    m_loop.Cancel(first.timeOutCall);
    PacketAnswer answer = std::move(m_packetWaiters.front().done);
    m_packetWaiters.pop_front();
    // Taken off the list first: the answer and GetPacket may come back here.
    ByteString packet;
    std::exception_ptr error;
    try {
      if (linkEnded) Trapped([] { Raise(kErrPortClosed); });
      packet = GetPacket();
    } catch (...) {
      error = std::current_exception();
    }
    const std::weak_ptr<bool> alive = m_alive;
    answer(std::move(packet), error);
    if (alive.expired()) return;
  }
}

}  // namespace ondrel::link
