// The demonstration: two Ondrel ends on this machine, joined by the null-modem tool (first as two engines in
// this process, then as two ondrel-server processes driven through the client library) and through two modem
// emulators (one dials, the other answers). They connect, exchange packets both ways and disconnect; the
// status texts, a progress line and the throughput as a share of the line rate are printed as they happen.
// Last, the ondrel command sends a file to another ondrel over the null-modem tool, with its progress line
// and summary, and fetches one from `ondrel serve`. Needs no hardware and no display.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "tool_options.h"
#include "tool_process.h"
#include "two_ends.h"

namespace {

// Prefix for the usage errors that ParsePackets and ParseOptions raise.
constexpr const char* kProgram = "ondrel-demo";

constexpr const char* kHelp =
    "Usage: ondrel-demo [OPTION]... [PACKETS]\n"
    "The demonstration: two Ondrel ends on this machine, joined by ondrel-nullmodem (first two engines in\n"
    "this process over a cable paced at 19200 bit/s, then two ondrel-server processes driven through the\n"
    "client library over one paced at 115200 bit/s) and by two ondrel-modem emulators (one dials, the\n"
    "other answers, at 19200 bit/s). They connect, exchange packets both ways, show their status texts, a\n"
    "progress line and the throughput as a share of the line rate, and disconnect. Last, ondrel receive and\n"
    "ondrel send move a file over ondrel-nullmodem at 115200 bit/s with their progress line and summaries,\n"
    "and ondrel get fetches a file from ondrel serve, whose session log is shown.\n"
    "Needs no hardware and no display; the tools are taken from the directory of this program.\n"
    "\n"
    "  -n, --packets N   packets each way in each of the cable runs, 1 to 100000; the modem run sends half\n"
    "                    as many (default 100; PACKETS, the operand, is the same)\n"
    "  -h, --help        show this help and exit\n"
    "  -V, --version     show the version and exit\n"
    "\n"
    "Exit status: 0 every packet arrived once, in order, intact; 1 a run failed or a tool did not start;\n"
    "2 a usage error.\n";

// Takes a packet count from -n or the operand; anything outside 1 to 100000 goes to UsageError,
// and any value that passes fits in an int.
int ParsePackets(const char* text) {
  uint64_t packets = 0;
  if (!ondrel::tools::ParseWhole(text, 1, 100000, &packets))
    ondrel::tools::UsageError(kProgram,
                              std::string("the packet count wants a number from 1 to 100000, not ") + text);
  return static_cast<int>(packets);
}

// The default is 100. A PACKETS operand is read after the options, so it overrides -n: "-n 5 7"
// runs 7. optind then moves past the operand, so NoOperands sees only what follows it.
int ParseOptions(int argc, char** argv) {
  int packets = 100;
  ondrel::tools::ParseOptions(kProgram, kHelp, argc, argv, {{"packets", required_argument, nullptr, 'n'}},
                              [&](int c) {
                                if (c == 'n') packets = ParsePackets(optarg);
                              });
  if (optind < argc) packets = ParsePackets(argv[optind++]);
  ondrel::tools::NoOperands(kProgram, argc, argv);
  return packets;
}

using ondrel::tools::EndKind;
using ondrel::tools::EndReport;
using ondrel::tools::LinkEnd;
using ondrel::tools::TwoEndsOptions;
using ondrel::tools::TwoEndsReport;

// Guards stdout so that each Say line is written and flushed whole, whichever thread calls it.
std::mutex g_printMutex;

// Flushing after every line keeps the demo's own lines in order with output from the child tools
// that share this terminal.
void Say(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_printMutex);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// A tool's closing counters on one line.
std::string OneLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // Trailing newlines and spaces are gone by now, so only the inner breaks become ';'. For
  // example, "sent 5\nreceived 5\n" becomes "sent 5;received 5".
  for (char& c : text) {
    if (c == '\n') c = ';';
  }
  return text;
}

