// Fuzz target for the link layer's FrameReader (src/link/layer/layer_frames.h): the input is read as a
// program of steps that feed raw bytes, frames built from the input (damaged by it, cut by it), time passing
// and calls of Idle, in chunks the input picks. After every step:
// - the reader holds less than the longest frame, and after Idle at its deadline nothing;
// - what it reported accounts for the bytes fed, in order: each passOn is the next bytes of the line, each
// frame
//   read is the next frame's length of the line, and the frame re-encoded differs from those bytes only as
//   much as its marker, head and parity repair (so nothing is delivered that the bytes did not carry); a
//   frame with parity may be one or two bytes shorter on the line, when those bytes were lost side by side in
//   one block;
// - an offer is reported right after the text of that offer was passed on.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "link/layer/layer_frames.h"

namespace ondrel::link::layer {
namespace {

[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t Byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  std::string Bytes(size_t k) {
    k = std::min(k, n);
    std::string s(reinterpret_cast<const char*>(p), k);
    p += k;
    n -= k;
    return s;
  }
};

int BitsDiffering(uint8_t a, uint8_t b) {
  return __builtin_popcount(static_cast<unsigned>(a ^ b));
}

// Whether the line's marker and head can be the frame's: at most two bits of the marker, two bytes of the
// head.
bool MarkerAndHeadRepairable(std::string_view frame, std::string_view line) {
  if (frame.size() < kMarkerLength + kHeadLength || line.size() < kMarkerLength + kHeadLength) return false;
  int bits = 0;
  for (size_t i = 0; i < kMarkerLength; ++i) bits += BitsDiffering(frame[i], line[i]);
  if (bits > kMarkerBitsWrong) return false;
  int head = 0;
  for (size_t i = kMarkerLength; i < kMarkerLength + kHeadLength; ++i) head += frame[i] != line[i];
  return head <= 2;
}

// Whether `line` can be `frame` (as encoded with `parity`) after damage the reader repairs: at most two bits
// of the marker, two bytes of the head, and parity / 2 data bytes of each block (parity bytes may be
// anything, since a body whose check value fits is taken as it came).
bool Repairable(std::string_view frame, std::string_view line, int parity) {
  if (frame.size() != line.size() || !MarkerAndHeadRepairable(frame, line)) return false;
  const size_t k = static_cast<size_t>(255 - parity);
  size_t at = kMarkerLength + kHeadLength;
  while (at < frame.size()) {
    const size_t len = std::min(k, frame.size() - at - (parity ? static_cast<size_t>(parity) : 0));
    int wrong = 0;
    for (size_t i = 0; i < len; ++i) wrong += frame[at + i] != line[at + i];
    if (wrong > parity / 2) return false;
    at += len + static_cast<size_t>(parity);
  }
  return true;
}

// Whether `line` can be `frame` (encoded with `parity` > 0) that lost `lost` bytes side by side in its body,
// all in one block, after damage the reader repairs: the bytes before the loss are the frame's from its
// start, those after it the frame's from its end, and each block differs in at most parity / 2 data bytes.
bool RepairableShort(std::string_view frame, std::string_view line, int parity, size_t lost) {
  if (parity == 0 || line.size() + lost != frame.size() || !MarkerAndHeadRepairable(frame, line))
    return false;
  const size_t p = static_cast<size_t>(parity), k = 255 - p, stride = 255;
  const std::string_view sent = frame.substr(kMarkerLength + kHeadLength);
  const std::string_view got = line.substr(kMarkerLength + kHeadLength);
  const size_t blocks = (sent.size() + stride - 1) / stride;
  auto dataEnd = [&](size_t j) { return std::min(j * stride + k, sent.size() - p); };
  // The data bytes of block j that differ, with the line's bytes taken from the start up to the loss at q
  // and from the end after it.
  auto wrong = [&](size_t j, size_t q) {
    size_t n = 0;
    for (size_t i = j * stride; i < dataEnd(j); ++i) {
      if (i >= q && i < q + lost) continue;
      n += sent[i] != got[i < q ? i : i - lost];
    }
    return n;
  };
  const size_t most = p / 2;
  // okBefore[j]: every block before j fits read from the start; okAfter[j]: every block after j from the end.
  std::vector<bool> okBefore(blocks + 1, true), okAfter(blocks + 1, true);
  for (size_t j = 0; j < blocks; ++j) okBefore[j + 1] = okBefore[j] && wrong(j, sent.size()) <= most;
  for (size_t j = blocks; j-- > 1;) okAfter[j - 1] = okAfter[j] && wrong(j, 0) <= most;
  for (size_t j = 0; j < blocks; ++j) {
    if (!okBefore[j] || !okAfter[j]) continue;
    const size_t end = std::min((j + 1) * stride, sent.size());
    for (size_t q = j * stride; q + lost <= end; ++q)
      if (wrong(j, q) <= most) return true;
  }
  return false;
}

struct Checker {
  std::string line;    // every byte fed
  size_t cursor = 0;   // how far the reports account for it
  std::string passed;  // the last bytes passed on, for offers

