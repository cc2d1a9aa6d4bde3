#include "link/layer/layer_frames.h"

#include <atomic>
#include <cstring>
#include <stdexcept>

extern "C" {
#include <fec.h>
}
#include <zlib.h>

namespace ondrel::link::layer {
namespace {

constexpr uint32_t kMarkerWord = (uint32_t{kMarkerBytes[0]} << 24) | (uint32_t{kMarkerBytes[1]} << 16) |
                                 (uint32_t{kMarkerBytes[2]} << 8) | uint32_t{kMarkerBytes[3]};
constexpr size_t kHeadFields = 4;
constexpr size_t kHeadParity = kHeadLength - kHeadFields;
constexpr size_t kDataFixed = 20;              // from, to, offset, received, limit
constexpr size_t kAckFixed = 7 * 4 + 1;        // from .. framesLost, range count
constexpr size_t kRangeLength = 8;
constexpr size_t kAckMaxBody = kAckFixed + AckFrame::kMaxRanges * kRangeLength + kCheckLength;
constexpr int kRsNN = 255;
// The bytes a reader appends at once before it looks at them, so that a large read never grows the buffer
// beyond a frame and this.
constexpr size_t kPiece = 4096;

// A frame that lost a byte and has flips in the same block is searched with a decode at each place only when
// it takes at least this many bytes on the line per parity byte of a block: up to 255 decodes, each costing
// in proportion to the parity, spread over the frame's bytes.
constexpr size_t kBytesPerParityForSearch = 128;
// Bytes a frame may have lost on the line and still be repaired from its parity: each lost byte is sought at
// every place of one block, so two lost bytes are sought only side by side.
constexpr size_t kMostLost = 2;
// Blocks a short frame's lost byte is sought in: one unless damage elsewhere leaves its block in doubt.
constexpr size_t kShortBlocksTried = 2;
constexpr size_t kMostBlocks = (kMaxBodyLength + 222) / 223;

bool ValidParity(int parity) {
  for (int p : kParityChoices)
    if (p == parity) return true;
  return false;
}

int ParityIndex(int parity) {
  switch (parity) {
    case 4:
      return 0;  // the head's code
    case 8:
      return 1;
    case 16:
      return 2;
    case 32:
      return 3;
    default:
      return -1;
  }
}

// One Reed-Solomon code per number of parity bytes and padding (the shortening), made on first use and kept
// for the life of the process: init_rs_char builds tables and the generator polynomial, too much per frame.
void* Code(int parity, int pad) {
  static std::atomic<void*> codes[4][kRsNN];
  std::atomic<void*>& slot = codes[ParityIndex(parity)][pad];
  void* rs = slot.load(std::memory_order_acquire);
  if (rs) return rs;
  void* made = init_rs_char(8, 0x11d, 1, 1, parity, pad);
  if (!made) throw std::runtime_error("init_rs_char failed");
  if (slot.compare_exchange_strong(rs, made, std::memory_order_acq_rel)) return made;
  free_rs_char(made);  // another thread made it first
  return rs;
}

void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t GetBe32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// At most two bits set.
bool AtMostTwoBits(uint32_t x) {
  x &= x - 1;
  x &= x - 1;
  return x == 0;
}

uint32_t Crc32(uint32_t crc, const uint8_t* p, size_t n) {
  return static_cast<uint32_t>(::crc32(crc, p, static_cast<uInt>(n)));
}

size_t BlockData(int parity) {
  return static_cast<size_t>(kRsNN - parity);
}

size_t ParityBytes(size_t bodyLength, int parity) {
  if (parity == 0) return 0;
  const size_t k = BlockData(parity);
  return (bodyLength + k - 1) / k * static_cast<size_t>(parity);
}

size_t WireLength(size_t bodyLength, int parity) {
  return kMarkerLength + kHeadLength + bodyLength + ParityBytes(bodyLength, parity);
}

// Repairs one block (data, then parity) in place, the bytes at `erased` (`count` of them) known to be wrong;
// returns the bytes repaired (the erased ones all counted), or -1 beyond the parity or when a repair falls in
// the padding (libfec counts from after it), which no sender wrote.
int RepairBlock(uint8_t* block, size_t len, int parity, const int* erased, int count) {
  int where[32];
  std::copy(erased, erased + count, where);
  const int fixed =
      decode_rs_char(Code(parity, static_cast<int>(BlockData(parity) - len)), block, where, count);
  if (fixed < 0) return -1;
  int repaired = count;
  for (int e = 0; e < fixed; ++e) {
    if (where[e] < 0) return -1;
    if (std::find(erased, erased + count, where[e]) == erased + count) ++repaired;
  }
  return repaired;
}

// The bytes a block that arrived as `got` (n bytes) differs by from the repaired `word` (n + lost bytes),
// the lost bytes counted, at the place for them that explains it with the fewest: a lost byte equal to its
// neighbour repairs at either place, and only one of them is what the line did.
size_t BytesRepaired(const uint8_t* got, size_t n, const uint8_t* word, size_t lost) {
  size_t after[kRsNN + 1];  // after[q]: bytes from q on that differ with the lost bytes put back before them
  after[n] = 0;
  for (size_t q = n; q-- > 0;) after[q] = after[q + 1] + (got[q] != word[q + lost]);
  size_t fewest = after[0], before = 0;
  for (size_t q = 0; q < n; ++q) {
    before += got[q] != word[q];
    fewest = std::min(fewest, before + after[q + 1]);
  }
  return lost + fewest;
}

// Whether a frame whose body is right lost bytes of its last block's parity, and how many: the parity the
// last block's data `data` (len bytes) should have is what arrived in `got` with `lost` bytes missing, and
// the bytes after it in the frame's length begin the next frame's marker. Those bytes are the next frame's.
size_t LostAtTheEnd(const uint8_t* data, size_t len, const uint8_t* got, int parity) {
  const size_t p = static_cast<size_t>(parity);
  uint8_t block[kRsNN];
  bool encoded = false;
  for (size_t lost = 1; lost <= kMostLost; ++lost) {
    int wrong = 0;
    for (size_t b = 0; b < lost; ++b) wrong += __builtin_popcount(got[p - lost + b] ^ kMarkerBytes[b]);
    if (wrong > kMarkerBitsWrong) continue;
    if (!encoded) {  // only when a marker may begin there: most frames have no loss to look for
      std::memcpy(block, data, len);
      encode_rs_char(Code(parity, static_cast<int>(BlockData(parity) - len)), block, block + len);
      encoded = true;
      if (std::memcmp(block + len, got, p) == 0) return 0;
    }
    // What arrived is the parity with `lost` bytes left out somewhere.
    const uint8_t* want = block + len;
    size_t skipped = 0, at = 0;
    for (size_t b = 0; b < p && skipped <= lost; ++b) {
      if (at < p - lost && want[b] == got[at])
        ++at;
      else
        ++skipped;
    }
    if (at == p - lost && skipped == lost) return lost;
  }
  return 0;
}

// GF(256) over libfec's field polynomial 0x11d, with alpha = x, for the syndromes of a block.
struct Field {
  uint8_t exp[512];
  uint8_t log[256];
  Field() {
    unsigned x = 1;
    for (int i = 0; i < 255; ++i, x = (x << 1) ^ ((x & 0x80) ? 0x11d : 0)) {
      exp[i] = static_cast<uint8_t>(x);
      log[x] = static_cast<uint8_t>(i);
    }
    for (int i = 255; i < 512; ++i) exp[i] = exp[i - 255];
    log[0] = 0;
  }
  uint8_t Mul(uint8_t a, uint8_t b) const { return a && b ? exp[log[a] + log[b]] : 0; }
  // alpha^(e mod 255)
  uint8_t Pow(size_t e) const { return exp[e % 255]; }
};
const Field& Gf() {
  static const Field field;
  return field;
}

// The places in a block that lost `lost` bytes side by side where putting them back as erasures explains the
// block alone: its syndromes (libfec's roots alpha^1 .. alpha^parity) are those of errors at the erased
// places only, so they satisfy the recurrence of the erasures' locator. Moving the place by one moves one
// byte, so each step costs a few products per parity byte instead of a decode.
class ErasureScan {
 public:
  ErasureScan(const uint8_t* got, size_t gotLength, int parity, size_t lost)
      : m_got(got), m_n(gotLength + lost), m_roots(static_cast<size_t>(parity)), m_lost(lost) {
    // The erasures first, as zeros: they add nothing, and the bytes that arrived keep their places at the
    // block's end (Horner's rule, the first byte the highest power).
    const Field& f = Gf();
    for (size_t i = 0; i < m_roots; ++i) {
      const uint8_t root = f.Pow(i + 1);
      uint8_t s = 0;
      for (size_t m = 0; m < gotLength; ++m) s = f.Mul(s, root) ^ got[m];
      m_s[i] = s;
    }
  }
  // Whether the erasures at the current place alone explain the syndromes.
  bool Explains() const {
    const Field& f = Gf();
    const uint8_t x0 = f.Pow(m_n - 1 - m_at);
    if (m_lost == 1) {
      for (size_t i = 0; i + 1 < m_roots; ++i)
        if (m_s[i + 1] != f.Mul(x0, m_s[i])) return false;
      return true;
    }
    const uint8_t x1 = f.Pow(m_n - 2 - m_at);
    const uint8_t c1 = x0 ^ x1, c2 = f.Mul(x0, x1);
    for (size_t i = 0; i + 2 < m_roots; ++i)
      if ((m_s[i + 2] ^ f.Mul(c1, m_s[i + 1]) ^ f.Mul(c2, m_s[i])) != 0) return false;
    return true;
  }
  // The erasures one place later: the byte after them moves down before them.
  void Next() {
    if (m_at + m_lost >= m_n) return;
    const Field& f = Gf();
    const uint8_t v = m_got[m_at];
    if (v) {
      for (size_t i = 0; i < m_roots; ++i)
        m_s[i] ^= f.Mul(v, f.Pow((i + 1) * (m_n - 1 - m_at)) ^ f.Pow((i + 1) * (m_n - 1 - m_at - m_lost)));
    }
    ++m_at;
  }

