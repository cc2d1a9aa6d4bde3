/*
 * Builds and parses the file protocol's packets. Each encoder writes the kind byte and then its
 * fields, most significant byte first. Each decoder checks the kind byte and an exact or minimum
 * length, reads the fields at fixed offsets and returns nullopt when anything is off. NameProblem
 * and Escaped both use ControlAt, so they count the same bytes as control characters. Sha256 wraps
 * nettle's incremental SHA-256, and Hex renders bytes for messages.
 */
#include "cli/file_protocol.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace ondrel::cli {

namespace {

// Kind, version, size, mode, seconds and nanoseconds make 26 bytes, so DecodeHeader reads the
// fields at offsets 2, 10, 14 and 22 and the name from 26 on.
constexpr size_t kHeaderFixed = 1 + 1 + 8 + 4 + 8 + 4;

// Example: value 0x0102 with 4 bytes appends 00 00 01 02; any bits above 8*bytes are dropped.
void PutBigEndian(std::string& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The caller must keep at+bytes within in; nothing is checked here.
uint64_t GetBigEndian(std::string_view in, size_t at, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | static_cast<uint8_t>(in[at + i]);
  return value;
}

}  // namespace

std::string EncodeHeader(const FileHeader& header) {
  std::string out;
  out.push_back(kFile);
  out.push_back(static_cast<char>(kProtocolVersion));
  PutBigEndian(out, header.size, 8);
  PutBigEndian(out, header.mode, 4);
  // The signed seconds travel as their two's-complement bits, so DecodeHeader's cast back restores
  // a time before the epoch.
  PutBigEndian(out, static_cast<uint64_t>(header.mtimeSeconds), 8);
  PutBigEndian(out, header.mtimeNanoseconds, 4);
  // The name is neither checked nor limited here; it fills the rest of the packet.
  out += header.name;
  return out;
}

std::optional<FileHeader> DecodeHeader(std::string_view packet) {
  // A packet of exactly 26 bytes decodes with an empty name, which NameProblem then refuses.
  if (packet.size() < kHeaderFixed || packet[0] != kFile) return std::nullopt;
  if (static_cast<uint8_t>(packet[1]) != kProtocolVersion) return std::nullopt;
  FileHeader h;
  h.size = GetBigEndian(packet, 2, 8);
  h.mode = static_cast<uint32_t>(GetBigEndian(packet, 10, 4));
  h.mtimeSeconds = static_cast<int64_t>(GetBigEndian(packet, 14, 8));
  h.mtimeNanoseconds = static_cast<uint32_t>(GetBigEndian(packet, 22, 4));
  if (h.mtimeNanoseconds >= 1000000000u) return std::nullopt;
  h.name = std::string(packet.substr(kHeaderFixed));
  return h;
}

std::string NameProblem(std::string_view name) {
  if (name.empty()) return "empty name";
  // 255 is also the most that a listing entry's one-byte length can carry.
  if (name.size() > kMaxNameLength) return "name longer than 255 bytes";
  if (name == "." || name == "..") return "name is a directory reference";
  if (name[0] == '/') return "absolute path";
  if (name.find('/') != std::string_view::npos) return "name holds a path";
  // The scan goes byte by byte, so a C2 80..9F pair is caught at its first byte.
  for (size_t at = 0; at < name.size(); ++at) {
    if (ControlAt(name, at) > 0) return "name holds control characters";
  }
  return "";
}

size_t ControlAt(std::string_view text, size_t at) {
  const auto byte = [&text](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t c = byte(at);
  if (c < 0x20 || c == 0x7F) return 1;
  // U+0080 to U+009F in UTF-8: C2 80 to C2 9F.
  if (c == 0xC2 && at + 1 < text.size() && byte(at + 1) >= 0x80 && byte(at + 1) <= 0x9F) return 2;
  // Any other byte below 0x80 or above 0x9F is no control here; that includes lead bytes and the
  // continuation bytes A0..BF.
  if (c < 0x80 || c > 0x9F) return 0;
  // A byte 0x80 to 0x9F is a continuation byte of a UTF-8 character when a lead byte before it begins one
  // long enough to reach it, with continuation bytes between; otherwise it stands alone, a raw C1 control.
  for (size_t back = 1; back <= 3 && back <= at; ++back) {
    const uint8_t lead = byte(at - back);
    // Continuation bytes are stepped over to reach the lead, at most three bytes back, which is
    // the farthest a four-byte character reaches.
    if ((lead & 0xC0) == 0x80) continue;
    size_t length = 0;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    if (lead >= 0xE0 && lead <= 0xEF) length = 3;
    if (lead >= 0xF0 && lead <= 0xF4) length = 4;
    return back < length ? 0 : 1;
  }
  return 1;
}

std::string Escaped(std::string_view text) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    size_t control = ControlAt(text, at);
    // A backslash is escaped too, so a literal "\x41" in the text comes out as \x5Cx41 and cannot
    // pass for an escape.
    if (control == 0 && text[at] != '\\') {
      out.push_back(text[at++]);
      continue;
    }
    // A two-byte C1 control gives two escapes: C2 85 becomes \xC2\x85. A backslash has a control
    // length of 0 and is forced to one byte.
    for (control = std::max<size_t>(control, 1); control > 0; --control, ++at) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<uint8_t>(text[at]));
      out += hex;
    }
  }
  return out;
}

