#!/usr/bin/env python3
"""A small RFC 2217 server in front of a pseudo-terminal, with a carrier line the test drives.

    rfc2217_server.py DEVICE

It listens on a free port of 127.0.0.1 and prints "ready <port>" once it does, serves one client at a time
with python3-serial's serial.rfc2217.PortManager, and forwards bytes between the client and DEVICE. A
pseudo-terminal has no modem lines, so the lines it reports are made up: CTS and DSR on, and the carrier on
until SIGUSR1 drops it (SIGUSR2 raises it again); each change is reported to the client as a modem-state
notification, as a device server does when a modem hangs up. SIGTERM ends it.
"""
import select
import signal
import socket
import sys

import serial
import serial.rfc2217


class Connection:
    """The client's socket as PortManager writes to it."""

    def __init__(self, sock):
        self.sock = sock

    def write(self, data):
        self.sock.sendall(data)


class Line(serial.Serial):
    """The pty as a serial port whose modem lines the test sets."""

    carrier = True

    @property
    def cd(self):
        return Line.carrier

    @property
    def cts(self):
        return True

    @property
    def dsr(self):
        return True

    @property
    def ri(self):
        return False

    # A pty has no DTR or RTS to drive.
    def _update_dtr_state(self):
        pass

    def _update_rts_state(self):
        pass


def main():
    device = sys.argv[1]
    port = Line(device, baudrate=19200, timeout=0)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)

    def set_carrier(value):
        Line.carrier = value

    signal.signal(signal.SIGUSR1, lambda *_: set_carrier(False))
    signal.signal(signal.SIGUSR2, lambda *_: set_carrier(True))
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print("ready %d" % listener.getsockname()[1], flush=True)

    while True:
        client, _ = listener.accept()
        client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        manager = serial.rfc2217.PortManager(port, Connection(client))
        try:
            while True:
                ready, _, _ = select.select([client, port.fileno()], [], [], 0.05)
                manager.check_modem_lines()
                if client in ready:
                    data = client.recv(4096)
                    if not data:
                        break
                    port.write(b"".join(manager.filter(data)))
                if port.fileno() in ready:
                    data = port.read(4096)
                    if data:
                        client.sendall(b"".join(manager.escape(data)))
        except (OSError, serial.SerialException):
            pass
        client.close()


if __name__ == "__main__":
    main()
