#include "cli/file_protocol.h"

namespace ondrel::cli {

namespace {

constexpr size_t kHeaderFixed = 1 + 1 + 8 + 4 + 8 + 4;

void PutBigEndian(std::string& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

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
  PutBigEndian(out, static_cast<uint64_t>(header.mtimeSeconds), 8);
  PutBigEndian(out, header.mtimeNanoseconds, 4);
  out += header.name;
  return out;
}

std::optional<FileHeader> DecodeHeader(std::string_view packet) {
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
  if (name.size() > kMaxNameLength) return "name longer than 255 bytes";
  if (name == "." || name == "..") return "name is a directory reference";
  if (name[0] == '/') return "absolute path";
  if (name.find('/') != std::string_view::npos) return "name holds a path";
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return "name holds control characters";
  }
  return "";
}

std::string EncodeRefusal(Refusal code, std::string_view text) {
  std::string out;
  out.push_back(kRefused);
  out.push_back(static_cast<char>(code));
  out += text.substr(0, kMaxPacket - 2);
  return out;
}

std::optional<RefusalMessage> DecodeRefusal(std::string_view packet) {
  if (packet.size() < 2 || packet[0] != kRefused) return std::nullopt;
  const uint8_t code = static_cast<uint8_t>(packet[1]);
  if (code < 1 || code > 6) return std::nullopt;
  return RefusalMessage{static_cast<Refusal>(code), std::string(packet.substr(2))};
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
  }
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
  sha256_digest(&m_ctx, out.size(), reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace ondrel::cli
