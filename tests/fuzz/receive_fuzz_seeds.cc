// Prepares a run of the receive fuzz target in a directory: DIR/seeds gets the seed programs and DIR/corpus,
// where the fuzzer puts what it finds, is emptied. The seeds: a connected link receiving in-order, out of
// order, duplicate and damaged data frames, NAKs and enquiries, modem result lines, and a full send window;
// and a port on a device server, whose bytes come through the Telnet layer with malformed Telnet among them.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/receive_program.h"

using ondrel::fuzz::ProgramWriter;
namespace fuzz = ondrel::fuzz;

namespace {

// Option bits 0: the engine's defaults except ackDuplicates, which is on (bit 3 clear).
ProgramWriter Connected() {
  ProgramWriter w;
  w.Byte(0).Op(fuzz::kConnectDirect).Byte(1);
  return w;
}

ProgramWriter& DataFrame(ProgramWriter& w, uint8_t ack, uint8_t seq, const std::string& bytes,
                         uint8_t repeat = 0) {
  return w.Op(fuzz::kDataFrame).Byte(0).Byte(ack).Byte(seq).Byte(repeat).Counted(bytes);
}

std::vector<std::string> Seeds() {
  std::vector<std::string> seeds;
  {  // frames 0, 2, 1 with a DLE and DLE ETX in the data, then the delayed ACK and a GetPacket
    ProgramWriter w = Connected();
    DataFrame(w, 7, 0, "abc");
    DataFrame(w, 7, 2, std::string("a\x10\x03z", 4));
    DataFrame(w, 7, 1, "\x10\x10", 3);
    w.Op(fuzz::kAdvance).Byte(150).Op(fuzz::kGet).Op(fuzz::kGet);
    seeds.push_back(w.Program());
  }
  {  // a full window, a NAK, an ACK, a duplicate and a damaged frame
    ProgramWriter w = Connected();
    for (int i = 0; i < 4; ++i)
      w.Op(fuzz::kSend).Byte(7).Counted(std::string(200, static_cast<char>('a' + i)));
    w.Op(fuzz::kControlFrame).Byte(0).Byte(1).Byte(0);
    w.Op(fuzz::kControlFrame).Byte(0).Byte(0).Byte(2);
    DataFrame(w, 2, 0, "x");
    DataFrame(w, 2, 0, "x");
    w.Op(fuzz::kDamagedFrame).Byte(0).Byte(2).Byte(1).Counted("damaged").Byte(45);
    w.Op(fuzz::kJump).Byte(25).Op(fuzz::kDisconnect);
    seeds.push_back(w.Program());
  }
  {  // noise and text between frames, a frame split over deliveries, an enquiry
    ProgramWriter w = Connected();
    w.Op(fuzz::kDeliver).Counted("RING\r\nnoise\x16\x16\x09 junk");
    const std::string frame("\x16\x16\x07\x00\x00\x61\x62\x63\x10\x03\x1c\xa7", 12);
    w.Op(fuzz::kDeliver).Counted(frame.substr(0, 5)).Op(fuzz::kDeliver).Counted(frame.substr(5));
    w.Op(fuzz::kControlFrame).Byte(0).Byte(2).Byte(7).Op(fuzz::kAdvance).Byte(120).Op(fuzz::kGet);
    seeds.push_back(w.Program());
  }
  {  // dial-up: the modem's OK and CONNECT lines arrive during the waits, the peer answers the enquiry
    ProgramWriter w;
    w.Byte(0).Op(fuzz::kDeliverLater).Byte(20).Counted("OK\r\n");
    w.Op(fuzz::kDeliverLater).Byte(100).Counted("CONNECT 19200\r\n");
    w.Op(fuzz::kControlFrame).Byte(250).Byte(0).Byte(7);
    w.Op(fuzz::kConnectModem).Byte(0).Op(fuzz::kLaterCall).Byte(50).Byte(0).Op(fuzz::kCarrier).Byte(0);
    seeds.push_back(w.Program());
  }
  {  // a call arriving during a wait, Cancel, a long frame of 1024 bytes
    ProgramWriter w;
    w.Byte(1).Op(fuzz::kLaterCall).Byte(10).Byte(2).Op(fuzz::kConnectDirect).Byte(0);
    w.Op(fuzz::kCancel).Byte(5).Op(fuzz::kConnectDirect).Byte(0).Op(fuzz::kConnectDirect).Byte(1);
    DataFrame(w, 7, 0, std::string(128, '\x10'), 7);
    w.Op(fuzz::kSend).Byte(7).Counted(std::string(160, 'q'));
    seeds.push_back(w.Program());
  }
  {  // on a device server: frames full of IAC bytes, an IAC at the end of a delivery, an unknown option, the
     // carrier reported gone and back, an endless subnegotiation
    ProgramWriter w;
    w.Byte(16).Op(fuzz::kConnectDirect).Byte(1);
    DataFrame(w, 7, 0, std::string(40, '\xff'));
    w.Op(fuzz::kDeliver).Counted("ab\xff").Op(fuzz::kDeliver).Counted("\xff\xfb\x63\xff\xfd\x63");
    w.Op(fuzz::kDeliver).Counted(std::string("\xff\xfa\x2c\x6b\x08\xff\xf0", 7));
    w.Op(fuzz::kDeliver).Counted(std::string("\xff\xfa\x2c\x6b\x88\xff\xf0", 7));
    DataFrame(w, 7, 1, "\xff\x10\xff", 3);
    w.Op(fuzz::kDeliver).Counted("\xff\xfa\x2c\x6b" + std::string(200, 'x'));
    w.Op(fuzz::kAdvance).Byte(150).Op(fuzz::kGet).Op(fuzz::kGet);
    seeds.push_back(w.Program());
  }
  return seeds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: receive_fuzz_seeds RUN_DIR\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "seeds");
  std::filesystem::create_directories(dir / "corpus");
  int n = 0;
  for (const std::string& seed : Seeds()) {
    std::ofstream out(dir / "seeds" / ("seed-" + std::to_string(n++)), std::ios::binary);
    out << seed;
    if (!out) return 1;
  }
  return 0;
}
