// The byte recogniser: reads the line one byte at a time and says what the bytes make, a frame, a line of
// modem text between frames, or nothing yet, and why a frame being assembled was dropped. It does no I/O and
// reads no clock: every byte comes with its time, which is all the silence reset needs.
//
// Frame layout, as the recogniser reads it:
//   SYN SYN ack type                                  type ACK, NAK or ENQ: two check bytes follow
//   SYN SYN ack NUL seq <data, DLE doubled> DLE ETX   then two check bytes
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/automation/values.h"

namespace ondrel::link {

using ondrel::base::ByteString;

// What the recogniser is reading now.
enum class RecogniserState : uint8_t {
  kText,            // between frames: modem text, or the first SYN of a frame
  kSecondSyn,       // the SYN that must follow the first
  kAckNumber,       // the acknowledgement number 0..7
  kFrameType,       // NUL for a data frame, or ACK, NAK, ENQ
  kSequenceNumber,  // a data frame's sequence number 0..7
  kData,            // a data frame's bytes, up to a DLE
  kAfterDle,        // the byte after a DLE: DLE (a doubled data byte) or ETX (the end of the data)
  kFirstCheckByte,  // the check value's high byte
  kSecondCheckByte  // its low byte: the frame is complete after it
};

// What a byte completed.
enum class Recognised : uint8_t {
  kNothing,   // the byte was taken; nothing is complete yet
  kFrame,     // a frame, check bytes included, is in Frame(); its check value is not yet verified
  kTextLine,  // a line feed ended a line of text, which is in Text()
  kDropped    // the frame being assembled was given up: DropReason says why
};

// Why a frame being assembled was given up.
enum class DropReason : uint8_t {
  kNone,
  kBadHeader,  // a byte of the header that no frame may carry there
  kBadEscape,  // a DLE in the data followed by neither DLE nor ETX
  kTooLong,    // more data bytes than any packet holds before its DLE ETX
  kSilence     // the line was silent for longer than any pause inside a frame: the frame was cut off
};

struct Recognition {
  Recognised what = Recognised::kNothing;
  DropReason why = DropReason::kNone;
};

class FrameRecogniser {
 public:
  // Silence on the line after which a frame being assembled is taken as cut off: longer than any pause inside
  // a frame that a modem or a device server makes (and than the 2.1 s between the simulated line's pieces of
  // 64 bytes at 300 bit/s), shorter than the 3 s between enquiries, whose answers must be read.
  static constexpr int64_t kFrameSilenceNs = 2500LL * 1000 * 1000;
  // Text between frames is kept only as a tail this long: enough for any modem result line, and untrusted
  // bytes outside frames cannot grow memory.
  static constexpr size_t kMaxTextLength = 1024;

  // Takes the next byte of the line, which arrived at nowNs (any steady clock, read once per delivery). A
  // frame cut off by silence is reported as kDropped (kSilence) unless the byte itself completes a text line;
  // either way the byte is read afresh between frames.
  Recognition Take(uint8_t c, int64_t nowNs);

  // A frame is being assembled (its first SYN has been read).
  bool InFrame() const { return m_state != RecogniserState::kText; }
  RecogniserState State() const { return m_state; }
  // The frame just recognised (kFrame): valid until the next Take.
  const ByteString& Frame() const { return m_buffer; }
  // The text line just recognised (kTextLine), without its line feed. A line that is not taken stays, and the
  // text that follows is added to it; the tail kept is bounded either way.
  const ByteString& Text() const { return m_buffer; }
  ByteString TakeText();
  // The bytes held: a frame being assembled, the last frame, or text between frames.
  size_t BufferedBytes() const { return m_buffer.size(); }

 private:
  Recognition Drop(DropReason why);

  RecogniserState m_state = RecogniserState::kText;
  ByteString m_buffer;
  size_t m_dataLength = 0;  // the data bytes of the frame being assembled, each doubled DLE counted once
  int64_t m_lastByteNs = 0;
};

}  // namespace ondrel::link
