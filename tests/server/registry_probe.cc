// A client that says which registry it found the class in, then creates an object from it and makes one call.
// The registry tests copy it, with and without the set-user-ID bit, to see what a user's environment can make
// a client start. Prints "registry PATH" and then "created" or "failed NUMBER: DESCRIPTION".
#include <cstdio>
#include <string>

#include "ondrel/client.hpp"

int main() {
  std::printf("registry %s\n", ondrel::RegistryPath().c_str());
  std::fflush(stdout);
  try {
    ondrel::Link link = ondrel::Link::Create();
    link.Port();
    std::printf("created\n");
  } catch (const ondrel::AutomationError& e) {
    std::printf("failed %d: %s\n", e.number(), e.what());
  }
  return 0;
}
