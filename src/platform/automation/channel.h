// The private channel between an automation client and the server process serving its one object: a stream
// socket pair made at activation, carrying length-prefixed messages.
//
// Frame: u32 body length, u32 call id, then the body (integers little-endian). A body is at most
// kMaxMessageBytes; the call id pairs a response with its request, so that several client threads can wait at
// once and a server answers nested calls innermost first.
//
// Request bodies (u8 type first):
//   kInvoke         i32 dispid, u16 invoke flags, u16 argc, argc x Variant (declaration order),
//                   u16 named, named x i32 parameter DISPID (for the last `named` arguments)
//   kGetIDsOfNames  u16 count, count x String (the member, then parameter names)
//   kGetTypeInfo    nothing
//   kRelease        nothing; not answered: the server unloads and ends, and the client sees the channel
//   close.
// Response bodies (u8 type | kResponseBit, i32 status), then when the status is a failure:
//   i32 number, String source, String description, u32 index of the faulty argument, String detail (what
//   the system reported, e.g. the device and the reason a serial port did not open; may be empty; a reader
//   takes a reply that ends before it as one without detail);
// and when it is success:
//   kInvoke         Variant result, u16 n, n x Variant (the arguments after the call: by-reference ones
//   updated) kGetIDsOfNames  u16 count, count x i32 kGetTypeInfo    the library and its default interface,
//   see WriteTypeInfo
// Variant: u16 type (0 Empty, 1 Null, 2 I2, 3 I4, 8 String), then i16, i32 or String. String: u32 length,
// bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/automation/typelib.h"
#include "platform/automation/values.h"

namespace ondrel::platform {

// Status codes of the automation host (the HRESULT values of the dispatch interface and the remote-call
// layer).
namespace hr {
constexpr int32_t kOk = 0;
constexpr int32_t kNoInterface = static_cast<int32_t>(0x80004002);         // E_NOINTERFACE
constexpr int32_t kPointer = static_cast<int32_t>(0x80004003);             // E_POINTER
constexpr int32_t kFail = static_cast<int32_t>(0x80004005);                // E_FAIL
constexpr int32_t kInvalidArg = static_cast<int32_t>(0x80070057);          // E_INVALIDARG
constexpr int32_t kMemberNotFound = static_cast<int32_t>(0x80020003);      // DISP_E_MEMBERNOTFOUND
constexpr int32_t kParamNotFound = static_cast<int32_t>(0x80020004);       // DISP_E_PARAMNOTFOUND
constexpr int32_t kTypeMismatch = static_cast<int32_t>(0x80020005);        // DISP_E_TYPEMISMATCH
constexpr int32_t kUnknownName = static_cast<int32_t>(0x80020006);         // DISP_E_UNKNOWNNAME
constexpr int32_t kException = static_cast<int32_t>(0x80020009);           // DISP_E_EXCEPTION
constexpr int32_t kOverflow = static_cast<int32_t>(0x8002000A);            // DISP_E_OVERFLOW
constexpr int32_t kBadParamCount = static_cast<int32_t>(0x8002000E);       // DISP_E_BADPARAMCOUNT
constexpr int32_t kInvalidDataPacket = static_cast<int32_t>(0x80010009);   // RPC_E_INVALID_DATAPACKET
constexpr int32_t kDisconnected = static_cast<int32_t>(0x80010108);        // RPC_E_DISCONNECTED
constexpr int32_t kClassNotRegistered = static_cast<int32_t>(0x80040154);  // REGDB_E_CLASSNOTREG
constexpr int32_t kInvalidClassString = static_cast<int32_t>(0x800401F3);  // CO_E_CLASSSTRING
constexpr int32_t kServerExecFailure = static_cast<int32_t>(0x80080005);   // CO_E_SERVER_EXEC_FAILURE
constexpr int32_t kAccessDenied = static_cast<int32_t>(0x80070005);        // E_ACCESSDENIED

inline bool Failed(int32_t status) {
  return status < 0;
}
}  // namespace hr

// The source of errors that the host itself reports (as opposed to those the object raises).
constexpr const char* kHostSource = "Ondrel automation host";
// A readable message for a host status code.
std::string HostErrorDescription(int32_t status);

constexpr uint32_t kMaxMessageBytes = 1u << 20;
constexpr size_t kFrameHeaderBytes = 8;
constexpr uint8_t kResponseBit = 0x80;
// DISPID given back for a name that does not resolve.
constexpr int32_t kDispidUnknown = -1;

enum MessageType : uint8_t {
  kInvoke = 1,
  kGetIDsOfNames = 2,
  kGetTypeInfo = 3,
  kRelease = 4,
};

// The error information of a failed call: number, source, description, the faulty argument's index, and the
// detail that says what the system reported ("" for none).
struct ErrorInfo {
  int32_t number = 0;
  std::string source;
  std::string description;
  uint32_t argErr = 0;
  std::string detail;
};

// Builds one framed message.
class MessageWriter {
 public:
  MessageWriter(uint32_t callId, uint8_t type);
  MessageWriter& U8(uint8_t v);
  MessageWriter& U16(uint16_t v);
  MessageWriter& U32(uint32_t v);
  MessageWriter& I32(int32_t v) { return U32(static_cast<uint32_t>(v)); }
  MessageWriter& String(std::string_view s);
  MessageWriter& Value(const Variant& v);
  size_t BodySize() const { return m_bytes.size() - kFrameHeaderBytes; }
  // The frame, its length field filled in.
  std::string Finish();

