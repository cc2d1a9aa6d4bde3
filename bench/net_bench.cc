// Ports on a serial device server, in real time: Debian's ser2net in front of the pseudo-terminals of the
// null-modem tool, paced at 19200 and at 115200 bit/s; two engines in two threads send 1024-byte packets one
// way (A to B), both ends on RFC 2217 accepters, then both on raw TCP accepters, each next to the same
// transfer directly on the local pseudo-terminals. Exact protocol, then the tuned policies. For each row:
// the payload share of the line (and its ratio to the local figure), the CPU seconds per MB of the engines
// (sender and receiver) and of ser2net apart, counted from the moment both ends are connected, and how often
// the receiving end's thread woke per KB.
//
//   net_bench [--nullmodem PATH] [--paced-packets N] [--fifo N]
//
// N packets at 19200 bit/s and 3 N at 115200 (N = 40 by default). The cable hands bytes over one by one, or
// with --fifo N through an N-byte receive FIFO as a UART does. It takes about five minutes.
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device_server.h"
#include "link/frmOnd.h"
#include "real_line.h"

namespace {

using namespace ondrel;
using namespace ondrel::bench;

enum class Path { kLocal, kRfc2217, kRawTcp };

const char* PathName(Path path) {
  switch (path) {
    case Path::kLocal:
      return "local ptys";
    case Path::kRfc2217:
      return "ser2net RFC 2217";
    case Path::kRawTcp:
      return "ser2net raw TCP";
  }
  return "";
}

// CPU seconds a process has used so far, all its threads: the run time the scheduler counts for each, in
// nanoseconds (finer than the clock ticks of /proc/<pid>/stat). Negative when unreadable.
double ProcessCpuSeconds(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return -1;
  double seconds = 0;
  bool any = false;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + entry->d_name + "/schedstat");
    unsigned long long ns = 0;
    if (in >> ns) {
      seconds += static_cast<double>(ns) / 1e9;
      any = true;
    }
  }
  closedir(dir);
  return any ? seconds : -1;
}

struct Row {
  bool ok = false;
  double share = 0;                           // payload bytes per second over the line's bytes per second
  double senderPerMb = 0, receiverPerMb = 0;  // CPU seconds per MB
  double receiverWakeUpsPerKb = 0;
  double serverPerMb = -1;  // ser2net's, when it is in the path and could be read
};

