/*
 * Appends Thrift compact encodings to the caller's string, with lastField_ holding the previous
 * field id of each open struct.
 */
#include "pkg/common/logger/tracing/compact.h"

#include <bit>
#include <cstring>

namespace taskweave::common::logger::tracing {

void CompactWriter::MessageBegin(std::string_view name, uint8_t type, int32_t seqId) {
  out_.push_back(static_cast<char>(0x82));                // protocol id
  out_.push_back(static_cast<char>(0x01 | (type << 5)));  // version 1, message type
  Varint(static_cast<uint32_t>(seqId));
  String(name);
}

// Steps of 1 to 15 from the previous id share a byte with the type: id 3 after 1 as kI64 gives
// 0x26. Other steps write the id in full.
void CompactWriter::FieldBegin(CompactType type, int16_t id) {
  int16_t& last = lastField_.back();
  int delta = id - last;
  if (delta > 0 && delta <= 15) {
    out_.push_back(static_cast<char>((delta << 4) | static_cast<uint8_t>(type)));
  } else {
    out_.push_back(static_cast<char>(type));
    Varint(ZigZag(id));
  }
  last = id;
}

void CompactWriter::DoubleField(int16_t id, double v) {
  FieldBegin(CompactType::kDouble, id);
  uint64_t bits = std::bit_cast<uint64_t>(v);
  // Least significant byte first.
  for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
}

// 15 in the high half marks a size that follows as a varint.
void CompactWriter::ListBegin(CompactType elem, uint32_t size) {
  if (size < 15) {
    out_.push_back(static_cast<char>((size << 4) | static_cast<uint8_t>(elem)));
  } else {
    out_.push_back(static_cast<char>(0xf0 | static_cast<uint8_t>(elem)));
    Varint(size);
  }
}

// Seven bits a byte, lowest first: 300 becomes 0xAC 0x02.
void CompactWriter::Varint(uint64_t v) {
  while (v >= 0x80) {
    out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<char>(v));
}

}  // namespace taskweave::common::logger::tracing