 private:
  std::string m_bytes;
};

// Reads the fields of one body; a read past the end or a bad value marks it failed and returns zeros.
class MessageReader {
 public:
  explicit MessageReader(std::string_view body) : m_body(body) {}
  uint8_t U8();
  uint16_t U16();
  uint32_t U32();
  int32_t I32() { return static_cast<int32_t>(U32()); }
  std::string String();
  Variant Value();
  bool Ok() const { return m_ok; }
  bool AtEnd() const { return m_pos == m_body.size(); }
  // The bytes not read yet.
  std::string_view Rest() const { return m_body.substr(m_pos); }
  // True when every field was read and nothing is left over.
  bool Complete() const { return m_ok && AtEnd(); }
  void MarkFailed() { m_ok = false; }

 private:
  bool Take(size_t n);
  std::string_view m_body;
  size_t m_pos = 0;
  bool m_ok = true;
};

// Splits a byte stream into frames. An oversized frame is reported once (with its call id) and its body
// skipped as it arrives, so the stream stays in step.
class FrameAssembler {
 public:
  struct Frame {
    uint32_t callId = 0;
    bool oversized = false;  // the body was refused unread
    std::string body;
  };
  void Append(std::string_view bytes);
  std::optional<Frame> Next();
  // True when Next would give a frame.
  bool HasFrame() const;
  // Bytes held: at most one frame's worth beyond what the caller let in unread.
  size_t Buffered() const { return m_buffer.size() - m_head; }

 private:
  std::string m_buffer;
  size_t m_head = 0;    // where the next frame starts: frames taken are dropped from the buffer in bulk
  uint64_t m_skip = 0;  // body bytes of a refused frame still to come; dropped as they arrive
};

// The library and the default interface of its class, as the kGetTypeInfo response carries them.
void WriteTypeInfo(MessageWriter& out, const TypeLibrary& lib, const CoclassDesc& coclass,
                   const InterfaceDesc& itf);
// Reads what WriteTypeInfo wrote into a library with one interface and one class.
bool ReadTypeInfo(MessageReader& in, TypeLibrary* lib);

// Sends all bytes on a blocking socket without raising SIGPIPE. False when the peer is gone.
bool SendAll(int fd, std::string_view bytes);

}  // namespace ondrel::platform
