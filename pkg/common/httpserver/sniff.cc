// Content sniffing as Go's net/http does it (the WHATWG signature table, first 512 bytes).
#include <array>
#include <cstdint>
#include <string_view>

#include "pkg/common/httpserver/http.h"

namespace taskweave::common::httpserver {
namespace {

using namespace std::string_view_literals;

// Guesses a body's media type from its opening bytes. DetectContentType cuts the body to 512
// bytes, finds where leading whitespace ends, and walks the signature table in order until Matches
// accepts an entry, whose type it returns. Matches picks the comparison by the entry's kind: HTML
// tags, masked bytes, an exact prefix, an MP4 header or a check for plain text. The table is
// constant, so calls share no changing state.
bool IsWhitespace(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}

bool IsTagTerminating(unsigned char b) { return b == ' ' || b == '>'; }

enum class Kind { kHtml, kMasked, kExact, kMp4, kText };

// The mask is as long as the pattern for kMasked and empty for the other kinds. skipWhitespace is
// read for kMasked alone: kHtml and kText skip leading whitespace regardless.
struct Signature {
  Kind kind;
  std::string_view pattern;
  std::string_view mask;
  bool skipWhitespace;
  std::string_view type;
};

constexpr std::string_view kHtml = "text/html; charset=utf-8";

constexpr Signature Html(std::string_view p) { return {Kind::kHtml, p, {}, false, kHtml}; }
// A pattern with a zero byte has to be given as an sv literal. From a plain literal the view would
// end at the first NUL, and one that starts with NUL would become an empty pattern that matches
// every body.
constexpr Signature Exact(std::string_view p, std::string_view t) {
  return {Kind::kExact, p, {}, false, t};
}
constexpr Signature Masked(std::string_view m, std::string_view p, std::string_view t,
                           bool ws = false) {
  return {Kind::kMasked, p, m, ws, t};
}

// Order matters, since the first match wins. The text check stands last because it could also
// accept a body such as <html> that has a type of its own.
constexpr std::array kSignatures = {
    Html("<!DOCTYPE HTML"),
    Html("<HTML"),
    Html("<HEAD"),
    Html("<SCRIPT"),
    Html("<IFRAME"),
    Html("<H1"),
    Html("<DIV"),
    Html("<FONT"),
    Html("<TABLE"),
    Html("<A"),
    Html("<STYLE"),
    Html("<TITLE"),
    Html("<B"),
    Html("<BODY"),
    Html("<BR"),
    Html("<P"),
    Html("<!--"),
    Masked("\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, "text/xml; charset=utf-8", true),
    Exact("%PDF-", "application/pdf"),
    Exact("%!PS-Adobe-", "application/postscript"),
    Masked("\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"),
    Masked("\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"),
    Masked("\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8"),
    Exact("\x00\x00\x01\x00"sv, "image/x-icon"),
    Exact("\x00\x00\x02\x00"sv, "image/x-icon"),
    Exact("BM", "image/bmp"),
    Exact("GIF87a", "image/gif"),
    Exact("GIF89a", "image/gif"),
    Masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
           "RIFF\x00\x00\x00\x00WEBPVP"sv, "image/webp"),
    Exact("\x89PNG\x0D\x0A\x1A\x0A", "image/png"),
    Exact("\xFF\xD8\xFF", "image/jpeg"),
    Masked("\xFF\xFF\xFF\xFF"sv, ".snd"sv, "audio/basic"),
    Masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "FORM\x00\x00\x00\x00"
           "AIFF"sv,
           "audio/aiff"),
    Masked("\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"),
    Masked("\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"),
    Masked("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"),
    Masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "RIFF\x00\x00\x00\x00"
           "AVI "sv,
           "video/avi"),
    Masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "RIFF\x00\x00\x00\x00"
           "WAVE"sv,
           "audio/wave"),
    Signature{Kind::kMp4, {}, {}, false, "video/mp4"},
    Exact("\x1A\x45\xDF\xA3", "video/webm"),
    Masked("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
           "application/vnd.ms-fontobject"),
    Exact("\x00\x01\x00\x00"sv, "font/ttf"),
    Exact("OTTO", "font/otf"),
    Exact("ttcf", "font/collection"),
    Exact("wOFF", "font/woff"),
    Exact("wOF2", "font/woff2"),
    Exact("\x1F\x8B\x08", "application/x-gzip"),
    Exact("PK\x03\x04", "application/zip"),
    Exact("Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"),
    Exact("Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"),
    Exact("\x00\x61\x73\x6D"sv, "application/wasm"),
    Signature{Kind::kText, {}, {}, false, "text/plain; charset=utf-8"},
};

