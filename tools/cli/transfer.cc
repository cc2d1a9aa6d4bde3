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

double Seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string Errno() {
  return std::strerror(errno);
}

Folder::~Folder() {
  if (fd >= 0) close(fd);
}

std::string OpenFolder(const std::string& dir, bool writable, Folder* folder) {
  folder->fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder->fd < 0) return "cannot use the folder " + dir + ": " + Errno();
  if (writable && faccessat(folder->fd, ".", W_OK | X_OK, AT_EACCESS) != 0) {
    return "cannot write in the folder " + dir + ": " + Errno();
  }
  return "";
}

ReceiveRules RulesFor(int dirFd, bool overwrite) {
  ReceiveRules rules;
  rules.dirFd = dirFd;
  // umask can only be read by setting it.
  rules.umask = umask(0);
  umask(rules.umask);
  rules.overwrite = overwrite;
  return rules;
}

namespace {}  // namespace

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

std::string KindOf(std::string_view packet) {
  return packet.empty() ? "an empty packet" : "a packet of kind " + Printable(packet.substr(0, 1));
}

namespace {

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

// Each file's one line, printed once its fate is known, so that a script reading them never has to take one
// back: "sent NAME (N bytes)" (not with --quiet), or why it was not delivered (always).
void TellSent(bool quiet, LocalFile& file, uint64_t bytes) {
  Say(quiet, "sent " + file.name + " (" + std::to_string(bytes) + " bytes)");
  file.told = true;
}

}  // namespace

void TellFailed(LocalFile& file, const std::string& text) {
  Error(text);
  file.told = true;
}

void Confirm(bool quiet, Unconfirmed* unconfirmed) {
  if (unconfirmed->file) TellSent(quiet, *unconfirmed->file, unconfirmed->bytes);
  unconfirmed->file = nullptr;
}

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

