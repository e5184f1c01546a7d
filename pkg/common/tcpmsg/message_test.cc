/*
 * Checks the frame layout, the size limits and the decoder's behaviour on cut, oversized and
 * fragmented streams. Header builds header bytes by hand, independently of EncodeFrame, and
 * StringReader plays them to Decode in chunks of a chosen size. Errors are compared by their full
 * text, so rewording a message in the codec breaks these tests. The last test also measures
 * allocation through a per-thread counter.
 */
#include "pkg/common/tcpmsg/message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string_view>

#include "test/support/memory/alloc_probe.h"

namespace taskweave::common::tcpmsg {
namespace {

// A random (version 4) UUID in lower-case hex: xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx.
bool IsVersion4UUID(std::string_view s) {
  // In the shape, x stands for a lower-case hex digit and y for one of 8, 9, a or b. Other
  // characters, the dashes and the version digit 4, must match as they stand.
  constexpr std::string_view kShape = "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx";
  if (s.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    switch (kShape[i]) {
      case 'x':
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
        break;
      case 'y':
        if (c != '8' && c != '9' && c != 'a' && c != 'b') return false;
        break;
      default:
        if (c != kShape[i]) return false;
    }
  }
  return true;
}

// Serves a string in chunks of at most `chunk` bytes, as a socket may.
class StringReader : public ByteReader {
 public:
  explicit StringReader(std::string data, std::size_t chunk = 1 << 20)
      : data_(std::move(data)), chunk_(chunk) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    // Once the data is used up, take becomes 0, which is how a ByteReader reports the end of the
    // stream.
    std::size_t take = std::min({n, chunk_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, take);
    pos_ += take;
    return take;
  }

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

std::string Header(std::uint8_t magic, std::uint8_t version, std::uint8_t kind, std::uint32_t len,
                   std::string_view id = "0123456789abcdef0123456789abcdef0123") {
  std::string h;
  h.push_back(static_cast<char>(magic));
  h.push_back(static_cast<char>(version));
  h.push_back(static_cast<char>(kind));
  // Shifts of 24, 16, 8 and 0 put the highest length byte first. The default id is 36 characters
  // long, so the result is a full 43-byte header.
  for (int shift = 24; shift >= 0; shift -= 8) h.push_back(static_cast<char>(len >> shift));
  h.append(id);
  return h;
}

TEST(TcpMsgFrameTest, PacketIDsAreRandomVersion4UUIDs) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    Message m = BuildMessage(7, "x");
    ASSERT_TRUE(IsVersion4UUID(m.header.PacketID)) << m.header.PacketID;
    seen.insert(m.header.PacketID);
    EXPECT_EQ(m.header.MagicNumber, 0);
    EXPECT_EQ(m.header.BodyLen, 0u);
  }
  // The set drops duplicates, so a size of 1000 means that no id came twice.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(TcpMsgFrameTest, EncodeStampsAndLaysOutTheHeader) {
  Message m = BuildMessage(10, "");
  auto frame = Encode(m);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->size(), kHeaderLen);
  EXPECT_EQ(*frame, Header(1, 1, 10, 0, m.header.PacketID));
  EXPECT_EQ(m.header.MagicNumber, 1);
  EXPECT_EQ(m.header.Version, 1);

  // 0x010203 is 66051 bytes. Its length bytes all differ, so a wrong byte order would show, and it
  // exceeds the decoder's first 65536-byte chunk, so the buffer has to grow once.
  m.Body = std::string(0x010203, 'b');
  frame = Encode(m);
  ASSERT_TRUE(frame);
  EXPECT_EQ(m.header.BodyLen, 0x010203u);
  // The explicit count of 4 is needed because the literal starts with a zero byte, which would
  // otherwise end the string at once.
  EXPECT_EQ(frame->substr(3, 4), std::string("\x00\x01\x02\x03", 4));

  StringReader r(*frame, 1000);  // many short reads
  auto back = Decode(r);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->header.PacketID, m.header.PacketID);
  EXPECT_EQ(back->GetMsgType(), 10);
  EXPECT_EQ(back->Body, m.Body);

  StringReader empty(Header(1, 1, 3, 0));
  back = Decode(empty);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->Body.empty());
}

