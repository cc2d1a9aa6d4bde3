// The engine's side of the link layer: the offer that rides with the handshake, the reader that takes the
// layer's frames out of the line and hands the rest to the exact protocol's recogniser, the link of the layer
// that each agreed link (and each start-over of the peer) gets, and the pump that writes its frames while
// the output has room. The layer's own rules (streams, repeats, parity, frame length) are in link/layer/.
#include <algorithm>
#include <cstdio>

#include "link/frmOnd.h"
#include "link/frmOnd_internal.h"

namespace ondrel::link {

namespace {

std::string Hex32(uint32_t v) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", v);
  return text;
}

}  // namespace

void frmOnd::StartLayerOnPort() {
  EndLayerLink();
  m_layer.on = m_config.LinkLayer != 0;
  m_layer.pendingOffer.reset();
  m_layer.peerNonce.reset();
  m_layer.leftNonce = 0;
  m_layer.leftPeer = 0;
  if (!m_layer.on) {
    m_layer.reader.reset();
    return;
  }
  // A nonce of 0 names no link: frames of a link whose peer never offered carry it.
  do {
    m_layer.nonce = static_cast<uint32_t>(m_layer.random());
  } while (m_layer.nonce == 0);
  layer::FrameReader::Sink sink;
  sink.passOn = [this](std::string_view bytes) {
    if (!m_readEnded) m_readEnded = !TakeExactBytes(bytes, m_input.lastNs);
  };
  sink.offer = [this](uint32_t nonce) { m_layer.pendingOffer = nonce; };
  sink.data = [this](const layer::DataFrame& frame, size_t repaired, size_t frameBytes) {
    if (m_readEnded) return;
    if (m_trace) {
      m_trace->LayerReceived("LDATA pos " + std::to_string(frame.offset) + " len " +
                             std::to_string(frame.bytes.size()) + " repaired " + std::to_string(repaired));
    }
    m_counters.layerBytesRepaired += repaired;
    layer::LayerLink* link = LayerLinkFor(frame.ids);
    if (!link) return;
    link->OnData(frame, repaired, frameBytes, m_loop.NowNs());
    DeliverLayerPackets();
    PumpLayer();
    if (repaired > 0) ShowLayerStatus();
  };
  sink.ack = [this](const layer::AckFrame& frame, size_t repaired, size_t) {
    if (m_readEnded) return;
    if (m_trace) {
      m_trace->LayerReceived("LACK received " + std::to_string(frame.received) + " limit " +
                             std::to_string(frame.limit) + " ranges " + std::to_string(frame.ranges.size()) +
                             " repaired " + std::to_string(repaired));
    }
    m_counters.layerBytesRepaired += repaired;
    layer::LayerLink* link = LayerLinkFor(frame.ids);
    if (!link) return;
    ++m_counters.layerAcksReceived;
    const uint64_t before = link->Counters().peerBytesRepaired;
    link->OnAck(frame, m_loop.NowNs());
    m_counters.layerPeerBytesRepaired += link->Counters().peerBytesRepaired - before;
    PumpLayer();
  };
  sink.damaged = [this](size_t frameBytes) {
    if (m_readEnded) return;
    if (m_trace) m_trace->LayerReceived("LDAMAGED len " + std::to_string(frameBytes));
    ++m_counters.layerFramesDamaged;
    if (m_layer.link) m_layer.link->OnDamaged(frameBytes, m_loop.NowNs());
  };
  m_layer.reader.emplace(std::move(sink));
  // A frame cut off is given up after a pause no sender makes inside one: a few frames' time of the line's
  // bytes would be too long on a slow line, where the reader holds back what follows meanwhile.
  m_layer.reader->SetSilenceNs(std::max<int64_t>(500 * platform::kNsPerMs, LineNs(256)));
  // A marker and its head come at the line rate; a pty, a device server or a busy machine may split them by
  // some ms.
  m_layer.reader->SetMarkerWaitNs(std::max<int64_t>(50 * platform::kNsPerMs, LineNs(24)));
}

void frmOnd::OfferLayer() {
  if (!m_layer.on) return;
  const ByteString offer = layer::EncodeOffer(m_layer.nonce);
  if (m_phase == LinkPhase::kHangingUp) return;
  if (m_trace) m_trace->LayerSent("OFFER nonce " + Hex32(m_layer.nonce));
  m_comm.Output(offer);
  ++m_counters.layerOffers;
}

