/*
 * Splits URL text into the fields of Url and writes them back in escaped form. ParseUrl cuts off
 * the fragment, then ParseInto takes scheme, query, authority and path in that order, each step
 * working on what the one before left over. One table, ShouldEscape with a Mode, decides both what
 * AppendEscape writes as %XX and which plain ASCII characters Unescape accepts in a host. Nothing
 * is shared between calls, and errors travel up as Result or Status until ParseUrl adds the quoted
 * input.
 */
#include "strix/url.h"

#include "pkg/common/gofmt/forms.h"

namespace taskweave::strix {
namespace {

// The mode picks which characters may stand unescaped: '/' stays in a path but becomes %2F in a
// query component. Only kQueryComponent pairs '+' with a blank.
enum class Mode { kPath, kHost, kUserPassword, kQueryComponent };

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Requires IsHex(c); any other character would give a meaningless number instead of an error.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool ShouldEscape(char c, Mode mode) {
  if (IsAlnum(c)) return false;
  // Brackets and colon must pass here so that "[::1]:80" survives. Characters not listed go on to
  // the common table below, which still accepts '-', '_', '.' and '~'.
  if (mode == Mode::kHost) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Mode::kPath:
          // Of this group only '?' would end the path, so "/a?b" is written "/a%3Fb" while '/' and
          // ':' stay.
          return c == '?';
        case Mode::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent:
          return true;
        // Only '/', '?' and '@' get here in host mode; the rest of the group was accepted above.
        case Mode::kHost:
          return true;
      }
      return true;
    default:
      return true;
  }
}

// Works byte by byte, so a two-byte UTF-8 character such as "é" becomes two escapes, %C3%A9.
void AppendEscape(std::string& out, std::string_view s, Mode mode) {
  for (char c : s) {
    if (!ShouldEscape(c, mode)) {
      out.push_back(c);
    } else if (c == ' ' && mode == Mode::kQueryComponent) {
      out.push_back('+');
    } else {
      // Without the unsigned cast a byte from 0x80 up could be negative and index kUpperHex out of
      // range.
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kUpperHex[b >> 4]);
      out.push_back(kUpperHex[b & 15]);
    }
  }
}

std::string QuoteGo(std::string_view s) { return common::gofmt::Quote(s); }

// The first pass checks the whole text, so the second can read two digits after each '%' without
// testing bounds again.
Result<std::string> Unescape(std::string_view s, Mode mode) {
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        std::string_view bad = s.substr(i, 3);
        return Fail("invalid URL escape " + QuoteGo(bad));
      }
      // In a host an escape may stand only for a non-ASCII byte: a first digit below 8 means a
      // value below 0x80, so "%41" fails and "%C3" passes. "%25", the percent sign itself, is the
      // one exception.
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Fail("invalid URL escape " + QuoteGo(s.substr(i, 3)));
      }
      i += 3;
    } else {
      if (mode == Mode::kHost && static_cast<unsigned char>(c) < 0x80 && ShouldEscape(c, mode)) {
        return Fail("invalid character " + QuoteGo(s.substr(i, 1)) + " in host name");
      }
      ++i;
    }
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      // For "%2F" this is 2 << 4 | 15 = 47, the code of '/'.
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 3;
    } else if (c == '+' && mode == Mode::kQueryComponent) {
      out.push_back(' ');
      ++i;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

// Expects the text from the colon on. A bare ":" is valid too, and the digits are not read as a
// number.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // Colons inside the brackets belong to the address, so the port is looked for only after the
    // last ']'.
    const auto i = host.rfind(']');
    if (i == std::string_view::npos) return Fail("missing ']' in host");
    std::string_view colonPort = host.substr(i + 1);
    if (!ValidOptionalPort(colonPort)) {
      return Fail("invalid port " + QuoteGo(colonPort) + " after host");
    }
  } else if (auto i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colonPort = host.substr(i);
    if (!ValidOptionalPort(colonPort)) {
      return Fail("invalid port " + QuoteGo(colonPort) + " after host");
    }
  }
  return Unescape(host, Mode::kHost);
}

// '%' passes because escapes are decoded later, and '@' because the authority is split at its last
// '@'.
bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Status ParseAuthority(std::string_view authority, Url& u) {
  // With the last '@' as the border, "a@b@h" gives the user info "a@b" and the host "h".
  const auto at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return Fail(std::move(host).error());
  u.host = std::move(*host);
  if (at == std::string_view::npos) return Ok();
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Fail("net/url: invalid userinfo");
  u.hasUser = true;
  // The first colon ends the name, so a password may contain more of them: "u:p:q" gives "u" and
  // "p:q".
  const auto colon = userinfo.find(':');
  auto name = Unescape(userinfo.substr(0, colon), Mode::kUserPassword);
  if (!name) return Fail(std::move(name).error());
  u.user = std::move(*name);
  if (colon != std::string_view::npos) {
    auto pass = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
    if (!pass) return Fail(std::move(pass).error());
    u.password = std::move(*pass);
    u.hasPassword = true;
  }
  return Ok();
}

