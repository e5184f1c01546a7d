/*
 * Holds the operand formatters that need no template: protobuf messages, enum values and time
 * points. Each turns its operand into text and passes it to the Printer with the verb, so padding
 * and quoting stay in one place. Verbs without a text form go to BadVerb, or for enums to integer
 * printing.
 */
#include "pkg/common/gofmt/capture.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>

#include "pkg/common/gofmt/forms.h"
#include "pkg/common/gofmt/internal.h"

namespace taskweave::common::gofmt::detail {

using internal::AppendInt;

void FormatProto(const Arg& self, Printer& p, char32_t verb) {
  const auto* msg = static_cast<const google::protobuf::Message*>(self.c.obj);
  if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
    const bool sharpV = p.sharpV_;
    // Switched off only while the text prints; the old value is put back because the Printer goes
    // on to other operands.
    p.sharpV_ = false;
    p.PrintString(msg->ShortDebugString(), verb, self);
    p.sharpV_ = sharpV;
  } else {
    p.BadVerb(self, verb);
  }
}

void FormatEnumValue(const google::protobuf::EnumDescriptor* desc, int value, const Arg& self,
                     Printer& p, char32_t verb) {
  if (!p.sharpV_ && (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X')) {
    // A number without a name, or a missing descriptor, prints as decimal text.
    const google::protobuf::EnumValueDescriptor* named =
        desc != nullptr ? desc->FindValueByNumber(value) : nullptr;
    if (named != nullptr) {
      p.PrintString(named->name(), verb, self);
    } else {
      std::string number;
      AppendInt(number, value, 0);
      p.PrintString(number, verb, self);
    }
    return;
  }
  // For the remaining verbs the enum becomes a plain integer operand that keeps its own type name.
  Arg n;
  n.kind = Arg::Kind::kInt;
  n.i = value;
  n.typeName = self.typeName;
  p.PrintArg(n, verb);
}

void FormatTimePoint(const Arg& self, Printer& p, char32_t verb) {
  const auto& t = *static_cast<const std::chrono::system_clock::time_point*>(self.c.obj);
  if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
    const bool sharpV = p.sharpV_;
    p.sharpV_ = false;
    p.PrintString(FormatTime(t, "2006-01-02 15:04:05.999999999 -0700 MST", false), verb, self);
    p.sharpV_ = sharpV;
  } else {
    p.BadVerb(self, verb);
  }
}

void SortEntries(std::vector<const void*>& entries, bool (*less)(const void*, const void*)) {
  std::sort(entries.begin(), entries.end(), less);
}

}  // namespace taskweave::common::gofmt::detail