 private:
  const uint8_t* m_got;
  size_t m_n;  // the block's bytes, the lost put back
  size_t m_roots;
  size_t m_lost;
  size_t m_at = 0;
  uint8_t m_s[32] = {};
};

bool IsMarker(const uint8_t* p) {
  return AtMostTwoBits(GetBe32(p) ^ kMarkerWord);
}

// Marker, head and body (fields followed by their CRC) with parity behind each block, from the body's fields.
ByteString Frame(FrameType type, int parity, ByteString body) {
  if (!ValidParity(parity)) throw std::invalid_argument("layer frame: parity not one of kParityChoices");
  const size_t bodyLength = body.size() + kCheckLength;
  if (bodyLength > kMaxBodyLength)
    throw std::invalid_argument("layer frame: body longer than kMaxBodyLength");
  uint8_t head[kHeadLength] = {static_cast<uint8_t>(type), static_cast<uint8_t>(parity),
                               static_cast<uint8_t>(bodyLength >> 8), static_cast<uint8_t>(bodyLength)};
  encode_rs_char(Code(kHeadParity, kRsNN - static_cast<int>(kHeadLength)), head, head + kHeadFields);
  uint32_t crc = Crc32(Crc32(0, nullptr, 0), head, kHeadFields);
  crc = Crc32(crc, reinterpret_cast<const uint8_t*>(body.data()), body.size());
  uint8_t check[kCheckLength];
  PutBe32(check, crc);
  body.append(reinterpret_cast<const char*>(check), kCheckLength);

  ByteString out(WireLength(bodyLength, parity), '\0');
  uint8_t* o = reinterpret_cast<uint8_t*>(out.data());
  std::memcpy(o, kMarkerBytes, kMarkerLength);
  std::memcpy(o + kMarkerLength, head, kHeadLength);
  o += kMarkerLength + kHeadLength;
  const uint8_t* b = reinterpret_cast<const uint8_t*>(body.data());
  if (parity == 0) {
    std::memcpy(o, b, bodyLength);
    return out;
  }
  const size_t k = BlockData(parity);
  for (size_t at = 0; at < bodyLength; at += k) {
    const size_t n = std::min(k, bodyLength - at);
    std::memcpy(o, b + at, n);
    encode_rs_char(Code(parity, static_cast<int>(k - n)), o, o + n);
    o += n + static_cast<size_t>(parity);
  }
  return out;
}

void AppendBe32(ByteString& s, uint32_t v) {
  uint8_t b[4];
  PutBe32(b, v);
  s.append(reinterpret_cast<const char*>(b), 4);
}

// The allowed head fields: a type, a parity and a body length that type can have.
bool HeadValid(const uint8_t* f) {
  const int parity = f[1];
  const size_t length = (size_t{f[2]} << 8) | f[3];
  if (!ValidParity(parity) || length == 0 || length > kMaxBodyLength) return false;
  switch (static_cast<FrameType>(f[0])) {
    case FrameType::kData:
      return length >= kDataFixed + kCheckLength;
    case FrameType::kAck:
      return length >= kAckFixed + kCheckLength && length <= kAckMaxBody &&
             (length - kAckFixed - kCheckLength) % kRangeLength == 0;
  }
  return false;
}

// The offer's text: "<ondrel1 " nonce ' ' check '>', the numbers in 8 lower-case hexadecimal digits.
constexpr std::string_view kOfferPrefix = "<ondrel1 ";
constexpr size_t kOfferLength = kOfferPrefix.size() + 8 + 1 + 8 + 1;
static_assert(kOfferLength == 27);

bool OfferByteFits(size_t at, char c) {
  if (at < kOfferPrefix.size()) return c == kOfferPrefix[at];
  if (at == 17) return c == ' ';
  if (at == 26) return c == '>';
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

uint32_t HexValue(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 8; ++i)
    v = (v << 4) | static_cast<uint32_t>(p[i] <= '9' ? p[i] - '0' : p[i] - 'a' + 10);
  return v;
}

void Hex8(char* out, uint32_t v) {
  static const char kDigits[] = "0123456789abcdef";
  for (int i = 7; i >= 0; --i, v >>= 4) out[i] = kDigits[v & 15];
}

}  // namespace

size_t DataFrameLength(size_t n, int parity) {
  return WireLength(kDataFixed + n + kCheckLength, parity);
}

ByteString EncodeData(const DataFrame& frame, int parity) {
  ByteString body;
  body.reserve(kDataFixed + frame.bytes.size() + kCheckLength);
  AppendBe32(body, frame.ids.from);
  AppendBe32(body, frame.ids.to);
  AppendBe32(body, frame.offset);
  AppendBe32(body, frame.received);
  AppendBe32(body, frame.limit);
  body += frame.bytes;
  return Frame(FrameType::kData, parity, std::move(body));
}

ByteString EncodeAck(const AckFrame& frame, int parity) {
  if (frame.ranges.size() > AckFrame::kMaxRanges) throw std::invalid_argument("layer ack: too many ranges");
  ByteString body;
  body.reserve(kAckMaxBody);
  for (uint32_t v : {frame.ids.from, frame.ids.to, frame.received, frame.limit, frame.bytesRead,
                     frame.bytesRepaired, frame.framesLost})
    AppendBe32(body, v);
  body.push_back(static_cast<char>(frame.ranges.size()));
  for (const Range& r : frame.ranges) {
    AppendBe32(body, r.begin);
    AppendBe32(body, r.end);
  }
  return Frame(FrameType::kAck, parity, std::move(body));
}

ByteString EncodeOffer(uint32_t nonce) {
  char digits[8];
  Hex8(digits, nonce);
  const uint32_t crc = Crc32(Crc32(0, nullptr, 0), reinterpret_cast<const uint8_t*>(digits), 8);
  ByteString out(kOfferPrefix);
  out.append(digits, 8);
  out.push_back(' ');
  char check[8];
  Hex8(check, crc);
  out.append(check, 8);
  out.push_back('>');
  return out;
}

int64_t FrameReader::DeadlineNs() const {
  return m_buffer.empty() ? -1 : m_lastNs + WaitNs();
}

void FrameReader::Take(std::string_view bytes, int64_t nowNs) {
  if (bytes.empty()) return;  // no bytes: no end of a silence
  // Bytes after a silence end whatever was held before it.
  if (!m_buffer.empty() && nowNs - m_lastNs >= WaitNs()) Scan(true);
  m_lastNs = nowNs;
  while (!bytes.empty()) {
    const size_t n = std::min(bytes.size(), kPiece);
    m_buffer.append(bytes.data(), n);
    bytes.remove_prefix(n);
    Scan(false);
  }
}

void FrameReader::Idle(int64_t nowNs) {
  if (!m_buffer.empty() && nowNs - m_lastNs >= WaitNs()) Scan(true);
}

void FrameReader::Scan(bool silent) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(m_buffer.data());
  const size_t n = m_buffer.size();
  size_t pass = 0;  // bytes before it are passed on or were a frame
  size_t i = 0;     // where a marker may start
  while (i < n) {
    if (m_frameLength) {  // a frame begun at i (== pass): its head decoded
      const size_t length = m_frameLength;
      const size_t held = n - i;
      const bool parity = m_head[1] != 0;
      if (held < length) {
        if (!silent) break;
        m_frameLength = 0;
        // The line fell silent a byte or two short of the frame's end: bytes lost inside it, perhaps.
        if (parity && length - held <= kMostLost && ReadShortFrame(b + i, length - held)) {
          i = n;
          pass = i;
          continue;
        }
        Damaged(held);  // cut off: read again from just after its marker
        ++i;
        continue;
      }
      if (!m_wholeFailed) {
        if (const size_t read = ReadFrame(b + i)) {
          m_frameLength = 0;
          i += read;
          pass = i;
          continue;
        }
        m_wholeFailed = true;
      }
      // Not read whole: a frame that lost bytes on the line ends early, where the next frame's marker then
      // starts. Its bytes are awaited (unless the frame is so long that they would hold more than the longest
      // frame), so that how the bytes come changes nothing.
      const bool look = parity && length + kMarkerLength - 1 < kMaxLayerFrameLength;
      if (look && !silent && held < length + kMarkerLength - 1) break;
      m_frameLength = 0;
      m_wholeFailed = false;
      size_t lost = 0;
      for (size_t d = 1; look && d <= kMostLost && !lost; ++d)
        if (held >= length - d + kMarkerLength && IsMarker(b + i + length - d)) lost = d;
      if (lost && ReadShortFrame(b + i, lost)) {
        i += length - lost;
        pass = i;
        continue;
      }
      Damaged(length);
      ++i;
      continue;
    }
    // Look for a marker with at most two bits wrong; in the last bytes, for the start of one.
    size_t at = i;
    if (n - at >= kMarkerLength) {
      uint32_t word = GetBe32(b + at);
      while (!AtMostTwoBits(word ^ kMarkerWord)) {
        if (++at + kMarkerLength > n) break;
        word = (word << 8) | b[at + kMarkerLength - 1];
      }
    }
    if (n - at < kMarkerLength) {
      for (; at < n; ++at) {
        uint32_t wrong = 0;
        for (size_t k = 0; at + k < n; ++k)
          wrong += static_cast<uint32_t>(__builtin_popcount(b[at + k] ^ kMarkerBytes[k]));
        if (wrong <= static_cast<uint32_t>(kMarkerBitsWrong)) break;
      }
      i = at;
      if (at == n) break;
      if (!silent) break;  // may be a marker: wait for its bytes
      ++i;                 // no more bytes came: it was not one
      continue;
    }
    i = at;
    if (n - i < kMarkerLength + kHeadLength) {
      if (!silent) break;
      ++i;
      continue;
    }
    if (!ReadHead(b + i + kMarkerLength)) {
      ++i;  // a false marker: not a frame begun
      continue;
    }
    PassOn(std::string_view(m_buffer).substr(pass, i - pass));
    pass = i;
  }
  if (i > n) i = n;
  PassOn(std::string_view(m_buffer).substr(pass, i - pass));
  m_buffer.erase(0, i);
}

