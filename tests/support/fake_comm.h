// A serial port for tests of what drives one, on the loop's clock. It keeps a port's rules (nothing is heard,
// read or written while it is closed, and opening or closing it discards what was received), lets a test feed
// received bytes and move the carrier, make calls fail, and see every write.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/automation/values.h"
#include "platform/runtime/event_loop.h"
#include "serial/comm_control.h"

namespace ondrel::testing {

class FakeComm final : public serial::CommControl {
 public:
  explicit FakeComm(platform::EventLoop& loop) : m_loop(loop) {}

  void SetCommPort(int16_t port) override { m_port = port; }
  int16_t CommPort() const override { return m_port; }
  void SetSettings(const std::string& settings) override { m_settings = settings; }
  std::string Settings() const override { return m_settings; }
  void SetPortOpen(bool open) override {
    if (open && m_openError) throw platform::RuntimeError(m_openError);
    if (open && m_open) throw platform::RuntimeError(serial::kErrPortAlreadyOpen);
    m_open = open;
    if (open) ++m_opens;
    m_input.clear();
    m_busyUntilNs = m_loop.NowNs();
  }
  bool PortOpen() const override { return m_open; }
  void Output(std::string_view bytes) override {
    if (!m_open) throw platform::RuntimeError(serial::kErrPortNotOpen);
    if (m_writeError) throw platform::RuntimeError(m_writeError);
    const int64_t nowNs = m_loop.NowNs();
    m_busyUntilNs = std::max(m_busyUntilNs, nowNs) + static_cast<int64_t>(bytes.size()) * m_byteNs;
    if (m_keepWrites) {
      written.append(bytes);
      writes.push_back({nowNs, std::string(bytes)});
    }
    if (onWrite) onWrite(std::string(bytes));
  }
  int OutBufferCount() const override {
    return m_byteNs ? static_cast<int>((OutputDrainNs() + m_byteNs - 1) / m_byteNs) : m_outCount;
  }
  void ClearOutBuffer() override {
    m_outCount = 0;
    m_busyUntilNs = m_loop.NowNs();
    ++clears;
  }
  int64_t OutputDrainNs() const override {
    if (m_byteNs) return std::max<int64_t>(m_busyUntilNs - m_loop.NowNs(), 0);
    return m_outCount > 0 ? platform::kNsPerMs : 0;
  }
  std::string Input() override {
    if (!m_open) throw platform::RuntimeError(serial::kErrPortNotOpen);
    if (m_readError) throw platform::RuntimeError(m_readError);
    std::string in;
    in.swap(m_input);
    return in;
  }
  int16_t CommEvent() const override { return m_commEvent; }
  bool CDHolding() const override { return m_open && m_carrier; }

  // Test side.
  // Bytes arriving on the line; lost while the port is closed.
  void Receive(const std::string& bytes) {
    if (!m_open || bytes.empty()) return;
    m_input.append(bytes, 0, m_inputRoom - std::min(m_input.size(), m_inputRoom));
    RaiseOnComm(serial::kComEvReceive);
  }
  void SetCarrier(bool on) {
    m_carrier = on;
    if (m_open) RaiseOnComm(serial::kComEvCD);
  }
  void FailOpenWith(int32_t n) { m_openError = n; }
  void FailWritesWith(int32_t n) { m_writeError = n; }
  void FailReadsWith(int32_t n) { m_readError = n; }
  // What OutBufferCount reports from now on; while it is above 0 the drain time reads a millisecond, so that
  // a wait for the buffer to empty wakes once a millisecond.
  void SetOutBufferCount(int n) { m_outCount = n; }
  // A port as a driver keeps it, for long runs: output takes its time at bitsPerSecond to leave (the
  // out-buffer count and drain time follow from it), no record of it is kept, and received bytes beyond the
  // driver's buffer are lost, so that memory stays bounded however long the run.
  void BehaveAsDriverAt(int bitsPerSecond) {
    m_byteNs = 10 * platform::kNsPerSecond / bitsPerSecond;
    m_keepWrites = false;
    m_inputRoom = serial::kBufferSize;
  }
  int Opens() const { return m_opens; }
  // Takes what was written since the last call.
  std::string TakeWritten() {
    std::string w;
    w.swap(written);
    return w;
  }

  struct Write {
    int64_t atNs;
    std::string bytes;
  };
  // Every write, as one string and one by one (none while behaving as a driver).
  std::string written;
  std::vector<Write> writes;
  // Lets a test answer what the engine writes, as a modem or a peer would.
  std::function<void(const std::string&)> onWrite;
  int clears = 0;

 private:
  platform::EventLoop& m_loop;
  int16_t m_port = serial::kDefaultCommPort;
  std::string m_settings = serial::kDefaultSettings;
  bool m_open = false;
  bool m_carrier = true;
  int m_outCount = 0;
  int m_opens = 0;
  int32_t m_openError = 0;
  int32_t m_writeError = 0;
  int32_t m_readError = 0;
  std::string m_input;
  bool m_keepWrites = true;
  size_t m_inputRoom = std::string::npos;  // unbounded but as a driver
  int64_t m_byteNs = 0;                    // line time of a byte; 0: output leaves at once
  int64_t m_busyUntilNs = 0;               // when what was written will have left
};

}  // namespace ondrel::testing
