// The one place simulated-line tests take their seed from. Set ONDREL_SEED to re-run a failure with the seed
// it printed; SeedMessage() says how.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

namespace ondrel::testing {

// ONDREL_SEED when set, else the test's own fixed seed.
inline uint64_t TestSeed(uint64_t fallback = 20240611) {
  const char* text = std::getenv("ONDREL_SEED");
  return text && *text ? std::strtoull(text, nullptr, 0) : fallback;
}

inline std::string SeedMessage(uint64_t seed) {
  return "reproduce with ONDREL_SEED=" + std::to_string(seed);
}

}  // namespace ondrel::testing
