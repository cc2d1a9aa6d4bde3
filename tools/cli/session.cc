#include "cli/session.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "serial/port_map.h"

namespace ondrel::cli {

namespace {

volatile sig_atomic_t g_stop = 0;
// The server process of a connect operation in progress: a stop request ends it, which ends the wait.
volatile pid_t g_connectingServer = 0;

void OnStopSignal(int) {
  g_stop = 1;
  const pid_t server = g_connectingServer;
  if (server > 0) kill(server, SIGTERM);
}

std::string TempBase() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

std::string ErrorText(const AutomationError& e) {
  return e.description() + " (" + std::to_string(e.number()) + ")";
}

// The object waits for a call for as long as it takes; the command's --timeout bounds that wait here. When
// the time runs out, a Disconnect (served while the wait goes on) hangs the modem up and ends the wait with
// an error. No limit when timeoutSeconds is 0.
class AnswerDeadline {
 public:
  AnswerDeadline(Link& link, int timeoutSeconds) {
    if (timeoutSeconds <= 0) return;
    m_thread = std::thread([this, &link, timeoutSeconds] {
      std::unique_lock<std::mutex> lock(m_mutex);
      if (m_cv.wait_for(lock, std::chrono::seconds(timeoutSeconds), [this] { return m_stopped; })) return;
      m_passed = true;
      lock.unlock();
      try {
        link.Disconnect();
      } catch (const AutomationError&) {
        // A server that has gone is not waiting any more either.
      }
    });
  }
  ~AnswerDeadline() { Stop(); }
  AnswerDeadline(const AnswerDeadline&) = delete;
  AnswerDeadline& operator=(const AnswerDeadline&) = delete;

  // Ends the watch; true when the time had run out first (the link, even one just made, is hung up by then).
  bool Stop() {
    bool passed;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stopped = true;
      passed = m_passed;
    }
    m_cv.notify_one();
    if (m_thread.joinable()) m_thread.join();
    return passed;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_stopped = false;
  bool m_passed = false;
  std::thread m_thread;
};

}  // namespace

// Bounds each SendPacket: when one has not returned by its deadline, the link is hung up (a Disconnect is
// served while SendPacket waits), which ends the wait with an error. One thread for the session, armed for
// each packet.
class Session::SendWatch {
 public:
  explicit SendWatch(Link& link) : m_link(link), m_thread([this] { Run(); }) {}
  ~SendWatch() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_quit = true;
    }
    m_cv.notify_one();
    m_thread.join();
  }
  SendWatch(const SendWatch&) = delete;
  SendWatch& operator=(const SendWatch&) = delete;

  void Arm(std::chrono::milliseconds limit) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_deadline = std::chrono::steady_clock::now() + limit;
      m_armed = true;
      m_passed = false;
    }
    m_cv.notify_one();
  }
  // Ends the watch of this packet; true when its time had run out (the link is hung up by then).
  bool Disarm() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_armed = false;
    // A hang-up under way finishes before the caller goes on.
    m_cv.wait(lock, [this] { return !m_hangingUp; });
    return m_passed;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_quit) {
      if (!m_armed) {
        m_cv.wait(lock);
        continue;
      }
      if (m_cv.wait_until(lock, m_deadline) == std::cv_status::no_timeout) continue;
      if (!m_armed || std::chrono::steady_clock::now() < m_deadline) continue;
      m_armed = false;
      m_passed = true;
      m_hangingUp = true;
      lock.unlock();
      try {
        m_link.Disconnect();
      } catch (const AutomationError&) {
        // A server that has gone is not waiting any more either.
      }
      lock.lock();
      m_hangingUp = false;
      m_cv.notify_all();
    }
  }

  Link& m_link;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::chrono::steady_clock::time_point m_deadline;
  bool m_armed = false;
  bool m_passed = false;
  bool m_hangingUp = false;
  bool m_quit = false;
  std::thread m_thread;
};

bool StopRequested() {
  return g_stop != 0;
}

void InstallStopHandlers() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

