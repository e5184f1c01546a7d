// Stand-ins for the admin service's back ends, each a scripted HTTP server on 127.0.0.1: the
// function repository (routes under "/function-repository/v1"), the frontend (under
// "/serverless/v1") and the worker manager. Each answers the reply set for "METHOD path" (the
// path without its query; none set: 404 with a coded body), and logs every request with its
// raw body. The repository's code upload ("PUT .../functions/NAME/code") is read as the real one
// reads it: the body as multipart by the "X-Content-Type" header, its fields and files kept in
// the log. All calls are safe from any thread while it serves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/common/httpserver/multipart.h"
#include "pkg/common/result/result.h"

namespace taskweave::test::support::adminbackends {

inline constexpr char kRepositoryBase[] = "/function-repository/v1";
inline constexpr char kFrontendBase[] = "/serverless/v1";

struct Seen {
  std::string method;
  std::string path;  // as received (not decoded)
  std::string query;
  std::map<std::string, std::string> params;   // the query's first values, decoded
  std::map<std::string, std::string> headers;  // canonical names
  std::string body;
  // A code upload, read as multipart (or why it could not be).
  std::optional<common::httpserver::MultipartForm> upload;
  std::string uploadError;

  std::string Header(const std::string& name) const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::map<std::string, std::string> headers;
};

class Backend {
 public:
  using Script = std::function<Reply(const Seen&)>;
  static Result<std::unique_ptr<Backend>> Start(std::size_t maxBodyBytes = 512u << 20);
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // "http://127.0.0.1:port".
  std::string URL() const;
  void SetReply(const std::string& method, const std::string& path, Reply reply);
  void SetScript(const std::string& method, const std::string& path, Script script);
  // Keep only the sizes of uploaded files, not their bytes (large uploads).
  void DropUploadBytes(bool drop);
  // Log requests (on by default; off for load runs).
  void KeepLog(bool keep);
  std::vector<Seen> Requests() const;
  std::size_t RequestCount() const;
  void Clear();

 private:
  struct Impl;
  explicit Backend(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The repository's success envelope around a result (JSON text).
std::string RepositoryResult(const std::string& result);

}  // namespace taskweave::test::support::adminbackends