bool FrameReader::ReadHead(const uint8_t* head) {
  uint8_t h[kHeadLength];
  std::memcpy(h, head, kHeadLength);
  int where[kHeadParity];
  const int pad = kRsNN - static_cast<int>(kHeadLength);
  const int repaired = decode_rs_char(Code(kHeadParity, pad), h, where, 0);
  if (repaired < 0) return false;
  for (int k = 0; k < repaired; ++k)
    if (where[k] < 0) return false;  // a repair in the padding (libfec counts from after it): beyond the code
  if (!HeadValid(h)) return false;
  std::memcpy(m_head, h, kHeadFields);
  m_headRepaired = static_cast<size_t>(repaired);
  m_frameLength = WireLength((size_t{h[2]} << 8) | h[3], h[1]);
  return true;
}

// The CRC over head fields and body fields, against the check value at the body's end.
bool FrameReader::CheckValueFits(const uint8_t* body, size_t bodyLength) const {
  const size_t fields = bodyLength - kCheckLength;
  uint32_t crc = Crc32(Crc32(0, nullptr, 0), m_head, kHeadFields);
  crc = Crc32(crc, body, fields);
  return crc == GetBe32(body + fields);
}

size_t FrameReader::ReadFrame(const uint8_t* frame) {
  const int parity = m_head[1];
  const size_t p = static_cast<size_t>(parity);
  const size_t bodyLength = (size_t{m_head[2]} << 8) | m_head[3];
  const uint8_t* in = frame + kMarkerLength + kHeadLength;
  const size_t frameBytes = WireLength(bodyLength, parity);
  if (parity == 0)
    return CheckValueFits(in, bodyLength) && Deliver(in, m_headRepaired, frameBytes) ? frameBytes : 0;
  m_body.resize(bodyLength);
  uint8_t* out = reinterpret_cast<uint8_t*>(m_body.data());
  const size_t k = BlockData(parity);
  const size_t lastAt = (bodyLength - 1) / k * k;  // the last block's data in the body
  const size_t lastLength = bodyLength - lastAt;
  const uint8_t* lastIn = in + lastAt / k * (k + p);  // and on the line
  // Most frames arrive whole: the blocks' data with a CRC that fits needs no repair (the CRC is what decides
  // in the end either way), and costs a copy instead of the decoder's syndromes. Damage in parity bytes
  // alone is then not counted as repaired.
  for (size_t at = 0; at < bodyLength; at += k) {
    const size_t len = std::min(k, bodyLength - at);
    std::memcpy(out + at, in, len);
    in += len + p;
  }
  size_t repaired = m_headRepaired;
  size_t lastFixed = 0;  // in the last block
  if (!CheckValueFits(out, bodyLength)) {
    in = frame + kMarkerLength + kHeadLength;
    uint8_t block[kRsNN];
    for (size_t at = 0; at < bodyLength; at += k) {
      const size_t len = std::min(k, bodyLength - at);
      std::memcpy(block, in, len + p);
      in += len + p;
      const int fixed = RepairBlock(block, len, parity, nullptr, 0);
      if (fixed < 0) return 0;
      repaired += static_cast<size_t>(fixed);
      lastFixed = static_cast<size_t>(fixed);
      std::memcpy(out + at, block, len);
    }
    if (!CheckValueFits(out, bodyLength)) return 0;
  }
  // The body is right, but a frame that lost bytes of its last parity ends early: its length took in the next
  // frame's first bytes, which must not be lost with it.
  const size_t lost = LostAtTheEnd(out + lastAt, lastLength, lastIn + lastLength, parity);
  if (lost) {
    // The last block's repairs counted its shifted parity; what was repaired there is the lost bytes and its
    // data bytes that differed.
    repaired -= lastFixed;
    for (size_t b = 0; b < lastLength; ++b) repaired += lastIn[b] != out[lastAt + b];
    repaired += lost;
  }
  return Deliver(out, repaired, frameBytes - lost) ? frameBytes - lost : 0;
}

