// A writer of the Thrift compact protocol: just what the agent's emitBatch call needs
// (message header, structs, fields, lists, i32/i64/double/bool/string). Appends to a string.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace taskweave::common::logger::tracing {

enum class CompactType : uint8_t {
  kStop = 0,
  kBoolTrue = 1,
  kBoolFalse = 2,
  kByte = 3,
  kI16 = 4,
  kI32 = 5,
  kI64 = 6,
  kDouble = 7,
  kBinary = 8,
  kList = 9,
  kSet = 10,
  kMap = 11,
  kStruct = 12,
};

inline constexpr uint8_t kMessageCall = 1;
inline constexpr uint8_t kMessageOneway = 4;

class CompactWriter {
 public:
  explicit CompactWriter(std::string& out) : out_(out) {}

  void MessageBegin(std::string_view name, uint8_t type, int32_t seqId);
  void StructBegin() { lastField_.push_back(0); }
  void StructEnd() {
    out_.push_back(0);  // field stop
    lastField_.pop_back();
  }
  void FieldBegin(CompactType type, int16_t id);

  void I32Field(int16_t id, int32_t v) {
    FieldBegin(CompactType::kI32, id);
    Varint(ZigZag(v));
  }
  void I64Field(int16_t id, int64_t v) {
    FieldBegin(CompactType::kI64, id);
    Varint(ZigZag(v));
  }
  void DoubleField(int16_t id, double v);
  void BoolField(int16_t id, bool v) {
    FieldBegin(v ? CompactType::kBoolTrue : CompactType::kBoolFalse, id);
  }
  void StringField(int16_t id, std::string_view v) {
    FieldBegin(CompactType::kBinary, id);
    String(v);
  }
  // The header of a list field; the elements follow.
  void ListField(int16_t id, CompactType elem, uint32_t size) {
    FieldBegin(CompactType::kList, id);
    ListBegin(elem, size);
  }
  void ListBegin(CompactType elem, uint32_t size);
  void String(std::string_view v) {
    Varint(v.size());
    out_.append(v);
  }
  // Bytes already in compact form (e.g. a struct encoded earlier).
  void Raw(std::string_view bytes) { out_.append(bytes); }
  void Varint(uint64_t v);

  static uint64_t ZigZag(int64_t v) {
    return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
  }

 private:
  std::string& out_;
  std::vector<int16_t> lastField_ = {0};
};

}  // namespace taskweave::common::logger::tracing
