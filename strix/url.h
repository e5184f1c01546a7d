// URLs as the object storage protocol writes and reads them: the parser that request URLs,
// redirect targets, signed URLs and the proxy setting go through (its error texts are the
// service client's, e.g. `parse "http://a b:80": invalid character " " in host name`), and the
// query-component escaping used for keys, parameters and signatures. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "pkg/common/result/result.h"

namespace taskweave::strix {

struct Url {
  std::string scheme;  // lower case
  std::string opaque;  // "rest" of scheme:rest when rest does not start with "/"
  std::string user;    // decoded user name; hasUser tells whether "user@" was present
  std::string password;
  bool hasUser = false;
  bool hasPassword = false;
  std::string host;     // host or host:port, "[v6]:port" for IPv6
  std::string path;     // decoded
  std::string rawPath;  // the encoded path when it differs from the default encoding of path
  bool forceQuery = false;
  std::string rawQuery;  // after "?", as written
  std::string fragment;

  // The host without port (IPv6 brackets removed) and the port text ("" when none).
  std::string Hostname() const;
  std::string Port() const;
  // The path as sent on the request line: rawPath when it is a valid encoding of path, else
  // the default encoding of path.
  std::string EscapedPath() const;
  // Path and query as sent on the request line ("/" for an empty path).
  std::string RequestURI() const;
};

// Parses an absolute or relative URL (fragment after "#").
Result<Url> ParseUrl(std::string_view rawUrl);

// Escapes s as a query component: ASCII letters, digits and "-_.~" stay, a space becomes "+",
// every other byte becomes %XX (upper-case hexadecimal).
std::string QueryEscape(std::string_view s);
void AppendQueryEscape(std::string& out, std::string_view s);
// The inverse of QueryEscape ("+" is a space); a bad escape gives
// `invalid URL escape "%zz"`.
Result<std::string> QueryUnescape(std::string_view s);
// QueryUnescape of s into s; on a bad escape s is left unchanged and the error returned.
Status QueryUnescapeInPlace(std::string& s);

}  // namespace taskweave::strix
