// The demonstration: two Ondrel ends on this machine, joined by the null-modem tool (first as two engines in
// this process, then as two ondrel-server processes driven through the client library) and through two modem
// emulators (one dials, the other answers). They connect, exchange packets both ways and disconnect; the
// status texts, a progress line and the throughput as a share of the line rate are printed as they happen.
// Needs no hardware and no display.
#include <X11/Xlib.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include "tool_options.h"
#include "tool_process.h"
#include "two_ends.h"

namespace {

constexpr const char* kProgram = "ondrel-demo";

constexpr const char* kHelp =
    "Usage: ondrel-demo [OPTION]... [PACKETS]\n"
    "The demonstration: two Ondrel ends on this machine, joined by ondrel-nullmodem (first two engines in\n"
    "this process over a cable paced at 19200 bit/s, then two ondrel-server processes driven through the\n"
    "client library over one paced at 115200 bit/s) and by two ondrel-modem emulators (one dials, the\n"
    "other answers, at 19200 bit/s). They connect, exchange packets both ways, show their status texts, a\n"
    "progress line and the throughput as a share of the line rate, and disconnect. Needs no hardware and no\n"
    "display; the tools are taken from the directory of this program.\n"
    "\n"
    "  -n, --packets N   packets each way in each of the cable runs, 1 to 100000; the modem run sends half\n"
    "                    as many (default 100; PACKETS, the operand, is the same)\n"
    "  -h, --help        show this help and exit\n"
    "  -V, --version     show the version and exit\n"
    "\n"
    "Exit status: 0 every packet arrived once, in order, intact; 1 a run failed or a tool did not start;\n"
    "2 a usage error.\n";

int ParsePackets(const char* text) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 1 || v > 100000)
    ondrel::tools::UsageError(kProgram,
                              std::string("the packet count wants a number from 1 to 100000, not ") + text);
  return static_cast<int>(v);
}

int ParseOptions(int argc, char** argv) {
  static const option kOptions[] = {{"packets", required_argument, nullptr, 'n'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {"version", no_argument, nullptr, 'V'},
                                    {nullptr, 0, nullptr, 0}};
  int packets = 100;
  opterr = 0;
  for (int c; (c = getopt_long(argc, argv, ":n:hV", kOptions, nullptr)) != -1;) {
    switch (c) {
      case 'n':
        packets = ParsePackets(optarg);
        break;
      case 'h':
        ondrel::tools::PrintHelp(kHelp);
      case 'V':
        ondrel::tools::PrintVersion(kProgram);
      default:
        ondrel::tools::OptionError(kProgram, c, argv);
    }
  }
  if (optind < argc) packets = ParsePackets(argv[optind++]);
  ondrel::tools::NoOperands(kProgram, argc, argv);
  return packets;
}

using ondrel::tools::EndKind;
using ondrel::tools::EndReport;
using ondrel::tools::LinkEnd;
using ondrel::tools::TwoEndsOptions;
using ondrel::tools::TwoEndsReport;

std::mutex g_printMutex;

void Say(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_printMutex);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// A tool's closing counters on one line.
std::string OneLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (char& c : text) {
    if (c == '\n') c = ';';
  }
  return text;
}

bool Run(const char* title, TwoEndsOptions options, int32_t lineBitsPerSecond) {
  Say(std::string("== ") + title);
  options.onStatus = [](char end, const std::string& text) {
    Say(std::string("  [") + end + "] status: " + text);
  };
  const int total = 4 * options.packets;
  TwoEndsReport r = ondrel::tools::RunTwoEnds(options, [total](int done) {
    Say("  progress: " + std::to_string(done) + " of " + std::to_string(total) + " packets sent or received");
  });
  for (const auto& [name, end] : {std::pair{'A', &r.a}, std::pair{'B', &r.b}}) {
    Say(std::string("  ") + name + ": sent " + std::to_string(end->sent) + ", received " +
        std::to_string(end->received) + ", damaged " + std::to_string(end->damaged) + ", link speed " +
        std::to_string(end->speed) + (end->error.empty() ? "" : ", error " + end->error));
  }
  const bool ok = r.Ok(options.packets);
  if (ok) {
    char line[200];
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
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XCloseDisplay(display);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int packets = ParseOptions(argc, argv);
  const std::string tools = ondrel::tools::ExecutableDir();
  char dirTemplate[] = "/tmp/ondrel-demo-XXXXXX";
  const std::string dir = mkdtemp(dirTemplate);
  // Port numbers 1 and 2 name the tools' pseudo-terminals.
  setenv("ONDREL_PORT_DIR", dir.c_str(), 1);
  bool ok = true;
  const bool onDisplay = DisplayOpens();

  {
    ondrel::tools::ToolProcess cable(tools + "/ondrel-nullmodem", {"--link-a", dir + "/COM1", "--link-b",
                                                                   dir + "/COM2", "--baud", "19200"});
    if (cable.WaitReady(10000).empty()) {
      std::fprintf(stderr, "ondrel-demo: the null-modem tool did not start\n");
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
    options.kind = EndKind::kServer;
    options.packets = packets;
    options.speed = 115200;
    options.connectA = options.connectB = [](LinkEnd& end, EndReport&) { end.ConnectDirect(); };
    ok &= Run("direct link: two ondrel-server processes driven through the client library", options, 115200);
    Say("  cable counters: " + OneLine(cable.Stop()));
  }

  {
    const std::string exchange = dir + "/exchange";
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
    options.packets = packets / 2;
    options.connectA = [](LinkEnd& end, EndReport& report) {
      end.LetPhoneNumber("5552002");
      int32_t modembaud = 0;
      end.ConnectDialUp(modembaud);
      report.speed = modembaud;
    };
    options.connectB = [](LinkEnd& end, EndReport& report) {
      int32_t modembaud = 0;
      end.WaitForCall(modembaud);
      report.speed = modembaud;
    };
    ok &= Run("modem link: A dials 5552002, B answers", options, 19200);
    Say("  modem A: " + OneLine(modemA.Stop()));
    Say("  modem B: " + OneLine(modemB.Stop()));
  }
  return ok ? 0 : 1;
}
