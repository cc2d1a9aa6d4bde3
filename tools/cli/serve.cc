#include "cli/serve.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <linux/openat2.h>
#include <readline/history.h>
#include <readline/readline.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <list>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "cli/file_protocol.h"
#include "cli/transfer.h"

namespace ondrel::cli {

namespace {

// How long the end that said goodbye waits for the other end's last word, as receive does.
constexpr int kFarewellWaitMs = 1500;
// The most entries a listing shows: a server that lists without end is stopped there.
constexpr size_t kMaxListing = 1000000;

int TimeoutMs(const LinkOptions& options) {
  return options.timeoutSeconds > 0 ? options.timeoutSeconds * 1000 : 24 * 3600 * 1000;
}

// A line of the session log: "ondrel: 2026-12-14 03:10:00Z TEXT".
void Log(const std::string& text) {
  char when[32];
  const std::time_t now = std::time(nullptr);
  struct tm tm {};
  gmtime_r(&now, &tm);
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%SZ", &tm);
  std::fprintf(stderr, "ondrel: %s %s\n", when, text.c_str());
  std::fflush(stderr);
}

// Opens a file of the folder to send it: the name as receive takes names, and the path may not lead out of
// the folder, also through a symbolic link (one within the folder is followed). -1 with *why set otherwise.
int OpenInFolder(int dirFd, const std::string& name, Refusal* code, std::string* why) {
  if (std::string problem = NameProblem(name); !problem.empty()) {
    *code = Refusal::kBadName;
    *why = problem;
    return -1;
  }
  struct open_how how {};
  how.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(syscall(SYS_openat2, dirFd, name.c_str(), &how, sizeof how));
  if (fd < 0 && errno == ENOSYS) {
    // A kernel without openat2 (before 5.6): no symbolic link is followed at all.
    fd = openat(dirFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd < 0) {
    if (errno == EXDEV || errno == ELOOP) {
      *code = Refusal::kBadName;
      *why = "the name leads out of the folder";
    } else {
      *code = Refusal::kNotFound;
      *why = errno == ENOENT ? "no such file" : Errno();
    }
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *code = Refusal::kNotFound;
    *why = "not a regular file";
    return -1;
  }
  // Opened without blocking so that a FIFO cannot hold the server; a regular file reads the same either way.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// The regular files of the folder whose names match the pattern (all when it is empty), by name. Names the
// protocol cannot carry and hidden ones (the .NAME.partial files among them) are left out.
std::vector<ListEntry> ListFolder(int dirFd, const std::string& pattern) {
  std::vector<ListEntry> entries;
  const int fd = dup(dirFd);
  if (fd < 0) return entries;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return entries;
  }
  rewinddir(dir);
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name.empty() || name[0] == '.' || !NameProblem(name).empty()) continue;
    if (!pattern.empty() && fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD) != 0) continue;
    struct stat st {};
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    entries.push_back({static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec, name});
    if (entries.size() >= kMaxListing) break;
  }
  closedir(dir);
  std::sort(entries.begin(), entries.end(),
            [](const ListEntry& a, const ListEntry& b) { return a.name < b.name; });
  return entries;
}

struct SessionLog {
  int requests = 0;
  int sent = 0;
  int received = 0;
};