Session::Session(const LinkOptions& options) : m_options(options) {
  std::string pattern = TempBase() + "/ondrel-XXXXXX";
  if (!mkdtemp(pattern.data()))
    throw LinkFailure("cannot make a temporary folder: " + std::string(strerror(errno)));
  m_tempDir = pattern;

  if (!options.device.empty()) {
    // The server knows ports by number: this link's port 1 is the device, through a port directory of its
    // own.
    m_devicePath = Absolute(options.device);
    m_options.port = 1;
    if (symlink(m_devicePath.c_str(), (m_tempDir + "/COM1").c_str()) != 0) {
      throw LinkFailure("cannot map the device to a port: " + std::string(strerror(errno)));
    }
    setenv(serial::kPortDirVariable, m_tempDir.c_str(), 1);
  } else {
    m_devicePath = serial::PortMap::FromEnvironment().DevicePath(m_options.port);
  }
  if (!options.tracePath.empty()) {
    m_countersPath = Absolute(options.tracePath);
    setenv("ONDREL_TRACE", m_countersPath.c_str(), 1);
  } else if (const char* trace = std::getenv("ONDREL_TRACE"); trace && *trace) {
    m_countersPath = trace;
  } else {
    m_countersPath = m_tempDir + "/counters";
    setenv("ONDREL_COUNTERS", m_countersPath.c_str(), 1);
  }

  setenv(kTunedVariable, m_options.timing == LinkOptions::Timing::kTuned ? "1" : "0", 1);

  try {
    m_link.emplace(Link::Create());
    m_link->LetPort(m_options.port);
    m_link->LetSpeed(m_options.speed);
    m_link->LetTimeOut(static_cast<int16_t>(
        m_options.timeoutSeconds > 0 && m_options.timeoutSeconds < 32767 ? m_options.timeoutSeconds : 32767));
    if (!m_options.init.empty()) m_link->LetAdditionalCommands(m_options.init);
    if (m_options.mode == LinkOptions::Mode::kDial) m_link->LetPhoneNumber(m_options.number);
    if (!m_options.layer) m_link->LetLinkLayer(0);
  } catch (const AutomationError& e) {
    Fail("cannot set up the link", e);
  }
}

Session::~Session() {
  try {
    Finish();
  } catch (...) {
  }
  if (!m_tempDir.empty()) {
    unlink((m_tempDir + "/COM1").c_str());
    if (m_countersPath == m_tempDir + "/counters") unlink(m_countersPath.c_str());
    rmdir(m_tempDir.c_str());
  }
}

std::string Session::Where() const {
  return "port " + std::to_string(m_options.port) + " (" + m_devicePath + ")";
}

void Session::Fail(const std::string& what, const AutomationError& e) {
  if (StopRequested()) throw LinkFailure(what + ": interrupted");
  throw LinkFailure(what + ": " + ErrorText(e));
}

void Session::Connect() {
  g_connectingServer = m_link->ServerPid();
  try {
    int32_t baud = 0;
    switch (m_options.mode) {
      case LinkOptions::Mode::kDirect:
        m_link->ConnectDirect();
        baud = m_options.speed;
        break;
      case LinkOptions::Mode::kDial:
        m_link->ConnectDialUp(baud);
        break;
      case LinkOptions::Mode::kAnswer: {
        AnswerDeadline deadline(*m_link, m_options.timeoutSeconds);
        try {
          m_link->WaitForCall(baud);
        } catch (const AutomationError&) {
          if (!deadline.Stop()) throw;
        }
        if (deadline.Stop()) {
          g_connectingServer = 0;
          throw LinkFailure("no link on " + Where() + ": no call came within " +
                            std::to_string(m_options.timeoutSeconds) + " s");
        }
        break;
      }
    }
    g_connectingServer = 0;
    m_lineBitsPerSecond = baud > 0 ? baud : m_options.speed;
    m_connected = true;
  } catch (const AutomationError& e) {
    g_connectingServer = 0;
    Fail("no link on " + Where(), e);
  }
  if (StopRequested()) throw LinkFailure("interrupted");
}

