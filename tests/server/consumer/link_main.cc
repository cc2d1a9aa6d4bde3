// Two links over a null-modem cable on ports 1 and 2 (the caller maps them through the port directory), each
// served by a server process of its own found through the package's registry: they connect, exchange packets
// both ways (every byte value, the longest packet, DLE and ETX runs), check each one and disconnect. Prints
// "ok" and exits 0 when every packet arrived intact and in order.
#include <ondrel/client.hpp>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> Packets(char tag) {
  std::vector<std::string> out;
  std::string all(256, '\0');
  for (int i = 0; i < 256; ++i) all[static_cast<size_t>(i)] = static_cast<char>(i);
  out.push_back(std::string(1, tag));
  out.push_back(all);
  out.push_back(std::string(1024, '\x10'));
  out.push_back(std::string(512, '\x03') + std::string(512, tag));
  for (int i = 0; i < 20; ++i) out.push_back(std::string(1 + i * 50, static_cast<char>(tag + i)));
  return out;
}

// Waits for the next packet; an empty string when none came in time.
std::string Receive(ondrel::Link& link) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string p = link.GetPacket();
    if (!p.empty()) return p;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return {};
}

// Sends its packets and receives the other end's; the failure, or an empty string.
std::string Exchange(ondrel::Link& link, const std::vector<std::string>& out,
                     const std::vector<std::string>& in) {
  for (const auto& p : out) link.SendPacket(p);
  for (size_t i = 0; i < in.size(); ++i) {
    if (Receive(link) != in[i]) return "packet " + std::to_string(i) + " did not arrive intact";
  }
  return {};
}

}  // namespace

int main() {
  try {
    ondrel::Link a = ondrel::Link::Create("Ondrel.clsOnd");
    ondrel::Link b = ondrel::Link::Create("Ondrel.clsOnd");
    a.LetPort(1);
    b.LetPort(2);
    a.LetTimeOut(20);
    b.LetTimeOut(20);
    std::string failure;
    std::thread other([&] {
      try {
        b.ConnectDirect();
      } catch (const std::exception& e) {
        failure = std::string("B connect: ") + e.what();
      }
    });
    a.ConnectDirect();
    other.join();
    if (!failure.empty()) return std::printf("failed: %s\n", failure.c_str()), 1;
    const auto fromA = Packets('a');
    const auto fromB = Packets('B');
    std::string failureB;
    std::thread bSide([&] {
      try {
        failureB = Exchange(b, fromB, fromA);
      } catch (const std::exception& e) {
        failureB = e.what();
      }
    });
    failure = Exchange(a, fromA, fromB);
    bSide.join();
    if (!failure.empty() || !failureB.empty()) {
      return std::printf("failed: A: %s B: %s\n", failure.c_str(), failureB.c_str()), 1;
    }
    std::printf("%zu packets each way\n", fromA.size());
    a.Disconnect();
    b.Disconnect();
    std::puts("ok");
    return 0;
  } catch (const std::exception& e) {
    std::printf("failed: %s\n", e.what());
    return 1;
  }
}