std::string EncodeRefusal(Refusal code, std::string_view text) {
  std::string out;
  out.push_back(kRefused);
  out.push_back(static_cast<char>(code));
  // The text is cut to 1022 bytes, so with the kind and code bytes the packet stays within 1024.
  out += text.substr(0, kMaxPacket - 2);
  return out;
}

std::optional<RefusalMessage> DecodeRefusal(std::string_view packet) {
  if (packet.size() < 2 || packet[0] != kRefused) return std::nullopt;
  const uint8_t code = static_cast<uint8_t>(packet[1]);
  // Codes outside 1..8, the values of Refusal, make the packet malformed.
  if (code < 1 || code > 8) return std::nullopt;
  return RefusalMessage{static_cast<Refusal>(code), std::string(packet.substr(2))};
}

std::string EncodeOffer(const Offer& offer) {
  std::string out(1, kOffer);
  PutBigEndian(out, offer.length, 8);
  // The packet is 41 bytes: kind, an 8-byte length and the 32-byte digest. DecodeOffer accepts
  // exactly that size.
  return out + offer.digest;
}

std::optional<Offer> DecodeOffer(std::string_view packet) {
  if (packet.size() != 1 + 8 + kDigestLength || packet[0] != kOffer) return std::nullopt;
  return Offer{GetBigEndian(packet, 1, 8), std::string(packet.substr(9))};
}

std::string EncodeContinue(uint64_t from) {
  std::string out(1, kContinue);
  PutBigEndian(out, from, 8);
  return out;
}

std::optional<uint64_t> DecodeContinue(std::string_view packet) {
  if (packet.size() != 9 || packet[0] != kContinue) return std::nullopt;
  return GetBigEndian(packet, 1, 8);
}

std::vector<std::string> EncodeListing(const std::vector<ListEntry>& entries) {
  std::vector<std::string> packets;
  // The second byte is the `last` flag; it stays 0 until the final packet.
  std::string packet = std::string(1, kListing) + '\0';
  for (const ListEntry& e : entries) {
    // An entry with an empty name, or one longer than a one-byte length can carry, is left out
    // without notice.
    if (e.name.empty() || e.name.size() > kMaxNameLength) continue;
    // Each entry takes 17 bytes plus its name. When an entry would push the packet past 1024
    // bytes, the packet is closed and a new one begun. A fresh packet always fits one entry, since
    // 2+17+255 is 274.
    if (packet.size() + 17 + e.name.size() > kMaxPacket) {
      packets.push_back(packet);
      packet = std::string(1, kListing) + '\0';
    }
    PutBigEndian(packet, e.size, 8);
    PutBigEndian(packet, static_cast<uint64_t>(e.mtimeSeconds), 8);
    packet.push_back(static_cast<char>(e.name.size()));
    packet += e.name;
  }
  // Only the last packet is marked; with no entries the result is the single two-byte packet 'N',
  // 1.
  packet[1] = 1;
  packets.push_back(packet);
  return packets;
}

std::optional<std::pair<std::vector<ListEntry>, bool>> DecodeListing(std::string_view packet) {
  if (packet.size() < 2 || packet[0] != kListing || static_cast<uint8_t>(packet[1]) > 1) return std::nullopt;
  std::vector<ListEntry> entries;
  for (size_t at = 2; at < packet.size();) {
    // A trailing fragment shorter than the 17 fixed bytes of an entry makes the whole packet
    // malformed.
    if (packet.size() - at < 17) return std::nullopt;
    ListEntry e;
    e.size = GetBigEndian(packet, at, 8);
    e.mtimeSeconds = static_cast<int64_t>(GetBigEndian(packet, at + 8, 8));
    const size_t length = static_cast<uint8_t>(packet[at + 16]);
    at += 17;
    // A zero name length, or a name running past the packet's end, is malformed.
    if (length == 0 || packet.size() - at < length) return std::nullopt;
    e.name = std::string(packet.substr(at, length));
    at += length;
    entries.push_back(std::move(e));
  }
  return std::make_pair(std::move(entries), packet[1] == 1);
}

const char* RefusalName(Refusal code) {
  switch (code) {
    case Refusal::kBadName:
      return "bad name";
    case Refusal::kExists:
      return "exists";
    case Refusal::kCannotWrite:
      return "cannot write";
    case Refusal::kSizeMismatch:
      return "size mismatch";
    case Refusal::kChecksumMismatch:
      return "checksum mismatch";
    case Refusal::kProtocol:
      return "protocol error";
    case Refusal::kNotFound:
      return "not found";
    case Refusal::kNotAllowed:
      return "not allowed";
  }
  // Reached only for a value outside the enum's cases, as a cast from an unchecked byte could
  // give.
  return "refused";
}

Sha256::Sha256() {
  sha256_init(&m_ctx);
}

void Sha256::Update(std::string_view bytes) {
  sha256_update(&m_ctx, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
}

std::string Sha256::Digest() {
  std::string out(SHA256_DIGEST_SIZE, '\0');
  // nettle resets the context after writing the digest, so the next Update starts a new hash.
  sha256_digest(&m_ctx, out.size(), reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    // High nibble first, lowercase: the byte 0xAB gives "ab", so the result is twice as long as
    // the input.
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace ondrel::cli