// Serves one caller until it says goodbye; throws LinkFailure when the link fails, the caller falls silent or
// breaks the protocol. What each request did is logged.
std::string ServeCaller(TransferContext& t, const ReceiveRules& rules, const ServeOptions& serve,
                        SessionLog* log) {
  Session& session = t.session;
  Unconfirmed unconfirmed;
  std::optional<LocalFile> sending;  // the file of the last get, until its delivery is confirmed
  struct Closer {
    std::optional<LocalFile>& file;
    ~Closer() {
      if (file && file->fd >= 0) close(file->fd);
    }
  } closer{sending};
  auto refuse = [&](Refusal code, const std::string& what, const std::string& why) {
    session.Send(EncodeRefusal(code, why));
    Log(what + ": refused: " + why);
  };
  try {
    for (;;) {
      if (StopRequested()) throw LinkFailure("interrupted");
      const std::string packet = [&] {
        auto p = session.Receive(TimeoutMs(t.options));
        if (p) return *p;
        if (StopRequested()) throw LinkFailure("interrupted");
        throw LinkFailure("no request from the caller for " + std::to_string(t.options.timeoutSeconds) +
                          " s");
      }();
      // The caller's next request is in step: the file of the get before it was delivered.
      if (unconfirmed.file) {
        ++log->sent;
        Confirm(false, &unconfirmed);
      }
      ++log->requests;
      if (packet.empty()) throw LinkFailure("the caller sent an empty packet");
      const std::string argument = packet.substr(1);
      switch (packet[0]) {
        case kFile: {
          auto header = DecodeHeader(packet);
          const std::string what = "put " + (header ? Printable(header->name) : "(malformed header)");
          if (header && !serve.allowPut) {
            // An older sender knows only the first refusals: "cannot write" it takes as a refusal of the
            // file.
            refuse(Refusal::kCannotWrite, what, "this server takes no files (it runs without --allow-put)");
            break;
          }
          Log(what);
          ReceiveTally tally;
          ReceiveOne(t, rules, packet, &tally);
          log->received += tally.stored;
          break;
        }
        case kGet: {
          const std::string what = "get " + Printable(argument);
          Refusal code{};
          std::string why;
          const int fd = OpenInFolder(rules.dirFd, argument, &code, &why);
          if (fd < 0) {
            refuse(code, what, why);
            break;
          }
          Log(what);
          if (sending && sending->fd >= 0) close(sending->fd);
          sending.emplace();
          sending->path = argument;
          sending->name = argument;
          sending->fd = fd;
          const Outcome outcome = SendOne(t, *sending, &unconfirmed);
          if (outcome != Outcome::kStored) Log(what + ": not delivered");
          break;
        }
        case kList: {
          if (argument.size() > kMaxNameLength)
            throw LinkFailure("the caller sent a pattern longer than a name");
          const auto entries = ListFolder(rules.dirFd, argument);
          Log("ls " + Printable(argument) + ": " + std::to_string(entries.size()) + " files");
          for (const std::string& p : EncodeListing(entries)) session.Send(p);
          break;
        }
        case kRemove: {
          const std::string what = "rm " + Printable(argument);
          if (!serve.allowDelete) {
            refuse(Refusal::kNotAllowed, what,
                   "this server removes no files (it runs without --allow-delete)");
            break;
          }
          if (std::string problem = NameProblem(argument); !problem.empty()) {
            refuse(Refusal::kBadName, what, problem);
            break;
          }
          struct stat st {};
          if (fstatat(rules.dirFd, argument.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            refuse(Refusal::kNotFound, what, errno == ENOENT ? "no such file" : Errno());
            break;
          }
          // Only files: a folder or a device stays, whatever its name.
          if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
            refuse(Refusal::kNotAllowed, what, "not a file");
            break;
          }
          if (unlinkat(rules.dirFd, argument.c_str(), 0) != 0) {
            refuse(Refusal::kCannotWrite, what, "cannot remove: " + Errno());
            break;
          }
          session.Send(std::string(1, kAccepted));
          Log(what + ": removed");
          break;
        }
        case kSessionEnd:
          --log->requests;
          session.Send(std::string(1, kSessionEnd));
          session.Receive(kFarewellWaitMs);
          return "the caller said goodbye";
        default:
          throw LinkFailure("the caller sent " + KindOf(packet) + ", which is not a request");
      }
    }
  } catch (const OutOfTurn&) {
    throw;
  } catch (const LinkFailure&) {
    // The acceptance of the last file sent stands, as it does for send: nothing out of step came after it.
    if (unconfirmed.file) {
      ++log->sent;
      Confirm(false, &unconfirmed);
    }
    throw;
  }
}