// The frame arrived `lost` bytes short: the blocks before the loss are where the head puts them, those after
// it as far from the frame's end as the head puts them. Each block is read both ways; the loss lies in a
// block that fails read from the start (or the first needing repair: a shifted block may repair into a wrong
// one at low parity) and likewise from the end. In that block the lost bytes are put back as known-wrong
// bytes (erasures, one parity byte each) at each place, until the block repairs and the frame's check value
// fits: first where the erasures alone explain the block, then, in a long enough frame, at every place.
bool FrameReader::ReadShortFrame(const uint8_t* frame, size_t lost) {
  const int parity = m_head[1];
  const size_t p = static_cast<size_t>(parity);
  const size_t bodyLength = (size_t{m_head[2]} << 8) | m_head[3];
  const size_t k = BlockData(parity);
  const size_t stride = k + p;
  const size_t blocks = (bodyLength + k - 1) / k;
  const size_t arrived = bodyLength + ParityBytes(bodyLength, parity) - lost;  // of the body, with parity
  const uint8_t* in = frame + kMarkerLength + kHeadLength;
  auto dataOf = [&](size_t j) { return std::min(k, bodyLength - j * k); };
  m_fromStart.resize(bodyLength);
  m_fromEnd.resize(bodyLength);
  uint8_t* fromStart = reinterpret_cast<uint8_t*>(m_fromStart.data());
  uint8_t* fromEnd = reinterpret_cast<uint8_t*>(m_fromEnd.data());
  int repairedStart[kMostBlocks] = {};
  int repairedEnd[kMostBlocks] = {};
  uint8_t block[kRsNN];

  // From the start: the first block that fails (the last one at the latest, it would run past what arrived).
  size_t failsFromStart = blocks - 1, firstRepaired = blocks;  // blocks: none
  for (size_t j = 0; j < blocks; ++j) {
    const size_t len = dataOf(j);
    int fixed = -1;
    if (j * stride + len + p <= arrived) {
      std::memcpy(block, in + j * stride, len + p);
      fixed = RepairBlock(block, len, parity, nullptr, 0);
    }
    if (fixed < 0) {
      failsFromStart = j;
      break;
    }
    if (fixed > 0 && firstRepaired == blocks) firstRepaired = j;
    repairedStart[j] = fixed;
    std::memcpy(fromStart + j * k, block, len);
  }
  // From the end: the last block that fails (the first one at the latest).
  size_t failsFromEnd = 0, lastRepaired = 0;  // 0: none (the first block never reads from the end)
  for (size_t j = blocks; j-- > 0;) {
    const size_t len = dataOf(j);
    int fixed = -1;
    if (j * stride >= lost) {
      std::memcpy(block, in + j * stride - lost, len + p);
      fixed = RepairBlock(block, len, parity, nullptr, 0);
    }
    if (fixed < 0) {
      failsFromEnd = j;
      break;
    }
    if (fixed > 0 && lastRepaired == 0) lastRepaired = j;
    repairedEnd[j] = fixed;
    std::memcpy(fromEnd + j * k, block, len);
  }
  // The blocks before the loss read whole from the start, so the loss is at or after the first that failed or
  // needed repair there; likewise from the end.
  const size_t first = std::max(failsFromEnd, std::min(firstRepaired, failsFromStart));
  const size_t last = std::min(failsFromStart, std::max(lastRepaired, failsFromEnd));
  if (first > last) return false;  // no one block can hold the loss

  m_body.resize(bodyLength);
  uint8_t* body = reinterpret_cast<uint8_t*>(m_body.data());
  const size_t fields = bodyLength - kCheckLength;
  const uint32_t empty = Crc32(0, nullptr, 0);
  // A loss alone is sought first in every block that may hold it: only the places where the erasures alone
  // explain the block's syndromes are decoded. Then a loss with flips in its block: the decoder at every
  // place, when the frame is long enough for those decodes to cost little per byte of the line.
  const bool search = p > 2 * lost && WireLength(bodyLength, parity) >= kBytesPerParityForSearch * p;
  for (size_t round = 0; round < (search ? 2 : 1); ++round) {
    for (size_t j = first; j <= last && j < first + kShortBlocksTried; ++j) {
      const size_t len = dataOf(j);
      const size_t begin = j * k, end = begin + len;
      std::memcpy(body, fromStart, begin);
      std::memcpy(body + end, fromEnd + end, bodyLength - end);
      size_t others = m_headRepaired;
      for (size_t b = 0; b < blocks; ++b)
        if (b != j) others += static_cast<size_t>(b < j ? repairedStart[b] : repairedEnd[b]);
      // The check value over the blocks around this one is the same for every place tried.
      uint32_t before = Crc32(empty, m_head, kHeadFields);
      before = Crc32(before, body, std::min(begin, fields));
      const size_t afterLength = end < fields ? fields - end : 0;
      const uint32_t after = Crc32(empty, body + end, afterLength);

      const uint8_t* got = in + j * stride;  // the block's bytes that arrived: all but the lost
      const size_t gotLength = len + p - lost;
      // The lost bytes put back at `at` as erasures: whether the block then repairs into the frame's body.
      auto repairsAt = [&](size_t at) {
        std::memcpy(block, got, at);
        std::memset(block + at, 0, lost);
        std::memcpy(block + at + lost, got + at, gotLength - at);
        const int erased[kMostLost] = {static_cast<int>(at), static_cast<int>(at + 1)};
        if (RepairBlock(block, len, parity, erased, static_cast<int>(lost)) < 0) return false;
        std::memcpy(body + begin, block, len);
        uint32_t crc = begin < fields ? Crc32(before, body + begin, std::min(end, fields) - begin) : before;
        if (afterLength)
          crc = static_cast<uint32_t>(crc32_combine(crc, after, static_cast<z_off_t>(afterLength)));
        return crc == GetBe32(body + fields);
      };
      auto deliver = [&] {
        return Deliver(body, others + BytesRepaired(got, gotLength, block, lost),
                       WireLength(bodyLength, parity) - lost);
      };
      if (round == 0) {
        ErasureScan scan(got, gotLength, parity, lost);
        for (size_t at = 0; at <= gotLength; scan.Next(), ++at)
          if (scan.Explains() && repairsAt(at)) return deliver();
      } else {
        for (size_t at = 0; at <= gotLength; ++at)
          if (repairsAt(at)) return deliver();
      }
    }
  }
  return false;
}

