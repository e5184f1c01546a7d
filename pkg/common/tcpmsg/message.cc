/*
 * Turns messages into length-prefixed frames and reads them back from a byte stream. Building a
 * message sets only its kind, id and body; Encode stamps the remaining header fields and leaves
 * the layout to EncodeFrame, which works from the body and the constants, not from the stamps.
 * Decode fills a fixed header through ReadFull, checks it, then reads exactly the announced number
 * of body bytes. Both directions apply the same size limit.
 */
#include "pkg/common/tcpmsg/message.h"

#include <algorithm>
#include <cstring>

#include "pkg/common/gofmt/gofmt.h"
#include "pkg/common/netutil/neterror.h"
#include "pkg/common/utils/utils.h"

namespace taskweave::common::tcpmsg {

std::string NewPacketID() { return utils::UniqueID(); }

Message BuildMessage(MessageType kind, std::string body) {
  Message m;
  m.header.MsgType = kind;
  m.header.PacketID = NewPacketID();
  m.Body = std::move(body);
  return m;
}

Result<std::string> EncodeFrame(const Message& m) {
  if (m.header.PacketID.size() != kPacketIDLen) {
    return Fail(gofmt::Sprintf("packetID length is %d, should is %d", m.header.PacketID.size(),
                               kPacketIDLen));
  }
  // The largest body is 134217728 - 43 = 134217685 bytes. Checking here, before the cast below,
  // means the 32-bit length cannot lose bits.
  if (m.Body.size() > kMaxFrameLen - kHeaderLen) return Fail("sended length is large than 128M");
  const auto len = static_cast<std::uint32_t>(m.Body.size());
  std::string frame(kHeaderLen + m.Body.size(), '\0');
  frame[0] = static_cast<char>(kMagicNumber);
  frame[1] = static_cast<char>(kVersion);
  frame[2] = static_cast<char>(m.header.MsgType);
  frame[3] = static_cast<char>(len >> 24);
  frame[4] = static_cast<char>(len >> 16);
  frame[5] = static_cast<char>(len >> 8);
  frame[6] = static_cast<char>(len);
  std::memcpy(frame.data() + 7, m.header.PacketID.data(), kPacketIDLen);
  if (!m.Body.empty()) std::memcpy(frame.data() + kHeaderLen, m.Body.data(), m.Body.size());
  return frame;
}

Result<std::string> Encode(Message& m) {
  m.header.MagicNumber = kMagicNumber;
  m.header.Version = kVersion;
  // The stamps stay in the message even when EncodeFrame then refuses it.
  m.header.BodyLen = static_cast<std::uint32_t>(m.Body.size());
  return EncodeFrame(m);
}

Status ReadFull(ByteReader& reader, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    auto r = reader.Read(buf + got, n - got);
    if (!r) return Fail(std::move(r).error());
    if (*r == 0) {
      return Fail(std::string(got == 0 ? netutil::kEOFText : netutil::kUnexpectedEOFText));
    }
    // A short read only advances got; the next Read asks for what is left.
    got += *r;
  }
  return Ok();
}

Result<Message> Decode(ByteReader& reader) {
  char h[kHeaderLen];
  if (auto st = ReadFull(reader, h, sizeof h); !st) return Fail(std::move(st).error());
  const auto magic = static_cast<std::uint8_t>(h[0]);
  if (magic != kMagicNumber) {
    return Fail(gofmt::Sprintf("decode message get error magicNumber: %d", magic));
  }
  Message m;
  m.header.MagicNumber = magic;
  m.header.Version = static_cast<std::uint8_t>(h[1]);
  m.header.MsgType = static_cast<MessageType>(h[2]);
  // Plain char may be signed, so a length byte of 0x80 or more would spread its sign over the
  // higher bits. Bytes 00 01 02 03 give 66051.
  const auto* u = reinterpret_cast<const unsigned char*>(h);
  m.header.BodyLen = (std::uint32_t{u[3]} << 24) | (std::uint32_t{u[4]} << 16) |
                     (std::uint32_t{u[5]} << 8) | std::uint32_t{u[6]};
  // A sender never announces more; taking a 4 GiB body on trust could end the process.
  if (m.header.BodyLen > kMaxFrameLen - kHeaderLen) {
    return Fail(
        gofmt::Sprintf("decode message get error bodyLen: %d, larger than 128M", m.header.BodyLen));
  }
  m.header.PacketID.assign(h + 7, kPacketIDLen);
  // The body grows as its bytes arrive (doubling from 64 KiB), so a header that announces much
  // and sends little costs no more memory than what was sent.
  constexpr std::size_t kFirstChunk = 64 * 1024;
  const std::size_t want = m.header.BodyLen;
  std::size_t got = 0;
  while (got < want) {
    if (got == m.Body.size()) {
      // With 65537 bytes wanted, the buffer goes to 65536 and then to 65537, not 131072. The cap
      // at want leaves no padding after the last byte once the loop ends.
      m.Body.resize(std::min(want, std::max(kFirstChunk, 2 * m.Body.size())));
    }
    auto r = reader.Read(m.Body.data() + got, m.Body.size() - got);
    if (!r) return Fail(std::move(r).error());
    if (*r == 0) {
      // Here got counts body bytes only, so a stream that ends right after the header gives the
      // plain EOF text.
      return Fail(std::string(got == 0 ? netutil::kEOFText : netutil::kUnexpectedEOFText));
    }
    got += *r;
  }
  return m;
}

}  // namespace taskweave::common::tcpmsg