// One way from end A to end B over `path`, paced at `baud`.
Row Transfer(const std::string& tool, int baud, size_t count, Path path, bool tuned, int fifo) {
  Row row;
  PortDir dir;
  // Through ser2net the cable's ends are its devices, and the port entries hold its URLs.
  const bool network = path != Path::kLocal;
  NullModem cable(tool, dir.path, baud, network ? "ttyA" : "COM1", network ? "ttyB" : "COM2", fifo);
  if (!cable.Ready()) {
    std::printf("%s did not start\n", tool.c_str());
    return row;
  }
  std::unique_ptr<tools::DeviceServer> server;
  if (network) {
    const bool rfc2217 = path == Path::kRfc2217;
    server = std::make_unique<tools::DeviceServer>(
        dir.path, std::vector<tools::Accepter>{{dir.path + "/ttyA", rfc2217, baud},
                                               {dir.path + "/ttyB", rfc2217, baud}});
    std::string why;
    if (!server->WaitReady(10000, &why)) {
      std::printf("%s\n", why.c_str());
      return row;
    }
    server->WriteEntry(0, dir.path + "/COM1");
    server->WriteEntry(1, dir.path + "/COM2");
  }
  const std::vector<std::string> packets = Packets(count, 20261211);
  const link::EngineOptions options = tuned ? link::TunedOptions() : link::EngineOptions{};
  std::atomic<int> connected{0};
  EndResult a, b;
  std::thread ta([&] { RunEnd(dir.path, 1, baud, packets, 0, connected, a, options); });
  std::thread tb([&] { RunEnd(dir.path, 2, baud, {}, packets.size(), connected, b, options); });
  // ser2net's share from the same moment as the engines' (both connected) to the end of the transfer.
  while (connected < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const double server0 = server ? ProcessCpuSeconds(server->Pid()) : -1;
  ta.join();
  tb.join();
  const double server1 = server ? ProcessCpuSeconds(server->Pid()) : -1;
  if (!a.error.empty() || !b.error.empty() || b.deliveredAt.size() != packets.size()) {
    std::printf("%s: failed: %s %s\n", PathName(path), a.error.c_str(), b.error.c_str());
    return row;
  }
  const double megabytes = static_cast<double>(packets.size() * kPayloadBytes) / 1e6;
  row.ok = true;
  row.share = Rate(b.deliveredAt) / (baud / 10.0);
  row.senderPerMb = a.cpuSeconds / megabytes;
  row.receiverPerMb = b.cpuSeconds / megabytes;
  row.receiverWakeUpsPerKb = static_cast<double>(b.wakeUps) / (megabytes * 1000);
  if (server0 >= 0 && server1 >= 0) row.serverPerMb = (server1 - server0) / megabytes;
  return row;
}

void Print(const char* mode, int baud, size_t count, Path path, const Row& row, const Row& local) {
  char server[48] = "";
  if (path != Path::kLocal) {
    if (row.serverPerMb >= 0) {
      std::snprintf(server, sizeof server, ", ser2net %.3f", row.serverPerMb);
    } else {
      std::snprintf(server, sizeof server, ", ser2net unreadable");
    }
  }
  char ratio[32] = "";
  if (path != Path::kLocal && local.ok)
    std::snprintf(ratio, sizeof ratio, " (%.3f of local)", row.share / local.share);
  std::printf(
      "%s %6d bit/s %-16s %3zu packets: share of the line %.4f%s; CPU s per MB: engines %.3f (sender %.3f, "
      "receiver %.3f)%s; receiver wakes %.0f times per KB\n",
      mode, baud, PathName(path), count, row.share, ratio, row.senderPerMb + row.receiverPerMb,
      row.senderPerMb, row.receiverPerMb, server, row.receiverWakeUpsPerKb);
}

}  // namespace

int main(int argc, char** argv) {
  std::string tool = ONDREL_NULLMODEM_PATH;
  size_t pacedPackets = 40;
  int fifo = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--nullmodem" && i + 1 < argc) {
      tool = argv[++i];
    } else if (arg == "--paced-packets" && i + 1 < argc) {
      pacedPackets = std::strtoul(argv[++i], nullptr, 10);
    } else if (arg == "--fifo" && i + 1 < argc) {
      fifo = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: net_bench [--nullmodem PATH] [--paced-packets N] [--fifo N]\n");
      return 2;
    }
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (tools::DeviceServer::Find().empty()) {
    std::printf("skipped: ser2net is not installed\n");
    return 0;
  }
  std::printf("cable %s; %s\n", fifo > 1 ? ("FIFO " + std::to_string(fifo)).c_str() : "byte by byte",
              LoadAverage().c_str());
  int rc = 0;
  for (int baud : {19200, 115200}) {
    const size_t count = std::max<size_t>(baud > 19200 ? 3 * pacedPackets : pacedPackets, 8);
    for (bool tuned : {false, true}) {
      const char* mode = tuned ? "tuned" : "exact";
      const Row local = Transfer(tool, baud, count, Path::kLocal, tuned, fifo);
      if (local.ok) Print(mode, baud, count, Path::kLocal, local, local);
      rc |= local.ok ? 0 : 1;
      for (Path path : {Path::kRfc2217, Path::kRawTcp}) {
        const Row row = Transfer(tool, baud, count, path, tuned, fifo);
        if (row.ok) Print(mode, baud, count, path, row, local);
        rc |= row.ok ? 0 : 1;
      }
    }
  }
  std::printf("%s\n", LoadAverage().c_str());
  return rc;
}
