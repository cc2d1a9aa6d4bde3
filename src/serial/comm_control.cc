/*
 * Reads the speed from a settings string: it takes only decimal digits before the first comma, and
 * exactly "n,8,1" or "N,8,1" after it.
 */
#include "serial/comm_control.h"

#include <cstdlib>

namespace ondrel::serial {

bool ParseSettings(const std::string& settings, int32_t* speed) {
  auto comma = settings.find(',');
  if (comma == std::string::npos || comma == 0) return false;
  std::string rest = settings.substr(comma + 1);
  if (rest != "n,8,1" && rest != "N,8,1") return false;
  long long value = 0;
  for (size_t i = 0; i < comma; ++i) {
    char c = settings[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    // Checked after every digit, so a long run of digits is refused before it can overflow.
    if (value > 0x7fffffff) return false;
  }
  if (value <= 0) return false;
  *speed = static_cast<int32_t>(value);
  return true;
}

}  // namespace ondrel::serial