  void PassOn(std::string_view b) {
    if (b.empty()) Broken("empty passOn");
    if (line.compare(cursor, b.size(), b) != 0) Broken("passOn out of order with the line");
    cursor += b.size();
    passed += b;
    if (passed.size() > 64) passed.erase(0, passed.size() - 64);
  }
  void Frame(const std::string& encoded, int parity) {
    if (!Repairable(encoded, std::string_view(line).substr(cursor, encoded.size()), parity))
      Broken("a frame delivered that the line did not carry");
    cursor += encoded.size();
  }
  // Whether the frame, re-encoded at `parity`, is the next frameBytes of the line, whole or short of bytes.
  bool Took(const std::string& encoded, int parity, size_t frameBytes) {
    if (frameBytes > encoded.size() || cursor + frameBytes > line.size()) return false;
    const std::string_view got = std::string_view(line).substr(cursor, frameBytes);
    const size_t lost = encoded.size() - frameBytes;
    if (lost == 0 ? !Repairable(encoded, got, parity)
                  : lost > 2 || !RepairableShort(encoded, got, parity, lost))
      return false;
    cursor += frameBytes;
    return true;
  }
  void Data(const DataFrame& f, size_t frameBytes) {
    for (int parity : kParityChoices) {
      const std::string encoded = EncodeData(f, parity);
      if (encoded.size() != DataFrameLength(f.bytes.size(), parity))
        Broken("DataFrameLength differs from the encoding");
      if (Took(encoded, parity, frameBytes)) return;
    }
    Broken("a data frame that re-encodes to no bytes of the line");
  }
  void Ack(const AckFrame& a, size_t frameBytes) {
    if (a.ranges.size() > AckFrame::kMaxRanges) Broken("too many ranges");
    for (int parity : kParityChoices)
      if (Took(EncodeAck(a, parity), parity, frameBytes)) return;
    Broken("an acknowledgement that re-encodes to no bytes of the line");
  }
  void Offer(uint32_t nonce) {
    const std::string text = EncodeOffer(nonce);
    if (passed.size() < text.size() || passed.compare(passed.size() - text.size(), text.size(), text) != 0)
      Broken("an offer reported that was not passed on just before");
  }
};

}  // namespace
}  // namespace ondrel::link::layer

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ondrel::link::layer;
  Input in{data, size};
  Checker check;
  FrameReader::Sink sink;
  sink.passOn = [&](std::string_view b) { check.PassOn(b); };
  sink.data = [&](const DataFrame& f, size_t, size_t frameBytes) { check.Data(f, frameBytes); };
  sink.ack = [&](const AckFrame& a, size_t, size_t frameBytes) { check.Ack(a, frameBytes); };
  sink.offer = [&](uint32_t nonce) { check.Offer(nonce); };
  sink.damaged = [&](size_t bytes) {
    if (bytes < kMarkerLength + kHeadLength || bytes > kMaxLayerFrameLength)
      Broken("damaged frame of no frame's size");
  };
  FrameReader reader(sink);
  const int64_t silence = (1 + in.Byte()) * 1000000LL;
  reader.SetSilenceNs(silence);
  int64_t now = 0;
  auto feed = [&](const std::string& bytes) {
    // In chunks the input picks.
    size_t at = 0;
    while (at < bytes.size()) {
      const size_t n = std::min<size_t>(bytes.size() - at, 1 + in.Byte() * 16);
      check.line.append(bytes, at, n);
      reader.Take(std::string_view(bytes).substr(at, n), now);
      at += n;
      if (reader.BufferedBytes() >= kMaxLayerFrameLength) Broken("reader holds more than the longest frame");
    }
  };
  while (in.n) {
    const uint8_t op = in.Byte();
    switch (op % 5) {
      case 0:
        feed(in.Bytes(1 + in.Byte()));
        break;
      case 1:
      case 2: {
        const int parity = kParityChoices[((op >> 3) & 7) % std::size(kParityChoices)];
        std::string frame;
        if (op % 5 == 1) {
          DataFrame f{{in.Byte(), in.Byte()}, in.Byte(), in.Byte(), in.Byte(), std::string()};
          const size_t n = (size_t{in.Byte()} << 5) % (kMaxBodyLength - 23);
          f.bytes = std::string(n, static_cast<char>(in.Byte()));
          frame = EncodeData(f, parity);
        } else {
          AckFrame a{{in.Byte(), in.Byte()}, in.Byte(), 0, 0, 0, 0, {}};
          a.ranges.resize(in.Byte() % (AckFrame::kMaxRanges + 1));
          frame = EncodeAck(a, parity);
        }
        // Damage: flips at positions the input names, then perhaps a cut or bytes lost.
        for (int flips = (op >> 5) & 7; flips > 0; --flips) {
          const size_t at = ((size_t{in.Byte()} << 8) | in.Byte()) % frame.size();
          frame[at] = static_cast<char>(frame[at] ^ (1 << (in.Byte() & 7)));
        }
        if (op & 0x80) {
          const uint8_t how = in.Byte();
          const size_t at = ((size_t{in.Byte()} << 8) | in.Byte()) % frame.size();
          if (how & 1)
            frame.erase(at, 1 + (how >> 1) % 3);
          else
            frame.resize(at);
        }
        feed(frame);
        break;
      }
      case 3:
        feed(EncodeOffer((uint32_t{in.Byte()} << 24) | in.Byte()));
        break;
      case 4: {
        now += int64_t{in.Byte()} * 4000000LL;
        reader.Idle(now);
        const int64_t deadline = reader.DeadlineNs();
        if (deadline != -1 && (op & 8)) {
          now = std::max(now, deadline);
          reader.Idle(now);
          if (reader.BufferedBytes() != 0 || reader.DeadlineNs() != -1)
            Broken("bytes held after their deadline");
        }
        break;
      }
    }
  }
  now += silence + 1;
  reader.Idle(now);
  if (reader.BufferedBytes() != 0) Broken("bytes held after the silence");
  if (check.cursor != check.line.size()) Broken("bytes of the line neither passed on nor read as frames");
  return 0;
}
