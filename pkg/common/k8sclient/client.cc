/*
 * Turns calls on cluster objects into HTTP requests and their answers into JSON trees or API
 * errors. The request verbs build a path and hand over to Call, which waits for the limiter,
 * attaches the current token, sends, and sorts the answer: 2xx is parsed, the rest becomes a
 * status error. A watch takes its own road: it opens a stream and gives it to a watcher that cuts
 * the bytes into lines and decodes one event per line. Threads share the client; the token and its
 * file time change after construction and are kept behind a mutex, while the configuration and
 * host stay fixed.
 */
#include "pkg/common/k8sclient/client.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "pkg/common/httpclient/httpclient.h"
#include "pkg/common/k8sclient/limiter.h"
#include "pkg/common/utils/file.h"

namespace taskweave::common::k8sclient {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Cuts spaces, tabs and line ends from both ends, so "tok\n" gives "tok" and an all-blank text
// gives "". Inner whitespace stays.
std::string Trim(std::string s) {
  auto notSpace = [](char c) { return c != ' ' && c != '\n' && c != '\r' && c != '\t'; };
  while (!s.empty() && !notSpace(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && !notSpace(s[i])) ++i;
  return s.substr(i);
}

// The API error of an answer that is not 2xx.
Error AnswerError(int status, const std::string& body, std::string_view verb, const Resource& r,
                  const std::string& name) {
  // Parses without exceptions: a body that is not JSON gives a discarded value, which is not an
  // object and so falls through to the plain-text case below.
  json j = json::parse(body, nullptr, false);
  if (j.is_object() && j.value("kind", "") == "Status") {
    std::string reasonText = j.value("reason", "");
    // The reason in the body wins over one derived from the HTTP status, since one status can
    // stand for several reasons.
    StatusReason reason = reasonText.empty() ? ReasonForStatus(status) : ParseReason(reasonText);
    std::string message = j.value("message", "");
    if (message.empty()) message = std::string(ReasonText(reason));
    // The body's code counts only when it is a positive integer: an HTTP 409 whose body says
    // "code": 0 stays 409.
    int code = j.contains("code") && j["code"].is_number_integer() ? j["code"].get<int>() : status;
    return MakeStatusError(code > 0 ? code : status, reason, message);
  }
  StatusReason reason = ReasonForStatus(status);
  // Other bodies become the message themselves, with the request appended: "no route\n" on a get
  // of pod p reads "no route (get pods p)".
  std::string message = Trim(body);
  if (message.empty()) {
    message = "the server responded with the status code " + std::to_string(status) +
              " but did not return more information";
  }
  message += " (" + std::string(verb) + " " + std::string(r.plural) +
             (name.empty() ? "" : " " + name) + ")";
  return MakeStatusError(status, reason, message);
}

// An empty body is not JSON either, so it fails here even when the status was 2xx.
Result<json> ParseBody(const std::string& body) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return Fail("invalid JSON in the API server's answer");
  return j;
}

// Cuts a byte stream into newline-ended JSON events. A piece from the stream may hold half an
// event or several, so bytes past the first newline wait in buffer_ for the next call. The buffer
// has no lock: one thread at a time may be in Next.
class StreamWatcher final : public Watcher {
 public:
  explicit StreamWatcher(std::unique_ptr<httpclient::ResponseStream> stream)
      : stream_(std::move(stream)) {}
  ~StreamWatcher() override { Stop(); }

  // Gives an event, an empty optional once the stream has ended, or an error. After the end,
  // further calls give the empty optional again without reading.
  Result<std::optional<WatchEvent>> Next(std::stop_token stop) override {
    for (;;) {
      // Bytes before scanned_ are known to hold no newline, so a long event arriving in many
      // pieces is not searched from its start each time.
      std::size_t nl = buffer_.find('\n', scanned_);
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        // The text left after the erase has not been searched yet and now starts at 0.
        scanned_ = 0;
        if (Trim(line).empty()) continue;
        return Decode(line);
      }
      scanned_ = buffer_.size();
      if (ended_) {
        // A last line without a newline is still decoded; if it was cut off in the middle, Decode
        // reports it as an error.
        if (Trim(buffer_).empty()) return std::optional<WatchEvent>();
        std::string line = std::move(buffer_);
        // A moved-from string has no specified content; clearing it makes the next call see an
        // empty buffer and report the end.
        buffer_.clear();
        scanned_ = 0;
        return Decode(line);
      }
      auto piece = stream_->Read(stop);
      if (!piece) return Fail(piece.error());
      // An empty piece marks the end of the stream. The loop goes round once more to deal with
      // what is still buffered.
      if (piece->empty()) {
        ended_ = true;
      } else {
        buffer_ += *piece;
      }
    }
  }