bool FrameReader::Deliver(const uint8_t* body, size_t repaired, size_t frameBytes) {
  const size_t fields = (size_t{m_head[2]} << 8 | m_head[3]) - kCheckLength;
  if (static_cast<FrameType>(m_head[0]) == FrameType::kData) {
    DataFrame f;
    f.ids = {GetBe32(body), GetBe32(body + 4)};
    f.offset = GetBe32(body + 8);
    f.received = GetBe32(body + 12);
    f.limit = GetBe32(body + 16);
    f.bytes.assign(reinterpret_cast<const char*>(body + kDataFixed), fields - kDataFixed);
    if (m_sink.data) m_sink.data(f, repaired, frameBytes);
    return true;
  }
  const size_t count = body[kAckFixed - 1];
  if (count > AckFrame::kMaxRanges || fields != kAckFixed + count * kRangeLength) return false;
  AckFrame a;
  a.ids = {GetBe32(body), GetBe32(body + 4)};
  a.received = GetBe32(body + 8);
  a.limit = GetBe32(body + 12);
  a.bytesRead = GetBe32(body + 16);
  a.bytesRepaired = GetBe32(body + 20);
  a.framesLost = GetBe32(body + 24);
  a.ranges.resize(count);
  for (size_t r = 0; r < count; ++r) {
    a.ranges[r].begin = GetBe32(body + kAckFixed + r * kRangeLength);
    a.ranges[r].end = GetBe32(body + kAckFixed + r * kRangeLength + 4);
  }
  if (m_sink.ack) m_sink.ack(a, repaired, frameBytes);
  return true;
}