void frmOnd::EndLayerLink() {
  m_layerTimer.SetEnabled(false);
  if (!m_layer.link) return;
  // Packets complete and acknowledged to the peer are ours to deliver, whatever becomes of the link.
  while (m_layer.link->HasPacket()) m_layer.backlog.push_back(m_layer.link->TakePacket());
  m_layer.link.reset();
}

void frmOnd::NewLayerLink(std::optional<uint32_t> peer) {
  EndLayerLink();
  if (!m_layer.on) return;
  const bool sending = peer.has_value();
  m_layer.madeNs = m_loop.NowNs();
  m_layer.link = std::make_unique<layer::LayerLink>(layer::LinkIds{m_layer.nonce, peer.value_or(0)}, sending,
                                                    m_config.Speed, m_loop.NowNs());
  if (sending) ++m_counters.layerLinks;
  ShowLayerStatus();
  // A client that waits to send until it may (MaySendNow) is woken when the wait for the peer's greeting
  // ends.
  if (const int64_t holdEndNs = LayerHoldEndNs(); holdEndNs > 0) m_loop.CallAt(holdEndNs + 1, [] {});
}

layer::LayerLink* frmOnd::LayerLinkFor(const layer::LinkIds& ids) {
  // Frames for another nonce of ours went to a link we have left (we started over, or the peer did and we
  // have a new nonce for it since).
  if (!m_layer.on || ids.to != m_layer.nonce || ids.from == 0 || m_phase == LinkPhase::kHangingUp) {
    ++m_counters.layerFramesStale;
    TellNewNonce(ids);
    return nullptr;
  }
  if (!LayerSending() || m_layer.link->Ids().to != ids.from) {
    // The peer read our offer (the frame names our nonce) and reads the layer's frames: a peer we know by
    // another nonce has started over and heard our offer in our answer (its own was lost), and what we held
    // for its old link is no more its to take.
    if (LayerSending() && m_phase == LinkPhase::kUp) {
      PeerStartedOver(std::nullopt, false);
    }
    NewLayerLink(ids.from);
  }
  // A peer that sends us frames of the layer is past its handshake: an enquiry from it means it started
  // over.
  if (m_phase == LinkPhase::kUp) m_handshake.step = HandshakeStep::kPeerPastHandshake;
  return m_layer.link.get();
}

void frmOnd::TellNewNonce(const layer::LinkIds& ids) {
  // The peer whose enquiry without an offer made us leave our link still writes to it: it reads the layer
  // (that enquiry was its handshake's, the offer damaged on the way) and has not heard the nonce our answer
  // offered. Our enquiry, holding nothing and with the offer again, is a start-over to it, and both ends meet
  // on new nonces. At most one per enquiry period, however many of its frames come meanwhile.
  if (!m_layer.on || m_layer.leftNonce == 0 || ids.to != m_layer.leftNonce || ids.from != m_layer.leftPeer ||
      m_phase != LinkPhase::kUp || m_recv.Next() != 0 || LayerSending())
    return;
  const int64_t nowNs = m_loop.NowNs();
  if (m_layer.leftToldNs != 0 && nowNs - m_layer.leftToldNs < 3 * platform::kNsPerSecond) return;
  m_layer.leftToldNs = nowNs;
  try {
    OfferLayer();
    Write(BuildControlFrame(kENQ));
    ++m_counters.enqsSent;
  } catch (...) {
    EndLinkOnFailure();
  }
}

void frmOnd::WriteLayer(const layer::Outgoing& frame) {
  if (m_trace) {
    if (frame.type == layer::FrameType::kAck) {
      m_trace->LayerSent("LACK received " + std::to_string(frame.position) + " parity " +
                         std::to_string(frame.parity));
    } else {
      m_trace->LayerSent("LDATA pos " + std::to_string(frame.position) + " len " +
                         std::to_string(frame.length) + " parity " + std::to_string(frame.parity) +
                         (frame.repeat ? " resend" : ""));
    }
  }
  m_comm.Output(frame.bytes);
  if (frame.type == layer::FrameType::kAck) {
    ++m_counters.layerAcksSent;
  } else {
    ++m_counters.layerDataFramesSent;
    if (frame.repeat) ++m_counters.layerFramesResent;
  }
}

