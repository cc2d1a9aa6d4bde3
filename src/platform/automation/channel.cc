/*
 * Encodes and decodes the automation channel's messages and moves them over its socket.
 * MessageWriter appends little-endian fields after an eight-byte header and fills in the length at
 * Finish. MessageReader reads those fields back from a body, and any short read or unknown value
 * leaves it failed, so callers check it once at the end. FrameAssembler cuts the received byte
 * stream into frames and refuses oversized ones without buffering them. WriteTypeInfo and
 * ReadTypeInfo carry a library description in one fixed field order, and SendAll writes a whole
 * frame to a blocking socket.
 */
#include "platform/automation/channel.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace ondrel::platform {

// Codes with no case fall through to a hex form: kFail (0x80004005) gives "Unspecified error
// 0x80004005.".
std::string HostErrorDescription(int32_t status) {
  switch (status) {
    case hr::kOk:
      return "The operation completed successfully.";
    case hr::kNoInterface:
      return "No such interface supported.";
    case hr::kPointer:
      return "Invalid pointer.";
    case hr::kInvalidArg:
      return "The parameter is incorrect.";
    case hr::kMemberNotFound:
      return "Member not found.";
    case hr::kParamNotFound:
      return "Parameter not found.";
    case hr::kTypeMismatch:
      return "Type mismatch.";
    case hr::kUnknownName:
      return "Unknown name.";
    case hr::kException:
      return "Exception occurred.";
    case hr::kOverflow:
      return "Out of present range.";
    case hr::kBadParamCount:
      return "Invalid number of parameters.";
    case hr::kInvalidDataPacket:
      return "The data packet with the marshalled parameter data is incorrect.";
    case hr::kDisconnected:
      return "The object invoked has disconnected from its clients.";
    case hr::kClassNotRegistered:
      return "Class not registered.";
    case hr::kInvalidClassString:
      return "Invalid class string.";
    case hr::kServerExecFailure:
      return "Server execution failed.";
    case hr::kAccessDenied:
      return "Access is denied.";
    default:
      break;
  }
  // The text is 20 characters of prefix, eight hex digits, a period and the terminator, so 48
  // bytes always hold it.
  char buf[48];
  std::snprintf(buf, sizeof buf, "Unspecified error 0x%08X.", static_cast<unsigned>(status));
  return buf;
}

namespace {

// Overwrites four bytes that must already exist at at; the constructor and U32 size the string
// before calling it.
void PutU32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Does no bounds check itself; callers check first, through Take or HasFrame.
uint32_t GetU32(std::string_view in, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t{static_cast<uint8_t>(in[at + i])} << (8 * i);
  return v;
}

}  // namespace

// Reserves the header as zeros, stores the call id at offset 4 and makes the type the first body
// byte; only Finish writes the length at offset 0.
MessageWriter::MessageWriter(uint32_t callId, uint8_t type) {
  m_bytes.assign(kFrameHeaderBytes, '\0');
  PutU32(m_bytes, 4, callId);
  U8(type);
}

MessageWriter& MessageWriter::U8(uint8_t v) {
  m_bytes.push_back(static_cast<char>(v));
  return *this;
}

// Low byte first, matching MessageReader::U16.
MessageWriter& MessageWriter::U16(uint16_t v) {
  m_bytes.push_back(static_cast<char>(v & 0xFF));
  m_bytes.push_back(static_cast<char>(v >> 8));
  return *this;
}

MessageWriter& MessageWriter::U32(uint32_t v) {
  size_t at = m_bytes.size();
  m_bytes.resize(at + 4);
  PutU32(m_bytes, at, v);
  return *this;
}

// A u32 length, then the raw bytes, with no terminator.
MessageWriter& MessageWriter::String(std::string_view s) {
  U32(static_cast<uint32_t>(s.size()));
  m_bytes.append(s);
  return *this;
}