// Runs one pairing through RunTwoEnds and prints the status texts, the progress, each end's
// counters and, on success, the line share. The return value is true only when r.Ok holds for the
// requested packet count.
bool Run(const char* title, TwoEndsOptions options, int32_t lineBitsPerSecond) {
  Say(std::string("== ") + title);
  // The options arrive by value, so setting the status printer here leaves the caller's options
  // untouched.
  options.onStatus = [](char end, const std::string& text) {
    Say(std::string("  [") + end + "] status: " + text);
  };
  // Each end both sends and receives options.packets packets, so two ends make four events per
  // packet. With 100 packets, progress counts up to 400.
  const int total = 4 * options.packets;
  TwoEndsReport r = ondrel::tools::RunTwoEnds(options, [total](int done) {
    Say("  progress: " + std::to_string(done) + " of " + std::to_string(total) + " packets sent or received");
  });
  // Prints both ends the same way. The error text is added only when that end reported one.
  for (const auto& [name, end] : {std::pair{'A', &r.a}, std::pair{'B', &r.b}}) {
    Say(std::string("  ") + name + ": sent " + std::to_string(end->sent) + ", received " +
        std::to_string(end->received) + ", damaged " + std::to_string(end->damaged) + ", link speed " +
        std::to_string(end->speed) + (end->error.empty() ? "" : ", error " + end->error));
  }
  const bool ok = r.Ok(options.packets);
  if (ok) {
    char line[200];
    // The A-to-B share is taken from B's report and the B-to-A share from A's, each against the
    // nominal line rate.
    std::snprintf(line, sizeof line, "  throughput: A to B %.3f, B to A %.3f of the line rate (%d bit/s)",
                  TwoEndsReport::LineShare(r.b, lineBitsPerSecond),
                  TwoEndsReport::LineShare(r.a, lineBitsPerSecond), lineBitsPerSecond);
    Say(line);
  }
  Say(ok ? "  result: every packet arrived once, in order, intact" : "  result: FAILED");
  return ok;
}

// True when $DISPLAY names a display that opens: the server processes then show their status windows.
bool DisplayOpens() {
  // Opening and closing at once only probes; the display itself is never used.
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XCloseDisplay(display);
  return true;
}

// Starts a program with args; its standard error goes to errPath when given, else stays ours.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args, const std::string& errPath = "",
            const std::string& cwd = "") {
  // posix_spawn wants a null-terminated array of non-const char*, with the program path as
  // argv[0].
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!errPath.empty()) {
    // O_TRUNC empties a log left from an earlier run, so ReadFile later sees only this run's
    // messages.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  }
  // The _np call is a non-portable extension; it makes the child start in cwd without changing
  // this process's directory.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  // A failed start yields -1, which Wait passes through as an exit status of -1.
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  // A bad pid or a failed waitpid gives -1. A child killed by a signal gives 128 plus the signal
  // number, as shells report it.
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A path that does not open yields an empty string.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The ondrel command at both ends: `ondrel receive` on port 2 (its messages kept and shown after), `ondrel
// send` on port 1 with its progress line on this terminal.
bool RunCommands(const std::string& tools, const std::string& dir) {
  Say("== the ondrel command: ondrel receive on port 2, ondrel send on port 1");
  // This cable runs at 115200 bit/s on the same COM1 and COM2 paths that the earlier runs freed.
  ondrel::tools::ToolProcess cable(tools + "/ondrel-nullmodem", {"--link-a", dir + "/COM1", "--link-b",
                                                                 dir + "/COM2", "--baud", "115200"});
  // An empty answer after waiting up to 10000 (the tool's timeout) means the tool never said it
  // was ready.
  if (cable.WaitReady(10000).empty()) {
    std::fprintf(stderr, "ondrel-demo: the null-modem tool did not start\n");
    return false;
  }
  const std::string sendDir = dir + "/outgoing", receiveDir = dir + "/incoming";
  // The mkdir results are ignored, so an existing folder is simply used.
  mkdir(sendDir.c_str(), 0700);
  mkdir(receiveDir.c_str(), 0700);
  const std::string file = sendDir + "/demo.bin";
  {
    // A fixed seed makes every run send the same 160 KiB. The cast keeps only the low byte of each
    // draw.
    std::mt19937 random(20261212);
    std::string data(160 * 1024, '\0');
    for (char& c : data) c = static_cast<char>(random());
    std::ofstream(file, std::ios::binary) << data;
  }
  const std::string ondrel = tools + "/ondrel";
  const std::string receiverLog = dir + "/receive.log";
  Say("null-modem cable paced at 115200 bit/s; " + std::to_string(160 * 1024) + " random bytes in " + file);
  Say("$ ondrel receive --port 2 --speed 115200 " + receiveDir);
  // The receiver is started first so it is already on port 2 when send begins. Its standard error
  // goes to the log, keeping the terminal free for the sender's progress line.
  const pid_t receiver =
      Spawn(ondrel, {"receive", "--port", "2", "--speed", "115200", receiveDir}, receiverLog);
  Say("$ ondrel send --port 1 --speed 115200 " + file);
  // Flushing before the spawn makes the echoed command appear ahead of the child's own output.
  std::fflush(stdout);
  // Only the sender is waited on here; the receiver runs alongside it and is waited on next.
  const int sent = Wait(Spawn(ondrel, {"send", "--port", "1", "--speed", "115200", file}));
  const int received = Wait(receiver);
  std::string log = ReadFile(receiverLog);
  Say("  the receiver said:");
  // Indents the log line by line; the npos case handles a last line without a newline.
  for (size_t at = 0; at < log.size();) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    Say("    " + log.substr(at, end - at));
    at = end + 1;
  }
  // Success needs both exit statuses to be 0 and the received copy to match the sent file byte for
  // byte.
  const bool same = ReadFile(file) == ReadFile(receiveDir + "/demo.bin");
  Say("  exit statuses: send " + std::to_string(sent) + ", receive " + std::to_string(received) +
      "; the file " + (same ? "arrived byte for byte" : "DIFFERS"));
  Say("  cable counters: " + OneLine(cable.Stop()));
  // The files are removed before their folders, because remove fails on a folder that is not
  // empty.
  for (const std::string& path : {file, receiveDir + "/demo.bin", receiverLog, sendDir, receiveDir})
    remove(path.c_str());
  const bool ok = sent == 0 && received == 0 && same;
  Say(ok ? "  result: the file arrived whole" : "  result: FAILED");
  return ok;
}

