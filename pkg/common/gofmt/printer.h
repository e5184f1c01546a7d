// Printer: the formatting state of one call, through which custom operand formatters (lists,
// maps, records, pointers) print their parts; Fields: the field lister a record's
// FormatFields is handed. Used on one thread at a time, for the length of one call.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/common/gofmt/arg.h"

namespace taskweave::common::gofmt {

// Formatting state during one call. Custom operand formatters use it to print their parts.
class Printer {
 public:
  explicit Printer(std::string& out) : out_(out) {}

  // Prints an operand with a verb under the current flags.
  void PrintArg(const Arg& a, char32_t verb);
  // Prints text as a string operand with a verb (%v %s %q %x %X; others are mismatches of self).
  void PrintString(std::string_view s, char32_t verb, const Arg& self);
  // Writes "%!v(type=value)" for a verb that does not suit the operand.
  void BadVerb(const Arg& a, char32_t verb);
  void Write(std::string_view s) { out_.append(s); }
  void Write(char c) { out_.push_back(c); }
  std::string& Out() { return out_; }

  // Composite values: lists, maps, records. Open writes the opening text (with the type name
  // under %#v), Item/Key the separators, Close the closing text.
  void OpenList(const Arg& self);
  void ListItem(std::size_t index);
  void CloseList();
  void OpenMap(const Arg& self);
  void MapKey(std::size_t index);
  void MapValue();
  void CloseMap();
  void OpenRecord(const Arg& self);
  void RecordField(std::size_t index, std::string_view name);
  void CloseRecord();
  // A pointer to a composite prints "&value" at the top level, the address below it.
  bool PointerPrefix(const void* address, const Arg& self);
  // A pointer to anything else prints its address.
  void Address(const void* address, const Arg& self, char32_t verb);

  bool SharpV() const { return sharpV_; }
  bool PlusV() const { return plusV_; }
  int Depth() const { return depth_; }
  void Enter() { ++depth_; }
  void Leave() { --depth_; }

  // Flags of the current verb.
  int wid_ = 0;
  int prec_ = 0;
  bool widPresent_ = false;
  bool precPresent_ = false;
  bool minus_ = false;
  bool plus_ = false;
  bool sharp_ = false;
  bool space_ = false;
  bool zero_ = false;
  bool plusV_ = false;
  bool sharpV_ = false;
  bool erroring_ = false;
  int depth_ = 0;

  void ClearFlags() {
    wid_ = prec_ = 0;
    widPresent_ = precPresent_ = minus_ = plus_ = sharp_ = space_ = zero_ = plusV_ = sharpV_ =
        false;
  }

 private:
  std::string& out_;
};

// Field lister handed to a record's FormatFields.
class Fields {
 public:
  Fields(Printer& p, char32_t verb) : p_(p), verb_(verb) {}
  template <class T>
  Fields& operator()(std::string_view name, const T& value);

 private:
  void Field(std::string_view name, const Arg& a);
  Printer& p_;
  char32_t verb_;
  std::size_t index_ = 0;
};

}  // namespace taskweave::common::gofmt
