// The serial control for a port number, whatever the port directory says it is: a local device (the termios
// control) or a port on a serial device server (the network control). The choice is made at each opening, so
// that a changed entry takes effect at the next link, as a changed port number does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/runtime/event_loop.h"
#include "serial/comm_control.h"
#include "serial/net_comm.h"
#include "serial/port_map.h"
#include "serial/termios_comm.h"

namespace ondrel::serial {

class PortComm final : public CommControl {
 public:
  explicit PortComm(platform::EventLoop& loop, PortMap map = PortMap::FromEnvironment(),
                    NetCommOptions netOptions = {});
  PortComm(const PortComm&) = delete;
  PortComm& operator=(const PortComm&) = delete;

  void SetCommPort(int16_t port) override { m_port = port; }
  int16_t CommPort() const override { return m_port; }
  void SetSettings(const std::string& settings) override { m_settings = settings; }
  std::string Settings() const override { return m_settings; }
  void SetPortOpen(bool open) override;
  bool PortOpen() const override { return m_active->PortOpen(); }
  void Output(std::string_view bytes) override { m_active->Output(bytes); }
  int OutBufferCount() const override { return m_active->OutBufferCount(); }
  void ClearOutBuffer() override { m_active->ClearOutBuffer(); }
  int64_t OutputDrainNs() const override { return m_active->OutputDrainNs(); }
  std::string Input() override { return m_active->Input(); }
  void HoldInput(int64_t ns) override { m_active->HoldInput(ns); }
  int16_t CommEvent() const override { return m_commEvent; }
  bool CDHolding() const override { return m_active->CDHolding(); }

  // Whether the open port (or the last one opened) is on a device server.
  bool OnNetwork() const { return m_active == &m_net; }

 private:
  PortMap m_map;
  int16_t m_port = kDefaultCommPort;
  std::string m_settings = kDefaultSettings;
  TermiosComm m_tty;
  NetComm m_net;
  CommControl* m_active;
};

}  // namespace ondrel::serial
