// A packet of a runtime connection: header, metadata and payload.
#pragma once

#include <cstdint>
#include <string>

namespace taskweave::worker::runtime::rpc::connect::message {

struct Header {
  std::uint8_t magicNumber = 0;
  std::uint8_t Version = 0;
  std::uint8_t PacketType = 0;
  std::uint32_t MetaDataLen = 0;
  std::uint32_t PayloadLen = 0;
  std::string PacketID;
};

struct Message {
  message::Header Header;
  std::string MetaData;
  std::string Payload;
};

}  // namespace taskweave::worker::runtime::rpc::connect::message
