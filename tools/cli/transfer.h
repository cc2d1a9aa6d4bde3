// `ondrel send` and `ondrel receive`: files over a link with the file protocol (file_protocol.h), a progress
// line while a file moves and a summary at the end. Both return an exit status (session.h).
#pragma once

#include <sys/stat.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cli/session.h"

namespace ondrel::cli {

// resume: continue a file from the .NAME.partial a cut-off transfer left (and, receiving, keep one when a
// transfer is cut off); --no-resume clears it.
int SendFiles(const LinkOptions& options, const std::vector<std::string>& paths, bool resume = true);

struct ReceiveOptions {
  std::string dir = ".";
  bool overwrite = false;
  bool resume = true;
};
int ReceiveFiles(const LinkOptions& options, const ReceiveOptions& receive);

// One updating line on standard error while a file moves, when standard error is a terminal and not --quiet:
//   report.pdf  524288/1048576 B  50%  1.9 kB/s  4:31 left
class Progress {
 public:
  explicit Progress(bool quiet);
  void Start(const std::string& name, uint64_t size);
  void Update(uint64_t done);
  // Ends the line of the current file.
  void Done();

 private:
  void Draw(uint64_t done);
  bool m_enabled;
  std::string m_name;
  uint64_t m_size = 0;
  double m_startSeconds = 0;
  double m_lastDrawSeconds = -1;
  bool m_drawn = false;
};

// ---- The per-file routines, shared by send and receive and by serve and its callers ----

class Progress;

// What a file's transfer needs besides the file: the session, its options, the progress line, whether to
// resume, and the count of file bytes that crossed the line.
struct TransferContext {
  Session& session;
  const LinkOptions& options;
  Progress& progress;
  bool resume = true;
  uint64_t moved = 0;
};

enum class Outcome { kStored, kRefused, kDamaged, kLocalError };

// A file to send: opened before the link is made.
struct LocalFile {
  std::string path;
  std::string name;
  int fd = -1;
  struct stat st {};
  bool begun = false;  // its header has gone to the receiver
  bool told = false;   // its one line is printed
};
// Opens a file to send and checks it is a regular file with a name the receiver takes; "" or the error.
std::string OpenLocalFile(const std::string& path, LocalFile* file);

// A file the receiver said it stored: delivered only once the receiver's next answer is in step too, for a
// receiver that answered early (before it had seen the end) gives its real verdict in place of that answer.
struct Unconfirmed {
  LocalFile* file = nullptr;
  uint64_t bytes = 0;
};
void Confirm(bool quiet, Unconfirmed* unconfirmed);
// Prints the line of a file whose fate a broken session leaves open.
void TellFailed(LocalFile& file, const std::string& text);

// The other end answered out of turn: its answers no longer follow the requests.
class OutOfTurn : public LinkFailure {
 public:
  using LinkFailure::LinkFailure;
};

// Sends one file and reads the receiver's verdict, continuing from a partial file the receiver offers when
// its start is the same as ours. *unconfirmed is confirmed once the answer to this header is in step; a file
// stored now becomes the unconfirmed one.
Outcome SendOne(TransferContext& t, LocalFile& file, Unconfirmed* unconfirmed);

// The folder files are received into and how.
struct ReceiveRules {
  int dirFd = -1;
  mode_t umask = 022;
  bool overwrite = false;
};
// The rules for files received into the folder open at dirFd: the process's umask, and overwrite.
ReceiveRules RulesFor(int dirFd, bool overwrite);

// A folder files go to or come from, open for the *at calls; closed with this.
struct Folder {
  int fd = -1;
  Folder() = default;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();
};
// Opens the folder dir, and checks that files may be written in it when writable; "" or why not.
std::string OpenFolder(const std::string& dir, bool writable, Folder* folder);

// Seconds on the monotonic clock, for rates and progress.
double Seconds();
// The text of errno.
std::string Errno();
struct ReceiveTally {
  int stored = 0;
  int refused = 0;
  int damaged = 0;
};
// Receives one file, from its header (the packet given) to the verdict, and counts it. Throws LinkFailure
// when the link fails (keeping the part received as .NAME.partial when resuming) or the sender breaks the
// protocol (keeping nothing).
void ReceiveOne(TransferContext& t, const ReceiveRules& rules, const std::string& header,
                ReceiveTally* tally);

// The other end's next answer, receipts for data passed over; a bounded wait (see transfer.cc).
std::string Expect(Session& session, const LinkOptions& options);
// "a packet of kind \"Q\"" for messages.
std::string KindOf(std::string_view packet);
// A name from the other end as it may be shown: escaped, in quotes.
std::string Printable(std::string_view name);
// "ondrel: TEXT" on standard error; Say is silent under --quiet.
void Say(bool quiet, const std::string& text);
void Error(const std::string& text);

// The summary's account of the bytes moved: "61440 bytes in 33.1 s, 1.9 kB/s, 96.7% of the line's 19200
// bit/s"; a rate above what the line carries is not given as a share of it.
std::string RateSummary(uint64_t bytes, double seconds, int32_t lineBitsPerSecond);

// "1.9 kB/s", "812 B/s", "11.2 kB/s".
std::string FormatRate(double bytesPerSecond);

}  // namespace ondrel::cli