  // Also run by the destructor, so an explicit Stop is followed by a second Close.
  void Stop() override { stream_->Close(); }

 private:
  static Result<std::optional<WatchEvent>> Decode(const std::string& line) {
    json j = json::parse(line, nullptr, false);
    if (!j.is_object() || !j.contains("type") || !j["type"].is_string()) {
      return Fail("unable to decode an event from the watch stream");
    }
    std::string type = j["type"].get<std::string>();
    WatchEvent ev;
    // A missing "object" becomes a JSON null held by a valid pointer, so ev.object can be
    // dereferenced for each event returned.
    auto obj = std::make_shared<json>(j.contains("object") ? std::move(j["object"]) : json());
    if (type == "ADDED") {
      ev.type = EventType::kAdded;
    } else if (type == "MODIFIED") {
      ev.type = EventType::kModified;
    } else if (type == "DELETED") {
      ev.type = EventType::kDeleted;
    } else if (type == "BOOKMARK") {
      ev.type = EventType::kBookmark;
    } else if (type == "ERROR") {
      // An error event carries its status as the object and ends up as a failed result. This is
      // how an expired version can surface after the watch itself opened with 200: code 410
      // becomes a status error with 410. Without a code, 500 is assumed.
      int code = obj->is_object() ? obj->value("code", 500) : 500;
      std::string reason = obj->is_object() ? obj->value("reason", "") : "";
      std::string message = obj->is_object() ? obj->value("message", "") : "";
      return Fail(MakeStatusError(
          code, reason.empty() ? ReasonForStatus(code) : ParseReason(reason), message));
    } else {
      return Fail("got invalid watch event type: " + type);
    }
    ev.object = std::move(obj);
    return std::optional<WatchEvent>(std::move(ev));
  }

  std::unique_ptr<httpclient::ResponseStream> stream_;
  std::string buffer_;
  std::size_t scanned_ = 0;
  bool ended_ = false;
};

class RestClient final : public Client {
 public:
  RestClient(RestConfig config, std::shared_ptr<httpclient::HTTPClient> http,
             concurrency::Clock& clock)
      : config_(std::move(config)),
        http_(std::move(http)),
        limiter_(config_.QPS, config_.Burst, clock),
        token_(Trim(config_.BearerToken)) {
    host_ = config_.Host;
    while (!host_.empty() && host_.back() == '/') host_.pop_back();
    if (!config_.BearerTokenFile.empty()) {
      std::error_code ec;
      // The baseline for Token(), which reads the file once its time differs. If the file cannot
      // be examined this is the minimum time, so its later appearance counts as a change.
      tokenTime_ = fs::last_write_time(config_.BearerTokenFile, ec);
    }
  }

  Result<Object> Get(const Resource& r, const std::string& ns, const std::string& name) override {
    return Call("GET", "get", r, Path(r, ns, name), {}, {}, "", name);
  }

  Result<Object> List(const Resource& r, const std::string& ns,
                      const ListOptions& options) override {
    // timeoutSeconds has no effect here: Query sends it for watches only.
    return Call("GET", "get", r, Path(r, ns, ""), Query(options, false), {}, "", "");
  }

  Result<Object> Create(const Resource& r, const std::string& ns, const Object& obj) override {
    // The request goes to the collection, without the name; the name serves only the text of an
    // error and may be empty when generateName is used.
    return Call("POST", "post", r, Path(r, ns, ""), {}, obj.dump(), "application/json", Name(obj));
  }