TEST(TcpMsgFrameTest, EncodeRefusals) {
  Message m = BuildMessage(1, "");
  m.header.PacketID = "short";
  auto frame = Encode(m);
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().Text(), "packetID length is 5, should is 36");

  // Exactly 128 MiB goes; one byte more does not.
  Message big = BuildMessage(1, std::string(kMaxFrameLen - kHeaderLen, 'z'));
  frame = Encode(big);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->size(), kMaxFrameLen);
  // Gives back the first 128 MiB frame before the next attempt, to hold down the test's peak
  // memory.
  frame->clear();
  frame->shrink_to_fit();
  // The body is now 134217686 bytes, one past the limit.
  big.Body.push_back('z');
  frame = Encode(big);
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().Text(), "sended length is large than 128M");
}

TEST(TcpMsgFrameTest, DecodeTable) {
  struct Case {
    std::string name;
    std::string stream;
    std::string error;  // empty: decodes
    std::string body;
  } cases[] = {
      {"version 7 is taken as it comes", Header(1, 7, 2, 3) + "abc", "", "abc"},
      {"bad magic", Header(2, 1, 2, 0), "decode message get error magicNumber: 2", ""},
      {"announced body over 128M", Header(1, 1, 2, kMaxFrameLen - kHeaderLen + 1),
       "decode message get error bodyLen: 134217686, larger than 128M", ""},
      {"4 GiB announced", Header(1, 1, 2, 0xffffffffu),
       "decode message get error bodyLen: 4294967295, larger than 128M", ""},
      {"end of stream", "", "EOF", ""},
      {"cut header", Header(1, 1, 2, 0).substr(0, 20), "unexpected EOF", ""},
      {"cut body", Header(1, 1, 2, 10) + "abc", "unexpected EOF", ""},
  };
  for (const auto& c : cases) {
    // Chunks of 7 split even the header: 43 bytes take six full reads and one of a single byte.
    // The cut header delivers 7, 7 and 6 bytes and then 0, hence "unexpected EOF" and not "EOF".
    StringReader r(c.stream, 7);
    auto m = Decode(r);
    if (c.error.empty()) {
      ASSERT_TRUE(m) << c.name << ": " << m.error().Text();
      EXPECT_EQ(m->Body, c.body) << c.name;
    } else {
      ASSERT_FALSE(m) << c.name;
      EXPECT_EQ(m.error().Text(), c.error) << c.name;
    }
  }
}

// A peer that announces the largest body and then sends a few bytes must not make the reader
// reserve the announced size; a body that does arrive whole still decodes, in reads of any size.
TEST(TcpMsgFrameTest, BodyGrowsAsItArrives) {
  namespace probe = test::support::memory;
  const std::uint32_t announced = kMaxFrameLen - kHeaderLen;
  {
    StringReader r(Header(1, 1, 2, announced) + "0123456789");
    // Taken after the reader is built, so that the reader's own copy of the stream is not counted.
    const auto before = probe::ThreadAllocatedBytes();
    auto m = Decode(r);
    const auto spent = probe::ThreadAllocatedBytes() - before;
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Text(), "unexpected EOF");
    // Ten bytes need only the decoder's first 64 KiB chunk, far below this 1 MiB bound, while
    // reserving the announced 134217685 bytes would far exceed it.
    EXPECT_LT(spent, 1u << 20) << "bytes allocated for a 10-byte body";
  }
  // The sizes sit just below, at and just above the first chunk, and 3 MiB makes the buffer double
  // several times before the last step is capped at the announced size.
  for (std::size_t size : {std::size_t{1}, std::size_t{65535}, std::size_t{65536},
                           std::size_t{65537}, std::size_t{3} << 20}) {
    std::string body(size, '\0');
    // The pattern repeats only every 256 bytes, so a chunk stored at a slightly wrong offset would
    // not compare equal.
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i * 31 + size);
    // Reads of 40000 do not line up with the 65536-byte chunk: the second read gets only the 25536
    // bytes that still fit.
    StringReader r(Header(1, 1, 2, static_cast<std::uint32_t>(size)) + body, 40000);
    auto m = Decode(r);
    ASSERT_TRUE(m) << size << ": " << m.error().Text();
    // Comparing inside EXPECT_TRUE keeps a failure from printing bodies of up to 3 MiB.
    EXPECT_TRUE(m->Body == body) << size;
  }
}

}  // namespace
}  // namespace taskweave::common::tcpmsg
