// The clock that every wait and timer of Ondrel reads.
#pragma once

#include <cstdint>

namespace ondrel::platform {

constexpr int64_t kNsPerSecond = 1'000'000'000;
constexpr int64_t kNsPerMs = 1'000'000;

// A steady clock in nanoseconds: the event loop, the timers and the link engine take every time from it, so
// that a change of the wall clock (NTP, daylight saving, a manual change) never shortens or stretches a wait.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t NowNs() const = 0;
};

// The host's monotonic clock.
class SystemClock final : public Clock {
 public:
  int64_t NowNs() const override;
};

// Simulated time: moves only when the event loop jumps it to the next deadline (or a test advances it).
class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(int64_t startNs = 0) : m_nowNs(startNs) {}
  int64_t NowNs() const override {
    const int64_t now = m_nowNs;
    m_nowNs += m_readStepNs;
    return now;
  }
  // Never moves backwards.
  void AdvanceTo(int64_t ns) {
    if (ns > m_nowNs) m_nowNs = ns;
  }
  // Every read moves the clock on by this much, as a real clock moves between two reads; lets a test catch
  // code that reads the time twice and assumes it has not moved. 0 (the default) keeps it still.
  void SetReadStep(int64_t ns) { m_readStepNs = ns; }

 private:
  mutable int64_t m_nowNs;
  int64_t m_readStepNs = 0;
};

}  // namespace ondrel::platform
