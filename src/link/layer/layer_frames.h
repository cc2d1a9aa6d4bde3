// The link layer's frames: what two Ondrel ends that both offered the layer say to each other instead of the
// exact protocol's data frames. Every frame is found by a marker that tolerates damage, carries a short head
// that Reed-Solomon parity protects on its own (so that a damaged length costs only its own frame), and a
// body in blocks of at most 255 bytes, each with the parity the sender chose, closed by a CRC-32 over the
// head and the body. Nothing here touches a port or a clock.
//
//   marker  4 bytes    kMarker, found with up to kMarkerBitsWrong bits damaged
//   head    8 bytes    type, parity per block, body length (2, big-endian); then 4 parity bytes
//   body    n bytes    the body's fields, then CRC-32 (zlib) over head fields and body fields, big-endian;
//                      cut into blocks of 255 - parity bytes (the last shorter), each followed by its parity
//
// The offer, sent before the exact protocol's enquiries and answers while a link starts, is text between
// frames to an end without the layer: "<ondrel1 NNNNNNNN CCCCCCCC>" with the end's link nonce and a CRC-32 in
// lower-case hexadecimal. It holds no SYN, no line feed and no upper-case letter, so no frame and no modem
// word can be read in it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::link::layer {

using ByteString = std::string;

inline constexpr uint8_t kMarkerBytes[4] = {0xA5, 0x6C, 0xE1, 0x3B};
inline constexpr int kMarkerBitsWrong = 2;
inline constexpr size_t kMarkerLength = 4;
inline constexpr size_t kHeadLength = 8;  // 4 fields + 4 parity
inline constexpr size_t kCheckLength = 4;
// The longest body a frame may carry (fields, data and check value, parity not counted): a frame longer than
// this in its head is damaged.
inline constexpr size_t kMaxBodyLength = 8192;
// The parity a sender may put behind each block, in bytes; each pair repairs one damaged byte.
inline constexpr int kParityChoices[] = {0, 4, 8, 16, 32};
// The longest frame on the line, marker to last parity byte: the longest body in blocks of 223 bytes with 32
// parity bytes each (9388). A reader never holds more than this.
inline constexpr size_t kMaxLayerFrameLength =
    kMarkerLength + kHeadLength + kMaxBodyLength + (kMaxBodyLength + 222) / 223 * 32;

enum class FrameType : uint8_t { kData = 'D', kAck = 'A' };

// Whom a frame is from and to: each end's nonce for the link, picked at random when the link starts. A frame
// of an earlier link (either end started over since) names other nonces and is dropped.
struct LinkIds {
  uint32_t from = 0;
  uint32_t to = 0;
  bool operator==(const LinkIds&) const = default;
};

// Bytes of the sender's stream of packets, from a position on (positions count modulo 2^32).
// It carries the sender's acknowledgement of the other direction too (received and limit, as in AckFrame), so
// that a link busy both ways needs few acknowledgements of their own.
struct DataFrame {
  LinkIds ids;
  uint32_t offset = 0;
  uint32_t received = 0;
  uint32_t limit = 0;
  ByteString bytes;
};

// A range of stream positions [begin, end) held beyond the contiguous part.
struct Range {
  uint32_t begin = 0;
  uint32_t end = 0;
  bool operator==(const Range&) const = default;
};

// What the receiver of a stream holds and how the line treats what it sends: every count is a running total
// since the link started (modulo 2^32), so that a lost acknowledgement costs nothing.
struct AckFrame {
  LinkIds ids;
  uint32_t received = 0;       // every position below this is held
  uint32_t limit = 0;          // the sender may send positions below this
  uint32_t bytesRead = 0;      // bytes of data frames read whole (repaired or not), parity included
  uint32_t bytesRepaired = 0;  // bytes the parity repaired
  uint32_t framesLost = 0;     // frames begun (a marker and a head read) but not read whole
  std::vector<Range> ranges;   // at most kMaxRanges, lowest first
  static constexpr size_t kMaxRanges = 8;
};

// Builds a frame with `parity` bytes behind each block (one of kParityChoices).
ByteString EncodeData(const DataFrame& frame, int parity);
ByteString EncodeAck(const AckFrame& frame, int parity);
// The bytes of a data frame carrying n stream bytes, marker to last parity byte.
size_t DataFrameLength(size_t n, int parity);

