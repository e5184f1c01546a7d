// The frame of the worker <-> runtime-manager link: a 43-byte header (magic, version, kind,
// big-endian body length, 36-character packet id) followed by the body. Messages are plain
// values; Encode and Decode are pure apart from the reader they are given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/common/result/result.h"

namespace taskweave::common::tcpmsg {

// Kind of a message; this layer carries it without looking at it.
using MessageType = std::uint8_t;

inline constexpr std::size_t kHeaderLen = 43;
inline constexpr std::size_t kPacketIDLen = 36;
// Largest frame (header and body) sent or accepted: 128 MiB.
inline constexpr std::size_t kMaxFrameLen = 134217728;
inline constexpr std::uint8_t kMagicNumber = 1;
inline constexpr std::uint8_t kVersion = 1;

struct Header {
  std::uint8_t MagicNumber = 0;
  std::uint8_t Version = 0;
  MessageType MsgType = 0;
  std::uint32_t BodyLen = 0;
  std::string PacketID;
};

struct Message {
  Header header;
  std::string Body;
  MessageType GetMsgType() const { return header.MsgType; }
};

// A message of that kind and body with a fresh random (version 4) packet id; magic, version
// and length stay zero until Encode.
Message BuildMessage(MessageType kind, std::string body);
// A random version-4 UUID in canonical lower-case form, from the OpenSSL generator.
std::string NewPacketID();

// Stamps magic, version and length into the message and returns its frame, built in one
// allocation. Fails on a packet id that is not 36 characters and on a frame over 128 MiB.
Result<std::string> Encode(Message& message);
// As Encode, without changing the message.
Result<std::string> EncodeFrame(const Message& message);

// A source of bytes. Read returns how many bytes it put into buf (at least one), 0 at the end
// of the stream, or the read error.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};

// Reads exactly n bytes: "EOF" when the stream ends before the first byte, "unexpected EOF"
// when it ends later; a read error is returned unchanged.
Status ReadFull(ByteReader& reader, char* buf, std::size_t n);

// Reads one frame. A first byte other than 1 and a header announcing a frame over 128 MiB
// fail before any body byte is read; the version byte is taken as it comes. The body's buffer
// grows with the bytes received, never ahead of them by more than it already holds.
Result<Message> Decode(ByteReader& reader);

}  // namespace taskweave::common::tcpmsg