// An I2 goes out as its 16-bit pattern: -1 is written as 0xFFFF and reads back as -1 through the
// int16_t cast in MessageReader::Value.
MessageWriter& MessageWriter::Value(const Variant& v) {
  switch (v.kind()) {
    case Variant::Kind::Empty:
      return U16(static_cast<uint16_t>(VarType::Empty));
    case Variant::Kind::Null:
      return U16(static_cast<uint16_t>(VarType::Null));
    case Variant::Kind::I2:
      return U16(static_cast<uint16_t>(VarType::I2)).U16(static_cast<uint16_t>(v.AsI2()));
    case Variant::Kind::I4:
      return U16(static_cast<uint16_t>(VarType::I4)).I32(v.AsI4());
    case Variant::Kind::String:
      return U16(static_cast<uint16_t>(VarType::Bstr)).String(v.AsString());
  }
  return *this;
}

// The length counts the body only; a message holding just its type byte gets length 1.
std::string MessageWriter::Finish() {
  PutU32(m_bytes, 0, static_cast<uint32_t>(BodySize()));
  return m_bytes;
}

// Checks that n more bytes remain without consuming them; once a check fails, m_ok stays false and
// every later read returns zero or empty.
bool MessageReader::Take(size_t n) {
  if (!m_ok || m_body.size() - m_pos < n) {
    m_ok = false;
    return false;
  }
  return true;
}

uint8_t MessageReader::U8() {
  if (!Take(1)) return 0;
  return static_cast<uint8_t>(m_body[m_pos++]);
}

uint16_t MessageReader::U16() {
  if (!Take(2)) return 0;
  uint16_t v = static_cast<uint16_t>(static_cast<uint8_t>(m_body[m_pos]) |
                                     (static_cast<uint8_t>(m_body[m_pos + 1]) << 8));
  m_pos += 2;
  return v;
}

uint32_t MessageReader::U32() {
  if (!Take(4)) return 0;
  uint32_t v = GetU32(m_body, m_pos);
  m_pos += 4;
  return v;
}

// Checked twice, first for the u32 length and then for the n bytes it announces, so a length
// beyond the body fails the reader.
std::string MessageReader::String() {
  uint32_t n = U32();
  if (!Take(n)) return {};
  std::string s(m_body.substr(m_pos, n));
  m_pos += n;
  return s;
}

// An unknown type tag fails the reader; after a short read U16 returns 0, which decodes as Empty,
// but m_ok is already false.
Variant MessageReader::Value() {
  switch (static_cast<VarType>(U16())) {
    case VarType::Empty:
      return Variant();
    case VarType::Null:
      return Variant::Null();
    case VarType::I2:
      return Variant::I2(static_cast<int16_t>(U16()));
    case VarType::I4:
      return Variant::I4(I32());
    case VarType::Bstr:
      return Variant::Str(String());
  }
  m_ok = false;
  return Variant();
}

// Frames already taken are dropped only when new bytes arrive, so Next can advance m_head without
// moving memory each time.
void FrameAssembler::Append(std::string_view bytes) {
  // The rest of a refused frame never enters the buffer, so that the buffer always starts at a header.
  const size_t skipped = static_cast<size_t>(std::min<uint64_t>(m_skip, bytes.size()));
  m_skip -= skipped;
  bytes.remove_prefix(skipped);
  if (bytes.empty()) return;
  m_buffer.erase(0, m_head);
  m_head = 0;
  m_buffer.append(bytes);
}

// An oversized length counts as a frame as soon as its header is in, so it is reported before any
// of its body arrives.
bool FrameAssembler::HasFrame() const {
  if (Buffered() < kFrameHeaderBytes) return false;
  uint32_t length = GetU32(m_buffer, m_head);
  return length > kMaxMessageBytes || Buffered() - kFrameHeaderBytes >= length;
}

// Example: a header announcing 2 MiB with 100 body bytes behind it. The 100 bytes are consumed
// here, and m_skip is set to 2 MiB minus 100 for Append to drop as the rest arrives.
std::optional<FrameAssembler::Frame> FrameAssembler::Next() {
  if (!HasFrame()) return std::nullopt;
  Frame frame;
  const uint32_t length = GetU32(m_buffer, m_head);
  frame.callId = GetU32(m_buffer, m_head + 4);
  m_head += kFrameHeaderBytes;
  if (length > kMaxMessageBytes) {
    frame.oversized = true;
    const size_t here = static_cast<size_t>(std::min<uint64_t>(length, Buffered()));
    m_head += here;
    m_skip = length - here;
  } else {
    frame.body = m_buffer.substr(m_head, length);
    m_head += length;
  }
  // Empties the buffer once everything is consumed, so it starts fresh instead of keeping consumed
  // bytes.
  if (m_head == m_buffer.size()) {
    m_buffer.clear();
    m_head = 0;
  }
  return frame;
}