uint32_t BigEndian32(std::string_view d) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(d[0])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(d[1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(d[2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(d[3]));
}

bool Matches(const Signature& s, std::string_view data, std::size_t firstNonWs) {
  switch (s.kind) {
    case Kind::kHtml: {
      std::string_view d = data.substr(firstNonWs);
      // One byte more than the pattern is needed, because a space or > has to follow the tag name.
      if (d.size() < s.pattern.size() + 1) return false;
      for (std::size_t i = 0; i < s.pattern.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(s.pattern[i]);
        unsigned char db = static_cast<unsigned char>(d[i]);
        // Clearing bit 0x20 turns a lower-case letter into upper case, 'h' 0x68 into 'H' 0x48. It
        // is done only against pattern letters, so < and ! still have to match exactly.
        if (b >= 'A' && b <= 'Z') db &= 0xDF;
        if (b != db) return false;
      }
      // This keeps <B from matching <body>: the byte after <b is o, and the search goes on to the
      // <BODY entry.
      return IsTagTerminating(static_cast<unsigned char>(d[s.pattern.size()]));
    }
    case Kind::kMasked: {
      std::string_view d = s.skipWhitespace ? data.substr(firstNonWs) : data;
      if (s.pattern.size() != s.mask.size() || d.size() < s.pattern.size()) return false;
      for (std::size_t i = 0; i < s.pattern.size(); ++i) {
        // Only the body byte is masked, so a pattern byte under a zero mask has to be zero itself,
        // like the four bytes after RIFF.
        if ((static_cast<unsigned char>(d[i]) & static_cast<unsigned char>(s.mask[i])) !=
            static_cast<unsigned char>(s.pattern[i])) {
          return false;
        }
      }
      return true;
    }
    case Kind::kExact:
      return data.substr(0, s.pattern.size()) == s.pattern;
    case Kind::kMp4: {
      if (data.size() < 12) return false;
      uint32_t boxSize = BigEndian32(data);
      // The whole box has to lie within the bytes seen, 512 at most. For a size of 24 the loop
      // below looks at offsets 8, 16 and 20.
      if (data.size() < boxSize || boxSize % 4 != 0) return false;
      if (data.substr(4, 4) != "ftyp") return false;
      for (std::size_t st = 8; st < boxSize; st += 4) {
        if (st == 12) continue;  // the version of the major brand
        if (data.substr(st, 3) == "mp4") return true;
      }
      return false;
    }
    case Kind::kText:
      for (unsigned char b : data.substr(firstNonWs)) {
        // Tab, line feed, form feed, carriage return and escape (0x1B) pass as text, and so do
        // bytes from 0x80 up. An empty body has nothing to refuse, so it ends up as text/plain.
        if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) {
          return false;
        }
      }
      return true;
  }
  return false;
}

}  // namespace

std::string_view DetectContentType(std::string_view body) {
  std::string_view data = body.substr(0, 512);
  std::size_t firstNonWs = 0;
  while (firstNonWs < data.size() && IsWhitespace(static_cast<unsigned char>(data[firstNonWs]))) {
    ++firstNonWs;
  }
  for (const Signature& s : kSignatures) {
    if (Matches(s, data, firstNonWs)) return s.type;
  }
  return "application/octet-stream";
}

}  // namespace taskweave::common::httpserver
