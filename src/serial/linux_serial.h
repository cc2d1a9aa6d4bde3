// Line settings through Linux's termios2 interface, which takes any bit rate as a number. It lives in its own
// file because the kernel's termios headers clash with the C library's <termios.h>.
#pragma once

#include <cstdint>

namespace ondrel::serial::linux_tty {

// Puts the tty into raw 8N1 (no parity, 8 data bits, 1 stop bit) with RTS/CTS handshaking, the receiver on,
// modem control lines ignored for opening and reading, DTR dropped by the driver on the last close, reads
// returning at once with whatever is waiting, every byte passed through unchanged (no echo, no line editing,
// no signals, no CR/LF translation, no XON/XOFF, NUL kept), at bitsPerSecond. Returns false when the driver
// refuses the settings or keeps a rate more than 2% away from the one asked for (too far off for the far
// end's receiver).
bool SetRawLine(int fd, int32_t bitsPerSecond);

// The output rate the driver reports for the tty, or -1 when it cannot be read.
int32_t LineSpeed(int fd);

}  // namespace ondrel::serial::linux_tty
