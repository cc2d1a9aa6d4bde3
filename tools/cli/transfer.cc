#include "cli/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "cli/file_protocol.h"

namespace ondrel::cli {

namespace {

double Seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// A name as it may be shown on a terminal: control characters, the backslash and the quote escaped, in
// quotes.
std::string Printable(std::string_view name) {
  std::string out = "\"";
  for (char c : Escaped(name)) {
    if (c == '"') {
      out += "\\x22";
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

void Say(bool quiet, const std::string& text) {
  if (!quiet) std::fprintf(stderr, "ondrel: %s\n", text.c_str());
}

void Error(const std::string& text) {
  std::fprintf(stderr, "ondrel: %s\n", text.c_str());
}

std::string Errno() {
  return std::strerror(errno);
}

// How long a receiver that has said goodbye waits for the sender's last word.
constexpr int kFarewellWaitMs = 1500;

int TimeoutMs(const LinkOptions& options) {
  return options.timeoutSeconds > 0 ? options.timeoutSeconds * 1000 : 24 * 3600 * 1000;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::string KindOf(std::string_view packet) {
  return packet.empty() ? "an empty packet" : "a packet of kind " + Printable(packet.substr(0, 1));
}

// The other end's next packet. Silence for the time-out ends the session ("<silence> for N s"), and so does a
// stop request.
std::string NextPacket(Session& session, const LinkOptions& options, const std::string& silence) {
  auto p = session.Receive(TimeoutMs(options));
  if (p) return *p;
  if (StopRequested()) throw LinkFailure("interrupted");
  throw LinkFailure(silence + " for " + std::to_string(options.timeoutSeconds) + " s");
}

// Ends the session and says how it went: "<files>[, N refused][, N not stored]; <bytes, time and rate>", then
// the link's counters.
void Summarize(Session& session, bool quiet, const std::string& files, int refused, int damaged,
               uint64_t moved, double seconds) {
  const int32_t line = session.LineBitsPerSecond();
  const std::string counters = session.Finish();
  if (quiet) return;
  Say(false, files + (refused ? ", " + std::to_string(refused) + " refused" : "") +
                 (damaged ? ", " + std::to_string(damaged) + " not stored" : "") + "; " +
                 RateSummary(moved, seconds, line));
  if (std::string c = DescribeCounters(counters); !c.empty()) Say(false, c);
}

}  // namespace

std::string RateSummary(uint64_t bytes, double seconds, int32_t lineBitsPerSecond) {
  char text[192];
  const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
  const double share = lineBitsPerSecond > 0 ? rate / (lineBitsPerSecond / 10.0) : 0;
  int n = std::snprintf(text, sizeof text, "%llu bytes in %.1f s, %s", static_cast<unsigned long long>(bytes),
                        seconds, FormatRate(rate).c_str());
  // More than the line can carry means the port is not paced at the speed set (a pseudo-terminal, a USB
  // device that ignores the speed): a share of that speed would say nothing true.
  if (share <= 1.0) {
    std::snprintf(text + n, sizeof text - n, ", %.1f%% of the line's %d bit/s", 100.0 * share,
                  static_cast<int>(lineBitsPerSecond));
  } else {
    std::snprintf(text + n, sizeof text - n, ", faster than the %d bit/s set for the line",
                  static_cast<int>(lineBitsPerSecond));
  }
  return text;
}

std::string FormatRate(double bytesPerSecond) {
  char text[32];
  if (bytesPerSecond >= 1e6) {
    std::snprintf(text, sizeof text, "%.1f MB/s", bytesPerSecond / 1e6);
  } else if (bytesPerSecond >= 1e3) {
    std::snprintf(text, sizeof text, "%.1f kB/s", bytesPerSecond / 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.0f B/s", bytesPerSecond);
  }
  return text;
}

Progress::Progress(bool quiet) : m_enabled(!quiet && isatty(STDERR_FILENO)) {}

void Progress::Start(const std::string& name, uint64_t size) {
  m_name = name;
  m_size = size;
  m_startSeconds = Seconds();
  m_lastDrawSeconds = -1;
  m_drawn = false;
  Draw(0);
}

void Progress::Update(uint64_t done) {
  const double now = Seconds();
  if (now - m_lastDrawSeconds >= 0.25 || done == m_size) Draw(done);
}

void Progress::Draw(uint64_t done) {
  if (!m_enabled) return;
  const double now = Seconds();
  m_lastDrawSeconds = now;
  const double elapsed = now - m_startSeconds;
  const double rate = elapsed > 0.2 ? static_cast<double>(done) / elapsed : 0;
  const int percent = m_size ? static_cast<int>(100.0 * static_cast<double>(done) / m_size) : 100;
  char left[32] = "";
  if (rate > 0 && done < m_size) {
    const long seconds = static_cast<long>(static_cast<double>(m_size - done) / rate);
    std::snprintf(left, sizeof left, "  %ld:%02ld left", seconds / 60, seconds % 60);
  }
  std::fprintf(stderr, "\r%s  %llu/%llu B  %3d%%  %s%s\033[K", m_name.c_str(),
               static_cast<unsigned long long>(done), static_cast<unsigned long long>(m_size), percent,
               FormatRate(rate).c_str(), left);
  std::fflush(stderr);
  m_drawn = true;
}

void Progress::Done() {
  if (m_enabled && m_drawn) std::fputc('\n', stderr);
  m_drawn = false;
}

// ---- send ----

namespace {

struct LocalFile {
  std::string path;
  std::string name;
  int fd = -1;
  struct stat st {};
  bool begun = false;  // its header has gone to the receiver
  bool told = false;   // its one line is printed
};

// Each file's one line, printed once its fate is known, so that a script reading them never has to take one
// back: "sent NAME (N bytes)" (not with --quiet), or why it was not delivered (always).
void TellSent(bool quiet, LocalFile& file, uint64_t bytes) {
  Say(quiet, "sent " + file.name + " (" + std::to_string(bytes) + " bytes)");
  file.told = true;
}

void TellFailed(LocalFile& file, const std::string& text) {
  Error(text);
  file.told = true;
}

// A file the receiver said it stored: delivered only once the receiver's next answer is in step too, for a
// receiver that answered early (before it had seen the end) gives its real verdict in place of that answer.
struct Unconfirmed {
  LocalFile* file = nullptr;
  uint64_t bytes = 0;
};

void Confirm(bool quiet, Unconfirmed* unconfirmed) {
  if (unconfirmed->file) TellSent(quiet, *unconfirmed->file, unconfirmed->bytes);
  unconfirmed->file = nullptr;
}

enum class Outcome { kStored, kRefused, kDamaged, kLocalError };

// The receiver answered out of turn: its answers no longer follow the files, so that no verdict it gave since
// the last answer in step can be trusted.
class OutOfTurn : public LinkFailure {
 public:
  using LinkFailure::LinkFailure;
};

// The receiver's next answer; receipts for data are passed over. The wait is one time-out (and the time for
// a full send window to arrive: the answer cannot come before what the link still carries) from now: receipts
// do not extend it, for a receiver owes its answer whatever receipts it sends before it.
std::string Expect(Session& session, const LinkOptions& options) {
  using Clock = std::chrono::steady_clock;
  const auto deadline =
      Clock::now() + std::chrono::milliseconds(int64_t{TimeoutMs(options)} + session.WindowDrainMs());
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    auto p = left > 0 ? session.Receive(static_cast<int>(left)) : session.Poll();
    if (!p) {
      if (StopRequested()) throw LinkFailure("interrupted");
      throw LinkFailure("no answer from the receiver for " + std::to_string(options.timeoutSeconds) + " s");
    }
    if (*p != std::string(1, kReceipt)) return *p;
  }
}

// Drops the receipts that have come in; any other packet during the data is out of turn.
void DropReceipts(Session& session) {
  while (auto p = session.Poll()) {
    if (*p != std::string(1, kReceipt))
      throw OutOfTurn("the receiver sent " + KindOf(*p) + " during the data");
  }
}

// Whether a refusal code can answer a file's header (the others are verdicts on its data).
bool RefusesAHeader(Refusal code) {
  return code == Refusal::kBadName || code == Refusal::kExists || code == Refusal::kCannotWrite ||
         code == Refusal::kProtocol;
}

// Whether a file's size, contents or permission bits may have changed between two looks at it: a write moves
// the modification time, and any change of the inode its change time.
bool ChangedSince(const struct stat& before, const struct stat& after) {
  return before.st_size != after.st_size || before.st_mtim.tv_sec != after.st_mtim.tv_sec ||
         before.st_mtim.tv_nsec != after.st_mtim.tv_nsec || before.st_ctim.tv_sec != after.st_ctim.tv_sec ||
         before.st_ctim.tv_nsec != after.st_ctim.tv_nsec;
}

// Sends one file and reads the receiver's verdict. *unconfirmed, the file stored before it, is confirmed
// once the receiver's answer to this header is in step; a file stored now becomes the unconfirmed one.
Outcome SendOne(Session& session, const LinkOptions& options, LocalFile& file, Progress& progress,
                uint64_t* moved, Unconfirmed* unconfirmed) {
  // The header tells the file as it is when its turn comes, not as it was before the link was made.
  if (fstat(file.fd, &file.st) != 0) {
    TellFailed(file, "cannot read " + file.path + ": " + Errno());
    return Outcome::kLocalError;
  }
  FileHeader header;
  header.size = static_cast<uint64_t>(file.st.st_size);
  header.mode = file.st.st_mode & 0777;
  header.mtimeSeconds = file.st.st_mtim.tv_sec;
  header.mtimeNanoseconds = static_cast<uint32_t>(file.st.st_mtim.tv_nsec);
  header.name = file.name;
  file.begun = true;
  session.Send(EncodeHeader(header));
  std::string answer = Expect(session, options);
  if (answer[0] == kRefused) {
    auto r = DecodeRefusal(answer);
    if (!r || !RefusesAHeader(r->code)) {
      throw OutOfTurn("the receiver answered a file with " + KindOf(answer) +
                      (r ? std::string(" (") + RefusalName(r->code) + ")" : ""));
    }
    Confirm(options.quiet, unconfirmed);
    TellFailed(file, file.name + " refused by the receiver: " + Escaped(r->text));
    return Outcome::kRefused;
  }
  if (answer != std::string(1, kReady))
    throw OutOfTurn("the receiver answered a file with " + KindOf(answer));
  Confirm(options.quiet, unconfirmed);

  progress.Start(file.name, header.size);
  Sha256 sha;
  uint64_t sent = 0, packets = 0;
  std::string packet(1 + kDataPerPacket, '\0');
  packet[0] = kData;
  bool readFailed = false;
  for (;;) {
    ssize_t n = read(file.fd, packet.data() + 1, kDataPerPacket);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      progress.Done();
      TellFailed(file, "cannot read " + file.path + ": " + Errno());
      readFailed = true;
      break;
    }
    if (n == 0) break;
    sha.Update(std::string_view(packet.data() + 1, static_cast<size_t>(n)));
    session.Send(packet.substr(0, 1 + static_cast<size_t>(n)));
    sent += static_cast<uint64_t>(n);
    progress.Update(sent);
    if (++packets % 8 == 0) DropReceipts(session);
    if (StopRequested()) throw LinkFailure("interrupted");
  }
  progress.Done();
  // A file that changed while it was read must not be kept: what was read may mix old and new contents, which
  // never stood on the disk, even at the announced size. Its end carries a check value that cannot match the
  // data, so the receiver keeps nothing; one that grew or shrank fails on the size as well.
  struct stat after {};
  const bool changed = sent != header.size || fstat(file.fd, &after) != 0 || ChangedSince(file.st, after);
  std::string digest = sha.Digest();
  if (changed) {
    for (char& c : digest) c = static_cast<char>(~c);
  }
  // An answer that came during the data (before the receiver can have seen the end) is out of turn, and
  // must not be taken for the verdict.
  DropReceipts(session);
  session.Send(std::string(1, kEnd) + digest);
  answer = Expect(session, options);
  *moved += sent;
  if (answer == std::string(1, kAccepted)) {
    if (readFailed) return Outcome::kLocalError;
    if (changed) {
      // Its end cannot match what was sent: a receiver that kept it anyway did not check it.
      TellFailed(file, file.path + " changed while it was sent, yet the receiver says it kept it");
      return Outcome::kLocalError;
    }
    *unconfirmed = Unconfirmed{&file, sent};
    return Outcome::kStored;
  }
  if (answer[0] == kRefused) {
    auto r = DecodeRefusal(answer);
    if (readFailed) return Outcome::kLocalError;
    if (changed) {
      TellFailed(file, file.path + " changed while it was sent; the receiver kept nothing");
      return Outcome::kLocalError;
    }
    TellFailed(file,
               file.name + " not stored by the receiver: " + (r ? Escaped(r->text) : "no reason given"));
    return Outcome::kDamaged;
  }
  throw OutOfTurn("the receiver answered the end of a file with " + KindOf(answer));
}

}  // namespace

int SendFiles(const LinkOptions& options, const std::vector<std::string>& paths) {
  std::vector<LocalFile> files;
  struct Closer {
    std::vector<LocalFile>& files;
    ~Closer() {
      for (auto& f : files) {
        if (f.fd >= 0) close(f.fd);
      }
    }
  } closer{files};
  // Every file is checked before the link is made, so that a typing error costs no call.
  for (const std::string& path : paths) {
    LocalFile f;
    f.path = path;
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const size_t slash = trimmed.rfind('/');
    f.name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    f.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0) {
      Error("cannot read " + path + ": " + Errno());
      return kExitLocalFile;
    }
    files.push_back(f);
    if (fstat(f.fd, &files.back().st) != 0 || !S_ISREG(files.back().st.st_mode)) {
      Error(path + " is not a regular file");
      return kExitLocalFile;
    }
    if (std::string problem = NameProblem(f.name); !problem.empty()) {
      Error("cannot send " + Printable(f.name) + ": " + problem);
      return kExitLocalFile;
    }
  }

  int stored = 0, refused = 0, damaged = 0, localErrors = 0;
  uint64_t moved = 0;
  double start = 0, end = 0;
  int status = kExitOk;
  bool connected = false;
  Unconfirmed unconfirmed;
  Progress progress(options.quiet);
  try {
    Session session(options);
    try {
      session.Connect();
      Say(options.quiet, "connected on " + session.Where() + " at " +
                             std::to_string(session.LineBitsPerSecond()) + " bit/s");
      start = Seconds();
      connected = true;
      try {
        for (LocalFile& f : files) {
          const Outcome outcome = SendOne(session, options, f, progress, &moved, &unconfirmed);
          switch (outcome) {
            case Outcome::kStored:
              ++stored;
              break;
            case Outcome::kRefused:
              ++refused;
              break;
            case Outcome::kDamaged:
              ++damaged;
              break;
            case Outcome::kLocalError:
              ++localErrors;
              break;
          }
        }
        end = Seconds();
        session.Send(std::string(1, kSessionEnd));
        std::string bye;
        bool farewell = true;
        try {
          bye = Expect(session, options);
        } catch (const OutOfTurn&) {
          throw;
        } catch (const LinkFailure&) {
          // Every file has its verdict, confirmed by the answer that followed it; the last one's is
          // confirmed by the receiver's silence since: a missing farewell loses nothing.
          if (StopRequested()) throw;
          Confirm(options.quiet, &unconfirmed);
          Say(options.quiet, "the receiver did not say goodbye");
          bye = std::string(1, kSessionEnd);
          farewell = false;
        }
        if (bye != std::string(1, kSessionEnd)) {
          throw OutOfTurn("the receiver answered the end of the session with " + KindOf(bye));
        }
        Confirm(options.quiet, &unconfirmed);
        if (farewell) {
          // Our last word tells the receiver that its farewell has come, so that it can go at once rather
          // than wait in case the farewell has to be sent again. Nothing waits for it: a receiver that misses
          // it only waits longer, and one of an older ondrel takes it for the end of its wait too.
          try {
            session.Send(std::string(1, kSessionEnd));
          } catch (const LinkFailure&) {
          }
        }
      } catch (const OutOfTurn&) {
        if (unconfirmed.file) {
          --stored;
          TellFailed(*unconfirmed.file,
                     unconfirmed.file->name + " not confirmed: the receiver's answers are out of step");
          unconfirmed.file = nullptr;
        }
        throw;
      }
    } catch (const LinkFailure& e) {
      if (start > 0) end = Seconds();  // a link that never came up took no time to move files
      progress.Done();
      if (connected) {
        // The acceptance before the failure stands, as the silence after the last one does at the end: the
        // receiver took the next header or sent nothing out of step since.
        Confirm(options.quiet, &unconfirmed);
        for (LocalFile& f : files) {
          if (f.told) continue;
          TellFailed(f, f.name + (f.begun ? " not delivered: " + std::string(e.what())
                                          : " not sent: the session ended before its turn"));
        }
      }
      Error(e.what());
      status = StopRequested() ? kExitInterrupted : kExitLink;
    }
    Summarize(session, options.quiet,
              std::to_string(stored) + " of " + std::to_string(files.size()) + " files delivered", refused,
              damaged, moved, end - start);
  } catch (const LinkFailure& e) {
    Error(e.what());
    return kExitLink;
  }
  if (status != kExitOk) return status;
  if (localErrors) return kExitLocalFile;
  if (refused || damaged) return kExitNotDelivered;
  return kExitOk;
}

// ---- receive ----

namespace {

// A file being received: written to .NAME.partial beside its final name and renamed only once it is whole and
// checked, so that no half or damaged file ever stands under the final name. Removed unless committed.
class PartialFile {
 public:
  // umask: the receiving user's, which takes its bits off the sender's permissions as cp and scp do.
  PartialFile(int dirFd, const FileHeader& header, mode_t umask)
      : m_dirFd(dirFd), m_header(header), m_umask(umask) {
    m_tempName = TempName(header.name);
  }

  // ".NAME.partial"; for a name too long to take nine more bytes, as much of it as fits (whole characters)
  // and a hash of the whole name, so that the longest names a folder takes can be received too.
  static std::string TempName(const std::string& name) {
    const std::string plain = "." + name + ".partial";
    if (plain.size() <= kMaxNameLength) return plain;
    Sha256 sha;
    sha.Update(name);
    const std::string tag = "~" + Hex(sha.Digest()).substr(0, 16) + ".partial";
    size_t keep = kMaxNameLength - 1 - tag.size();
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    return "." + name.substr(0, keep) + tag;
  }
  ~PartialFile() { Discard(); }

  // Creates the temporary file, replacing a stale one of an earlier run; "" or the reason it failed.
  std::string Create() {
    unlinkat(m_dirFd, m_tempName.c_str(), 0);
    m_fd = openat(m_dirFd, m_tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    return m_fd < 0 ? Errno() : "";
  }

  void Append(std::string_view data) {
    m_sha.Update(data);
    m_received += data.size();
    if (!m_writeError.empty() || m_received > m_header.size) return;
    if (!WriteAll(m_fd, data.data(), data.size())) m_writeError = Errno();
  }

  uint64_t Received() const { return m_received; }
  // After Commit: whether the file system changed the modification time, and the seconds it kept.
  bool TimeClamped() const { return m_timeClamped; }
  int64_t StoredSeconds() const { return m_storedSeconds; }

  // Checks size and checksum and moves the file into place; the refusal to answer with when it fails.
  std::optional<RefusalMessage> Commit(std::string_view digest, bool overwrite) {
    if (!m_writeError.empty()) return RefusalMessage{Refusal::kCannotWrite, "cannot write: " + m_writeError};
    if (m_received != m_header.size) {
      return RefusalMessage{Refusal::kSizeMismatch, "size mismatch: announced " +
                                                        std::to_string(m_header.size) + " bytes, received " +
                                                        std::to_string(m_received)};
    }
    if (m_sha.Digest() != digest) return RefusalMessage{Refusal::kChecksumMismatch, "checksum mismatch"};
    const struct timespec times[2] = {
        {0, UTIME_NOW},
        {static_cast<time_t>(m_header.mtimeSeconds), static_cast<long>(m_header.mtimeNanoseconds)}};
    struct stat st {};
    if (fchmod(m_fd, m_header.mode & 0777 & ~m_umask) != 0 || futimens(m_fd, times) != 0 ||
        fstat(m_fd, &st) != 0 || fsync(m_fd) != 0) {
      return RefusalMessage{Refusal::kCannotWrite, "cannot write: " + Errno()};
    }
    // A time beyond what the file system can hold is stored as the nearest it can: said, not hidden.
    m_timeClamped =
        st.st_mtim.tv_sec != m_header.mtimeSeconds || st.st_mtim.tv_nsec != m_header.mtimeNanoseconds;
    m_storedSeconds = st.st_mtim.tv_sec;
    close(m_fd);
    m_fd = -1;
    int done = renameat2(m_dirFd, m_tempName.c_str(), m_dirFd, m_header.name.c_str(),
                         overwrite ? 0 : RENAME_NOREPLACE);
    if (done != 0 && !overwrite && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without the no-replace rename: a hard link does not replace either.
      done = linkat(m_dirFd, m_tempName.c_str(), m_dirFd, m_header.name.c_str(), 0);
      if (done == 0) unlinkat(m_dirFd, m_tempName.c_str(), 0);
    }
    if (done != 0) {
      if (errno == EEXIST) return RefusalMessage{Refusal::kExists, "a file of that name appeared meanwhile"};
      return RefusalMessage{Refusal::kCannotWrite, "cannot store: " + Errno()};
    }
    m_committed = true;
    return std::nullopt;
  }

  void Discard() {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
    if (!m_committed) unlinkat(m_dirFd, m_tempName.c_str(), 0);
    m_committed = true;
  }

 private:
  int m_dirFd;
  FileHeader m_header;
  mode_t m_umask;
  bool m_timeClamped = false;
  int64_t m_storedSeconds = 0;
  std::string m_tempName;
  int m_fd = -1;
  uint64_t m_received = 0;
  std::string m_writeError;
  Sha256 m_sha;
  bool m_committed = false;
};

}  // namespace

int ReceiveFiles(const LinkOptions& options, const ReceiveOptions& receive) {
  const int dirFd = open(receive.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) {
    Error("cannot use the folder " + receive.dir + ": " + Errno());
    return kExitLocalFile;
  }
  struct DirCloser {
    int fd;
    ~DirCloser() { close(fd); }
  } dirCloser{dirFd};
  if (faccessat(dirFd, ".", W_OK | X_OK, AT_EACCESS) != 0) {
    Error("cannot write in the folder " + receive.dir + ": " + Errno());
    return kExitLocalFile;
  }

  const mode_t mask = umask(0);
  umask(mask);

  int announced = 0, stored = 0, refused = 0, damaged = 0;
  uint64_t moved = 0;
  double start = 0, end = 0;
  int status = kExitOk;
  try {
    Session session(options);
    std::optional<PartialFile> file;
    std::string fileName;
    uint64_t fileSize = 0;
    Progress progress(options.quiet);
    auto refuse = [&](Refusal code, const std::string& name, const std::string& why) {
      session.Send(EncodeRefusal(code, why));
      Error("refused " + Printable(name) + ": " + why);
    };
    try {
      session.Connect();
      Say(options.quiet, "connected on " + session.Where() + " at " +
                             std::to_string(session.LineBitsPerSecond()) + " bit/s");
      start = Seconds();
      bool ended = false;
      // The packet after a data packet, when it was already waiting as that one was handled.
      std::optional<std::string> ahead;
      while (!ended) {
        if (StopRequested()) throw LinkFailure("interrupted");
        const std::string packet = ahead ? *std::exchange(ahead, std::nullopt)
                                         : NextPacket(session, options, "no packet from the sender");
        switch (packet[0]) {
          case kFile: {
            if (file) throw LinkFailure("the sender began a file inside another");
            // The time counts from the first file, not from a wait for the sender to come.
            if (announced == 0) start = Seconds();
            ++announced;
            auto header = DecodeHeader(packet);
            if (!header) {
              // Told to the sender, and the end of the session: a sender that cannot make a header is not
              // speaking this protocol (or not this version of it), and what follows cannot be read.
              ++refused;
              session.Send(EncodeRefusal(Refusal::kProtocol, "malformed file header"));
              throw LinkFailure("the sender sent a malformed file header");
            }
            if (std::string problem = NameProblem(header->name); !problem.empty()) {
              ++refused;
              refuse(Refusal::kBadName, header->name, problem);
              break;
            }
            struct stat st;
            if (!receive.overwrite && fstatat(dirFd, header->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
              ++refused;
              refuse(Refusal::kExists, header->name, "a file of that name exists (--overwrite replaces it)");
              break;
            }
            file.emplace(dirFd, *header, mask);
            if (std::string error = file->Create(); !error.empty()) {
              file.reset();
              ++refused;
              refuse(Refusal::kCannotWrite, header->name, "cannot write: " + error);
              break;
            }
            fileName = header->name;
            fileSize = header->size;
            session.Send(std::string(1, kReady));
            progress.Start(fileName, fileSize);
            break;
          }
          case kData:
            if (!file) throw LinkFailure("the sender sent data outside a file");
            file->Append(std::string_view(packet).substr(1));
            // A receipt only once we have caught up: while packets wait in the queue the sender's window is
            // not what holds the transfer, and each receipt would take a slot of our own send window, which
            // the sender, its data sent, frees only by its one-second delayed acknowledgement.
            ahead = session.Poll();
            if (!ahead) session.Send(std::string(1, kReceipt));
            progress.Update(std::min(file->Received(), fileSize));
            break;
          case kEnd: {
            if (!file) throw LinkFailure("the sender ended a file it had not begun");
            progress.Done();
            moved += file->Received();
            if (packet.size() != 1 + kDigestLength) {
              // However many bytes came, without the check value nothing says they are the sender's.
              ++damaged;
              const uint64_t received = file->Received();
              file.reset();
              Error(Printable(fileName) + " not kept: the end of the file was malformed, so its " +
                    std::to_string(received) + " bytes could not be verified");
              session.Send(EncodeRefusal(Refusal::kProtocol, "malformed end of file"));
              throw LinkFailure("the sender sent a malformed end of " + Printable(fileName));
            }
            auto failure = file->Commit(std::string_view(packet).substr(1), receive.overwrite);
            const bool clamped = file->TimeClamped();
            const int64_t storedSeconds = file->StoredSeconds();
            file.reset();
            if (!failure && clamped) {
              Error(Printable(fileName) +
                    ": its modification time is beyond what the file system holds; stored as " +
                    std::to_string(storedSeconds) + " s since 1970");
            }
            if (failure) {
              ++damaged;
              session.Send(EncodeRefusal(failure->code, failure->text));
              Error(Printable(fileName) + " not stored: " + failure->text);
            } else {
              ++stored;
              session.Send(std::string(1, kAccepted));
              Say(options.quiet, "received " + fileName + " (" + std::to_string(fileSize) + " bytes)");
            }
            break;
          }
          case kSessionEnd:
            if (file) throw LinkFailure("the sender ended the session inside " + Printable(fileName));
            end = Seconds();
            session.Send(std::string(1, kSessionEnd));
            // The link stays until the sender's last word says the farewell has come; should it not come, the
            // wait gives a damaged farewell time to be asked for and sent again (and a sender of an older
            // ondrel, which has no last word, time to take it).
            session.Receive(kFarewellWaitMs);
            ended = true;
            break;
          default:
            throw LinkFailure("the sender sent " + KindOf(packet) +
                              ", which is not part of the file protocol");
        }
      }
    } catch (const LinkFailure& e) {
      if (start > 0) end = Seconds();  // a link that never came up took no time to move files
      progress.Done();
      if (file) {
        const std::string counted = std::to_string(file->Received()) + " of " + std::to_string(fileSize);
        Error(Printable(fileName) +
              (file->Received() < fileSize
                   ? " incomplete (" + counted + " bytes), nothing kept"
                   : " not kept: " + counted + " bytes came but not the end that verifies them"));
        file.reset();
      }
      Error(e.what());
      status = StopRequested() ? kExitInterrupted : kExitLink;
    }
    Summarize(session, options.quiet,
              std::to_string(stored) + " of " + std::to_string(announced) + " files received", refused,
              damaged, moved, end - start);
  } catch (const LinkFailure& e) {
    Error(e.what());
    return kExitLink;
  }
  if (status != kExitOk) return status;
  if (refused || damaged) return kExitNotDelivered;
  return kExitOk;
}

}  // namespace ondrel::cli