// Whether s is an acceptable encoded path as written.
bool ValidEncodedPath(std::string_view s) {
  // A '%' passes without a look at its digits; EscapedPath relies on Unescape for that check.
  for (char c : s) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%':
        continue;
      default:
        if (ShouldEscape(c, Mode::kPath)) return false;
    }
  }
  return true;
}

// Fills u step by step, so after a failure u holds a partial result that the caller has to drop,
// as ParseUrl does.
Status ParseInto(std::string_view raw, Url& u) {
  for (char c : raw) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return Fail("net/url: invalid control character in URL");
  }
  if (raw == "*") {
    u.path = "*";
    return Ok();
  }
  // Scheme.
  std::string_view rest = raw;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      u.scheme.assign(raw.substr(0, i));
      for (char& s : u.scheme) {
        if (s >= 'A' && s <= 'Z') s = static_cast<char>(s - 'A' + 'a');
      }
      rest = raw.substr(i + 1);
    }
    break;
  }
  // Query.
  const auto q = rest.find('?');
  // A lone '?' at the end leaves rawQuery empty, so forceQuery is what lets RequestURI write it
  // back.
  if (q != std::string_view::npos && q == rest.size() - 1) {
    u.forceQuery = true;
    rest = rest.substr(0, q);
  } else if (q != std::string_view::npos) {
    u.rawQuery.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque.assign(rest);
      return Ok();
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Fail("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Status st = ParseAuthority(authority, u); !st) return st;
  }
  auto path = Unescape(rest, Mode::kPath);
  if (!path) return Fail(std::move(path).error());
  u.path = std::move(*path);
  // "/a%2Fb" decodes to "/a/b", which would be encoded as "/a/b" again, so the written form has to
  // be kept in rawPath.
  std::string escaped;
  AppendEscape(escaped, u.path, Mode::kPath);
  if (escaped != rest) u.rawPath.assign(rest);
  return Ok();
}

}  // namespace

std::string Url::Hostname() const {
  std::string_view h = host;
  const auto colon = h.rfind(':');
  // For "[::1]" the last colon yields ":1]", which is no port, so nothing is cut and only the
  // brackets go.
  if (colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) h = h.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string Url::Port() const {
  std::string_view h = host;
  const auto colon = h.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) {
    return std::string(h.substr(colon + 1));
  }
  return {};
}

std::string Url::EscapedPath() const {
  // rawPath counts only while it still decodes to path, so changing path after parsing makes an
  // outdated rawPath harmless.
  if (!rawPath.empty() && ValidEncodedPath(rawPath)) {
    auto p = Unescape(rawPath, Mode::kPath);
    if (p && *p == path) return rawPath;
  }
  if (path == "*") return "*";
  std::string out;
  AppendEscape(out, path, Mode::kPath);
  return out;
}

std::string Url::RequestURI() const {
  std::string result = opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (result.substr(0, 2) == "//") {
    // ParseInto never stores an opaque that starts with '/', so this case arises only when the
    // field is set directly.
    result = scheme + ":" + result;
  }
  if (forceQuery || !rawQuery.empty()) {
    result.push_back('?');
    result += rawQuery;
  }
  return result;
}

Result<Url> ParseUrl(std::string_view rawUrl) {
  // Cutting at '#' first keeps a '?' inside the fragment from being taken for the query.
  const auto hash = rawUrl.find('#');
  std::string_view u = rawUrl.substr(0, hash);
  Url url;
  if (Status st = ParseInto(u, url); !st) {
    return Fail("parse " + QuoteGo(u) + ": " + st.error().Text());
  }
  if (hash != std::string_view::npos) url.fragment.assign(rawUrl.substr(hash + 1));
  return url;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 2);
  AppendEscape(out, s, Mode::kQueryComponent);
  return out;
}

void AppendQueryEscape(std::string& out, std::string_view s) {
  AppendEscape(out, s, Mode::kQueryComponent);
}

Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQueryComponent); }

Status QueryUnescapeInPlace(std::string& s) {
  auto d = QueryUnescape(s);
  if (!d) return Fail(std::move(d).error());
  s = std::move(*d);
  return Ok();
}

}  // namespace taskweave::strix
