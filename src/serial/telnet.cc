#include "serial/telnet.h"

#include <cstring>

namespace ondrel::serial::telnet {

namespace {

constexpr char kCR = '\r';
constexpr char kNUL = '\0';

// The first byte at or after p that ends a plain data run: an IAC, and in text mode a CR.
const char* RunEnd(const char* p, const char* end, bool textMode) {
  if (!textMode) {
    const void* iac = std::memchr(p, kIAC, static_cast<size_t>(end - p));
    return iac ? static_cast<const char*>(iac) : end;
  }
  for (; p < end; ++p) {
    if (static_cast<uint8_t>(*p) == kIAC || *p == kCR) return p;
  }
  return end;
}

}  // namespace

void Decoder::Reset() {
  m_state = State::kData;
  m_verb = 0;
  m_body.clear();
}

void Decoder::Feed(const char* bytes, size_t size, Sink& sink) {
  const char* p = bytes;
  const char* const end = bytes + size;
  while (p < end) {
    const uint8_t b = static_cast<uint8_t>(*p);
    switch (m_state) {
      case State::kData: {
        const char* runEnd = RunEnd(p, end, m_textMode);
        if (runEnd > p) sink.Data(p, static_cast<size_t>(runEnd - p));
        p = runEnd;
        if (p == end) break;
        if (static_cast<uint8_t>(*p) == kIAC) {
          m_state = State::kIac;
        } else {  // CR in text mode: the data byte, and a NUL may follow that is not
          sink.Data(p, 1);
          m_state = State::kCr;
        }
        ++p;
        break;
      }
      case State::kCr:
        m_state = State::kData;
        if (b == 0) ++p;  // CR NUL is a bare CR; CR LF and anything else keep the byte
        break;
      case State::kIac:
        ++p;
        if (b == kIAC) {
          sink.Data(p - 1, 1);
          m_state = State::kData;
        } else if (b >= kWILL && b <= kDONT) {
          m_verb = b;
          m_state = State::kVerb;
        } else if (b == kSB) {
          m_body.clear();
          m_state = State::kSb;
        } else {
          sink.Command(b);
          m_state = State::kData;
        }
        break;
      case State::kVerb:
        ++p;
        m_state = State::kData;
        sink.Negotiation(m_verb, b);
        break;
      case State::kSb:
        ++p;
        if (b == kIAC) {
          m_state = State::kSbIac;
        } else if (m_body.size() < kMaxSubnegotiation) {
          m_body.push_back(static_cast<char>(b));
        } else {
          m_body.clear();
          m_state = State::kSbDrop;
          sink.OverLong();
        }
        break;
      case State::kSbIac:
        ++p;
        if (b == kSE) {
          m_state = State::kData;
          std::string body;
          body.swap(m_body);
          sink.Subnegotiation(body);
        } else if (b == kIAC && m_body.size() < kMaxSubnegotiation) {
          m_body.push_back(static_cast<char>(kIAC));
          m_state = State::kSb;
        } else if (b == kIAC) {
          m_body.clear();
          m_state = State::kSbDrop;
          sink.OverLong();
        } else {
          // IAC followed by anything but IAC or SE inside a subnegotiation breaks the format; a sender that
          // lost track gets its subnegotiation ended here, and the command byte is read as a command.
          m_state = State::kIac;
          m_body.clear();
          --p;
        }
        break;
      case State::kSbDrop:
        ++p;
        if (b == kIAC) m_state = State::kSbDropIac;
        break;
      case State::kSbDropIac:
        ++p;
        m_state = b == kSE ? State::kData : State::kSbDrop;
        break;
    }
  }
}

void AppendData(std::string_view bytes, bool textMode, std::string* out) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p < end) {
    const char* runEnd = RunEnd(p, end, textMode);
    out->append(p, static_cast<size_t>(runEnd - p));
    if (runEnd == end) break;
    out->push_back(*runEnd);
    out->push_back(*runEnd == kCR ? kNUL : static_cast<char>(kIAC));
    p = runEnd + 1;
  }
}

void AppendNegotiation(uint8_t verb, uint8_t option, std::string* out) {
  out->push_back(static_cast<char>(kIAC));
  out->push_back(static_cast<char>(verb));
  out->push_back(static_cast<char>(option));
}

void AppendSubnegotiation(uint8_t option, std::string_view body, std::string* out) {
  out->push_back(static_cast<char>(kIAC));
  out->push_back(static_cast<char>(kSB));
  out->push_back(static_cast<char>(option));
  AppendData(body, false, out);
  out->push_back(static_cast<char>(kIAC));
  out->push_back(static_cast<char>(kSE));
}

}  // namespace ondrel::serial::telnet
