// The file protocol of `ondrel send` and `ondrel receive`, carried in link packets (1 to 1024 bytes each).
// Every message is one packet whose first byte says what it is; numbers are big-endian.
//
//   sender                                   receiver
//   'F' version size mode mtime name   ->                      a file follows (version 1)
//                                      <-   'R'                ready: send the data
//                                      <-   'O' length sha256  a .NAME.partial of `length` bytes is here,
//                                      whose
//                                                              SHA-256 is given (only to a header that says
//                                                              it can resume)
//   'C' from (8 bytes)                 ->                      after 'O': the data follows from `from`, which
//   is
//                                                              the offered length (the sender's file begins
//                                                              with those bytes) or 0 (start over)
//                                      <-   'X' code text      refused (name, existing file, cannot write)
//   'D' data (1..1023 bytes)           ->                      the file's bytes in order; none for an empty
//   file
//                                      <-   'P'                receipt for a data packet (none while
//                                                                  the next one already waits)
//   'E' sha256 (32 bytes)              ->                      end of the file: the SHA-256 of all its bytes
//                                      <-   'A'                stored under its name
//                                      <-   'X' code text      damaged (size or checksum), or not stored
//   'Z'                                ->                      no more files
//                                      <-   'Z'                end of the session
//   'Z'                                ->                      the farewell has come: the receiver may go
//                                                              (an older sender does not send it; the
//                                                              receiver then goes after a wait)
//
// The receipts carry the link's acknowledgement back with the next frame instead of after the link's delayed
// acknowledgement (a second), which would otherwise hold a one-way transfer to four packets a second whatever
// the line's speed; the sender reads and drops them.
//
// Resuming: a sender that can continue a partial file sets kResumeFlag in the header's mode word, which an
// older receiver ignores (it keeps only the permission bits); a receiver that holds a .NAME.partial kept from
// a transfer cut off, of the same modification time and no longer than the file, offers its length and the
// SHA-256 of its bytes; the sender compares them with the start of its own file and says where the data
// begins. The 'E' digest is always that of the whole file, so a resumed file is checked as a whole.
//
// The same messages serve a folder (`ondrel serve`): the caller sends requests, and a put is a file sent as
// above. Requests and their answers:
//   'G' name                           ->                      get: the server answers with the file's 'F'
//                                      <-   'F' ...            header and the exchange above runs the other
//                                      <-   'X' code text      way; or it refuses
//   'L' pattern (0..255 bytes)         ->                      list the files whose names match the pattern
//                                      <-   'N' last entries   (fnmatch; all when empty); entries are
//                                                              size(8) mtime-seconds(8, signed) length(1)
//                                                              name; 'N' packets follow until one whose
//                                                              `last` is 1
//   'K' name                           ->                      remove a file
//                                      <-   'A' / 'X' code text
//   'Z' ...                            ->                      the end of the session, as above
//
// The exchange is in lock-step: the sender sends a header and waits for the answer, sends the data and the
// end and waits for the verdict, so the receiver's answers are never behind its packets. The 'F' header is:
//   'F' version(1) size(8) mode(4) mtime-seconds(8, signed) mtime-nanoseconds(4) name(1..255 bytes)
#pragma once

#include <nettle/sha2.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ondrel::cli {

constexpr uint8_t kProtocolVersion = 1;
constexpr size_t kMaxPacket = 1024;
constexpr size_t kDataPerPacket = kMaxPacket - 1;
constexpr size_t kMaxNameLength = 255;
constexpr size_t kDigestLength = 32;

enum Kind : char {
  kFile = 'F',
  kReady = 'R',
  kRefused = 'X',
  kData = 'D',
  kReceipt = 'P',
  kEnd = 'E',
  kAccepted = 'A',
  kSessionEnd = 'Z',
  kOffer = 'O',
  kContinue = 'C',
  kGet = 'G',
  kList = 'L',
  kListing = 'N',
  kRemove = 'K',
};

// In the header's mode word: the sender can continue a partial file (it understands 'O' and sends 'C').
constexpr uint32_t kResumeFlag = 0x80000000u;

// Why a file was not stored; sent in an 'X' answer.
enum class Refusal : uint8_t {
  kBadName = 1,      // a path, "..", a leading '/', control characters, empty or too long
  kExists = 2,       // a file of that name is there and --overwrite was not given
  kCannotWrite = 3,  // the receiver could not create or write the file
  kSizeMismatch = 4,
  kChecksumMismatch = 5,
  kProtocol = 6,    // a message out of turn or malformed
  kNotFound = 7,    // a file asked for is not there (or not a regular file in the folder)
  kNotAllowed = 8,  // the server does not take files or remove them
};

struct FileHeader {
  uint64_t size = 0;
  uint32_t mode = 0;  // permission bits (0777); others are not carried
  int64_t mtimeSeconds = 0;
  uint32_t mtimeNanoseconds = 0;
  std::string name;
};

std::string EncodeHeader(const FileHeader& header);
// The header of an 'F' packet; nullopt when it is malformed (wrong length or version, nanoseconds out of
// range). The name is not checked here: see NameProblem.
std::optional<FileHeader> DecodeHeader(std::string_view packet);

// Why a received name may not be used as a file name in the receiving directory, or "" when it may: the
// sender never chooses where a file goes, only its name within the folder. Control characters are those of
// both sets a terminal acts on: C0 and DEL, and C1 (U+0080 to U+009F in UTF-8, or as a raw byte 0x80 to 0x9F
// that is not part of a UTF-8 character, which a terminal in an 8-bit mode takes as CSI and the like).
std::string NameProblem(std::string_view name);

// The length of the control character at text[at] (as NameProblem counts them), or 0 when it is none.
size_t ControlAt(std::string_view text, size_t at);

// Text from the other end as it may be shown on a terminal: every control character, and the backslash,
// written as \xNN, byte by byte; everything else as it came.
std::string Escaped(std::string_view text);

std::string EncodeRefusal(Refusal code, std::string_view text);
struct RefusalMessage {
  Refusal code;
  std::string text;
};
std::optional<RefusalMessage> DecodeRefusal(std::string_view packet);

// 'O': the length of the partial file the receiver holds and the SHA-256 of its bytes.
struct Offer {
  uint64_t length = 0;
  std::string digest;
};
std::string EncodeOffer(const Offer& offer);
std::optional<Offer> DecodeOffer(std::string_view packet);
std::string EncodeContinue(uint64_t from);
std::optional<uint64_t> DecodeContinue(std::string_view packet);

// A folder's entry in an 'N' listing.
struct ListEntry {
  uint64_t size = 0;
  int64_t mtimeSeconds = 0;
  std::string name;
};
// The 'N' packets for the entries: as many per packet as fit, the last one marked (one, empty, for none).
std::vector<std::string> EncodeListing(const std::vector<ListEntry>& entries);
// One 'N' packet's entries and whether it is the last; nullopt when it is malformed.
std::optional<std::pair<std::vector<ListEntry>, bool>> DecodeListing(std::string_view packet);

// The name a refusal code goes by in messages ("bad name", "exists", ...).
const char* RefusalName(Refusal code);

// SHA-256, incrementally.
class Sha256 {
 public:
  // Copyable: a copy's Digest gives the digest so far while the original goes on.
  Sha256();
  void Update(std::string_view bytes);
  // The 32-byte digest; the object is reset after it.
  std::string Digest();

 private:
  sha256_ctx m_ctx;
};

// Hexadecimal of bytes, for messages and tests.
std::string Hex(std::string_view bytes);

}  // namespace ondrel::cli
