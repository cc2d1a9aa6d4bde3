/*
 * Runs both ends of the automation channel. ChannelServer watches the socket on an event loop,
 * serves one request per posted pass so that a call waiting in the loop can serve nested requests,
 * and queues replies in m_out until the socket takes them. Call depth, unanswered asynchronous
 * calls and unsent reply bytes together limit reading and serving. ActivateServer forks and execs
 * a registered server with the channel as descriptor 3. ClientChannel sends requests from any
 * thread and hands replies to waiters by call id.
 */
#include "platform/automation/host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

#include "platform/runtime/descriptors.h"

namespace ondrel::platform {

namespace {

// Lowercases ASCII only, so that -RegServer and /regserver compare equal.
std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A channel number that names a closed descriptor or a non-socket fails this, and the process then
// does not enter embedding mode.
bool IsSocket(int fd) {
  struct stat st;
  return fd >= 0 && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// A whole decimal integer with optional blanks around it and an optional sign.
bool ParseInteger(const std::string& text, int64_t* value) {
  // Example: " -42 " skips the blanks, takes the sign, reads 42 and gives -42; "4x", "-" and ""
  // give false.
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  size_t digits = 0;
  int64_t v = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i, ++digits) {
    if (v > (int64_t{1} << 40)) return false;  // far beyond any 32-bit value: overflow below
    v = v * 10 + (text[i] - '0');
  }
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (digits == 0 || i != text.size()) return false;
  *value = negative ? -v : v;
  return true;
}

}  // namespace

// Flags start with - or / and are case-insensitive; other arguments are ignored. Embedding mode
// needs -Embedding (or -Automation) together with a -Channel:n that names a socket. A later valid
// -Channel replaces an earlier one, and an unparsable or negative one is ignored.
StartMode ParseStartMode(int argc, const char* const* argv) {
  StartMode mode;
  bool embedding = false;
  int fd = -1;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.empty() || (arg[0] != '-' && arg[0] != '/')) continue;
    std::string flag = LowerAscii(arg.substr(1));
    if (flag == "embedding" || flag == "automation") {
      embedding = true;
    } else if (flag == "regserver") {
      mode.registerServer = true;
    } else if (flag == "unregserver") {
      mode.unregisterServer = true;
    } else if (flag.rfind("channel:", 0) == 0) {
      int64_t v = 0;
      if (ParseInteger(flag.substr(8), &v) && v >= 0 && v <= std::numeric_limits<int>::max()) {
        fd = static_cast<int>(v);
      }
    }
  }
  if (embedding && IsSocket(fd)) {
    mode.embedding = true;
    mode.channelFd = fd;
  }
  return mode;
}

// Converts an incoming argument to the declared parameter type through an int64. Null is always a
// mismatch and Empty counts as 0. A string goes through unchanged to a string parameter; otherwise
// it must parse as a whole integer. Examples: "70000" to I2 gives kOverflow, and " 12 " to I4
// gives I4 12.
int32_t CoerceValue(const Variant& in, VarType type, Variant* out) {
  int64_t number = 0;
  switch (in.kind()) {
    case Variant::Kind::Null:
      return hr::kTypeMismatch;
    case Variant::Kind::Empty:
      number = 0;
      break;
    case Variant::Kind::I2:
      number = in.AsI2();
      break;
    case Variant::Kind::I4:
      number = in.AsI4();
      break;
    case Variant::Kind::String:
      if (type == VarType::Bstr) {
        *out = in;
        return hr::kOk;
      }
      if (!ParseInteger(in.AsString(), &number)) return hr::kTypeMismatch;
      break;
  }
  switch (type) {
    case VarType::I2:
      if (number < std::numeric_limits<int16_t>::min() || number > std::numeric_limits<int16_t>::max()) {
        return hr::kOverflow;
      }
      *out = Variant::I2(static_cast<int16_t>(number));
      return hr::kOk;
    case VarType::I4:
      if (number < std::numeric_limits<int32_t>::min() || number > std::numeric_limits<int32_t>::max()) {
        return hr::kOverflow;
      }
      *out = Variant::I4(static_cast<int32_t>(number));
      return hr::kOk;
    // Empty becomes an empty string rather than "0"; a number becomes its decimal text.
    case VarType::Bstr:
      *out = Variant::Str(in.IsEmpty() ? std::string() : std::to_string(number));
      return hr::kOk;
    // A parameter declared Empty or Null accepts no value.
    case VarType::Empty:
    case VarType::Null:
      break;
  }
  return hr::kTypeMismatch;
}

