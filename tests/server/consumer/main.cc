// Creates Ondrel.clsOnd through the registry of the package it was built against, sets and reads properties
// early- and late-bound, and checks that an invalid value comes back as the link's error. Prints the registry
// used and the server's executable, then "ok", and exits 0 when all holds.
#include <unistd.h>
#include <ondrel/client.hpp>

#include <climits>
#include <cstdio>
#include <string>

int main() {
  try {
    ondrel::Link link = ondrel::Link::Create("Ondrel.clsOnd");
    std::printf("registry %s\n", ondrel::RegistryPath().c_str());
    char exe[PATH_MAX];
    const std::string proc = "/proc/" + std::to_string(link.ServerPid()) + "/exe";
    ssize_t n = readlink(proc.c_str(), exe, sizeof exe - 1);
    std::printf("server %s\n", n > 0 ? std::string(exe, static_cast<size_t>(n)).c_str() : "?");
    link.LetSpeed(57600);
    if (link.Speed() != 57600) return std::puts("Speed did not stick"), 1;
    ondrel::Dispatch late = ondrel::Dispatch::Create("Ondrel.clsOnd");
    late.Put("PhoneNumber", ondrel::Variant::Str("5551234"));
    if (late.Get("PhoneNumber").AsString() != "5551234") return std::puts("PhoneNumber did not stick"), 1;
    try {
      link.LetTimeOut(-1);
      return std::puts("an invalid TimeOut was taken"), 1;
    } catch (const ondrel::AutomationError& e) {
      std::printf("%ld %s: %s\n", static_cast<long>(e.number()), e.source().c_str(), e.description().c_str());
    }
    std::puts("ok");
    return 0;
  } catch (const std::exception& e) {
    std::printf("failed: %s\n", e.what());
    return 1;
  }
}
