// A scripted serial control for engine tests: records every write, lets a test feed received bytes and move
// the carrier, and can be told to fail.
#pragma once

#include <functional>
#include <string>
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
    // The scripted open error is checked before the already-open check, so FailOpenWith makes
    // every open fail, even a second one; m_opens counts only the opens that succeed.
    if (open && m_openError) throw platform::RuntimeError(m_openError);
    if (open && m_open) throw platform::RuntimeError(serial::kErrPortAlreadyOpen);
    m_open = open;
    if (open) ++m_opens;
  }
  bool PortOpen() const override { return m_open; }
  void Output(std::string_view bytes) override {
    if (!m_open) throw platform::RuntimeError(serial::kErrPortNotOpen);
    // A closed port throws before the scripted write error is checked, and a failing write is not
    // recorded at all.
    if (m_writeError) throw platform::RuntimeError(m_writeError);
    written.append(bytes);
    writes.push_back({m_loop.NowNs(), std::string(bytes)});
    // The hook runs after the write is recorded, so a reply it feeds through Receive comes after
    // this write in the test's records.
    if (onWrite) onWrite(std::string(bytes));
  }
  int OutBufferCount() const override { return m_outCount; }
  void ClearOutBuffer() override {
    m_outCount = 0;
    ++clears;
  }
  // The drain time is one millisecond while SetOutBufferCount holds a count above zero, and zero
  // once ClearOutBuffer resets it.
  int64_t OutputDrainNs() const override { return m_outCount > 0 ? platform::kNsPerMs : 0; }
  std::string Input() override {
    // A scripted read error throws before the swap, so received bytes stay queued for the next
    // successful read.
    if (m_readError) throw platform::RuntimeError(m_readError);
    std::string in;
    in.swap(m_input);
    return in;
  }
  int16_t CommEvent() const override { return m_commEvent; }
  bool CDHolding() const override { return m_carrier; }

  // Test side.
  void Receive(const std::string& bytes) {
    // The bytes are appended before the event is raised, so a handler that calls Input on that
    // event gets them.
    m_input += bytes;
    RaiseOnComm(serial::kComEvReceive);
  }
  void SetCarrier(bool on) {
    m_carrier = on;
    RaiseOnComm(serial::kComEvCD);
  }
  void FailOpenWith(int32_t n) { m_openError = n; }
  void FailWritesWith(int32_t n) { m_writeError = n; }
  void FailReadsWith(int32_t n) { m_readError = n; }
  void SetOutBufferCount(int n) { m_outCount = n; }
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
  // TakeWritten empties this, while writes keeps every write with its event loop time.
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
  // The carrier starts held, so a test drops it with SetCarrier(false).
  bool m_carrier = true;
  int m_outCount = 0;
  int m_opens = 0;
  // Zero means no failure, because the checks only throw on a nonzero code.
  int32_t m_openError = 0;
  int32_t m_writeError = 0;
  int32_t m_readError = 0;
  std::string m_input;
};

}  // namespace ondrel::testing