int Session::WindowDrainMs() const {
  constexpr int64_t kWindowBits = 4 * 2 * (1024 + 16) * 10;
  const int64_t bps = std::max<int32_t>(m_lineBitsPerSecond > 0 ? m_lineBitsPerSecond : m_options.speed, 1);
  return static_cast<int>(std::min<int64_t>(kWindowBits * 1000 / bps, 24 * 3600 * 1000));
}

void Session::Send(const std::string& packet) {
  const bool watched = m_options.timeoutSeconds > 0;
  if (watched) {
    if (!m_sendWatch) m_sendWatch = std::make_unique<SendWatch>(*m_link);
    m_sendWatch->Arm(std::chrono::milliseconds(int64_t{m_options.timeoutSeconds} * 1000 + WindowDrainMs()));
  }
  std::optional<AutomationError> error;
  try {
    m_link->SendPacket(packet);
  } catch (const AutomationError& e) {
    error = e;
  }
  if (watched && m_sendWatch->Disarm()) {
    m_connected = false;
    throw LinkFailure("the other end took no packet for " + std::to_string(m_options.timeoutSeconds) + " s");
  }
  if (error) Fail("link failed", *error);
}

std::optional<std::string> Session::Poll() {
  try {
    std::string p = m_link->GetPacket();
    if (p.empty()) return std::nullopt;
    return p;
  } catch (const AutomationError& e) {
    Fail("link failed", e);
  }
}

std::optional<std::string> Session::Receive(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The wait is the server's: the packet comes back the moment it is taken off the line, and nothing runs
  // here meanwhile. It goes in slices only so that a stop request is seen within one.
  while (!StopRequested()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int32_t slice = static_cast<int32_t>(std::clamp<int64_t>(left.count(), 0, kStopCheckMs));
    try {
      std::string p = m_link->WaitPacket(slice);
      if (!p.empty()) return p;
    } catch (const AutomationError& e) {
      Fail("link failed", e);
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  return std::nullopt;
}

void Session::Disconnect() {
  if (!m_link || !m_connected) return;
  m_connected = false;
  try {
    m_link->Disconnect();
  } catch (const AutomationError&) {
    // Disconnect raises nothing of its own; a server that has gone is disconnected too.
  }
}

std::string Session::Finish() {
  if (!m_link) return "";
  Disconnect();
  m_sendWatch.reset();
  m_link.reset();  // ends the server process, which writes its counters as it unloads
  std::ifstream in(m_countersPath);
  std::string line, last;
  while (std::getline(in, line)) {
    if (line.rfind("counters ", 0) == 0) last = line;
  }
  return last;
}

std::string DescribeCounters(const std::string& countersLine) {
  std::istringstream in(countersLine);
  std::string word, name;
  in >> word;
  std::map<std::string, unsigned long long> c;
  unsigned long long value = 0;
  while (in >> name >> value) c[name] = value;
  if (c.empty()) return "";
  auto n = [&c](const char* key) { return std::to_string(c[key]); };
  std::string text = "link: " + n("frames-sent") + " frames sent, " + n("frames-received") + " received, " +
                     n("damaged") + " damaged; retransmitted " + n("retransmit-timeout") +
                     " after a time-out, " + n("retransmit-nak") + " after a NAK; sent " + n("nak-sent") +
                     " NAK, " + n("ack-sent") + " ACK, " + n("enq-sent") + " ENQ";
  // Rare events, told only when they happened: they explain a slow or a broken transfer.
  if (c["held-for-queue"] > 0) text += "; " + n("held-for-queue") + " frames waited for the receiver";
  // The link layer, when this end offered it: whether the other end took it up, and what its parity did.
  if (c.count("layer-links") > 0) {
    if (c["layer-links"] == 0) {
      text += "; link layer off (the other end did not offer it)";
    } else {
      text += "; link layer on: " + n("layer-data-sent") + " frames sent, " + n("layer-resent") + " again, " +
              std::to_string(c["layer-repaired"] + c["layer-peer-repaired"]) + " bytes repaired";
    }
  }
  if (c["peer-restarts"] > 0) {
    text += "; the peer started over " + n("peer-restarts") + " times, " + n("abandoned") +
            " packets unacknowledged were dropped";
  }
  return text;
}

}  // namespace ondrel::cli