// A serving end and a caller: `ondrel serve` on port 2 (its session log shown after), `ondrel get` on port 1.
bool RunServe(const std::string& tools, const std::string& dir) {
  Say("== a serving end: ondrel serve on port 2, ondrel get on port 1");
  ondrel::tools::ToolProcess cable(tools + "/ondrel-nullmodem", {"--link-a", dir + "/COM1", "--link-b",
                                                                 dir + "/COM2", "--baud", "115200"});
  if (cable.WaitReady(10000).empty()) {
    std::fprintf(stderr, "ondrel-demo: the null-modem tool did not start\n");
    return false;
  }
  const std::string served = dir + "/served", here = dir + "/fetched";
  mkdir(served.c_str(), 0700);
  mkdir(here.c_str(), 0700);
  const std::string file = served + "/logger.csv";
  {
    std::ofstream out(file, std::ios::binary);
    // Writes 2000 short CSV lines so the fetched file has text content of a known size.
    for (int i = 0; i < 2000; ++i)
      out << "2026-12-14T00:" << (i / 60 % 60) << ":" << (i % 60) << "," << i * 7 % 1000 << "\n";
  }
  const std::string ondrel = tools + "/ondrel";
  const std::string serveLog = dir + "/serve.log";
  Say("$ ondrel serve --port 2 --speed 115200 --log serve.log " + served);
  // serve keeps running after a fetch; it ends only when the SIGTERM below is sent.
  const pid_t server =
      Spawn(ondrel, {"serve", "--port", "2", "--speed", "115200", "--log", serveLog, served});
  Say("$ cd " + here + " && ondrel get --port 1 --speed 115200 logger.csv");
  std::fflush(stdout);
  // Run with cwd set to here, get stores logger.csv in that folder, where the comparison expects
  // it.
  const int got = Wait(Spawn(ondrel, {"get", "--port", "1", "--speed", "115200", "logger.csv"}, "", here));
  // Sent only after get has returned. The run then counts as passed only if serve exits with
  // status 0 after this signal.
  kill(server, SIGTERM);
  const int serveStatus = Wait(server);
  Say("  the serving end's log:");
  const std::string log = ReadFile(serveLog);
  for (size_t at = 0; at < log.size();) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    Say("    " + log.substr(at, end - at));
    at = end + 1;
  }
  const bool same = ReadFile(file) == ReadFile(here + "/logger.csv");
  Say("  exit statuses: get " + std::to_string(got) + ", serve " + std::to_string(serveStatus) +
      "; the file " + (same ? "arrived byte for byte" : "DIFFERS"));
  Say("  cable counters: " + OneLine(cable.Stop()));
  // The files go first, then the folders, as in RunCommands.
  for (const std::string& path : {file, here + "/logger.csv", serveLog, served, here}) remove(path.c_str());
  const bool ok = got == 0 && serveStatus == 0 && same;
  Say(ok ? "  result: the file came from the serving end whole" : "  result: FAILED");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  // Usage errors are handled inside ParseOptions, before any tool or folder exists.
  const int packets = ParseOptions(argc, argv);
  const std::string tools = ondrel::tools::ExecutableDir();
  // mkdtemp fills in the XXXXXX to give a new private folder for the ports, the files and the
  // logs.
  char dirTemplate[] = "/tmp/ondrel-demo-XXXXXX";
  const std::string dir = mkdtemp(dirTemplate);
  // Port numbers 1 and 2 name the tools' pseudo-terminals.
  setenv("ONDREL_PORT_DIR", dir.c_str(), 1);
  bool ok = true;
  // Probed once and used by both later runs: it names the display in the second run and picks
  // server ends in the modem run.
  const bool onDisplay = DisplayOpens();

  {
    // Each run lives in its own block, and Stop ends its tools before the next run creates the
    // same port paths.
    ondrel::tools::ToolProcess cable(tools + "/ondrel-nullmodem", {"--link-a", dir + "/COM1", "--link-b",
                                                                   dir + "/COM2", "--baud", "19200"});
    if (cable.WaitReady(10000).empty()) {
      std::fprintf(stderr, "ondrel-demo: the null-modem tool did not start\n");
      // A tool that fails to start ends the demo with status 1 at once. Runs that fail only clear
      // ok, so later runs still go ahead.
      return 1;
    }
    Say("null-modem cable paced at 19200 bit/s: port 1 is " + dir + "/COM1, port 2 is " + dir + "/COM2");
    TwoEndsOptions options;
    options.packets = packets;
    options.connectA = options.connectB = [](LinkEnd& end, EndReport&) { end.ConnectDirect(); };
    ok &= Run("direct link: ConnectDirect at both ends, two engines in this process", options, 19200);
    Say("  cable counters: " + OneLine(cable.Stop()));
  }

  {
    // The same through the public interface: each end is an ondrel-server process of its own, created by name
    // (Ondrel.clsOnd) through the client library, as any client program would.
    ondrel::tools::ToolProcess cable(tools + "/ondrel-nullmodem", {"--link-a", dir + "/COM1", "--link-b",
                                                                   dir + "/COM2", "--baud", "115200"});
    if (cable.WaitReady(10000).empty()) {
      std::fprintf(stderr, "ondrel-demo: the null-modem tool did not start\n");
      return 1;
    }
    Say("null-modem cable paced at 115200 bit/s");
    if (onDisplay) Say("  the status windows of both ends show on " + std::string(getenv("DISPLAY")));
    TwoEndsOptions options;
    // kServer makes each end an ondrel-server process, and speed matches this cable's 115200
    // bit/s.
    options.kind = EndKind::kServer;
    options.packets = packets;
    options.speed = 115200;
    options.connectA = options.connectB = [](LinkEnd& end, EndReport&) { end.ConnectDirect(); };
    ok &= Run("direct link: two ondrel-server processes driven through the client library", options, 115200);
    Say("  cable counters: " + OneLine(cable.Stop()));
  }

  {
    const std::string exchange = dir + "/exchange";
    // Both emulators get the same exchange path, which is what lets A's call reach B's number.
    ondrel::tools::ToolProcess modemA(
        tools + "/ondrel-modem",
        {"--link", dir + "/COM1", "--number", "5551001", "--exchange", exchange, "--baud", "19200"});
    ondrel::tools::ToolProcess modemB(
        tools + "/ondrel-modem",
        {"--link", dir + "/COM2", "--number", "5552002", "--exchange", exchange, "--baud", "19200"});
    if (modemA.WaitReady(10000).empty() || modemB.WaitReady(10000).empty()) {
      std::fprintf(stderr, "ondrel-demo: the modem emulators did not start\n");
      return 1;
    }
    Say("two modem emulators: 5551001 on port 1, 5552002 on port 2");
    TwoEndsOptions options;
    if (onDisplay) {
      // On a desktop the two ends are server processes, whose status windows show the modem set-up, the
      // dialling and the wait for the call as they happen.
      options.kind = EndKind::kServer;
      Say("  the status windows of both ends show on " + std::string(getenv("DISPLAY")));
    }
    // Integer halving, so 101 packets gives 50 each way in this run.
    options.packets = packets / 2;
    options.connectA = [](LinkEnd& end, EndReport& report) {
      end.LetPhoneNumber("5552002");
      int32_t modembaud = 0;
      // ConnectDialUp fills modembaud with the rate it connected at. Run prints it as A's link
      // speed.
      end.ConnectDialUp(modembaud);
      report.speed = modembaud;
    };
    options.connectB = [](LinkEnd& end, EndReport& report) {
      int32_t modembaud = 0;
      // B blocks until A's call comes in through the exchange, then reports its own connect rate.
      end.WaitForCall(modembaud);
      report.speed = modembaud;
    };
    ok &= Run("modem link: A dials 5552002, B answers", options, 19200);
    Say("  modem A: " + OneLine(modemA.Stop()));
    Say("  modem B: " + OneLine(modemB.Stop()));
  }

  // These runs build their own cables and files in the same folder, after the modem emulators have
  // stopped.
  ok &= RunCommands(tools, dir);
  ok &= RunServe(tools, dir);
  return ok ? 0 : 1;
}