// ---- ChannelServer ----

ChannelServer::ChannelServer(EventLoop& loop, int fd, const TypeLibrary& lib, const CoclassDesc& coclass,
                             DispatchTarget& target, std::function<void(End)> onEnd)
    : m_loop(loop),
      m_fd(fd),
      m_lib(lib),
      m_coclass(coclass),
      m_itf(*lib.DefaultInterface(coclass)),
      m_target(target),
      m_onEnd(std::move(onEnd)),
      m_readBuffer(64 * 1024) {
  // Close-on-exec keeps the channel out of programs the server starts. Non-blocking mode lets Read
  // and Flush stop on EAGAIN instead of stalling the loop.
  fcntl(m_fd, F_SETFD, FD_CLOEXEC);
  fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL) | O_NONBLOCK);
  m_watch = m_loop.WatchFd(m_fd, POLLIN, [this](short revents) { OnReadable(revents); });
}

// Posted passes and late answers hold only weak pointers to m_alive and check them before they
// touch this object.
ChannelServer::~ChannelServer() {
  *m_alive = false;
  if (m_watch) m_loop.UnwatchFd(m_watch);
  close(m_fd);
}

// Serving stops while calls on the stack plus unanswered asynchronous calls reach kMaxCallDepth,
// or while unsent replies exceed kMaxUnsentReplyBytes. The waiting requests resume when a level
// frees or the replies drain.
bool ChannelServer::MayServe() const {
  return !m_ended && m_depth + m_unanswered < kMaxCallDepth && m_out.size() <= kMaxUnsentReplyBytes &&
         m_in.HasFrame();
}

bool ChannelServer::MayRead() const {
  // A request already read and not served yet is enough: the next ones stay in the socket, where they
  // hold the client back rather than grow this process.
  return !m_ended && !m_in.HasFrame() && m_out.size() <= kMaxUnsentReplyBytes;
}

// POLLOUT is asked for only while replies wait, so an idle channel does not wake the loop.
void ChannelServer::UpdateEvents() {
  if (!m_watch) return;
  short events = m_out.empty() ? 0 : POLLOUT;
  // While not reading, the client's end closing is still noticed.
  events |= MayRead() ? POLLIN : POLLRDHUP;
  m_loop.SetFdEvents(m_watch, events);
}

// Writes first, so that room freed in m_out can let reading resume in the same wake-up. Any step
// can end the server, hence the checks between steps.
void ChannelServer::OnReadable(short revents) {
  if (m_ended) return;
  if (revents & POLLOUT) Flush();
  if (m_ended) return;
  if (revents & (POLLIN | POLLHUP | POLLERR | POLLRDHUP)) {
    if (MayRead()) {
      Read();
    } else if (revents & (POLLHUP | POLLERR | POLLRDHUP)) {
      Finish(End::kChannelClosed);  // the client closed its end or died, with requests still unread
    }
  }
  if (m_ended) return;
  ServeNext();
  UpdateEvents();
}