// Waits up to ms for a stop request.
void PauseUnlessStopped(int ms) {
  for (int waited = 0; waited < ms && !StopRequested(); waited += 50) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

int Serve(const LinkOptions& options, const ServeOptions& serve) {
  Folder folder;
  if (std::string error = OpenFolder(serve.dir, serve.allowPut || serve.allowDelete, &folder);
      !error.empty()) {
    Error(error);
    return kExitLocalFile;
  }
  const int dirFd = folder.fd;
  if (!serve.logPath.empty()) {
    const int fd = open(serve.logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) {
      Error("cannot write the log " + serve.logPath + ": " + Errno());
      return kExitLocalFile;
    }
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  const ReceiveRules rules = RulesFor(dirFd, serve.overwrite);

  Log("serving " + serve.dir + (serve.allowPut ? ", taking files" : ", read-only") +
      (serve.allowDelete ? ", removing files" : ""));
  std::string lastWait;
  for (int number = 1; !StopRequested();) {
    Progress progress(options.quiet);
    try {
      Session session(options);
      const double asked = Seconds();
      try {
        session.Connect();
      } catch (const LinkFailure& e) {
        if (StopRequested()) break;
        // Said once, not at every turn of a wait for a caller that does not come.
        if (e.what() != lastWait) Log(std::string("waiting for a caller: ") + e.what());
        lastWait = e.what();
        // A port that fails at once (gone, held by another program) is tried again a second later.
        if (Seconds() - asked < 1) PauseUnlessStopped(1000);
        continue;
      }
      lastWait.clear();
      const std::string tag = "session " + std::to_string(number++);
      Log(tag + ": a caller on " + session.Where() + " at " + std::to_string(session.LineBitsPerSecond()) +
          " bit/s");
      TransferContext t{session, options, progress, serve.resume};
      SessionLog log;
      std::string ending;
      const double start = Seconds();
      try {
        ending = ServeCaller(t, rules, serve, &log);
      } catch (const LinkFailure& e) {
        progress.Done();
        ending = e.what();
      } catch (const std::exception& e) {
        // Whatever one caller brought about ends its session, not the service.
        progress.Done();
        ending = std::string("an error: ") + e.what();
      }
      const double seconds = Seconds() - start;
      const int32_t line = session.LineBitsPerSecond();
      const std::string counters = DescribeCounters(session.Finish());
      Log(tag + " ended: " + ending + "; " + std::to_string(log.requests) + " requests, " +
          std::to_string(log.sent) + " files sent, " + std::to_string(log.received) + " received; " +
          RateSummary(t.moved, seconds, line));
      if (!counters.empty()) Log(tag + " " + counters);
    } catch (const LinkFailure& e) {
      // The link could not even be set up (no server program, no port directory): nothing will change.
      Log(std::string("cannot serve: ") + e.what());
      return kExitLink;
    }
  }
  Log("stopped");
  return kExitOk;
}

// ---- the caller ----

namespace {

// A caller's session: the requests, each answered before the next goes.
class Caller {
 public:
  Caller(TransferContext& t, const ReceiveRules& rules) : m_t(t), m_rules(rules) {}

  // Each returns false when the request was refused or its file not delivered; throws LinkFailure.
  bool Get(const std::string& name) {
    m_t.session.Send(std::string(1, kGet) + name);
    const std::string answer = Answer();
    if (answer[0] == kRefused) return Refused(answer, "get " + Printable(name));
    auto header = DecodeHeader(answer);
    if (!header || header->name != name) {
      m_t.session.Send(EncodeRefusal(Refusal::kProtocol, "not the file asked for"));
      throw OutOfTurn("the server answered a get of " + Printable(name) + " with " + KindOf(answer) +
                      (header ? " for " + Printable(header->name) : ""));
    }
    ReceiveTally tally;
    ReceiveOne(m_t, m_rules, answer, &tally);
    return tally.stored == 1;
  }

  bool Put(LocalFile& file) {
    const Outcome outcome = SendOne(m_t, file, &m_unconfirmed);
    return outcome == Outcome::kStored;
  }

  // Prints the listing on standard output: size, modification time (UTC) and name, a line each.
  bool List(const std::string& pattern, std::set<std::string>* names = nullptr) {
    m_t.session.Send(std::string(1, kList) + pattern);
    size_t count = 0;
    for (;;) {
      const std::string answer = Answer();
      if (answer[0] == kRefused) return Refused(answer, "ls");
      auto listing = DecodeListing(answer);
      if (!listing) throw OutOfTurn("the server answered a listing with " + KindOf(answer));
      for (const ListEntry& e : listing->first) {
        if (++count > kMaxListing) throw LinkFailure("the server's listing goes on beyond a million files");
        char when[32] = "?";
        const std::time_t seconds = static_cast<std::time_t>(e.mtimeSeconds);
        struct tm tm {};
        if (gmtime_r(&seconds, &tm)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &tm);
        std::printf("%12llu  %s  %s\n", static_cast<unsigned long long>(e.size), when,
                    Escaped(e.name).c_str());
        if (names && names->size() < 100000) names->insert(e.name);
      }
      if (listing->second) break;
    }
    std::fflush(stdout);
    return true;
  }

  bool Remove(const std::string& name) {
    m_t.session.Send(std::string(1, kRemove) + name);
    const std::string answer = Answer();
    if (answer[0] == kRefused) return Refused(answer, "rm " + Printable(name));
    if (answer != std::string(1, kAccepted))
      throw OutOfTurn("the server answered a removal with " + KindOf(answer));
    Say(m_t.options.quiet, "removed " + name);
    return true;
  }

  // Says goodbye: the server's farewell, then our last word.
  void End() {
    m_t.session.Send(std::string(1, kSessionEnd));
    std::string bye;
    try {
      bye = Expect(m_t.session, m_t.options);
    } catch (const OutOfTurn&) {
      throw;
    } catch (const LinkFailure&) {
      if (StopRequested()) throw;
      // Every answer came; a missing farewell loses nothing.
      Confirm(m_t.options.quiet, &m_unconfirmed);
      Say(m_t.options.quiet, "the server did not say goodbye");
      return;
    }
    if (bye != std::string(1, kSessionEnd))
      throw OutOfTurn("the server answered goodbye with " + KindOf(bye));
    Confirm(m_t.options.quiet, &m_unconfirmed);
    try {
      m_t.session.Send(std::string(1, kSessionEnd));
    } catch (const LinkFailure&) {
    }
  }

  // After a broken session: the file stored before it stands (its acceptance came and nothing out of step
  // since), unless the break was an answer out of step.
  void Broken(bool outOfStep) {
    if (m_unconfirmed.file && outOfStep) {
      TellFailed(*m_unconfirmed.file,
                 m_unconfirmed.file->name + " not confirmed: the server's answers are out of step");
      m_unconfirmed.file = nullptr;
    }
    Confirm(m_t.options.quiet, &m_unconfirmed);
  }

 private:
  // The server's answer to a request; the answer confirms the put before it.
  std::string Answer() {
    std::string answer = Expect(m_t.session, m_t.options);
    if (answer.empty()) throw OutOfTurn("the server sent an empty packet");
    Confirm(m_t.options.quiet, &m_unconfirmed);
    return answer;
  }

  bool Refused(const std::string& answer, const std::string& what) {
    auto r = DecodeRefusal(answer);
    if (!r) throw OutOfTurn("the server answered " + what + " with " + KindOf(answer));
    Error(what + " refused by the server: " + Escaped(r->text));
    return false;
  }

  TransferContext& m_t;
  ReceiveRules m_rules;
  Unconfirmed m_unconfirmed;
};

// The current folder, where gotten files go; "" or why it cannot take them.
std::string OpenHere(Folder* here) {
  here->fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (here->fd < 0 || faccessat(here->fd, ".", W_OK | X_OK, AT_EACCESS) != 0) {
    return "cannot write in the current folder: " + Errno();
  }
  return "";
}

void Summary(Session& session, bool quiet, const std::string& done, uint64_t moved, double seconds) {
  const int32_t line = session.LineBitsPerSecond();
  const std::string counters = session.Finish();
  if (quiet) return;
  Say(false, done + "; " + RateSummary(moved, seconds, line));
  if (std::string c = DescribeCounters(counters); !c.empty()) Say(false, c);
}

}  // namespace

int Call(const LinkOptions& options, const std::string& command, const std::vector<std::string>& args,
         const CallOptions& call) {
  // Everything that can be checked here is, before the link is made.
  std::vector<LocalFile> files;
  struct Closer {
    std::vector<LocalFile>& files;
    ~Closer() {
      for (auto& f : files) {
        if (f.fd >= 0) close(f.fd);
      }
    }
  } closer{files};
  Folder here;
  if (command == "put") {
    files.reserve(args.size());
    for (const std::string& path : args) {
      files.emplace_back();
      if (std::string error = OpenLocalFile(path, &files.back()); !error.empty()) {
        Error(error);
        return kExitLocalFile;
      }
    }
  } else if (command == "get") {
    for (const std::string& name : args) {
      if (std::string problem = NameProblem(name); !problem.empty()) {
        Error("cannot get " + Printable(name) + ": " + problem);
        return kExitLocalFile;
      }
    }
    if (std::string error = OpenHere(&here); !error.empty()) {
      Error(error);
      return kExitLocalFile;
    }
  }
  const ReceiveRules rules = RulesFor(here.fd, call.overwrite);

  int done = 0, failed = 0;
  int status = kExitOk;
  double start = 0, end = 0;
  Progress progress(options.quiet);
  try {
    Session session(options);
    TransferContext t{session, options, progress, call.resume};
    Caller caller(t, rules);
    try {
      session.Connect();
      Say(options.quiet, "connected on " + session.Where() + " at " +
                             std::to_string(session.LineBitsPerSecond()) + " bit/s");
      start = Seconds();
      try {
        auto count = [&](bool ok) { ++(ok ? done : failed); };
        if (command == "get") {
          for (const std::string& name : args) count(caller.Get(name));
        } else if (command == "put") {
          for (LocalFile& f : files) count(caller.Put(f));
        } else if (command == "ls") {
          count(caller.List(args.empty() ? "" : args[0]));
        } else {
          count(caller.Remove(args[0]));
        }
        end = Seconds();
        caller.End();
      } catch (const OutOfTurn&) {
        caller.Broken(true);
        throw;
      }
    } catch (const LinkFailure& e) {
      if (start > 0) end = Seconds();
      progress.Done();
      caller.Broken(false);
      for (LocalFile& f : files) {
        if (f.told) continue;
        TellFailed(f, f.name + (f.begun ? " not delivered: " + std::string(e.what())
                                        : " not sent: the session ended before its turn"));
      }
      Error(e.what());
      status = StopRequested() ? kExitInterrupted : kExitLink;
    }
    Summary(session, options.quiet,
            std::to_string(done) + " of " + std::to_string(done + failed) + " requests done", t.moved,
            end - start);
  } catch (const LinkFailure& e) {
    Error(e.what());
    return kExitLink;
  }
  if (status != kExitOk) return status;
  return failed ? kExitNotDelivered : kExitOk;
}

std::vector<std::string> SplitWords(const std::string& line, std::string* error) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else if (c == '\\' && quote == '"' && i + 1 < line.size()) {
        word.push_back(line[++i]);
      } else {
        word.push_back(c);
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
      inWord = true;
    } else if (c == '\\' && i + 1 < line.size()) {
      word.push_back(line[++i]);
      inWord = true;
    } else if (c == ' ' || c == '\t') {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
    } else {
      word.push_back(c);
      inWord = true;
    }
  }
  if (quote) {
    *error = std::string("unclosed ") + quote;
    return {};
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

// ---- the shell ----

namespace {

// The remote names the shell has seen in listings, for completion.
std::set<std::string>* g_remoteNames = nullptr;

char* CompleteRemote(const char* text, int state) {
  static std::set<std::string>::const_iterator at;
  static std::string prefix;
  if (!g_remoteNames) return nullptr;
  if (state == 0) {
    prefix = text;
    at = g_remoteNames->lower_bound(prefix);
  }
  if (at != g_remoteNames->end() && at->compare(0, prefix.size(), prefix) == 0)
    return strdup((at++)->c_str());
  return nullptr;
}

// The first word completes to a command; the words after get and rm to the names seen in listings; those
// after put to local files (readline's own completion).
char** Complete(const char* text, int start, int) {
  static const char* const kWords[] = {"get", "put", "ls", "rm", "help", "quit", nullptr};
  std::string before(rl_line_buffer, static_cast<size_t>(start));
  const size_t first = before.find_first_not_of(" \t");
  if (first == std::string::npos) {
    rl_attempted_completion_over = 1;
    return rl_completion_matches(text, [](const char* t, int state) -> char* {
      static int i;
      if (state == 0) i = 0;
      while (kWords[i]) {
        const char* w = kWords[i++];
        if (std::strncmp(w, t, std::strlen(t)) == 0) return strdup(w);
      }
      return nullptr;
    });
  }
  const std::string command = before.substr(first, before.find_first_of(" \t", first) - first);
  if (command == "put") return nullptr;
  rl_attempted_completion_over = 1;
  if (command == "get" || command == "rm") return rl_completion_matches(text, CompleteRemote);
  return nullptr;
}

constexpr const char* kShellHelp =
    "  get NAME...     fetch files from the server into the current folder\n"
    "  put FILE...     send files to the server (it must run with --allow-put)\n"
    "  ls [PATTERN]    list the server's files (PATTERN as the shell's: *.csv)\n"
    "  rm NAME         remove a file on the server (it must run with --allow-delete)\n"
    "  help            this list\n"
    "  quit            end the session (also Ctrl-D)\n";

}  // namespace

int Shell(const LinkOptions& options, const CallOptions& call) {
  Folder here;
  if (std::string error = OpenHere(&here); !error.empty()) {
    Error(error);
    return kExitLocalFile;
  }
  const ReceiveRules rules = RulesFor(here.fd, call.overwrite);
  std::set<std::string> names;
  g_remoteNames = &names;
  rl_attempted_completion_function = Complete;
  rl_readline_name = "ondrel";

  Progress progress(options.quiet);
  int status = kExitOk;
  std::list<LocalFile> putFiles;
  try {
    Session session(options);
    TransferContext t{session, options, progress, call.resume};
    Caller caller(t, rules);
    try {
      session.Connect();
      Say(false, "connected on " + session.Where() + " at " + std::to_string(session.LineBitsPerSecond()) +
                     " bit/s; 'help' lists the commands");
      try {
        for (;;) {
          char* typed = readline("ondrel> ");
          if (!typed) break;
          const std::string line = typed;
          std::free(typed);
          std::string error;
          const auto words = SplitWords(line, &error);
          if (!error.empty()) {
            Error(error);
            continue;
          }
          if (words.empty()) continue;
          add_history(line.c_str());
          const std::string& command = words[0];
          const std::vector<std::string> args(words.begin() + 1, words.end());
          if (command == "quit" || command == "exit" || command == "bye") break;
          if (command == "help") {
            std::fputs(kShellHelp, stdout);
          } else if (command == "get" && !args.empty()) {
            for (const std::string& name : args) {
              if (std::string problem = NameProblem(name); !problem.empty()) {
                Error("cannot get " + Printable(name) + ": " + problem);
              } else {
                caller.Get(name);
              }
            }
          } else if (command == "put" && !args.empty()) {
            for (const std::string& path : args) {
              // Kept for the session: a file's line is printed once the server's next answer confirms it.
              LocalFile& file = putFiles.emplace_back();
              if (std::string problem = OpenLocalFile(path, &file); !problem.empty()) {
                Error(problem);
              } else {
                caller.Put(file);
              }
              if (file.fd >= 0) close(file.fd);
              file.fd = -1;
            }
          } else if (command == "ls" && args.size() <= 1) {
            caller.List(args.empty() ? "" : args[0], &names);
          } else if (command == "rm" && args.size() == 1) {
            if (caller.Remove(args[0])) names.erase(args[0]);
          } else {
            Error("unknown command or wrong arguments: " + Printable(command) +
                  " ('help' lists the commands)");
          }
        }
        caller.End();
      } catch (const OutOfTurn&) {
        caller.Broken(true);
        throw;
      }
    } catch (const LinkFailure& e) {
      progress.Done();
      Error(e.what());
      status = StopRequested() ? kExitInterrupted : kExitLink;
    }
    session.Finish();
  } catch (const LinkFailure& e) {
    Error(e.what());
    status = kExitLink;
  }
  g_remoteNames = nullptr;
  return status;
}

}  // namespace ondrel::cli
