// The Telnet byte layer and the com port client, without sockets: bytes in, data and answers out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "serial/com_port_client.h"
#include "serial/pty_support.h"
#include "serial/telnet.h"

namespace ondrel::serial {
namespace {

using namespace std::string_literals;
using testing::AllByteValues;

// What a decoder produced, as text: the data, and each other event on one line.
class Recorder final : public telnet::Decoder::Sink {
 public:
  void Data(const char* bytes, size_t size) override { data.append(bytes, size); }
  void Negotiation(uint8_t verb, uint8_t option) override { Event("neg " + Hex(verb) + " " + Hex(option)); }
  void Subnegotiation(std::string_view body) override {
    std::string text = "sb";
    for (char c : body) text += " " + Hex(static_cast<uint8_t>(c));
    Event(text);
  }
  void OverLong() override { Event("overlong"); }
  void Command(uint8_t command) override { Event("cmd " + Hex(command)); }

  std::string data;
  std::string events;

 private:
  static std::string Hex(uint8_t b) {
    char text[3];
    std::snprintf(text, sizeof text, "%02x", b);
    return text;
  }
  void Event(const std::string& text) {
    // Where in the data the event came, so that order is checked too.
    events += std::to_string(data.size()) + ":" + text + ";";
  }
};

TEST(TelnetDecoderTest, TakesEveryUnitWhereverTheNetworkCutsIt) {
  struct Case {
    const char* name;
    std::string wire;
    bool textMode;
    std::string data;
    std::string events;
  };
  const std::string longBody(telnet::kMaxSubnegotiation + 10, 'x');
  const std::vector<Case> cases = {
      {"plain data", "abc", false, "abc", ""},
      {"doubled IAC",
       "a\xff\xff"
       "b\xff\xff",
       false,
       "a\xff"
       "b\xff",
       ""},
      {"negotiation",
       "a\xff\xfb\x00"s
       "b\xff\xfe\x2c",
       false, "ab", "1:neg fb 00;2:neg fe 2c;"},
      {"subnegotiation, IAC in the body", "\xff\xfa\x2c\x6b\xff\xff\x00\xff\xf0z"s, false, "z",
       "0:sb 2c 6b ff 00;"},
      {"other commands",
       "\xff\xf1"
       "a\xff\xf9",
       false, "a", "0:cmd f1;1:cmd f9;"},
      {"text mode: CR NUL is CR, CR LF stays", "a\r\0b\r\nc\r\0"s, true, "a\rb\r\nc\r", ""},
      {"binary: NUL after CR is data", "a\r\0b"s, false, "a\r\0b"s, ""},
      {"over-long subnegotiation dropped to its end",
       "\xff\xfa" + longBody + "\xff\xff" + longBody + "\xff\xf0ok", false, "ok", "0:overlong;"},
      {"subnegotiation broken off by a command",
       "\xff\xfa\x2c\x01\xff\xfb\x03"
       "d",
       false, "d", "0:neg fb 03;"},
      {"IAC at the very end", "ab\xff", false, "ab", ""},
      // Subnegotiations of options never agreed are passed on and change nothing in the data after them:
      // compression markers (MCCP 2, and version 1's) made libtelnet inflate, or skip, the bytes that follow.
      {"a compression marker never agreed", "\xff\xfa\x56\xff\xf0line"s, false, "line", "0:sb 56;"},
      {"an old compression marker", "\xff\xfa\x56\xfb\xff\xf0line"s, false, "line", "0:sb 56 fb;"},
  };
  for (const Case& c : cases) {
    // Whole, then cut at every place, then byte by byte: always the same result.
    std::vector<std::vector<size_t>> cuttings = {{}};
    for (size_t at = 1; at < c.wire.size(); ++at) cuttings.push_back({at});
    std::vector<size_t> everyByte;
    for (size_t at = 1; at < c.wire.size(); ++at) everyByte.push_back(at);
    cuttings.push_back(everyByte);
    for (const auto& cuts : cuttings) {
      telnet::Decoder decoder;
      decoder.SetTextMode(c.textMode);
      Recorder out;
      size_t from = 0;
      for (size_t cut : cuts) {
        decoder.Feed(c.wire.data() + from, cut - from, out);
        from = cut;
      }
      decoder.Feed(c.wire.data() + from, c.wire.size() - from, out);
      const std::string where = std::string(c.name) + ", cut " + std::to_string(cuts.size()) + " times" +
                                (cuts.size() == 1 ? " at " + std::to_string(cuts[0]) : "");
      EXPECT_EQ(out.data, c.data) << where;
      EXPECT_EQ(out.events, c.events) << where;
    }
  }
}

TEST(TelnetDecoderTest, NoByteOfAnOverLongSubnegotiationReachesTheData) {
  // Past any buffer a decoder may have (libtelnet's holds 16 KB and passes the rest on as data), fed in the
  // pieces a socket read gives.
  for (size_t length : {telnet::kMaxSubnegotiation + 1, size_t{17000}, size_t{100000}}) {
    const std::string wire = "\xff\xfa\x2c"s + std::string(length, 'q') + "\xff\xf0ok";
    telnet::Decoder decoder;
    Recorder out;
    for (size_t at = 0; at < wire.size(); at += 4096) {
      decoder.Feed(wire.data() + at, std::min<size_t>(4096, wire.size() - at), out);
    }
    EXPECT_EQ(out.data, "ok") << length;
    EXPECT_EQ(out.events, "0:overlong;") << length;
  }
}

TEST(TelnetDecoderTest, EveryByteValueRoundTripsInBothModes) {
  const std::string bytes = AllByteValues(3) + "\r\r\0\xff"s;
  for (bool textMode : {false, true}) {
    std::string wire;
    telnet::AppendData(bytes, textMode, &wire);
    telnet::Decoder decoder;
    decoder.SetTextMode(textMode);
    Recorder out;
    decoder.Feed(wire.data(), wire.size(), out);
    EXPECT_EQ(out.data, bytes) << "text mode " << textMode;
    EXPECT_EQ(out.events, "");
    EXPECT_TRUE(decoder.AtBoundary());
  }
  std::string wire;
  telnet::AppendData("\xff\r", false, &wire);
  EXPECT_EQ(wire, "\xff\xff\r");
  wire.clear();
  telnet::AppendData("\xff\r", true, &wire);
  EXPECT_EQ(wire, "\xff\xff\r\0"s);
  wire.clear();
  telnet::AppendSubnegotiation(44, "\x01\x00\x00\xff\xff"s, &wire);
  EXPECT_EQ(wire, "\xff\xfa\x2c\x01\x00\x00\xff\xff\xff\xff\xff\xf0"s);
}

TEST(TelnetDecoderTest, KnowsWhenAUnitIsCutInTwo) {
  struct Case {
    std::string wire;
    bool atBoundary;
  };
  const std::vector<Case> cases = {
      {"ab", true},
      {"a\xff", false},
      {"\xff\xff", true},
      {"\xff\xfb", false},
      {"\xff\xfb\x01", true},
      {"\xff\xfa\x2c\x01", false},
      {"\xff\xfa\x2c\xff", false},
      {"\xff\xfa\x2c\x01\xff\xf0", true},
  };
  for (const Case& c : cases) {
    telnet::Decoder decoder;
    Recorder out;
    decoder.Feed(c.wire.data(), c.wire.size(), out);
    EXPECT_EQ(decoder.AtBoundary(), c.atBoundary) << ::testing::PrintToString(c.wire);
  }
}

// The opening of Debian's ser2net for an RFC 2217 accepter.
const std::string kServerOpening =
    "\xff\xfb\x03\xff\xfd\x03\xff\xfb\x01\xff\xfe\x01\xff\xfd\x00\xff\xfb\x00\xff\xfd\x2c"s;

std::string Sub(const std::string& body) {
  std::string out;
  telnet::AppendSubnegotiation(44, body, &out);
  return out;
}

std::string Acks(uint32_t speed, uint8_t dataSize = 8, uint8_t parity = 1, uint8_t stop = 1) {
  const std::string rate = {static_cast<char>(speed >> 24), static_cast<char>(speed >> 16),
                            static_cast<char>(speed >> 8), static_cast<char>(speed)};
  return Sub("\x65" + rate) + Sub("\x66"s + static_cast<char>(dataSize)) +
         Sub("\x67"s + static_cast<char>(parity)) + Sub("\x68"s + static_cast<char>(stop)) + Sub("\x69\x03");
}

struct Exchange {
  std::string data;
  std::string answer;
};

Exchange Feed(ComPortClient& client, const std::string& wire) {
  Exchange e;
  client.Receive(wire.data(), wire.size(), &e.data, &e.answer);
  return e;
}

TEST(ComPortClientTest, NegotiatesAndSetsTheLineUpAsAServerExpects) {
  ComPortClient client;
  std::string opening;
  client.Start(65535, &opening);
  EXPECT_EQ(opening, "\xff\xfb\x00\xff\xfd\x00\xff\xfb\x2c"s)
      << "WILL BINARY, DO BINARY, WILL COM-PORT-OPTION";

  Exchange e = Feed(client, kServerOpening);
  // SGA accepted both ways, echo refused; BINARY and the com port option were asked for, so their agreement
  // gets no answer; then the settings.
  const std::string expected = "\xff\xfd\x03\xff\xfb\x03\xff\xfe\x01"s +
                               Sub("\x01\x00\x00\xff\xff"s) +  // 65535, its 0xFF bytes doubled on the wire
                               Sub("\x02\x08") + Sub("\x03\x01") + Sub("\x04\x01") + Sub("\x05\x03") +
                               Sub("\x05\x08") + Sub("\x05\x0b") + Sub("\x0a\x00"s) + Sub("\x0b\x88") +
                               Sub("\x0c\x03");
  EXPECT_EQ(e.answer, expected);
  EXPECT_FALSE(client.Ready());
  e = Feed(client, Acks(65535) + "line bytes");
  EXPECT_TRUE(client.Ready());
  EXPECT_FALSE(client.Refused());
  EXPECT_EQ(e.data, "line bytes");
  EXPECT_EQ(e.answer, "");
  EXPECT_TRUE(client.BinaryOut());
}

TEST(ComPortClientTest, SettingsTheServerDoesNotTakeAreRefused) {
  struct Case {
    const char* name;
    std::string acks;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"as asked", Acks(19200), false},
      {"speed 1% off", Acks(19392), false},
      {"speed 5% off", Acks(18240), true},
      {"other speed", Acks(9600), true},
      {"7 data bits", Acks(19200, 7), true},
      {"even parity", Acks(19200, 8, 3), true},
      {"2 stop bits", Acks(19200, 8, 1, 2), true},
  };
  for (const Case& c : cases) {
    ComPortClient client;
    std::string opening;
    client.Start(19200, &opening);
    Feed(client, kServerOpening);
    Feed(client, c.acks);
    EXPECT_EQ(client.Refused(), c.refused) << c.name;
    EXPECT_EQ(client.Ready(), !c.refused) << c.name;
  }
}

TEST(ComPortClientTest, ModemStateReportsGiveTheCarrierAndItsChanges) {
  ComPortClient client;
  std::string opening;
  client.Start(19200, &opening);
  Feed(client, kServerOpening + Acks(19200));
  EXPECT_FALSE(client.CarrierKnown());
  struct Step {
    uint8_t state;
    bool carrier;
    bool changed;
  };
  // Before the first report the carrier counts as present, so a first report with it is no change.
  const Step steps[] = {{0x80, true, false},
                        {0x90, true, false},
                        {0x08, false, true},
                        {0x00, false, false},
                        {0x88, true, true}};
  for (const Step& s : steps) {
    Exchange e = Feed(client, "a" + Sub("\x6b"s + static_cast<char>(s.state)) + "b");
    EXPECT_EQ(e.data, "ab");
    EXPECT_TRUE(client.CarrierKnown());
    EXPECT_EQ(client.Carrier(), s.carrier) << int{s.state};
    EXPECT_EQ(client.TakeCarrierChange(), s.changed) << int{s.state};
    EXPECT_FALSE(client.TakeCarrierChange());
  }
  Feed(client, Sub("\x6c"));
  EXPECT_TRUE(client.Suspended());
  Feed(client, Sub("\x6d"));
  EXPECT_FALSE(client.Suspended());
}

TEST(ComPortClientTest, AServerThatMisbehavesIsAnsweredBoundedlyOrCutOff) {
  auto ready = [] {
    ComPortClient client;
    std::string opening;
    client.Start(19200, &opening);
    Feed(client, kServerOpening + Acks(19200));
    return client;
  };
  {  // unknown options are refused once, whatever is asked again
    ComPortClient client = ready();
    Exchange e = Feed(client, "\xff\xfb\x63\xff\xfd\x63x\xff\xfb\x63\xff\xfd\x63\xff\xfb\x63y");
    EXPECT_EQ(e.answer, "\xff\xfe\x63\xff\xfc\x63");
    EXPECT_EQ(e.data, "xy");
    EXPECT_FALSE(client.Broken());
  }
  {  // a server that turns an option on and off for ever is taken to be looping
    ComPortClient client = ready();
    std::string flood;
    for (int i = 0; i < kMaxNegotiations; ++i) flood += "\xff\xfc\x00\xff\xfb\x00"s;
    Exchange e = Feed(client, flood);
    EXPECT_TRUE(client.Broken());
    EXPECT_LE(e.answer.size(), size_t{3} * (kMaxNegotiations + 1));
  }
  {  // a subnegotiation that never ends
    ComPortClient client = ready();
    Feed(client, "\xff\xfa\x2c\x6b" + std::string(1000, '\x80'));
    EXPECT_TRUE(client.Broken());
  }
  {  // a speed acknowledgement of the wrong length
    ComPortClient client;
    std::string opening;
    client.Start(19200, &opening);
    Feed(client, kServerOpening + Sub("\x65\x00\x4b"s));
    EXPECT_TRUE(client.Broken());
    EXPECT_FALSE(client.Ready());
  }
  {  // a server that is no com port server
    ComPortClient client;
    std::string opening;
    client.Start(19200, &opening);
    Feed(client, "\xff\xfc\x2c\xff\xfe\x2c");
    EXPECT_TRUE(client.ComPortDeclined());
  }
}

TEST(ComPortClientTest, WithoutBinaryAgreedCarriageReturnsTravelAsTelnetText) {
  ComPortClient client;
  std::string opening;
  client.Start(19200, &opening);
  Exchange e = Feed(client, "\xff\xfe\x00\xff\xfc\x00\xff\xfd\x2c"s + Acks(19200) + "a\r\0b"s);
  EXPECT_TRUE(client.Ready());
  EXPECT_EQ(e.data, "a\rb");
  EXPECT_FALSE(client.BinaryOut());
  std::string out;
  client.AppendData("x\r\xff", &out);
  EXPECT_EQ(out, "x\r\0\xff\xff"s);
}

}  // namespace
}  // namespace ondrel::serial