  Result<Object> Update(const Resource& r, const std::string& ns, const Object& obj) override {
    std::string name = Name(obj);
    // With an empty name the path would be that of the whole collection, so nothing is sent.
    if (name.empty()) return Fail("resource name may not be empty");
    return Call("PUT", "put", r, Path(r, ns, name), {}, obj.dump(), "application/json", name);
  }

  Result<Object> UpdateStatus(const Resource& r, const std::string& ns,
                              const Object& obj) override {
    std::string name = Name(obj);
    if (name.empty()) return Fail("resource name may not be empty");
    return Call("PUT", "put", r, Path(r, ns, name) + "/status", {}, obj.dump(), "application/json",
                name);
  }

  Result<Object> Patch(const Resource& r, const std::string& ns, const std::string& name,
                       PatchType type, std::string_view patch) override {
    if (name.empty()) return Fail("resource name may not be empty");
    // The content type is what tells the server how to read the patch.
    const char* contentType = type == PatchType::kJSON ? "application/json-patch+json"
                              : type == PatchType::kMerge
                                  ? "application/merge-patch+json"
                                  : "application/strategic-merge-patch+json";
    return Call("PATCH", "patch", r, Path(r, ns, name), {}, std::string(patch), contentType, name);
  }

  Status Delete(const Resource& r, const std::string& ns, const std::string& name,
                const DeleteOptions& options) override {
    if (name.empty()) return Fail("resource name may not be empty");
    json body = {{"kind", "DeleteOptions"}, {"apiVersion", "v1"}};
    // Unset options are left out of the body, so the server applies its own defaults and checks no
    // precondition.
    if (!options.propagationPolicy.empty()) body["propagationPolicy"] = options.propagationPolicy;
    if (!options.resourceVersion.empty()) {
      body["preconditions"] = {{"resourceVersion", options.resourceVersion}};
    }
    auto res =
        Call("DELETE", "delete", r, Path(r, ns, name), {}, body.dump(), "application/json", name);
    if (!res) return Fail(res.error());
    return Ok();
  }

  Result<std::unique_ptr<Watcher>> Watch(const Resource& r, const std::string& ns,
                                         const ListOptions& options,
                                         std::stop_token stop) override {
    // A stop request during the wait for the limiter ends the call before anything is sent.
    if (!limiter_.Wait(stop)) return Fail("context canceled");
    std::string url = host_ + Path(r, ns, "");
    auto opts = Options(Query(options, true), {}, "", true);
    opts.push_back(httpclient::WithStop(stop));
    auto stream = http_->Stream("GET", url, opts);
    if (!stream) return Fail(stream.error());
    if ((*stream)->StatusCode() != 200) {
      std::string body;
      // Collects the error text up to the end or the first read failure; what has arrived by then
      // is used for the message.
      for (;;) {
        auto piece = (*stream)->Read();
        if (!piece || piece->empty()) break;
        body += *piece;
      }
      return Fail(AnswerError((*stream)->StatusCode(), body, "get", r, ""));
    }
    return std::unique_ptr<Watcher>(std::make_unique<StreamWatcher>(std::move(*stream)));
  }

  const RestConfig& Config() const override { return config_; }

 private:
  // For namespace "team" and pod "one" this gives the base plus "/namespaces/team/pods/one"; with
  // both empty, the base plus "/pods". A namespace given for a cluster-wide kind is dropped.
  static std::string Path(const Resource& r, const std::string& ns, const std::string& name) {
    std::string p(r.base);
    if (r.namespaced && !ns.empty()) p.append("/namespaces/").append(ns);
    p.append("/").append(r.plural);
    if (!name.empty()) p.append("/").append(name);
    return p;
  }

  static std::map<std::string, std::string> Query(const ListOptions& o, bool watch) {
    std::map<std::string, std::string> q;
    q["labelSelector"] = o.labelSelector;
    q["fieldSelector"] = o.fieldSelector;
    q["resourceVersion"] = o.resourceVersion;
    if (watch) {
      q["watch"] = "true";
      q["allowWatchBookmarks"] = "true";
      if (o.timeoutSeconds > 0) q["timeoutSeconds"] = std::to_string(o.timeoutSeconds);
    }
    return q;
  }