// Reads until the socket is drained or a whole frame is buffered. A short read means nothing more
// is waiting, and stopping at a frame keeps at most one unserved request in memory. A recv of 0
// means the client closed.
void ChannelServer::Read() {
  for (;;) {
    ssize_t n = recv(m_fd, m_readBuffer.data(), m_readBuffer.size(), 0);
    if (n > 0) {
      m_in.Append(std::string_view(m_readBuffer.data(), static_cast<size_t>(n)));
      if (static_cast<size_t>(n) < m_readBuffer.size() || m_in.HasFrame()) return;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    Finish(End::kChannelClosed);  // the client closed its end or died
    return;
  }
}

// At most one pass is posted at a time. The pass checks alive because this object may be destroyed
// before the loop runs it.
void ChannelServer::ScheduleServe() {
  if (m_servePosted || !MayServe()) return;
  m_servePosted = true;
  std::weak_ptr<bool> alive = m_alive;
  m_loop.Post([this, alive] {
    if (!alive.lock()) return;
    m_servePosted = false;
    ServeNext();
  });
}

void ChannelServer::ServeNext() {
  if (!MayServe()) return;
  auto frame = m_in.Next();
  if (!frame) return;
  // One message per pass: the rest wait for a posted pass, so that a call that waits in the loop lets the
  // next message be served nested, as if it had just arrived.
  ScheduleServe();
  UpdateEvents();
  std::weak_ptr<bool> alive = m_alive;
  Handle(*frame);
  // Handle can end the channel, and the owner may destroy this object from onEnd, so nothing is
  // touched afterwards unless alive still locks.
  if (!alive.lock()) return;
  // A level has freed, or a reply has gone: a request held back may go ahead.
  ScheduleServe();
  UpdateEvents();
}

// m_depth counts the calls on the stack, nested ones included, and the Leave guard lowers it on
// every return path; m_deepest keeps the highest depth plus unanswered count reached.
void ChannelServer::Handle(const FrameAssembler::Frame& frame) {
  ++m_depth;
  m_deepest = std::max(m_deepest, m_depth + m_unanswered);
  struct Leave {
    int& depth;
    ~Leave() { --depth; }
  } leave{m_depth};
  // The refused body was never read. The reply carries the call id from the header so that the
  // waiting client is answered.
  if (frame.oversized) {
    SendFailure(frame.callId, kResponseBit, hr::kInvalidDataPacket, hr::kInvalidDataPacket, kHostSource,
                "Message refused: longer than " + std::to_string(kMaxMessageBytes) + " bytes.");
    return;
  }
  MessageReader in(frame.body);
  uint8_t type = in.U8();
  switch (type) {
    case kInvoke:
      HandleInvoke(frame.callId, in);
      return;
    case kGetIDsOfNames:
      HandleGetIDsOfNames(frame.callId, in);
      return;
    case kGetTypeInfo:
      // Complete rejects a request with trailing bytes as malformed.
      if (in.Complete()) {
        MessageWriter out(frame.callId, kGetTypeInfo | kResponseBit);
        out.I32(hr::kOk);
        WriteTypeInfo(out, m_lib, m_coclass, m_itf);
        Send(out.Finish());
        return;
      }
      break;
    case kRelease:
      // Release gets no answer; Finish reports kReleased to the owner.
      if (in.Complete()) {
        Finish(End::kReleased);
        return;
      }
      break;
    default:
      break;
  }
  // Unknown types and malformed bodies are answered with the request's own type plus the response
  // bit.
  SendFailure(frame.callId, static_cast<uint8_t>(type | kResponseBit), hr::kInvalidDataPacket,
              hr::kInvalidDataPacket, kHostSource, HostErrorDescription(hr::kInvalidDataPacket));
}

// Parses the whole request before any lookup, so a truncated or inconsistent message always gives
// kInvalidDataPacket and not a lookup error.
void ChannelServer::HandleInvoke(uint32_t callId, MessageReader& in) {
  const uint8_t type = kInvoke | kResponseBit;
  const int32_t dispid = in.I32();
  const uint16_t flags = in.U16();
  const uint16_t argc = in.U16();
  std::vector<Variant> wire;
  for (uint16_t i = 0; i < argc && in.Ok(); ++i) wire.push_back(in.Value());
  const uint16_t named = in.U16();
  std::vector<int32_t> namedIds;
  for (uint16_t i = 0; i < named && in.Ok(); ++i) namedIds.push_back(in.I32());
  if (!in.Complete() || named > argc) {
    SendFailure(callId, type, hr::kInvalidDataPacket, hr::kInvalidDataPacket, kHostSource,
                HostErrorDescription(hr::kInvalidDataPacket));
    return;
  }
  auto fail = [&](int32_t status, uint32_t argErr = 0) {
    SendFailure(callId, type, status, status, kHostSource, HostErrorDescription(status), argErr);
  };

  // Which function: a Let for a put; otherwise the Get, or the method when the caller allows one.
  const FuncDesc* f = nullptr;
  // DISPID 0 never resolves here, so it fails with kMemberNotFound. A put looks only at Let
  // functions. A get with the method flag also set falls back to the method, so Get|Method on a
  // method-only DISPID finds the method.
  if (dispid != 0) {
    if (flags & kInvokePropertyPut) {
      f = m_itf.Find(dispid, kInvokePropertyPut);
    } else {
      if (flags & kInvokePropertyGet) f = m_itf.Find(dispid, kInvokePropertyGet);
      if (!f && (flags & kInvokeMethod)) f = m_itf.Find(dispid, kInvokeMethod);
    }
  }
  if (!f) return fail(hr::kMemberNotFound);
  const size_t need = f->ArgCount();
  // The count must match exactly: no optional parameters are filled in.
  if (argc != need) return fail(hr::kBadParamCount);

  // Positional arguments first, then the named ones by their parameter DISPIDs (their index among the
  // arguments).
  std::vector<size_t> posOfWire(argc);
  std::vector<bool> filled(need, false);
  // Example: argc 3 and named 1 with id 0. Wire arguments 0 and 1 take positions 0 and 1; wire
  // argument 2 asks for position 0, which is already filled, so the call fails with kParamNotFound
  // and argErr 2. With id 2 instead, it takes position 2.
  const size_t positional = argc - named;
  for (size_t i = 0; i < argc; ++i) {
    size_t pos = i;
    if (i >= positional) {
      int32_t id = namedIds[i - positional];
      if (id < 0 || static_cast<size_t>(id) >= need || filled[static_cast<size_t>(id)]) {
        return fail(hr::kParamNotFound, static_cast<uint32_t>(i));
      }
      pos = static_cast<size_t>(id);
    }
    filled[pos] = true;
    posOfWire[i] = pos;
  }
  // args is indexed by parameter position, while a coercion failure reports the wire index, the
  // one the caller used.
  std::vector<Variant> args(need);
  for (size_t i = 0; i < argc; ++i) {
    int32_t status = CoerceValue(wire[i], f->params[posOfWire[i]].type, &args[posOfWire[i]]);
    if (hr::Failed(status)) return fail(status, static_cast<uint32_t>(i));
  }

  // The answer, now or later: the retval and the arguments in the order they came, or the error.
  auto answer = [this, callId, replyType = type, argc, posOfWire, alive = std::weak_ptr<bool>(m_alive)](
                    const std::vector<Variant>& args, Variant result, std::exception_ptr error) {
    // The answer may come after the server has ended or been destroyed; then it is dropped.
    if (alive.expired() || m_ended) return;
    // An AutomationError keeps its own number and source. A RuntimeError keeps its number and is
    // given the library name as source. Any other exception gets kFail. All three are sent with
    // status kException.
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const AutomationError& e) {
        SendFailure(callId, replyType, hr::kException, e.number(), e.source(), e.description(), 0,
                    e.detail());
      } catch (const RuntimeError& e) {
        SendFailure(callId, replyType, hr::kException, e.number(), m_lib.name, e.what(), 0, e.detail());
      } catch (const std::exception& e) {
        SendFailure(callId, replyType, hr::kException, hr::kFail, m_lib.name, e.what());
      }
      return;
    }
    MessageWriter out(callId, replyType);
    out.I32(hr::kOk).Value(result).U16(argc);
    // The arguments go back in wire order, so the caller finds each by-reference value where it
    // passed it.
    for (size_t i = 0; i < argc; ++i) out.Value(args[posOfWire[i]]);
    Send(out.Finish());
  };
  Variant result;
  try {
    // A call answered later counts as served until its answer has gone.
    auto later = std::make_shared<std::vector<Variant>>(args);
    auto unanswered = std::make_shared<bool>(true);
    std::weak_ptr<bool> alive = m_alive;
    // The count goes up before CallLater, so that a callback run at once, or a request served
    // nested during the call, sees the level as taken. counted lowers it exactly once, whichever
    // path reaches it first.
    ++m_unanswered;
    auto counted = [this, unanswered, alive] {
      if (!*unanswered || alive.expired()) return;
      *unanswered = false;
      --m_unanswered;
    };
    bool taken = false;
    try {
      taken = m_target.CallLater(*f, *later, [=, this](Variant value, std::exception_ptr error) {
        counted();
        answer(*later, std::move(value), error);
        if (alive.expired() || m_ended) return;
        // A level has freed: a request held back may go ahead.
        ScheduleServe();
        UpdateEvents();
      });
    } catch (...) {
      counted();
      throw;
    }
    // When the target does not take the call for later, it is called directly. The unanswered
    // count is dropped first, because m_depth already counts a direct call.
    if (taken) return;
    counted();
    result = m_target.Call(*f, args);
  } catch (...) {
    answer(args, Variant(), std::current_exception());
    return;
  }
  answer(args, std::move(result), nullptr);
}

