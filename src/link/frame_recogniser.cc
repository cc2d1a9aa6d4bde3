#include "link/frame_recogniser.h"

#include "link/frames.h"

namespace ondrel::link {

namespace {

bool IsSeq(uint8_t c) {
  return c <= 7;
}

}  // namespace

Recognition FrameRecogniser::Drop(DropReason why) {
  m_state = RecogniserState::kText;
  return {Recognised::kDropped, why};
}

ByteString FrameRecogniser::TakeText() {
  ByteString line = std::move(m_buffer);
  m_buffer.clear();
  return line;
}

Recognition FrameRecogniser::Take(uint8_t c, int64_t nowNs) {
  using S = RecogniserState;
  Recognition cutOff;
  if (m_state != S::kText && nowNs - m_lastByteNs > kFrameSilenceNs) {
    // The frame being assembled was cut off (a cut line, a port closed or an output cleared while it left): a
    // sender writes a frame whole, so its bytes never stop for this long. Left open, it would take the
    // control frames that follow, which have no DLE ETX to end it, as its data.
    m_state = S::kText;
    m_buffer.clear();
    cutOff = {Recognised::kDropped, DropReason::kSilence};
  }
  m_lastByteNs = nowNs;

  const char ch = static_cast<char>(c);
  switch (m_state) {
    case S::kText:
      if (c == kSYN) {
        m_buffer.assign(1, ch);
        m_state = S::kSecondSyn;
      } else if (c == '\n') {
        return {Recognised::kTextLine, DropReason::kNone};
      } else {
        m_buffer.push_back(ch);
        if (m_buffer.size() >= 2 * kMaxTextLength) m_buffer.erase(0, m_buffer.size() - kMaxTextLength);
      }
      return cutOff;
    case S::kSecondSyn:
      if (c != kSYN) return Drop(DropReason::kBadHeader);
      m_buffer.push_back(ch);
      m_state = S::kAckNumber;
      return {};
    case S::kAckNumber:
      if (!IsSeq(c)) return Drop(DropReason::kBadHeader);
      m_buffer.push_back(ch);
      m_state = S::kFrameType;
      return {};
    case S::kFrameType:
      if (c == kNUL) {
        m_state = S::kSequenceNumber;
      } else if (c == kACK || c == kNAK || c == kENQ) {
        m_state = S::kFirstCheckByte;
      } else {
        return Drop(DropReason::kBadHeader);
      }
      m_buffer.push_back(ch);
      return {};
    case S::kSequenceNumber:
      if (!IsSeq(c)) return Drop(DropReason::kBadHeader);
      m_buffer.push_back(ch);
      m_dataLength = 0;
      m_state = S::kData;
      return {};
    case S::kData:
      m_buffer.push_back(ch);
      if (c == kDLE) {
        m_state = S::kAfterDle;
        return {};
      }
      break;
    case S::kAfterDle:
      if (c == kETX) {
        m_buffer.push_back(ch);
        m_state = S::kFirstCheckByte;
        return {};
      }
      if (c != kDLE) return Drop(DropReason::kBadEscape);
      m_buffer.push_back(ch);
      m_state = S::kData;
      break;
    case S::kFirstCheckByte:
      m_buffer.push_back(ch);
      m_state = S::kSecondCheckByte;
      return {};
    case S::kSecondCheckByte:
      m_buffer.push_back(ch);
      m_state = S::kText;
      return {Recognised::kFrame, DropReason::kNone};
  }
  // A data byte was read. No sender puts more than one packet's bytes in a frame: past them the frame's
  // DLE ETX was lost on the line, and what comes now is the frames sent after it. Giving up here, at the
  // longest packet and not at the longest frame, reads those frames instead of swallowing up to a thousand
  // more bytes of them (a minute of line at 300 bit/s); it also keeps untrusted bytes from growing the
  // buffer.
  if (++m_dataLength > kMaxPacketLength) {
    m_buffer.clear();
    return Drop(DropReason::kTooLong);
  }
  return {};
}

}  // namespace ondrel::link
