// What error a call raised, for tests that check error numbers.
#pragma once

#include <string>

#include "platform/automation.h"

namespace ondrel::testing {

// The error number a call raises (0 when it returns normally), and its detail when asked for.
template <typename F>
int32_t ErrorOf(F&& call, std::string* detail = nullptr) {
  try {
    call();
  } catch (const platform::RuntimeError& e) {
    if (detail) *detail = e.detail();
    return e.number();
  }
  return 0;
}

}  // namespace ondrel::testing