void frmOnd::LayerTimer() {
  PumpLayer();
  if (!m_layer.reader || !m_comm.PortOpen() || m_layer.reader->DeadlineNs() < 0 ||
      m_layer.reader->DeadlineNs() > m_loop.NowNs()) {
    return;
  }
  // The reader's silence has passed: a frame cut off on its way is given up, and what followed it read. Not
  // before the loop has looked at the port once more: a process that was not scheduled for a while finds
  // its timers due and the bytes that came meanwhile not yet read, and would cut off a frame that is whole.
  const std::weak_ptr<bool> alive = m_alive;
  m_loop.CallAfter(0, [this, alive] {
    if (alive.expired() || !m_layer.reader || !m_comm.PortOpen()) return;
    m_readEnded = false;
    m_layer.reader->Idle(m_loop.NowNs());
    PumpLayer();
    // A frame read after its silence may have brought packets someone waits for.
    if (!m_packetWaiters.empty()) AnswerPacketWaiters();
  });
}

void frmOnd::PumpLayer() {
  layer::LayerLink* link = m_layer.link.get();
  const int64_t readerNs = m_layer.reader && m_comm.PortOpen() ? m_layer.reader->DeadlineNs() : -1;
  if (!link || !m_comm.PortOpen() || m_phase == LinkPhase::kHangingUp) {
    if (readerNs < 0) {
      m_layerTimer.SetEnabled(false);
    } else {
      m_layerTimer.RestartAfter(std::max<int64_t>(0, readerNs - m_loop.NowNs()));
    }
    return;
  }
  try {
    while (auto ack = link->NextAck()) WriteLayer(*ack);
    // Data frames go while the output holds less than two of them: enough to keep the line busy whenever this
    // process wakes a little late, and an acknowledgement never waits behind more than three frames.
    const int threshold = 2 * static_cast<int>(link->FrameData()) + 64;
    while (m_comm.OutBufferCount() < threshold) {
      auto frame = link->NextData(m_loop.NowNs(), m_comm.OutputDrainNs());
      if (!frame) break;
      WriteLayer(*frame);
    }
    // Wake for the repeats that fall due, but not before the output can take a frame: nothing could be
    // written sooner, and a wake that writes nothing would come again at once.
    const int64_t nowNs = m_loop.NowNs();
    int64_t wakeNs = link->DeadlineNs();
    const int queued = m_comm.OutBufferCount();
    if (queued >= threshold) {
      const int64_t roomNs = m_comm.OutputDrainNs() * (queued - threshold + 1) / queued;
      wakeNs = std::max(wakeNs, nowNs + roomNs);
    }
    if (readerNs >= 0 && (wakeNs < 0 || readerNs < wakeNs)) wakeNs = readerNs;
    if (wakeNs < 0) {
      m_layerTimer.SetEnabled(false);
    } else {
      m_layerTimer.RestartAfter(std::max<int64_t>(platform::kNsPerMs, wakeNs - nowNs));
    }
  } catch (...) {
    EndLinkOnFailure();
  }
}

void frmOnd::DeliverLayerPackets() {
  auto deliver = [&](ByteString packet) {
    try {
      m_recv.Queue().Insert(platform::Variant::Str(std::move(packet)));
      ++m_counters.packetsDelivered;
    } catch (const base::Error&) {
      // Queue errors carry negative numbers and do not end the event.
    }
  };
  while (!m_layer.backlog.empty() && !m_recv.Queue().Full()) {
    deliver(std::move(m_layer.backlog.front()));
    m_layer.backlog.pop_front();
  }
  if (!m_layer.backlog.empty() || !m_layer.link) return;
  while (m_layer.link->HasPacket() && !m_recv.Queue().Full()) deliver(m_layer.link->TakePacket());
}

void frmOnd::ShowLayerStatus() {
  if (!m_layer.link || m_phase != LinkPhase::kUp) return;
  // The repairs are shown at most once a second: the status window is for people.
  const int64_t nowNs = m_loop.NowNs();
  const uint64_t repaired = m_counters.layerBytesRepaired + m_counters.layerPeerBytesRepaired;
  if (repaired != m_layer.statusRepaired && nowNs - m_layer.statusNs < platform::kNsPerSecond) return;
  m_layer.statusNs = nowNs;
  m_layer.statusRepaired = repaired;
  std::string text = "Connect " + std::to_string(m_connectSpeed);
  if (LayerSending()) {
    text += ", link layer on";
    if (repaired > 0) text += ", " + std::to_string(repaired) + " bytes repaired";
  }
  m_window.SetStatusText(text);
}

size_t frmOnd::PacketsOutstanding() const {
  return static_cast<size_t>(m_send.Count()) + (m_layer.link ? m_layer.link->PacketsOutstanding() : 0);
}

}  // namespace ondrel::link