// The field order must match ReadTypeInfo exactly; the four interface attributes travel as bits 1,
// 2, 4 and 8 of one u16.
void WriteTypeInfo(MessageWriter& out, const TypeLibrary& lib, const CoclassDesc& coclass,
                   const InterfaceDesc& itf) {
  out.String(lib.name).String(lib.libid.ToString()).U16(lib.majorVersion).U16(lib.minorVersion).U32(lib.lcid);
  out.String(lib.helpstring).String(lib.helpfile);
  out.String(coclass.name).String(coclass.clsid.ToString());
  uint16_t flags = static_cast<uint16_t>((itf.hidden ? 1 : 0) | (itf.dual ? 2 : 0) |
                                         (itf.nonextensible ? 4 : 0) | (itf.oleautomation ? 8 : 0));
  out.String(itf.name).String(itf.iid.ToString()).String(itf.base).U16(flags);
  out.U16(static_cast<uint16_t>(itf.inheritedFunctions)).U16(static_cast<uint16_t>(itf.functions.size()));
  for (const auto& f : itf.functions) {
    out.String(f.name).U16(f.kind).I32(f.dispid).U16(static_cast<uint16_t>(f.tableIndex));
    out.U16(static_cast<uint16_t>(f.params.size()));
    for (const auto& p : f.params) {
      out.String(p.name).U16(static_cast<uint16_t>(p.type)).U8(p.byRef ? 1 : 0).U16(p.flags);
    }
  }
}

// Reads every field before judging the result and relies on the reader's lasting failure; the
// loops also stop once the reader fails, so a bogus count ends early. On failure lib already holds
// the name, versions, lcid and help strings.
bool ReadTypeInfo(MessageReader& in, TypeLibrary* lib) {
  lib->name = in.String();
  auto libid = Guid::Parse(in.String());
  lib->majorVersion = in.U16();
  lib->minorVersion = in.U16();
  lib->lcid = in.U32();
  lib->helpstring = in.String();
  lib->helpfile = in.String();
  CoclassDesc coclass;
  coclass.name = in.String();
  auto clsid = Guid::Parse(in.String());
  InterfaceDesc itf;
  itf.name = in.String();
  auto iid = Guid::Parse(in.String());
  itf.base = in.String();
  uint16_t flags = in.U16();
  itf.hidden = flags & 1;
  itf.dual = flags & 2;
  itf.nonextensible = flags & 4;
  itf.oleautomation = flags & 8;
  itf.inheritedFunctions = in.U16();
  uint16_t count = in.U16();
  for (uint16_t i = 0; i < count && in.Ok(); ++i) {
    FuncDesc f;
    f.name = in.String();
    f.kind = static_cast<InvokeKind>(in.U16());
    f.dispid = in.I32();
    f.tableIndex = in.U16();
    uint16_t params = in.U16();
    for (uint16_t j = 0; j < params && in.Ok(); ++j) {
      ParamDesc p;
      p.name = in.String();
      p.type = static_cast<VarType>(in.U16());
      p.byRef = in.U8() != 0;
      p.flags = in.U16();
      f.params.push_back(std::move(p));
    }
    itf.functions.push_back(std::move(f));
  }
  // Each of the three GUIDs must parse; one that does not rejects the whole library.
  if (!in.Ok() || !libid || !clsid || !iid) return false;
  lib->libid = *libid;
  coclass.clsid = *clsid;
  itf.iid = *iid;
  // Rebuilds a library with one interface, which is also its one class's default.
  coclass.defaultInterface = itf.name;
  coclass.interfaces = {itf.name};
  lib->typeNames = {itf.name, coclass.name};
  lib->interfaces = {std::move(itf)};
  lib->coclasses = {std::move(coclass)};
  return true;
}

// Resumes after partial sends. With MSG_NOSIGNAL a closed peer returns an error, and so false,
// rather than raising SIGPIPE.
bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace ondrel::platform