// Only the first name is a member. The rest are matched against the parameters of every function
// with that DISPID, skipping the retval and unnamed ones, and each gives its parameter's index.
// One unknown name fails the whole request.
void ChannelServer::HandleGetIDsOfNames(uint32_t callId, MessageReader& in) {
  const uint8_t type = kGetIDsOfNames | kResponseBit;
  const uint16_t count = in.U16();
  std::vector<std::string> names;
  for (uint16_t i = 0; i < count && in.Ok(); ++i) names.push_back(in.String());
  // A request with no names is malformed.
  if (!in.Complete() || count == 0) {
    SendFailure(callId, type, hr::kInvalidDataPacket, hr::kInvalidDataPacket, kHostSource,
                HostErrorDescription(hr::kInvalidDataPacket));
    return;
  }
  std::vector<int32_t> ids(count, kDispidUnknown);
  bool allKnown = true;
  if (auto dispid = m_itf.DispidOfName(names[0])) {
    ids[0] = *dispid;
    for (size_t i = 1; i < names.size(); ++i) {
      for (const auto& f : m_itf.functions) {
        if (f.dispid != *dispid) continue;
        for (size_t p = 0; p < f.params.size(); ++p) {
          if (!f.params[p].IsRetval() && !f.params[p].name.empty() &&
              NamesEqual(f.params[p].name, names[i])) {
            ids[i] = static_cast<int32_t>(p);
          }
        }
      }
      allKnown &= ids[i] != kDispidUnknown;
    }
  } else {
    allKnown = false;
  }
  if (!allKnown) {
    SendFailure(callId, type, hr::kUnknownName, hr::kUnknownName, kHostSource,
                HostErrorDescription(hr::kUnknownName));
    return;
  }
  MessageWriter out(callId, type);
  out.I32(hr::kOk).U16(count);
  for (int32_t id : ids) out.I32(id);
  Send(out.Finish());
}

