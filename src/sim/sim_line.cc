/*
 * Carries bytes between two simulated serial ports on an event loop. SimLine times each written
 * byte from an anchor and queues the bytes as pieces; each piece is one loop event at the arrival
 * of its last byte. Arrive takes the front piece, applies the cut, drops and corruption byte by
 * byte, and hands the survivors to the receiver. SimCable pairs two lines whose seeds are derived
 * from one. SimComm attaches to a cable's lines, buffers what arrives up to kBufferSize and raises
 * receive and carrier events from the loop. Destructors cancel loop calls still pending.
 */
#include "sim/sim_line.h"

#include <algorithm>
#include <cassert>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/automation/values.h"

namespace ondrel::sim {

using serial::kBufferSize;
using serial::kComEvCD;
using serial::kComEvReceive;
using serial::kErrCommState;
using serial::kErrPortAlreadyOpen;
using serial::kErrPortNotOpen;
using serial::ParseSettings;

namespace {

constexpr int64_t kBitsPerByte = 10;
// Dividing this by the rate gives nanoseconds per byte: at 19200 bps, 10e9 / 19200 = 520833.3 ns.
constexpr __int128 kBitNsNumerator = kBitsPerByte * platform::kNsPerSecond;  // ns of one byte, times bps

// Rounds up for non-negative a and positive b, so a byte never counts as left before its full time
// has passed.
int64_t CeilDiv(__int128 a, int64_t b) {
  return static_cast<int64_t>((a + b - 1) / b);
}

}  // namespace

uint64_t DeriveSeed(uint64_t seed, uint64_t stream) {
  // splitmix64 of the pair: neighbouring seeds and streams give unrelated sequences.
  uint64_t z = seed + 0x9e3779b97f4a7c15ULL * (stream + 1);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// ---------------------------------------------------------------------------------------------------------------
// SimLine

SimLine::SimLine(platform::EventLoop& loop, const LineConfig& config)
    : m_loop(loop), m_config(config), m_random(config.seed), m_anchor{loop.NowNs(), 0} {
  // A zero rate would divide by zero in LeaveNs.
  if (config.bitsPerSecond <= 0) throw std::invalid_argument("line rate must be positive");
}

// Each queued piece has an arrival event that would call Arrive on this destroyed line.
SimLine::~SimLine() {
  for (auto& piece : m_pieces) m_loop.Cancel(piece.callId);
}

// Counts from the anchor, not from the previous byte. At 19200 bps with the anchor at ns 0 and
// index 0, byte 0 leaves at ceil(520833.3) = 520834 and byte 1 at ceil(1041666.7) = 1041667.
int64_t SimLine::LeaveNs(const Anchor& anchor, int64_t index) const {
  return anchor.ns +
         CeilDiv(static_cast<__int128>(index - anchor.index + 1) * kBitNsNumerator, m_config.bitsPerSecond);
}

int64_t SimLine::StartNs(int64_t index) const {
  return index == m_anchor.index ? m_anchor.ns : LeaveNs(index - 1);
}

int64_t SimLine::LineFreeNs() const {
  return m_written > m_anchor.index ? LeaveNs(m_written - 1) : m_anchor.ns;
}

// Rounds down and is capped at the bytes written. After 1,000,000 ns at 19200 bps, 1e6 * 19200 /
// 1e10 = 1.92, so 1 byte.
int64_t SimLine::LeftSinceAnchor() const {
  const int64_t elapsedNs = m_loop.NowNs() - m_anchor.ns;
  if (elapsedNs <= 0) return 0;
  const auto left =
      static_cast<int64_t>(static_cast<__int128>(elapsedNs) * m_config.bitsPerSecond / kBitNsNumerator);
  return std::min(left, m_written - m_anchor.index);
}

void SimLine::Send(std::string_view bytes) {
  if (bytes.empty()) return;
  const int64_t nowNs = m_loop.NowNs();
  // An idle line is re-anchored at now, so its idle time does not delay the new bytes. A busy line
  // keeps its anchor, so the new bytes follow back to back.
  if (LineFreeNs() <= nowNs) m_anchor = Anchor{nowNs, m_written};
  // 150 bytes become pieces of 64, 64 and 22.
  for (size_t offset = 0; offset < bytes.size(); offset += kPieceBytes) {
    std::string_view part = bytes.substr(offset, kPieceBytes);
    m_pieces.push_back(Piece{m_written, m_anchor, std::string(part), 0});
    m_written += static_cast<int64_t>(part.size());
    Schedule(m_pieces.back());
  }
  m_counters.bytesSent += bytes.size();
}

void SimLine::Schedule(Piece& piece) {
  const int64_t lastIndex = piece.firstIndex + static_cast<int64_t>(piece.bytes.size()) - 1;
  // The piece keeps its own anchor, so a later re-anchoring cannot move it. Arrive takes the front
  // piece, so these events must fire in the order the pieces were written.
  piece.callId = m_loop.CallAt(LeaveNs(piece.anchor, lastIndex) + m_config.latencyNs, [this] { Arrive(); });
}

// Includes the byte now on the wire.
int64_t SimLine::PendingBytes() const {
  return m_written - m_anchor.index - LeftSinceAnchor();
}

int64_t SimLine::DrainNs() const {
  return std::max<int64_t>(0, LineFreeNs() - m_loop.NowNs());
}

int64_t SimLine::DiscardUnstarted() {
  const int64_t nowNs = m_loop.NowNs();
  // Bytes that have fully left stay. The byte that has started but not finished also stays.
  int64_t keep = m_anchor.index + LeftSinceAnchor();
  if (keep < m_written && StartNs(keep) < nowNs) ++keep;  // the byte on the wire now goes out whole
  const int64_t discarded = m_written - keep;
  if (discarded == 0) return 0;
  // Pieces lying wholly in the discarded range lose their events. A piece that straddles keep is
  // shortened and rescheduled, so it now arrives when its new last byte does.
  while (!m_pieces.empty() && m_pieces.back().firstIndex >= keep) {
    m_loop.Cancel(m_pieces.back().callId);
    m_pieces.pop_back();
  }
  if (!m_pieces.empty()) {
    Piece& last = m_pieces.back();
    const int64_t endIndex = last.firstIndex + static_cast<int64_t>(last.bytes.size());
    if (endIndex > keep) {
      m_loop.Cancel(last.callId);
      last.bytes.resize(static_cast<size_t>(keep - last.firstIndex));
      Schedule(last);
    }
  }
  m_written = keep;
  m_counters.bytesSent -= static_cast<uint64_t>(discarded);
  return discarded;
}

void SimLine::Cut() {
  if (m_cut) return;
  m_cut = true;
  // Only the last cut is kept: a new cut overwrites the times of the one before.
  m_cutNs = m_loop.NowNs();
}

void SimLine::Restore() {
  if (!m_cut) return;
  m_cut = false;
  m_restoredNs = m_loop.NowNs();
}

double SimLine::Uniform() {
  // 53 random bits: the same value on every standard library, unlike std::uniform_real_distribution.
  return static_cast<double>(m_random() >> 11) * 0x1.0p-53;
}

const NoiseBurst* SimLine::BurstAt(int64_t arriveNs) const {
  // Intervals are half-open, and the first listed match wins.
  for (const NoiseBurst& burst : m_config.bursts) {
    if (arriveNs >= burst.fromNs && arriveNs < burst.untilNs) return &burst;
  }
  return nullptr;
}

void SimLine::Arrive() {
  assert(!m_pieces.empty());
  Piece piece = std::move(m_pieces.front());
  m_pieces.pop_front();
  // While the line is still cut, every byte arriving after the cut began counts as on the line
  // during it.
  const int64_t restoredNs = m_cut ? std::numeric_limits<int64_t>::max() : m_restoredNs;
  // A line without noise draws nothing from the generator. Each byte draws for a drop, then for
  // corruption, so this order fixes the sequence a seed gives.
  const bool noisy =
      m_config.dropProbability > 0 || m_config.corruptProbability > 0 || !m_config.bursts.empty();
  std::string out;
  out.reserve(piece.bytes.size());
  int64_t index = piece.firstIndex;
  int64_t startNs = index == piece.anchor.index ? piece.anchor.ns : LeaveNs(piece.anchor, index - 1);
  for (char c : piece.bytes) {
    const int64_t leaveNs = LeaveNs(piece.anchor, index);
    const int64_t arriveNs = leaveNs + m_config.latencyNs;
    ++index;
    // A byte on the line at any moment of the cut is lost.
    const bool onLineDuringCut = startNs < restoredNs && arriveNs > m_cutNs;
    startNs = leaveNs;
    if (onLineDuringCut) {
      ++m_counters.bytesLostToCut;
      continue;
    }
    if (noisy) {
      const NoiseBurst* burst = BurstAt(arriveNs);
      const double drop = burst ? burst->dropProbability : m_config.dropProbability;
      const double corrupt = burst ? burst->corruptProbability : m_config.corruptProbability;
      if (drop > 0 && Uniform() < drop) {
        ++m_counters.bytesDropped;
        continue;
      }
      if (corrupt > 0 && Uniform() < corrupt) {
        // The top three bits pick one of the eight data bits, 0..7.
        c = static_cast<char>(static_cast<unsigned char>(c) ^ (1u << (m_random() >> 61)));
        ++m_counters.bytesCorrupted;
      }
    }
    out.push_back(c);
  }
  m_counters.bytesDelivered += out.size();
  if (!out.empty() && m_receiver) m_receiver(std::move(out));
}

// ---------------------------------------------------------------------------------------------------------------
// SimCable

namespace {
LineConfig WithSeed(LineConfig config, uint64_t seed) {
  config.seed = seed;
  return config;
}
}  // namespace

SimCable::SimCable(platform::EventLoop& loop, const LineConfig& config)
    : m_aToB(loop, WithSeed(config, DeriveSeed(config.seed, 1))),
      m_bToA(loop, WithSeed(config, DeriveSeed(config.seed, 2))) {}

void SimCable::Cut() {
  m_aToB.Cut();
  m_bToA.Cut();
}

void SimCable::Restore() {
  m_aToB.Restore();
  m_bToA.Restore();
}

// ---------------------------------------------------------------------------------------------------------------
// SimComm

SimComm::SimComm(platform::EventLoop& loop) : m_loop(loop) {}

SimComm::~SimComm() {
  for (uint64_t id : m_pendingCalls) m_loop.Cancel(id);
}

void SimComm::Attach(SimLine& tx, SimLine& rx) {
  m_tx = &tx;
  m_rx = &rx;
  // Replaces any receiver rx had before.
  rx.SetReceiver([this](std::string bytes) { Receive(std::move(bytes)); });
}

void SimComm::SetOpenError(int16_t port, int32_t number) {
  if (number == 0) {
    m_openErrors.erase(port);
  } else {
    m_openErrors[port] = number;
  }
}

void SimComm::SetPortOpen(bool open) {
  // Opening a port that is already open throws; closing a closed port does nothing.
  if (open == m_open) {
    if (open) throw platform::RuntimeError(kErrPortAlreadyOpen);
    return;
  }
  if (open) {
    auto it = m_openErrors.find(m_port);
    if (it != m_openErrors.end()) throw platform::RuntimeError(it->second);
    int32_t speed = 0;
    // The parsed speed is discarded: only the syntax of the settings is checked.
    if (!ParseSettings(m_settings, &speed)) throw platform::RuntimeError(kErrCommState);
    m_input.clear();
    m_open = true;
  } else {
    // Closing a port throws away what the driver has not started to send and what was received.
    if (m_tx) m_tx->DiscardUnstarted();
    m_input.clear();
    m_open = false;
  }
  // The watcher hears the new DTR state after the port has changed.
  if (m_onDtrChange) m_onDtrChange(m_open);
}

void SimComm::Output(std::string_view bytes) {
  if (!m_open) throw platform::RuntimeError(kErrPortNotOpen);
  if (m_tx) m_tx->Send(bytes);
}

int SimComm::OutBufferCount() const {
  if (!m_open || !m_tx) return 0;
  // Clamped so the count fits an int.
  return static_cast<int>(std::min<int64_t>(m_tx->PendingBytes(), std::numeric_limits<int>::max()));
}

void SimComm::ClearOutBuffer() {
  if (m_open && m_tx) m_tx->DiscardUnstarted();
}

int64_t SimComm::OutputDrainNs() const {
  return m_open && m_tx ? m_tx->DrainNs() : 0;
}

std::string SimComm::Input() {
  if (!m_open) throw platform::RuntimeError(kErrPortNotOpen);
  std::string out;
  // Hands over the whole buffer and leaves it empty.
  out.swap(m_input);
  return out;
}

void SimComm::Receive(std::string bytes) {
  if (!m_open) return;  // a closed port hears nothing
  // If the buffer is kBufferSize - 10 full and 64 bytes arrive, 10 are kept and 54 are counted as
  // overflow.
  const size_t room = kBufferSize - std::min<size_t>(m_input.size(), kBufferSize);
  if (bytes.size() > room) {
    m_inputOverflowBytes += bytes.size() - room;
    bytes.resize(room);
  }
  if (bytes.empty()) return;
  m_input += bytes;
  if (m_loop.NowNs() < m_stallUntilNs) return;  // handed over when the stall ends
  RaiseOnComm(kComEvReceive);
}

void SimComm::StallReading(int64_t untilNs) {
  m_stallUntilNs = untilNs;
  // One event at untilNs hands over everything that arrived during the stall. It is raised only if
  // the port is open and bytes are waiting.
  CallLater(untilNs - m_loop.NowNs(), [this] {
    if (m_open && !m_input.empty()) RaiseOnComm(kComEvReceive);
  });
}

void SimComm::CallLater(int64_t afterNs, std::function<void()> call) {
  // The id is known only after CallAfter returns, but the callback needs it to remove itself from
  // the pending list.
  auto id = std::make_shared<uint64_t>(0);
  *id = m_loop.CallAfter(afterNs, [this, id, call = std::move(call)] {
    std::erase(m_pendingCalls, *id);
    call();
  });
  m_pendingCalls.push_back(*id);
}

void SimComm::SetCarrier(bool present) {
  // The state is kept while the port is closed, so CDHolding shows it once the port opens, but no
  // event is raised for that change.
  if (present == m_carrier) return;
  m_carrier = present;
  if (!m_open) return;
  // Raised from the loop, never from inside the caller (a modem in the middle of a command, a test).
  CallLater(0, [this] {
    if (m_open) RaiseOnComm(kComEvCD);
  });
}

// ---------------------------------------------------------------------------------------------------------------

SimDirectLink::SimDirectLink(platform::EventLoop& loop, const LineConfig& config)
    : cable(loop, config), a(loop), b(loop) {
  // Each end sends on its own direction and hears the other end's.
  a.Attach(cable.FromA(), cable.FromB());
  b.Attach(cable.FromB(), cable.FromA());
}

}  // namespace ondrel::sim
