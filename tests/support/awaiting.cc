#include "support/awaiting.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace ondrel::testing {

bool Await(const std::function<bool()>& done, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

long SleepingIn(pid_t task) {
  // The kernel names the call only while the task is blocked in it; a running task reads "running", one
  // between calls "-1".
  std::ifstream in("/proc/" + std::to_string(task) + "/syscall");
  std::string first;
  if (!(in >> first) || first.empty() || first.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  return std::strtol(first.c_str(), nullptr, 10);
}

}  // namespace ondrel::testing
