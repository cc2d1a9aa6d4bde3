// The file protocol's messages: SHA-256 against published vectors, headers that round-trip or are refused as
// malformed, and the names a receiver refuses.
#include "cli/file_protocol.h"

#include <gtest/gtest.h>

namespace ondrel::cli {
namespace {

// Each vector is hashed twice, once whole and once in transfer-sized pieces, and both digests must
// match the expected one.
TEST(Sha256, PublishedVectors) {
  const struct {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    Sha256 whole;
    whole.Update(c.input);
    EXPECT_EQ(Hex(whole.Digest()), c.digest);
    // Fed in the pieces a transfer uses (1023 bytes each) it gives the same digest.
    Sha256 pieces;
    // The empty input makes no Update call at all, which checks the digest of a hasher that was
    // never fed. The million-byte input goes in as 977 full pieces and a last piece of 529 bytes.
    for (size_t at = 0; at < c.input.size(); at += kDataPerPacket) {
      pieces.Update(std::string_view(c.input).substr(at, kDataPerPacket));
    }
    EXPECT_EQ(Hex(pieces.Digest()), c.digest);
  }
}

TEST(FileHeader, RoundTripsEveryField) {
  FileHeader h;
  // Every byte of the size differs, so a byte-order slip in the encoder or the decoder shows up as
  // a mismatch.
  h.size = 0x0123456789ABCDEFull;
  h.mode = 0640;
  h.mtimeSeconds = -12345678901;  // before 1970
  h.mtimeNanoseconds = 999999999;
  // A name of the longest allowed length makes the largest header, which must still fit in
  // kMaxPacket.
  h.name = std::string(kMaxNameLength, 'n');
  const std::string packet = EncodeHeader(h);
  EXPECT_LE(packet.size(), kMaxPacket);
  auto back = DecodeHeader(packet);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->size, h.size);
  EXPECT_EQ(back->mode, h.mode);
  EXPECT_EQ(back->mtimeSeconds, h.mtimeSeconds);
  EXPECT_EQ(back->mtimeNanoseconds, h.mtimeNanoseconds);
  EXPECT_EQ(back->name, h.name);
}

TEST(FileHeader, MalformedHeadersAreRefused) {
  FileHeader h;
  h.name = "x";
  const std::string good = EncodeHeader(h);
  std::string wrongVersion = good;
  // Only byte 1 changes, so the refusal comes from the version check alone.
  wrongVersion[1] = 2;
  std::string badNanoseconds = good;
  // The nanoseconds field is set one past the largest valid value, 999999999.
  badNanoseconds[22] = '\x3B';  // 0x3B9ACA00 = 1e9
  badNanoseconds[23] = '\x9A';
  badNanoseconds[24] = '\xCA';
  badNanoseconds[25] = '\x00';
  // The packets refused: empty, a single byte, cut one byte short of the 26 bytes a header with an
  // empty name needs, a replaced first byte, the wrong version, and the out-of-range nanoseconds.
  for (const std::string& p : {std::string(), std::string("F"), good.substr(0, 25),
                               std::string("D") + good.substr(1), wrongVersion, badNanoseconds}) {
    EXPECT_FALSE(DecodeHeader(p).has_value()) << Hex(p);
  }
  // A header with an empty name is well formed; the name check refuses it.
  EXPECT_TRUE(DecodeHeader(good.substr(0, 26)).has_value());
}

// NameProblem returns an empty string for an accepted name and a reason otherwise; the name is
// printed in hex on failure, so control bytes stay readable.
TEST(FileNames, OnlyPlainNamesInTheFolderAreAccepted) {
  const struct {
    std::string name;
    const char* problem;
  } cases[] = {
      {"report.pdf", ""},
      {".hidden", ""},
      {"...", ""},
      {"a name with spaces & \xC3\xA9", ""},
      {std::string(255, 'x'), ""},
      {"", "empty name"},
      {std::string(256, 'x'), "name longer than 255 bytes"},
      {".", "name is a directory reference"},
      {"..", "name is a directory reference"},
      {"/etc/passwd", "absolute path"},
      {"../up", "name holds a path"},
      {"sub/file", "name holds a path"},
      {"trailing/", "name holds a path"},
      {"bell\x07", "name holds control characters"},
      {"new\nline", "name holds control characters"},
      {std::string("nul\0byte", 8), "name holds control characters"},
      {"del\x7F", "name holds control characters"},
      // C1 controls, which a terminal acts on too: U+009B (CSI) in UTF-8, and the raw byte, alone or after
      // text; UTF-8 characters whose continuation bytes fall in 0x80 to 0x9F are no controls.
      {"csi\xC2\x9B"
       "2J",
       "name holds control characters"},
      {"\xC2\x80", "name holds control characters"},
      {"\x9B"
       "2J",
       "name holds control characters"},
      {"raw\x9B"
       "2J",
       "name holds control characters"},
      {"\xC3\xA9\x9B", "name holds control characters"},
      {"\xE2\x82\xAC\x85", "name holds control characters"},
      {"\xC4\x81\xE2\x80\x9C\xF0\x9F\x98\x80", ""},  // a-macron, a left quote, an emoji
      {"latin1 caf\xE9", ""},
  };
  // Each name is checked against its expected reason, or against the empty string when it must be
  // accepted.
  for (const auto& c : cases) EXPECT_EQ(NameProblem(c.name), c.problem) << Hex(c.name);
}

// Escaped writes control bytes, including C1 controls, as \xNN and leaves valid UTF-8 text alone.
// The backslash is escaped too, as \x5C, so an escape in the output cannot be mistaken for text
// the other end sent.
TEST(FileNames, TextFromTheOtherEndIsEscapedForTheTerminal) {
  const struct {
    std::string text;
    const char* shown;
  } cases[] = {
      {"plain text, caf\xC3\xA9", "plain text, caf\xC3\xA9"},
      {"\x1B]0;title\x07\x1B[2J", "\\x1B]0;title\\x07\\x1B[2J"},
      {"csi\xC2\x9B"
       "2J raw\x9B"
       "2J",
       "csi\\xC2\\x9B2J raw\\x9B2J"},
      {"back\\slash", "back\\x5Cslash"},
      {std::string("nul\0", 4), "nul\\x00"},
  };
  for (const auto& c : cases) EXPECT_EQ(Escaped(c.text), c.shown) << Hex(c.text);
}

TEST(Refusals, RoundTripAndRejectUnknownCodes) {
  // A refusal must bring back its code and its text unchanged.
  auto r = DecodeRefusal(EncodeRefusal(Refusal::kChecksumMismatch, "checksum mismatch"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->code, Refusal::kChecksumMismatch);
  EXPECT_EQ(r->text, "checksum mismatch");
  // A 5000-byte text is cut short or capped so that the encoded refusal still fits in one packet.
  EXPECT_LE(EncodeRefusal(Refusal::kBadName, std::string(5000, 'x')).size(), kMaxPacket);
  // None of these packets may decode as a refusal.
  for (const std::string& p :
       {std::string("X"), std::string("X\x00", 2), std::string("X\x09"), std::string("A")}) {
    EXPECT_FALSE(DecodeRefusal(p).has_value()) << Hex(p);
  }
}

TEST(Resume, OfferAndContinueRoundTripOrAreRefusedWhenMalformed) {
  // Every byte of the length differs, so the round trip catches any byte-order slip.
  const Offer offer{0x0102030405060708ull, std::string(kDigestLength, '\xAB')};
  auto o = DecodeOffer(EncodeOffer(offer));
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->length, offer.length);
  EXPECT_EQ(o->digest, offer.digest);
  EXPECT_EQ(DecodeContinue(EncodeContinue(123456789)), std::optional<uint64_t>(123456789));
  const std::string good = EncodeOffer(offer);
  // The offer is refused when it is one byte short, has a trailing byte, or has a different first
  // byte; continue packets are checked the same way below.
  for (const std::string& p : {good.substr(0, good.size() - 1), good + "x", "R" + good.substr(1)}) {
    EXPECT_FALSE(DecodeOffer(p).has_value()) << Hex(p);
  }
  for (const std::string& p :
       {std::string("C"), EncodeContinue(1) + "x", "D" + EncodeContinue(1).substr(1)}) {
    EXPECT_FALSE(DecodeContinue(p).has_value()) << Hex(p);
  }
}

TEST(Listing, ManyEntriesFillPacketsAndRoundTrip) {
  std::vector<ListEntry> entries;
  // The sizes use bits above 32, the times are zero or negative, and the name lengths run from 1
  // to 255 and then start over. Together they are too much for one packet.
  for (int i = 0; i < 300; ++i) {
    entries.push_back(
        {static_cast<uint64_t>(i) << 33, -i, std::string(1 + i % 255, static_cast<char>('a' + i % 26))});
  }
  const auto packets = EncodeListing(entries);
  ASSERT_GT(packets.size(), 1u);
  std::vector<ListEntry> back;
  for (size_t i = 0; i < packets.size(); ++i) {
    EXPECT_LE(packets[i].size(), kMaxPacket);
    auto decoded = DecodeListing(packets[i]);
    ASSERT_TRUE(decoded.has_value()) << i;
    // The flag is true only on the final packet, which tells the receiver that the listing is
    // complete.
    EXPECT_EQ(decoded->second, i + 1 == packets.size());
    back.insert(back.end(), decoded->first.begin(), decoded->first.end());
  }
  ASSERT_EQ(back.size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(back[i].size, entries[i].size);
    EXPECT_EQ(back[i].mtimeSeconds, entries[i].mtimeSeconds);
    EXPECT_EQ(back[i].name, entries[i].name);
  }
  // An empty folder is one last packet with no entries.
  ASSERT_EQ(EncodeListing({}).size(), 1u);
  // Decoding the single packet of an empty listing must give no entries.
  EXPECT_TRUE(DecodeListing(EncodeListing({})[0])->first.empty());

  const std::string one = EncodeListing({{5, 6, "name"}})[0];
  for (const std::string& p : {one.substr(0, one.size() - 1),                      // the name cut short
                               one.substr(0, 10),                                  // an entry cut short
                               std::string("N\x02"),                               // neither more nor last
                               one.substr(0, 18) + std::string(1, '\0') + "name",  // an empty name
                               std::string("N")}) {
    EXPECT_FALSE(DecodeListing(p).has_value()) << Hex(p);
  }
}

}  // namespace
}  // namespace ondrel::cli
