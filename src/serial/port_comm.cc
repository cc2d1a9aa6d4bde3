#include "serial/port_comm.h"

namespace ondrel::serial {

PortComm::PortComm(platform::EventLoop& loop, PortMap map, NetCommOptions netOptions)
    : m_map(map), m_tty(loop, map), m_net(loop, map, netOptions), m_active(&m_tty) {
  m_tty.SetOnComm([this] { RaiseOnComm(m_tty.CommEvent()); });
  m_net.SetOnComm([this] { RaiseOnComm(m_net.CommEvent()); });
}

void PortComm::SetPortOpen(bool open) {
  if (!open) {
    m_active->SetPortOpen(false);
    return;
  }
  if (m_active->PortOpen()) m_active->SetPortOpen(true);  // raises that it is open already
  m_active = m_map.Target(m_port).kind == PortTarget::Kind::kNetwork ? static_cast<CommControl*>(&m_net)
                                                                     : static_cast<CommControl*>(&m_tty);
  m_active->SetCommPort(m_port);
  m_active->SetSettings(m_settings);
  m_active->SetPortOpen(true);
}

}  // namespace ondrel::serial