  // The bearer token, read again when its file has changed.
  std::string Token() {
    // Held during the file check and the read, so that threads see a token and a file time that
    // belong together.
    std::lock_guard lock(tokenMu_);
    if (!config_.BearerTokenFile.empty()) {
      std::error_code ec;
      auto t = fs::last_write_time(config_.BearerTokenFile, ec);
      if (!ec && t != tokenTime_) {
        auto text = utils::ReadFile(config_.BearerTokenFile);
        if (text) {
          token_ = Trim(std::move(*text));
          // The time was taken before the read. If the file changes in between, its time differs
          // from t and the next request reads it again. After a failed read both values stay as
          // they were, so the next request retries.
          tokenTime_ = t;
        }
      }
    }
    return token_;
  }

  std::vector<httpclient::Option> Options(std::map<std::string, std::string> query,
                                          std::string body, const char* contentType, bool watch) {
    std::map<std::string, std::string> headers{{"Accept", "application/json"}};
    if (contentType != nullptr && contentType[0] != '\0') headers["Content-Type"] = contentType;
    std::string token = Token();
    if (!token.empty()) headers["Authorization"] = "Bearer " + token;
    std::vector<httpclient::Option> opts;
    opts.push_back(httpclient::WithHeaders(std::move(headers)));
    if (!query.empty()) opts.push_back(httpclient::WithQueryParams(std::move(query)));
    if (!body.empty()) opts.push_back(httpclient::WithBody(std::move(body)));
    // The || binds before the ?:, so a watch or a Timeout of zero or less gets -1, meaning no
    // limit.
    auto timeout =
        watch || config_.Timeout.count() <= 0 ? std::chrono::milliseconds(-1) : config_.Timeout;
    opts.push_back(httpclient::WithTimeout(timeout));
    return opts;
  }

  // Common path of all verbs but Watch. method goes on the wire; verb and name only describe the
  // request in an error.
  Result<Object> Call(std::string_view method, std::string_view verb, const Resource& r,
                      const std::string& path, std::map<std::string, std::string> query,
                      std::string body, const char* contentType, const std::string& name) {
    limiter_.Wait();
    auto res = http_->Do(method, host_ + path,
                         Options(std::move(query), std::move(body), contentType, false));
    // No answer arrived, so the transport's error is passed on without an HTTP status.
    if (!res) return Fail(res.error());
    int status = res->GetStatusCode();
    if (status < 200 || status > 299)
      return Fail(AnswerError(status, res->GetBody(), verb, r, name));
    return ParseBody(res->GetBody());
  }

  // Must stay declared before limiter_ and token_, whose initialisers read it.
  RestConfig config_;
  std::shared_ptr<httpclient::HTTPClient> http_;
  TokenBucket limiter_;
  std::string host_;
  // Guards token_ and tokenTime_.
  std::mutex tokenMu_;
  std::string token_;
  fs::file_time_type tokenTime_{};
};

}  // namespace

// Checks the settings without needing the server to be up: an unreachable host shows only at the
// first request.
Result<std::shared_ptr<Client>> Client::New(const RestConfig& config,
                                            const ClientOptions& options) {
  if (config.Host.empty()) return Fail("host must be a URL or a host:port pair");
  RestConfig c = config;
  if (c.Host.find("://") == std::string::npos) c.Host = "https://" + c.Host;
  httpclient::Config hc;
  if (c.Host.starts_with("https://")) {
    auto tlsConfig = BuildTLSConfig(c);
    if (!tlsConfig) return Fail(tlsConfig.error());
    hc.TLS = std::move(*tlsConfig);
  }
  auto http = httpclient::New(hc);
  concurrency::Clock& clock =
      options.clock != nullptr ? *options.clock : concurrency::SystemClock();
  return std::shared_ptr<Client>(
      std::make_shared<RestClient>(std::move(c), std::move(http), clock));
}

}  // namespace taskweave::common::k8sclient