void FrameReader::Damaged(size_t bytes) {
  if (m_sink.damaged) m_sink.damaged(bytes);
}

// Passes bytes on and looks for offers in them; an offer is reported right after its last byte was passed
// on, so that how the bytes came in chunks changes nothing.
void FrameReader::PassOn(std::string_view bytes) {
  size_t from = 0;
  size_t at = 0;
  while (at < bytes.size()) {
    if (m_offerMatched == 0) {
      const void* lt = std::memchr(bytes.data() + at, '<', bytes.size() - at);
      if (!lt) break;
      at = static_cast<size_t>(static_cast<const char*>(lt) - bytes.data());
    }
    const char c = bytes[at++];
    if (!OfferByteFits(m_offerMatched, c)) {
      m_offerMatched = c == '<' ? 1 : 0;  // '<' is in the offer only at its start
      if (m_offerMatched) m_offerText[0] = c;
      continue;
    }
    m_offerText[m_offerMatched++] = c;
    if (m_offerMatched < kOfferLength) continue;
    m_offerMatched = 0;
    const uint32_t nonce = HexValue(m_offerText + 9);
    const uint32_t check = HexValue(m_offerText + 18);
    if (Crc32(Crc32(0, nullptr, 0), reinterpret_cast<const uint8_t*>(m_offerText + 9), 8) != check) continue;
    if (m_sink.passOn) m_sink.passOn(bytes.substr(from, at - from));
    from = at;
    if (m_sink.offer) m_sink.offer(nonce);
  }
  if (from < bytes.size() && m_sink.passOn) m_sink.passOn(bytes.substr(from));
}

}  // namespace ondrel::link::layer
