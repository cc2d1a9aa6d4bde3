// What error a call raised, for tests that check error numbers.
#pragma once

#include <string>

#include "platform/automation/values.h"

namespace ondrel::testing {

// The error number a call raises (0 when it returns normally), and its detail when asked for: a bare
// RuntimeError from inside the server, or an AutomationError as a client receives it.
template <typename F>
int32_t ErrorOf(F&& call, std::string* detail = nullptr) {
  try {
    call();
  } catch (const platform::RuntimeError& e) {
    if (detail) *detail = e.detail();
    return e.number();
  } catch (const platform::AutomationError& e) {
    if (detail) *detail = e.detail();
    return e.number();
  }
  return 0;
}

}  // namespace ondrel::testing