ByteString EncodeOffer(uint32_t nonce);

// Reads the layer's frames out of the bytes of a line, which also carry the exact protocol's frames and modem
// text: those bytes go on to `passOn`, in order with the frames found. A frame whose head or body cannot be
// repaired is reported and its bytes are read again from just after its marker, so the frames behind it are
// found; the bytes of frames read whole are not passed on. A frame with parity that lost a byte or two on the
// line (the next frame's marker, or a silence, comes that much early) is repaired where its parity reaches,
// and delivered with the lost bytes counted as repaired and frameBytes what arrived. An offer is reported
// right after its last byte was passed on. The sink's functions (any may be empty) must not call the reader
// back.
class FrameReader {
 public:
  struct Sink {
    std::function<void(const DataFrame&, size_t repaired, size_t frameBytes)> data;
    std::function<void(const AckFrame&, size_t repaired, size_t frameBytes)> ack;
    std::function<void(size_t frameBytes)> damaged;  // a frame begun but not read whole
    std::function<void(uint32_t nonce)> offer;       // the offer's bytes are passed on as well
    std::function<void(std::string_view bytes)> passOn;
  };
  explicit FrameReader(Sink sink) : m_sink(std::move(sink)) {}
  // The bytes that arrived at nowNs.
  void Take(std::string_view bytes, int64_t nowNs);
  // A frame begun gets no more bytes for silenceNs: it was cut off, and what was read of it is read again.
  void SetSilenceNs(int64_t silenceNs) { m_silenceNs = silenceNs; }
  // Bytes held because a marker may begin in them (or a marker whose head has not all come) wait for the
  // rest only this long: they may be the end of the exact protocol's frame, which must not wait for the
  // line's next bytes. A marker's bytes follow one another at the line rate, so a short wait loses no frame.
  void SetMarkerWaitNs(int64_t waitNs) { m_markerWaitNs = waitNs; }
  // When Idle should be called (a frame begun would time out then, and bytes held as the start of a marker
  // are passed on); -1 when nothing waits.
  int64_t DeadlineNs() const;
  void Idle(int64_t nowNs);
  // Bytes held: a frame begun, or the few that may start a marker (a marker and a head not yet whole). Less
  // than kMaxLayerFrameLength between calls. Held bytes are decided when more come, or when Idle finds them
  // silent.
  size_t BufferedBytes() const { return m_buffer.size(); }

 private:
  // Reads what the buffer holds; when `silent`, no more bytes come for what is held: a frame begun is cut off
  // and bytes that might start a marker are not one.
  void Scan(bool silent);
  bool ReadHead(const uint8_t* head);
  // The frame begun, read whole: the bytes it took on the line (its length, or less when it lost bytes of its
  // last parity), or 0 when it was not read.
  size_t ReadFrame(const uint8_t* frame);
  // The frame begun, read as `lost` (1 or 2) bytes short of its length.
  bool ReadShortFrame(const uint8_t* frame, size_t lost);
  bool Deliver(const uint8_t* body, size_t repaired, size_t frameBytes);
  bool CheckValueFits(const uint8_t* body, size_t bodyLength) const;
  void Damaged(size_t bytes);
  void PassOn(std::string_view bytes);

  Sink m_sink;
  ByteString m_buffer;
  int64_t m_silenceNs = 500 * 1000 * 1000LL;
  int64_t m_markerWaitNs = 20 * 1000 * 1000LL;
  // How long what is held waits: a frame begun, the silence; anything else, the marker's wait.
  int64_t WaitNs() const { return m_frameLength ? m_silenceNs : std::min(m_silenceNs, m_markerWaitNs); }
  int64_t m_lastNs = 0;
  // The frame begun at the buffer's start: its wire length (0: none), repaired head fields and repairs in
  // them.
  size_t m_frameLength = 0;
  uint8_t m_head[4] = {};
  size_t m_headRepaired = 0;
  // The frame begun was not read whole at its length: what waits is the next marker, that may come early.
  bool m_wholeFailed = false;
  ByteString m_body;  // a body with parity, repaired
  // A short frame's body with its blocks read where the head puts them, and read back from its end.
  ByteString m_fromStart;
  ByteString m_fromEnd;
  // The offer being read in the bytes passed on.
  size_t m_offerMatched = 0;
  char m_offerText[27] = {};
};

}  // namespace ondrel::link::layer
