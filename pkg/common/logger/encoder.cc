/*
 * Turns log entries into text lines in three forms: a bracketed run-log line, a terser access-log
 * line and a JSON object. Each encoder writes a header, then the context encoded earlier, the
 * message and the fields, and ends with a line feed. AppendField serves both the context and the
 * fields of a single call, so both look alike, and its output must be able to follow the text
 * already in the buffer. The encoders change nothing after construction; the one mutable state is
 * the per-thread time cache in AppendLineTime.
 */
#include "pkg/common/logger/encoder.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "pkg/common/gofmt/forms.h"

namespace taskweave::common::logger {
namespace {

// Counted in bytes and applied by CustomEncoder; the other two encoders write the message whole.
constexpr size_t kMaxMessage = 1024;

std::string ReadPodName() {
  const char* h = std::getenv("HOSTNAME");
  // An unset variable gives an empty name, and the header then shows "[]".
  return h ? std::string(h) : std::string();
}

void AppendInt(std::string& out, int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room and its error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, r.ptr);
}

// Booleans, integers and floats are written alike by every encoder.
void AppendScalar(std::string& out, const Field& f) {
  switch (f.kind) {
    case FieldKind::kBool:
      out += f.integer ? "true" : "false";
      break;
    case FieldKind::kInt:
      AppendInt(out, f.integer);
      break;
    case FieldKind::kUint:
      // Field keeps unsigned values as a bit pattern in a signed integer. The cast restores them:
      // a stored -1 prints as 18446744073709551615.
      AppendUint(out, static_cast<uint64_t>(f.integer));
      break;
    case FieldKind::kFloat64:
    case FieldKind::kFloat32:
      AppendFloat(out, f.number);
      break;
    default:
      break;
  }
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Appends `v` with every run of white space collapsed to one blank, in parentheses when the
// result holds a blank.
void AppendCleanText(std::string& out, std::string_view v) {
  // Remembers where this value begins, so the opening parenthesis lands before it and not at the
  // head of the line.
  size_t start = out.size();
  bool blank = false;
  bool inSpace = false;
  for (char c : v) {
    if (IsSpace(c)) {
      // The first character of a run writes the blank and the rest are dropped: "a \n b" becomes
      // "(a b)". Runs at either end are kept as one blank, so " a" becomes "( a)".
      if (!inSpace) out += ' ';
      inSpace = true;
      blank = true;
    } else {
      out += c;
      inSpace = false;
    }
  }
  if (blank) {
    out.insert(start, 1, '(');
    out += ')';
  }
}

// Appends the text of a field with a text form (text, error, stringer) unprocessed.
void AppendRawText(std::string& out, const Field& f) {
  if (f.kind == FieldKind::kStringer) {
    // The callback reads the caller's object now, at encode time, so that object must still be
    // alive. Without a callback nothing is written.
    if (f.append != nullptr) f.append(out, f.object);
  } else {
    out.append(f.text);
  }
}

bool IsTextKind(FieldKind k) {
  return k == FieldKind::kString || k == FieldKind::kByteString || k == FieldKind::kBinary ||
         k == FieldKind::kError || k == FieldKind::kStringer;
}

std::chrono::system_clock::time_point FromNanos(int64_t ns) {
  // The cast is needed because the tick of system_clock differs between standard libraries and may
  // be coarser than a nanosecond.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(ns)));
}

class CustomEncoder final : public Encoder {
 public:
  CustomEncoder() : pod_(ReadPodName()) {}

  // Writes "(key:value)" with no separator between fields. A text value "a b" under the key "path"
  // gives "(path:(a b))".
  void AppendField(std::string& out, const Field& f) const override {
    switch (f.kind) {
      case FieldKind::kArray:
      case FieldKind::kObject:
      case FieldKind::kReflect:
      case FieldKind::kComplex:
      case FieldKind::kNamespace:
        // Returns before the opening parenthesis, so a kind that is not written leaves no trace,
        // not even its key.
        return;
      default:
        break;
    }
    out += '(';
    out.append(f.key);
    out += ':';
    if (IsTextKind(f.kind)) {
      if (f.kind == FieldKind::kStringer) {
        // The produced text needs a buffer of its own, because white space is collapsed while
        // copying from it into `out`.
        std::string tmp;
        AppendRawText(tmp, f);
        AppendCleanText(out, tmp);
      } else {
        AppendCleanText(out, f.text);
      }
    } else {
      switch (f.kind) {
        case FieldKind::kBool:
        case FieldKind::kInt:
        case FieldKind::kUint:
        case FieldKind::kFloat64:
        case FieldKind::kFloat32:
          AppendScalar(out, f);
          break;
        case FieldKind::kDuration:
          AppendDuration(out, f.integer);
          break;
        case FieldKind::kTime:
          AppendLineTime(out, FromNanos(f.integer));
          break;
        default:
          break;
      }
    }
    out += ')';
  }

  void EncodeEntry(std::string& out, const Entry& e, std::string_view context,
                   std::span<const Field* const> fields) const override {
    out += '[';
    AppendLineTime(out, e.time);
    out += ' ';
    out.append(LevelText(e.level));
    if (e.file != nullptr) {
      out += ' ';
      AppendShortCaller(out, e.file, e.line);
    }
    out.append("] [");
    out.append(pod_);
    out.append("] ");
    out.append(context);
    // Starting at 0, substr is valid for an empty message too, and a shorter one is taken whole.
    out.append(e.message.substr(0, kMaxMessage));
    for (const Field* f : fields) AppendField(out, *f);
    out += '\n';
  }

 private:
  std::string pod_;
};

class InterfaceEncoder final : public Encoder {
 public:
  InterfaceEncoder() : pod_(ReadPodName()) {}

  // Writes values without their keys. Strings are joined as they are, so a caller wanting a gap
  // between two must include it; numbers see to their own. Kinds without a case here are dropped.
  void AppendField(std::string& out, const Field& f) const override {
    switch (f.kind) {
      case FieldKind::kString:
        out.append(f.text);
        break;
      case FieldKind::kInt:
        BlankUnlessEndsWithBlank(out);
        AppendInt(out, f.integer);
        break;
      case FieldKind::kFloat64:
      case FieldKind::kFloat32:
        BlankUnlessEndsWithBlank(out);
        AppendFloat(out, f.number);
        break;
      case FieldKind::kTime:
        AppendLineTime(out, FromNanos(f.integer));
        break;
      case FieldKind::kArray:
      case FieldKind::kObject:
        out.append("Unsupported method");
        break;
      default:
        break;
    }
  }

  void EncodeEntry(std::string& out, const Entry& e, std::string_view context,
                   std::span<const Field* const> fields) const override {
    out += '[';
    AppendLineTime(out, e.time);
    // The level is fixed text; e.level is not consulted in this form.
    out.append(" INFO");
    if (e.file != nullptr) {
      out += ' ';
      AppendShortCaller(out, e.file, e.line);
    }
    out.append("] [");
    out.append(pod_);
    out.append("] ");
    out.append(context);
    out.append(e.message);
    for (const Field* f : fields) AppendField(out, *f);
    out += '\n';
  }

 private:
  static void BlankUnlessEndsWithBlank(std::string& out) {
    // Looks at the whole buffer, so after "GET" the number 200 gives "GET 200", and after "GET "
    // no second blank is added. An empty buffer, as when context is encoded on its own, also gets
    // a blank.
    if (out.empty() || out.back() != ' ') out += ' ';
  }
  std::string pod_;
};

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the test for control
    // characters below. As unsigned they are copied through, which keeps UTF-8 text intact.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

class JsonEncoder final : public Encoder {
 public:
  // Starts with a comma, so the result fits after any earlier member. This is why EncodeEntry can
  // splice in the context unchanged after "msg" and needs no first-field case.
  void AppendField(std::string& out, const Field& f) const override {
    switch (f.kind) {
      case FieldKind::kArray:
      case FieldKind::kObject:
      case FieldKind::kReflect:
      case FieldKind::kComplex:
      case FieldKind::kNamespace:
        return;
      default:
        break;
    }
    out += ',';
    AppendJsonString(out, f.key);
    out += ':';
    switch (f.kind) {
      case FieldKind::kBool:
      case FieldKind::kInt:
      case FieldKind::kUint:
      case FieldKind::kFloat64:
      case FieldKind::kFloat32:
        AppendScalar(out, f);  // NaN and infinities come quoted
        break;
      case FieldKind::kDuration: {
        std::string d;
        // Built in a separate string so that it can be quoted and escaped as a whole.
        AppendDuration(d, f.integer);
        AppendJsonString(out, d);
        break;
      }
      case FieldKind::kTime: {
        std::string t;
        AppendLineTime(t, FromNanos(f.integer));
        AppendJsonString(out, t);
        break;
      }
      // The unwritten kinds have returned above, so what arrives here has a text form.
      default: {
        std::string t;
        AppendRawText(t, f);
        AppendJsonString(out, t);
      }
    }
  }

  void EncodeEntry(std::string& out, const Entry& e, std::string_view context,
                   std::span<const Field* const> fields) const override {
    out.append("{\"level\":");
    AppendJsonString(out, LevelLowerText(e.level));
    out.append(",\"ts\":");
    // The time consists of digits and plain punctuation, so it goes straight between the quotes
    // without escaping.
    AppendLineTime(out.append("\""), e.time);
    out += '"';
    if (e.file != nullptr) {
      std::string caller;
      AppendShortCaller(caller, e.file, e.line);
      out.append(",\"caller\":");
      AppendJsonString(out, caller);
    }
    out.append(",\"msg\":");
    AppendJsonString(out, e.message);
    out.append(context);
    for (const Field* f : fields) AppendField(out, *f);
    out.append("}\n");
  }
};

}  // namespace

void AppendLineTime(std::string& out, std::chrono::system_clock::time_point t) {
  // Local time is worked out once per second per thread: the conversion takes a lock inside
  // the C library, and an offset change always falls on a whole second.
  struct Cache {
    // No real time yields this second, so the first call on a thread fills the cache.
    int64_t second = INT64_MIN;
    char text[32];
    size_t len = 0;
  };
  thread_local Cache cache;
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Division truncates toward zero, so times before 1970 are shifted to round down. For -1 ms this
  // gives second -1 and milli 999, keeping milli within 0 to 999.
  int64_t sec = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  int milli = static_cast<int>(ms - sec * 1000);
  if (sec != cache.second) {
    time_t tt = static_cast<time_t>(sec);
    struct tm tm {};
    localtime_r(&tt, &tm);
    // The text takes 19 characters for four-digit years, well within the buffer.
    cache.len = std::strftime(cache.text, sizeof(cache.text), "%Y-%m-%d %H:%M:%S", &tm);
    cache.second = sec;
  }
  out.append(cache.text, cache.len);
  // Milliseconds are outside the cache and written on each call, padded to three digits: 42
  // becomes ".042".
  char frac[4] = {'.', static_cast<char>('0' + milli / 100),
                  static_cast<char>('0' + milli / 10 % 10), static_cast<char>('0' + milli % 10)};
  out.append(frac, 4);
}

void AppendShortCaller(std::string& out, const char* file, int line) {
  std::string_view path(file);
  size_t last = path.rfind('/');
  // Position 0 is excluded because last - 1 would wrap around to a huge index. A path such as
  // "/x.cc" is kept whole.
  if (last != std::string_view::npos && last > 0) {
    size_t prev = path.rfind('/', last - 1);
    // For "a/b/c.cc" the slashes found are at 3 and 1, leaving "b/c.cc". With a single slash, as
    // in "src/x.cc", nothing is cut.
    if (prev != std::string_view::npos) path = path.substr(prev + 1);
  }
  out.append(path);
  out += ':';
  AppendInt(out, line);
}

void AppendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    // The quotes are part of the text because JSON has no literal for these values; the other
    // encoders show them too.
    out.append("\"NaN\"");
    return;
  }
  if (std::isinf(v)) {
    out.append(v > 0 ? "\"+Inf\"" : "\"-Inf\"");
    return;
  }
  // The shortest digits that read back as v, padded with zeros up to the point (1e23 is
  // "100000000000000000000000", not the binary value's exact expansion).
  common::gofmt::AppendFloat(out, v, 'f', -1, 64);
}

void AppendDuration(std::string& out, int64_t ns) {
  common::gofmt::AppendDuration(out, std::chrono::nanoseconds(ns));
}

std::shared_ptr<const Encoder> NewCustomEncoder() { return std::make_shared<CustomEncoder>(); }
// Same class as the run log, so a change to CustomEncoder alters both outputs. The call creates a
// new object and reads HOSTNAME again.
std::shared_ptr<const Encoder> NewConsoleEncoder() { return std::make_shared<CustomEncoder>(); }
std::shared_ptr<const Encoder> NewInterfaceEncoder() {
  return std::make_shared<InterfaceEncoder>();
}
std::shared_ptr<const Encoder> NewJsonEncoder() { return std::make_shared<JsonEncoder>(); }

}  // namespace taskweave::common::logger
