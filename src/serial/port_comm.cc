#include "serial/port_comm.h"

#include "platform/automation/values.h"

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
  const PortTarget target = m_map.Target(m_port);
  // A file that is meant as a port entry says what is wrong with it: opened as a device, it would only be
  // "not a terminal device".
  if (target.kind == PortTarget::Kind::kBadEntry) {
    throw platform::RuntimeError(kErrInvalidPort, target.path + ": " + target.problem);
  }
  m_active = target.kind == PortTarget::Kind::kNetwork ? static_cast<CommControl*>(&m_net)
                                                       : static_cast<CommControl*>(&m_tty);
  m_active->SetCommPort(m_port);
  m_active->SetSettings(m_settings);
  m_active->SetPortOpen(true);
}

}  // namespace ondrel::serial