namespace {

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

// Where the data of a file begins after the receiver's offer: the offered length when our file begins with
// the bytes the receiver holds, else 0. *sha has hashed the bytes before that point, and the file is read on
// from it.
uint64_t ResumePoint(LocalFile& file, uint64_t size, const Offer& offer, Sha256* sha) {
  if (offer.length > 0 && offer.length <= size) {
    std::string buffer(64 * 1024, '\0');
    uint64_t done = 0;
    while (done < offer.length) {
      const ssize_t n = read(file.fd, buffer.data(), std::min<uint64_t>(buffer.size(), offer.length - done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sha->Update(std::string_view(buffer.data(), static_cast<size_t>(n)));
      done += static_cast<uint64_t>(n);
    }
    if (done == offer.length && Sha256(*sha).Digest() == offer.digest) return done;
  }
  *sha = Sha256();
  lseek(file.fd, 0, SEEK_SET);
  return 0;
}

}  // namespace

std::string OpenLocalFile(const std::string& path, LocalFile* file) {
  file->path = path;
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.rfind('/');
  file->name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  file->fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (file->fd < 0) return "cannot read " + path + ": " + Errno();
  if (fstat(file->fd, &file->st) != 0 || !S_ISREG(file->st.st_mode)) return path + " is not a regular file";
  // Opened without blocking so that a FIFO cannot hold us; a regular file reads the same either way.
  fcntl(file->fd, F_SETFL, fcntl(file->fd, F_GETFL) & ~O_NONBLOCK);
  if (std::string problem = NameProblem(file->name); !problem.empty()) {
    return "cannot send " + Printable(file->name) + ": " + problem;
  }
  return "";
}

Outcome SendOne(TransferContext& t, LocalFile& file, Unconfirmed* unconfirmed) {
  Session& session = t.session;
  const LinkOptions& options = t.options;
  Progress& progress = t.progress;
  // The header tells the file as it is when its turn comes, not as it was before the link was made.
  if (fstat(file.fd, &file.st) != 0) {
    TellFailed(file, "cannot read " + file.path + ": " + Errno());
    return Outcome::kLocalError;
  }
  FileHeader header;
  header.size = static_cast<uint64_t>(file.st.st_size);
  header.mode = (file.st.st_mode & 0777) | (t.resume ? kResumeFlag : 0);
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
  Sha256 sha;
  uint64_t from = 0;
  if (answer[0] == kOffer) {
    // Only a header that says we can resume may be answered with an offer.
    auto offer = DecodeOffer(answer);
    if (!t.resume || !offer) throw OutOfTurn("the receiver answered a file with " + KindOf(answer));
    Confirm(options.quiet, unconfirmed);
    from = ResumePoint(file, header.size, *offer, &sha);
    session.Send(EncodeContinue(from));
    Say(options.quiet, from
                           ? "resuming " + file.name + " at " + std::to_string(from) + " of " +
                                 std::to_string(header.size) + " bytes"
                           : "starting " + file.name + " over: the receiver's partial file is not its start");
  } else if (answer != std::string(1, kReady)) {
    throw OutOfTurn("the receiver answered a file with " + KindOf(answer));
  } else {
    Confirm(options.quiet, unconfirmed);
  }

  progress.Start(file.name, header.size);
  progress.Update(from);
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
    progress.Update(from + sent);
    if (++packets % 8 == 0) DropReceipts(session);
    if (StopRequested()) throw LinkFailure("interrupted");
  }
  progress.Done();
  // A file that changed while it was read must not be kept: what was read may mix old and new contents, which
  // never stood on the disk, even at the announced size. Its end carries a check value that cannot match the
  // data, so the receiver keeps nothing; one that grew or shrank fails on the size as well.
  struct stat after {};
  const bool changed =
      from + sent != header.size || fstat(file.fd, &after) != 0 || ChangedSince(file.st, after);
  std::string digest = sha.Digest();
  if (changed) {
    for (char& c : digest) c = static_cast<char>(~c);
  }
  // An answer that came during the data (before the receiver can have seen the end) is out of turn, and
  // must not be taken for the verdict.
  DropReceipts(session);
  session.Send(std::string(1, kEnd) + digest);
  answer = Expect(session, options);
  t.moved += sent;
  if (answer == std::string(1, kAccepted)) {
    if (readFailed) return Outcome::kLocalError;
    if (changed) {
      // Its end cannot match what was sent: a receiver that kept it anyway did not check it.
      TellFailed(file, file.path + " changed while it was sent, yet the receiver says it kept it");
      return Outcome::kLocalError;
    }
    *unconfirmed = Unconfirmed{&file, from + sent};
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

int SendFiles(const LinkOptions& options, const std::vector<std::string>& paths, bool resume) {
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
    files.emplace_back();
    if (std::string error = OpenLocalFile(path, &files.back()); !error.empty()) {
      Error(error);
      return kExitLocalFile;
    }
  }

  int stored = 0, refused = 0, damaged = 0, localErrors = 0;
  double start = 0, end = 0;
  int status = kExitOk;
  bool connected = false;
  Unconfirmed unconfirmed;
  Progress progress(options.quiet);
  try {
    Session session(options);
    TransferContext t{session, options, progress, resume};
    try {
      session.Connect();
      Say(options.quiet, "connected on " + session.Where() + " at " +
                             std::to_string(session.LineBitsPerSecond()) + " bit/s");
      start = Seconds();
      connected = true;
      try {
        for (LocalFile& f : files) {
          const Outcome outcome = SendOne(t, f, &unconfirmed);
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
              damaged, t.moved, end - start);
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
    m_tempName = TempNameOf(header.name);
  }

  // ".NAME.partial"; for a name too long to take nine more bytes, as much of it as fits (whole characters)
  // and a hash of the whole name, so that the longest names a folder takes can be received too.
  static std::string TempNameOf(const std::string& name) {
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

  // Opens the partial file a transfer of this file left, to go on from it: a regular file no longer than the
  // file, holding the file's modification time (which Keep gave it). Its length and the SHA-256 of its bytes,
  // or nullopt when there is none to go on from (then Create starts over).
  std::optional<Offer> OpenKept() {
    const int fd = openat(m_dirFd, m_tempName.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_size <= 0 ||
        static_cast<uint64_t>(st.st_size) > m_header.size || st.st_mtim.tv_sec != m_header.mtimeSeconds ||
        st.st_mtim.tv_nsec != m_header.mtimeNanoseconds) {
      close(fd);
      return std::nullopt;
    }
    std::string buffer(64 * 1024, '\0');
    Sha256 sha;
    uint64_t length = 0;
    for (;;) {
      const ssize_t n = read(fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        close(fd);
        return std::nullopt;
      }
      if (n == 0) break;
      sha.Update(std::string_view(buffer.data(), static_cast<size_t>(n)));
      length += static_cast<uint64_t>(n);
    }
    if (length != static_cast<uint64_t>(st.st_size)) {
      close(fd);
      return std::nullopt;
    }
    m_fd = fd;
    m_sha = sha;
    m_received = length;
    return Offer{length, sha.Digest()};
  }

  // After OpenKept, when the sender's file does not begin with what is here: empties it; false when it
  // cannot.
  bool Restart() {
    m_sha = Sha256();
    m_received = 0;
    return ftruncate(m_fd, 0) == 0 && lseek(m_fd, 0, SEEK_SET) == 0;
  }

  // Leaves what was received as .NAME.partial for a later transfer to go on from, marked with the file's
  // modification time; whether it was kept. Nothing is kept after a write error or when nothing came.
  bool Keep() {
    if (m_fd < 0 || m_committed || !m_writeError.empty() || m_received == 0 || m_received > m_header.size) {
      return false;
    }
    const struct timespec times[2] = {
        {0, UTIME_NOW},
        {static_cast<time_t>(m_header.mtimeSeconds), static_cast<long>(m_header.mtimeNanoseconds)}};
    if (futimens(m_fd, times) != 0) return false;
    close(m_fd);
    m_fd = -1;
    m_committed = true;
    return true;
  }

  const std::string& TempName() const { return m_tempName; }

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

  bool Open() const { return !m_committed; }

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

void ReceiveOne(TransferContext& t, const ReceiveRules& rules, const std::string& packet,
                ReceiveTally* tally) {
  Session& session = t.session;
  const LinkOptions& options = t.options;
  auto refuse = [&](Refusal code, const std::string& name, const std::string& why) {
    ++tally->refused;
    session.Send(EncodeRefusal(code, why));
    Error("refused " + Printable(name) + ": " + why);
  };
  auto header = DecodeHeader(packet);
  if (!header) {
    // Told to the sender, and the end of the session: a sender that cannot make a header is not speaking
    // this protocol (or not this version of it), and what follows cannot be read.
    ++tally->refused;
    session.Send(EncodeRefusal(Refusal::kProtocol, "malformed file header"));
    throw LinkFailure("the sender sent a malformed file header");
  }
  const std::string name = header->name;
  if (std::string problem = NameProblem(name); !problem.empty()) {
    refuse(Refusal::kBadName, name, problem);
    return;
  }
  struct stat st;
  if (!rules.overwrite && fstatat(rules.dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    refuse(Refusal::kExists, name, "a file of that name exists (--overwrite replaces it)");
    return;
  }
  PartialFile file(rules.dirFd, *header, rules.umask);
  std::optional<Offer> offer;
  if (t.resume && (header->mode & kResumeFlag)) offer = file.OpenKept();
  if (offer) {
    session.Send(EncodeOffer(*offer));
    const std::string reply = NextPacket(session, options, "no packet from the sender");
    const auto from = DecodeContinue(reply);
    if (!from || (*from != 0 && *from != offer->length)) {
      // What is here stays as it was, for a sender that keeps to the protocol.
      file.Keep();
      session.Send(EncodeRefusal(Refusal::kProtocol, "expected where the data continues"));
      throw LinkFailure("the sender answered an offer to resume with " + KindOf(reply));
    }
    if (*from == 0) {
      if (!file.Restart()) {
        refuse(Refusal::kCannotWrite, name, "cannot write: " + Errno());
        return;
      }
      Say(options.quiet, "starting " + name + " over: the partial file here is not its start");
    } else {
      Say(options.quiet, "resuming " + name + " at " + std::to_string(*from) + " of " +
                             std::to_string(header->size) + " bytes");
    }
  } else {
    if (std::string error = file.Create(); !error.empty()) {
      refuse(Refusal::kCannotWrite, name, "cannot write: " + error);
      return;
    }
    session.Send(std::string(1, kReady));
  }
  const uint64_t size = header->size;
  const uint64_t resumedAt = file.Received();
  t.progress.Start(name, size);
  t.progress.Update(resumedAt);
  bool broken = false;  // the sender broke the protocol: nothing it sent is kept
  try {
    // The packet after a data packet, when it was already waiting as that one was handled.
    std::optional<std::string> ahead;
    for (;;) {
      if (StopRequested()) throw LinkFailure("interrupted");
      const std::string p = ahead ? *std::exchange(ahead, std::nullopt)
                                  : NextPacket(session, options, "no packet from the sender");
      switch (p[0]) {
        case kData:
          file.Append(std::string_view(p).substr(1));
          // A receipt only once we have caught up: while packets wait in the queue the sender's window is
          // not what holds the transfer, and each receipt would take a slot of our own send window, which
          // the sender, its data sent, frees only by its one-second delayed acknowledgement.
          ahead = session.Poll();
          if (!ahead) session.Send(std::string(1, kReceipt));
          t.progress.Update(std::min(file.Received(), size));
          break;
        case kEnd: {
          t.progress.Done();
          t.moved += file.Received() - resumedAt;
          if (p.size() != 1 + kDigestLength) {
            // However many bytes came, without the check value nothing says they are the sender's.
            ++tally->damaged;
            const uint64_t received = file.Received();
            file.Discard();
            Error(Printable(name) + " not kept: the end of the file was malformed, so its " +
                  std::to_string(received) + " bytes could not be verified");
            session.Send(EncodeRefusal(Refusal::kProtocol, "malformed end of file"));
            broken = true;
            throw LinkFailure("the sender sent a malformed end of " + Printable(name));
          }
          auto failure = file.Commit(std::string_view(p).substr(1), rules.overwrite);
          if (!failure && file.TimeClamped()) {
            Error(Printable(name) +
                  ": its modification time is beyond what the file system holds; stored as " +
                  std::to_string(file.StoredSeconds()) + " s since 1970");
          }
          file.Discard();
          if (failure) {
            ++tally->damaged;
            session.Send(EncodeRefusal(failure->code, failure->text));
            Error(Printable(name) + " not stored: " + failure->text);
          } else {
            ++tally->stored;
            session.Send(std::string(1, kAccepted));
            Say(options.quiet, "received " + name + " (" + std::to_string(size) + " bytes)");
          }
          return;
        }
        case kFile:
          broken = true;
          throw LinkFailure("the sender began a file inside another");
        case kSessionEnd:
          broken = true;
          throw LinkFailure("the sender ended the session inside " + Printable(name));
        default:
          broken = true;
          throw LinkFailure("the sender sent " + KindOf(p) + ", which is not part of the file protocol");
      }
    }
  } catch (const LinkFailure&) {
    t.progress.Done();
    if (file.Open()) {
      const std::string counted = std::to_string(file.Received()) + " of " + std::to_string(size);
      // A transfer cut off keeps what came for the next one to go on from; the next one checks it against
      // the sender's file before it uses a byte of it.
      const bool kept = !broken && t.resume && file.Keep();
      const std::string fate =
          kept ? ", kept as " + Printable(file.TempName()) + " to resume" : ", nothing kept";
      Error(Printable(name) +
            (file.Received() < size
                 ? " incomplete (" + counted + " bytes)" + fate
                 : (kept ? " " + counted + " bytes came but not the end that verifies them" + fate
                         : " not kept: " + counted + " bytes came but not the end that verifies them")));
    }
    throw;
  }
}

int ReceiveFiles(const LinkOptions& options, const ReceiveOptions& receive) {
  Folder folder;
  if (std::string error = OpenFolder(receive.dir, true, &folder); !error.empty()) {
    Error(error);
    return kExitLocalFile;
  }
  const int dirFd = folder.fd;

  const ReceiveRules rules = RulesFor(dirFd, receive.overwrite);

  int announced = 0;
  ReceiveTally tally;
  double start = 0, end = 0;
  int status = kExitOk;
  try {
    Session session(options);
    Progress progress(options.quiet);
    TransferContext t{session, options, progress, receive.resume};
    try {
      session.Connect();
      Say(options.quiet, "connected on " + session.Where() + " at " +
                             std::to_string(session.LineBitsPerSecond()) + " bit/s");
      start = Seconds();
      for (bool ended = false; !ended;) {
        if (StopRequested()) throw LinkFailure("interrupted");
        const std::string packet = NextPacket(session, options, "no packet from the sender");
        switch (packet[0]) {
          case kFile:
            // The time counts from the first file, not from a wait for the sender to come.
            if (announced == 0) start = Seconds();
            ++announced;
            ReceiveOne(t, rules, packet, &tally);
            break;
          case kData:
            throw LinkFailure("the sender sent data outside a file");
          case kEnd:
            throw LinkFailure("the sender ended a file it had not begun");
          case kSessionEnd:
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
      Error(e.what());
      status = StopRequested() ? kExitInterrupted : kExitLink;
    }
    Summarize(session, options.quiet,
              std::to_string(tally.stored) + " of " + std::to_string(announced) + " files received",
              tally.refused, tally.damaged, t.moved, end - start);
  } catch (const LinkFailure& e) {
    Error(e.what());
    return kExitLink;
  }
  if (status != kExitOk) return status;
  if (tally.refused || tally.damaged) return kExitNotDelivered;
  return kExitOk;
}

}  // namespace ondrel::cli