void ChannelServer::SendFailure(uint32_t callId, uint8_t type, int32_t status, int32_t number,
                                const std::string& source, const std::string& description, uint32_t argErr,
                                const std::string& detail) {
  MessageWriter out(callId, type);
  out.I32(status).I32(number).String(source).String(description).U32(argErr).String(detail);
  Send(out.Finish());
}

// Replies are appended in the order produced and written at once where the socket allows; the rest
// waits for POLLOUT.
void ChannelServer::Send(std::string frame) {
  if (m_ended) return;
  m_out.append(frame);
  Flush();
}

// A send error other than EINTR or EAGAIN means the client is gone. Once the loop stops, reading
// and serving may resume, since the unsent total may now be under the limit.
void ChannelServer::Flush() {
  while (!m_out.empty()) {
    ssize_t n = send(m_fd, m_out.data(), m_out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      m_out.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    Finish(End::kChannelClosed);
    return;
  }
  UpdateEvents();
  // Replies gone out may let a held-back request go ahead.
  ScheduleServe();
}

// Runs once. It stops watching the socket, so no further events arrive, and then tells the owner;
// only the destructor closes the descriptor. Send does nothing after this.
void ChannelServer::Finish(End how) {
  if (m_ended) return;
  m_ended = true;
  if (m_watch) m_loop.UnwatchFd(m_watch);
  m_watch = 0;
  if (m_onEnd) m_onEnd(how);
}

// ---- Activation ----

int32_t ActivateServer(const Registry& registry, const std::string& progIdOrClsid, ServerProcess* out,
                       std::string* detail) {
  // The order of the checks decides the status: an unknown name gives kInvalidClassString, no
  // server path kClassNotRegistered, a registry refusal kAccessDenied (its text as detail) and a
  // relative path kServerExecFailure.
  auto clsid = registry.ClsidOf(progIdOrClsid);
  if (!clsid) return hr::kInvalidClassString;
  auto server = registry.LocalServer(*clsid);
  if (!server || server->empty()) return hr::kClassNotRegistered;
  if (!registry.Refusal().empty()) {
    if (detail) *detail = registry.Refusal();
    return hr::kAccessDenied;
  }
  if (server->front() != '/') {
    // A relative path would start whatever program of that name the working directory holds.
    if (detail) *detail = "The server path \"" + *server + "\" is not absolute.";
    return hr::kServerExecFailure;
  }

  // All four descriptors are close-on-exec, so the child keeps only the one it explicitly
  // duplicates.
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return hr::kServerExecFailure;
  // A successful exec closes the pipe's write end, so the parent reads end-of-file; a failed exec
  // first writes errno into it.
  int errPipe[2];
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(sv[0]);
    close(sv[1]);
    return hr::kServerExecFailure;
  }
  // Everything the child needs is prepared here: between fork and exec it may only make async-signal-safe
  // calls.
  std::string path = *server;
  std::string embedding = "-Embedding";
  // The server gets its end of the channel as descriptor 3, next to standard input, output and error, and
  // nothing else of ours.
  constexpr int kChannelFd = 3;
  std::string channel = "-Channel:" + std::to_string(kChannelFd);
  // argv points into strings built before fork; the child only reads them.
  char* argv[] = {path.data(), embedding.data(), channel.data(), nullptr};
  pid_t pid = fork();
  if (pid == 0) {
    int report = errPipe[1];
    // A write end that happens to be descriptor 3 is moved above 3 first, so that the dup2 onto 3
    // does not replace it.
    if (report == kChannelFd) report = fcntl(report, F_DUPFD_CLOEXEC, kChannelFd + 1);
    // dup2 onto itself would leave close-on-exec set, so a channel already at 3 only has that flag
    // cleared.
    if (sv[1] == kChannelFd) {
      fcntl(kChannelFd, F_SETFD, 0);
    } else {
      dup2(sv[1], kChannelFd);  // without close-on-exec
    }
    CloseOnExecFrom(kChannelFd + 1);
    // A session of its own: Ctrl-C or a hang-up meant for the client's terminal does not reach the server,
    // which ends when its client goes (the channel closes) and not before.
    setsid();
    sigset_t none;
    sigemptyset(&none);
    // Clears any signal mask inherited from the calling thread, so the server starts with every
    // signal deliverable.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(argv[0], argv);
    int err = errno;
    // Reached only when execv failed; _exit ends the copied process without running its exit
    // handlers.
    [[maybe_unused]] ssize_t n = write(report, &err, sizeof err);
    _exit(127);
  }
  // The parent closes its copies of the child's ends; otherwise the read below would never see
  // end-of-file.
  close(sv[1]);
  close(errPipe[1]);
  if (pid < 0) {
    close(sv[0]);
    close(errPipe[0]);
    return hr::kServerExecFailure;
  }
  // Blocks until the child has exec'd (end-of-file, n == 0) or has reported a failure.
  int err = 0;
  ssize_t n;
  do {
    n = read(errPipe[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  close(errPipe[0]);
  if (n > 0) {  // exec failed
    close(sv[0]);
    // Reaps the failed child so that it does not remain a zombie.
    waitpid(pid, nullptr, 0);
    return hr::kServerExecFailure;
  }
  out->fd = sv[0];
  out->pid = pid;
  return hr::kOk;
}

// ---- ClientChannel ----

ClientChannel::ClientChannel(ServerProcess process) : m_process(process) {
  // The reader thread starts at once and runs until the channel closes; Release joins it.
  m_reader = std::thread([this] { ReaderLoop(); });
}

ClientChannel::~ClientChannel() {
  Release();
}

// A host-side failure with no payload, its number equal to the status.
ClientChannel::Reply ClientChannel::Failure(int32_t status) {
  Reply r;
  r.status = status;
  r.error.number = status;
  r.error.source = kHostSource;
  r.error.description = HostErrorDescription(status);
  return r;
}

bool ClientChannel::Disconnected() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_disconnected || m_released;
}

// Registers the call before sending, so a reply that arrives before this thread waits is not lost.
// The wait ends on the reply or on disconnection, and a failed send skips it and gives
// kDisconnected. When m_nextCallId is at its maximum, the call takes that id and the counter wraps
// to 1, skipping 0.
ClientChannel::Reply ClientChannel::Call(uint8_t type, const std::function<void(MessageWriter&)>& fields) {
  auto pending = std::make_shared<Pending>();
  uint32_t id;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_disconnected || m_released) return Failure(hr::kDisconnected);
    id = m_nextCallId++;
    if (m_nextCallId == 0) m_nextCallId = 1;  // 0 is the release message's
    m_pending[id] = pending;
  }
  MessageWriter writer(id, type);
  if (fields) fields(writer);
  // An oversized request is refused here, before anything is sent.
  if (writer.BodySize() > kMaxMessageBytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pending.erase(id);
    Reply r = Failure(hr::kInvalidDataPacket);
    r.error.description = "Message refused: longer than " + std::to_string(kMaxMessageBytes) + " bytes.";
    return r;
  }
  bool sent;
  {
    // m_sendMutex stops frames from concurrent callers interleaving on the socket; m_mutex is not
    // held while sending.
    std::lock_guard<std::mutex> lock(m_sendMutex);
    sent = SendAll(m_process.fd, writer.Finish());
  }
  std::unique_lock<std::mutex> lock(m_mutex);
  if (sent) m_cv.wait(lock, [&] { return pending->done || m_disconnected; });
  m_pending.erase(id);
  if (pending->done) return pending->reply;
  return Failure(hr::kDisconnected);
}

