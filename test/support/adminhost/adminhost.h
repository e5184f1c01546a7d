// A stand-in for the admin host in front of the admin service: it serves the login
// (POST "/serverless/v1/login": the password deciphered with the login key, a token issued),
// checks the "authorization" header of every other request with the admin's verifier (and, with
// accounts configured, that its token was issued here), and answers canned replies or forwards
// the request unchanged to a real admin service. It records every request it receives.
// All calls are safe from any thread while it serves.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pkg/common/httpserver/http.h"
#include "pkg/common/result/result.h"

namespace taskweave::test::support::adminhost {

struct Options {
  std::string loginKey;                      // 64 hexadecimal characters
  std::map<std::string, std::string> users;  // username -> password
  std::map<std::string, std::string> apps;   // app id -> access key
  bool verify = true;                        // check the authorization header
  std::int64_t authWindowMillis = 300000;
  std::string upstream;    // "http://127.0.0.1:port" of an admin service; empty: canned replies
  SSL_CTX* tls = nullptr;  // serve HTTPS with this context (the host takes a reference)
};

struct Seen {
  std::string method;
  std::string path;
  std::string query;
  std::map<std::string, std::string> headers;  // canonical names
  std::string body;
  bool authorized = false;
};

class AdminHost {
 public:
  static Result<std::unique_ptr<AdminHost>> Start(Options options);
  ~AdminHost();
  AdminHost(const AdminHost&) = delete;
  AdminHost& operator=(const AdminHost&) = delete;

  uint16_t Port() const;
  // "http://127.0.0.1:port" (https with TLS).
  std::string URL() const;

  // The canned reply of "METHOD path" (without query); others answer 404.
  void SetReply(const std::string& method, const std::string& path, int status, std::string body);
  std::vector<Seen> Requests() const;
  int Logins() const;

 private:
  struct Impl;
  explicit AdminHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace taskweave::test::support::adminhost
