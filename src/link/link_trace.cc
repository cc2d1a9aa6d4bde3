/*
 * Turns what an engine writes and reads into one-line trace text and writes it to a file.
 * DescribeBytes treats bytes as a frame when they start with two SYN bytes and names the frame by
 * its fourth byte; anything else is quoted text. FileTrace's Sent, Received, BrokenReceived,
 * TextReceived and the layer calls build on it, and Line stamps each with the seconds since the
 * trace opened, read from the event loop's clock. When frames is false every per-frame call
 * returns at once and only WriteCounters writes. Open is the only way to make a FileTrace, and the
 * destructor closes the file.
 */
#include "link/link_trace.h"

#include <cerrno>
#include <cstring>

#include "link/frames.h"
#include "link/frmOnd.h"

namespace ondrel::link {

namespace {

// Control characters and bytes above 126 as \r, \n or \xHH, quotes and backslashes escaped, so that a trace
// line stays one line whatever the modem or the noise sent.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  // Reading each byte as unsigned char makes bytes above 127 compare as 128 to 255 rather than as
  // negative values, so they take the \xHH branch.
  for (unsigned char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c > 0x7E) {
      // Five chars hold a backslash, x, two hex digits and the terminating NUL: byte 0x07 becomes
      // \x07.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Anything not starting with two SYN bytes, a lone SYN included, is traced as text.
bool IsFrame(std::string_view bytes) {
  return bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == kSYN &&
         static_cast<uint8_t>(bytes[1]) == kSYN;
}

}  // namespace

std::string DescribeBytes(std::string_view bytes) {
  if (!IsFrame(bytes)) return "TEXT " + Quoted(bytes);
  // Control frame: SYN SYN ack type crc crc; data frame: SYN SYN ack NUL seq data DLE ETX crc crc.
  if (bytes.size() < 6) return "FRAGMENT len " + std::to_string(bytes.size());
  // The ack byte sits at the same place in every frame type; only data frames carry a sequence
  // byte after the type.
  const unsigned ack = static_cast<uint8_t>(bytes[2]);
  const uint8_t type = static_cast<uint8_t>(bytes[3]);
  switch (type) {
    case kNUL: {
      // Nine bytes is the shortest data frame the layout allows: five header bytes, DLE ETX and
      // two check bytes, with no data between them.
      if (bytes.size() < 9) return "FRAGMENT len " + std::to_string(bytes.size());
      const unsigned seq = static_cast<uint8_t>(bytes[4]);
      return "DATA seq " + std::to_string(seq) + " ack " + std::to_string(ack) + " len " +
             std::to_string(DataLength(bytes));
    }
    case kACK:
      return "ACK ack " + std::to_string(ack) + " len 0";
    case kNAK:
      return "NAK ack " + std::to_string(ack) + " len 0";
    case kENQ:
      return "ENQ ack " + std::to_string(ack) + " len 0";
    default:
      return "TYPE " + std::to_string(type) + " ack " + std::to_string(ack) + " len " +
             std::to_string(bytes.size());
  }
}

std::string CountersLine(const EngineCounters& c) {
  // The total counts the exact protocol's frames only; the link layer's frames are not added in.
  const uint64_t framesSent = c.dataFramesSent + c.retransmissions + c.acksSent + c.naksSent + c.enqsSent;
  std::string line = "counters";
  auto add = [&line](const char* name, uint64_t value) {
    line += ' ';
    line += name;
    line += ' ';
    line += std::to_string(value);
  };
  add("frames-sent", framesSent);
  add("frames-received", c.framesReceived);
  add("data-sent", c.dataFramesSent);
  add("retransmit-timeout", c.retransmissionsByTimeout);
  add("retransmit-nak", c.retransmissionsByNak);
  add("nak-sent", c.naksSent);
  add("ack-sent", c.acksSent);
  add("enq-sent", c.enqsSent);
  add("enq-received", c.enqsReceived);
  add("damaged", c.badFrames);
  add("delivered", c.packetsDelivered);
  add("held-for-queue", c.framesHeldForQueue);
  add("peer-restarts", c.peerRestarts);
  add("abandoned", c.packetsAbandoned);
  // The link layer's, once it has said anything.
  if (c.layerOffers + c.layerDataFramesSent + c.layerAcksSent + c.layerAcksReceived + c.layerFramesDamaged > 0) {
    add("layer-offers", c.layerOffers);
    add("layer-links", c.layerLinks);
    add("layer-data-sent", c.layerDataFramesSent);
    add("layer-resent", c.layerFramesResent);
    add("layer-ack-sent", c.layerAcksSent);
    add("layer-ack-received", c.layerAcksReceived);
    add("layer-repaired", c.layerBytesRepaired);
    add("layer-peer-repaired", c.layerPeerBytesRepaired);
    add("layer-damaged", c.layerFramesDamaged);
    add("layer-stale", c.layerFramesStale);
  }
  return line;
}

std::unique_ptr<FileTrace> FileTrace::Open(const std::string& path, const platform::EventLoop& loop,
                                           bool frames, std::string* error) {
  // The e asks the C library to close the descriptor on exec, where it supports that flag.
  std::FILE* file = std::fopen(path.c_str(), "we");
  if (!file) {
    if (error) *error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  // Line by line, so that a trace can be followed while the link runs and survives a killed server.
  std::setvbuf(file, nullptr, _IOLBF, 0);
  return std::unique_ptr<FileTrace>(new FileTrace(file, loop, frames));
}

FileTrace::FileTrace(std::FILE* file, const platform::EventLoop& loop, bool frames)
    : m_file(file), m_loop(loop), m_frames(frames), m_startNs(loop.NowNs()) {}

FileTrace::~FileTrace() {
  std::fclose(m_file);
}

void FileTrace::Line(char direction, const std::string& text) {
  // Nanoseconds since the trace opened, printed with six decimals: 4,315,000 ns shows as 0.004315.
  const double seconds = static_cast<double>(m_loop.NowNs() - m_startNs) / 1e9;
  std::fprintf(m_file, "%.6f %c %s\n", seconds, direction, text.c_str());
}

void FileTrace::Sent(std::string_view bytes, Resend resend) {
  if (!m_frames) return;
  std::string text = DescribeBytes(bytes);
  // Frames this end writes get "check good" so their lines read like received ones; text gets no
  // such suffix.
  if (IsFrame(bytes)) text += " check good";
  if (resend == Resend::kTimeout) text += " retransmit timeout";
  if (resend == Resend::kNak) text += " retransmit nak";
  Line('>', text);
}

void FileTrace::Received(std::string_view frame, bool checkGood) {
  if (!m_frames) return;
  Line('<', DescribeBytes(frame) + (checkGood ? " check good" : " check bad"));
}

void FileTrace::BrokenReceived(std::string_view frameSoFar) {
  if (!m_frames) return;
  Line('<', "BROKEN len " + std::to_string(frameSoFar.size()) + " check bad");
}

void FileTrace::TextReceived(std::string_view line) {
  if (!m_frames) return;
  // Only one trailing carriage return is removed; a line left empty after that writes nothing.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return;
  Line('<', "TEXT " + Quoted(line));
}

void FileTrace::LayerSent(std::string_view description) {
  if (m_frames) Line('>', std::string(description));
}

void FileTrace::LayerReceived(std::string_view description) {
  if (m_frames) Line('<', std::string(description));
}

void FileTrace::WriteCounters(const EngineCounters& counters) {
  // Written whether or not frames is set, with no time or direction, so a counters-only trace
  // holds just this line.
  std::fprintf(m_file, "%s\n", CountersLine(counters).c_str());
  std::fflush(m_file);
}

}  // namespace ondrel::link
