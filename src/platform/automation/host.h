// The automation host: how a server process learns how it was started, how it serves its one object over the
// private channel, and how a client activates a class (a fresh server process per object) and calls it.
//
// Activation starts the class's local server as `<server> -Embedding -Channel:<fd>`, fd being the server's
// end of a socket pair made for this one object; only the creating client holds the other end. The server
// serves one object and ends when the client releases it or the channel closes.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/automation/channel.h"
#include "platform/automation/registry.h"
#include "platform/automation/typelib.h"
#include "platform/automation/values.h"
#include "platform/runtime/event_loop.h"

namespace ondrel::platform {

// ---- Server side ----

struct StartMode {
  bool embedding = false;         // started by the host to serve a client
  int channelFd = -1;             // the server's end of the channel (valid only when embedding)
  bool registerServer = false;    // -RegServer
  bool unregisterServer = false;  // -UnregServer
};

// Reads the command line the host starts a server with. Flags are matched without regard to case and may
// start with '-' or '/'. "-Embedding" counts only together with a "-Channel:<fd>" that is an open socket.
StartMode ParseStartMode(int argc, const char* const* argv);

// The object a server serves, reached by function; the host has already matched the call to a function of the
// interface and converted the arguments to its parameter types.
class DispatchTarget {
 public:
  virtual ~DispatchTarget() = default;
  // args are the function's arguments in declaration order (retval excluded); by-reference arguments may be
  // changed. Returns the retval, Empty for none. Errors leave as AutomationError.
  virtual Variant Call(const FuncDesc& function, std::vector<Variant>& args) = 0;
  // A function the object answers later, without holding the loop's stack meanwhile (a wait for data): it
  // takes the call and returns true, and calls `answer` once, from the loop, with the retval or the error (as
  // std::exception_ptr). A function it does not answer later returns false and goes to Call. An error thrown
  // here is the call's error at once.
  using Answer = std::function<void(Variant result, std::exception_ptr error)>;
  virtual bool CallLater(const FuncDesc& function, std::vector<Variant>& args, Answer answer) {
    (void)function, (void)args, (void)answer;
    return false;
  }
};

// Converts a value to a parameter type as the dispatch interface does: numbers and numeric strings between
// the integer types (kOverflow when out of range), numbers to decimal strings, Empty to 0 or "". Returns a
// status.
int32_t CoerceValue(const Variant& in, VarType type, Variant* out);

// Serves one object on the channel from the event loop. A call the object answers later (one that waits)
// holds nothing up: calls that arrive meanwhile are served at once, and each reply goes out when its answer
// comes. Calls that arrive while a call runs a loop of its own (a modal dialog) are served nested; their
// replies go out innermost first.
//
// Two bounds keep a busy or careless client from exhausting the server. At most kMaxCallDepth calls are
// served at once, nested or waiting for their answers: a call arriving beyond that waits, unread, until one
// of them is answered (every wait of the link engine ends by itself, so the queue always moves, and no call
// fails because others are waiting).
// And while more than kMaxUnsentReplyBytes of replies wait for the client to read them, no further request
// is read or served: a client that sends without reading is slowed down to the pace it reads at, instead of
// the server holding every reply.
class ChannelServer {
 public:
  enum class End { kReleased, kChannelClosed };
  static constexpr int kMaxCallDepth = 64;
  static constexpr size_t kMaxUnsentReplyBytes = 64 * 1024;

  ChannelServer(EventLoop& loop, int fd, const TypeLibrary& lib, const CoclassDesc& coclass,
                DispatchTarget& target, std::function<void(End)> onEnd);
  ~ChannelServer();
  ChannelServer(const ChannelServer&) = delete;
  ChannelServer& operator=(const ChannelServer&) = delete;

  bool Ended() const { return m_ended; }
  // Calls being served on the loop's stack (more than one while nested in a modal loop).
  int CallDepth() const { return m_depth; }
  // Calls taken to be answered later whose answers have not gone yet.
  int CallsUnanswered() const { return m_unanswered; }
  // The most calls that were ever served at once.
  int DeepestCallDepth() const { return m_deepest; }

 private:
  void OnReadable(short revents);
  void Read();
  // Serves the next request if the bounds allow it; the one after waits for a later pass of the loop.
  void ServeNext();
  void ScheduleServe();
  bool MayServe() const;
  bool MayRead() const;
  void UpdateEvents();
  void Handle(const FrameAssembler::Frame& frame);
  void HandleInvoke(uint32_t callId, MessageReader& in);
  void HandleGetIDsOfNames(uint32_t callId, MessageReader& in);
  void SendFailure(uint32_t callId, uint8_t type, int32_t status, int32_t number, const std::string& source,
                   const std::string& description, uint32_t argErr = 0, const std::string& detail = {});
  void Send(std::string frame);
  void Flush();
  void Finish(End how);

  EventLoop& m_loop;
  int m_fd;
  const TypeLibrary& m_lib;
  const CoclassDesc& m_coclass;
  const InterfaceDesc& m_itf;
  DispatchTarget& m_target;
  std::function<void(End)> m_onEnd;
  uint64_t m_watch = 0;
  FrameAssembler m_in;
  std::string m_out;
  // One read buffer for every level: a nested call's stack must not grow by a buffer per level.
  std::vector<char> m_readBuffer;
  bool m_ended = false;
  bool m_servePosted = false;
  int m_depth = 0;
  int m_unanswered = 0;  // calls answered later whose answer has not gone yet
  int m_deepest = 0;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// ---- Client side ----

struct ServerProcess {
  int fd = -1;
  pid_t pid = -1;
};

// Starts a fresh server for one object of the class ("{CLSID}" or a ProgID). Returns a status:
// kInvalidClassString for an unknown ProgID, kClassNotRegistered without a local server, kAccessDenied when
// the registry is refused (others could have written it), kServerExecFailure when the server's path is not
// absolute or the process cannot be started. `detail`, when given, receives the reason of a refusal.
int32_t ActivateServer(const Registry& registry, const std::string& progIdOrClsid, ServerProcess* out,
                       std::string* detail = nullptr);

// The client's end of one object's channel. Any number of threads may call at once: each call has an id and a
// reader thread hands every reply to its caller. When the server goes away every call fails at once with
// kDisconnected.
class ClientChannel {
 public:
  struct Reply {
    int32_t status = hr::kOk;
    ErrorInfo error;      // when the status is a failure
    std::string payload;  // the fields after the status, when it is success
  };

  explicit ClientChannel(ServerProcess process);
  ~ClientChannel();
  ClientChannel(const ClientChannel&) = delete;
  ClientChannel& operator=(const ClientChannel&) = delete;

  // Sends a request of the given type (its fields written by `fields`) and waits for the reply.
  Reply Call(uint8_t type, const std::function<void(MessageWriter&)>& fields);
  // Ends the object: tells the server, waits until the process has ended (so that its serial port is free),
  // and reaps it. Calls after it fail with kDisconnected. Safe to call more than once.
  void Release();
  pid_t Pid() const { return m_process.pid; }
  bool Disconnected() const;

 private:
  struct Pending {
    bool done = false;
    Reply reply;
  };
  void ReaderLoop();
  static Reply Failure(int32_t status);

  ServerProcess m_process;
  std::thread m_reader;
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  std::mutex m_sendMutex;
  std::map<uint32_t, std::shared_ptr<Pending>> m_pending;
  uint32_t m_nextCallId = 1;
  bool m_disconnected = false;
  bool m_readerDone = false;
  bool m_released = false;
};

}  // namespace ondrel::platform