// Replies are handed to waiting calls by call id, and a reply for no pending call is dropped.
// End-of-file or an error ends the loop and wakes every waiter as disconnected.
void ClientChannel::ReaderLoop() {
  FrameAssembler frames;
  char buf[65536];
  for (;;) {
    ssize_t n = recv(m_process.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    frames.Append(std::string_view(buf, static_cast<size_t>(n)));
    while (auto frame = frames.Next()) {
      Reply reply;
      MessageReader in(frame->body);
      // Skips the type byte; replies are matched by call id alone.
      in.U8();
      reply.status = in.I32();
      if (hr::Failed(reply.status)) {
        reply.error.number = in.I32();
        reply.error.source = in.String();
        reply.error.description = in.String();
        reply.error.argErr = in.U32();
        // A failure reply that ends after the argument index keeps an empty detail.
        if (!in.AtEnd()) reply.error.detail = in.String();
      } else {
        reply.payload = std::string(in.Rest());
      }
      // A malformed or oversized reply reaches its caller as kInvalidDataPacket.
      if (frame->oversized || !in.Ok()) reply = Failure(hr::kInvalidDataPacket);
      std::lock_guard<std::mutex> lock(m_mutex);
      auto it = m_pending.find(frame->callId);
      if (it != m_pending.end()) {
        it->second->reply = std::move(reply);
        it->second->done = true;
      }
      m_cv.notify_all();
    }
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  m_disconnected = true;
  m_readerDone = true;
  m_cv.notify_all();
}

// Runs once, and Call returns kDisconnected afterwards. The release message uses call id 0, which
// Call never hands out.
void ClientChannel::Release() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_released) return;
    m_released = true;
  }
  {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    MessageWriter writer(0, kRelease);
    SendAll(m_process.fd, writer.Finish());
  }
  {
    // The server closes the channel as it ends; one that does not end is stopped.
    std::unique_lock<std::mutex> lock(m_mutex);
    // Waits up to ten seconds for the server to close the channel. A server still running is
    // killed; with no pid, the socket is shut down so that the reader's recv returns.
    if (!m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_readerDone; })) {
      if (m_process.pid > 0) {
        kill(m_process.pid, SIGKILL);
      } else {
        shutdown(m_process.fd, SHUT_RDWR);
      }
    }
  }
  // The reader must have stopped before the descriptor is closed, so its recv never runs on a
  // reused descriptor number.
  m_reader.join();
  close(m_process.fd);
  if (m_process.pid > 0) {
    // Reaps the server, retrying when the wait is interrupted.
    while (waitpid(m_process.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace ondrel::platform
