// Helpers for tests that run real server processes: a port directory, a pseudo-terminal standing for a serial
// port and a scripted modem on its far side.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/awaiting.h"
#include "support/temp_dir.h"

namespace ondrel::test {

using testing::Await;
using testing::SleepingIn;
using testing::TempDir;

// A pseudo-terminal whose slave side is serial port `port` of the port directory (dir/COM<port>). The master
// is the far end of the cable; the slave stays open here too, so the far end never sees a hang-up.
class PtyPort {
 public:
  PtyPort(const std::string& dir, int port);
  ~PtyPort();
  int Master() const { return m_master; }
  // The device a program opens for this port (the pseudo-terminal's slave side).
  const std::string& Device() const { return m_device; }

 private:
  int m_master = -1;
  int m_slave = -1;
  std::string m_device;
};

// A Hayes modem on a PtyPort's far end, answering from a script: every command line gets "OK", a dial command
// gets dialReply (after it, when it is a CONNECT, every enquiry of the link is answered), and with ringReply
// set, the answer set-up (S0=1) is followed by a RING and that reply. Records every byte it received.
class ScriptedModem {
 public:
  ScriptedModem(int master, std::string dialReply, std::string ringReply = "");
  ~ScriptedModem();
  std::string Received() const;

 private:
  void Run();
  void Reply(const std::string& line);
  int m_master;
  std::string m_dialReply;
  std::string m_ringReply;
  std::atomic<bool> m_stop{false};
  mutable std::mutex m_mutex;
  std::string m_received;
  std::string m_line;
  // After a CONNECT, the far end answers every enquiry the engine sends with an acknowledgement.
  bool m_online = false;
  std::string m_frameTail;  // the last bytes read, for an enquiry split between two reads
  std::optional<std::chrono::steady_clock::time_point> m_ringAt;
  std::thread m_thread;
};

// True while a process exists (a zombie counts as ended when it is our child and has been reaped).
bool ProcessExists(pid_t pid);

// Stops a process and returns once it is stopped, or lets it go on; false if it is not ours to signal or
// has not stopped within ten seconds. A stop signal takes effect some time after kill() returns: until then
// the process still runs.
bool StopProcess(pid_t pid);
void ContinueProcess(pid_t pid);

// The one socket that open() opens in this process (the client's end of a new object's channel), or -1 when
// it opens none or several.
int SocketOpenedBy(const std::function<void()>& open);

// Bytes written on a socket that its peer has not read yet, or -1.
int UnreadBytes(int fd);

// Starts a call whose request goes to server on channel, and returns once the server has read it: the call
// is then under way in the server, which serves a request in the same pass that reads it. start() begins
// the call on a thread of its own and returns; nothing else may write on the channel meanwhile. The server
// is stopped while the request is written, so that the test sees it written and then read. False (with
// the server going on) if either was not seen within ten seconds.
bool StartInServer(pid_t server, int channel, const std::function<void()>& start);

// Waits until process pid has device open (its call that opens a port is under way); false after timeoutMs.
bool AwaitOpenedBy(pid_t pid, const std::string& device, int timeoutMs = 10000);

}  // namespace ondrel::test
