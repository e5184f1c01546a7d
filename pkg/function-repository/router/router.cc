/*
 * Builds the HTTP engine and supplies the steps that handlers share for reading a request and
 * answering it. An API request first enters the logging middleware, which runs the rest of the
 * chain inside its own call and writes its line afterwards. Next comes the tenant check, which
 * either answers and aborts or stores the tenant and goes on. Binding and paging failures come
 * back as errors for BadRequest to send, while successes leave through the JSON envelope. Requests
 * share the interface logger, which is created when the first line is written.
 */
#include "pkg/function-repository/router/router.h"

#include <cstdlib>
#include <mutex>
#include <regex>

#include "pkg/common/gofmt/forms.h"
#include "pkg/common/logger/interface_logger.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/urnutils/urnutils.h"
#include "pkg/common/zderror/zderror.h"
#include "pkg/function-repository/errmsg/errmsg.h"

namespace taskweave::function_repository::router {
namespace {

using common::logger::GetLogger;
using server::RouterCtx;

constexpr std::int64_t kMaxPageSize = 1000;

// The interface log of one middleware: made on the first line, in the log configuration's
// directory; a failure is logged once and later lines are dropped.
class InterfaceLog {
 public:
  explicit InterfaceLog(std::string logConfigPath) : logConfigPath_(std::move(logConfigPath)) {}
  void Write(const std::string& line) {
    // call_once lets waiting callers go on only after the initializer has finished, so logger_ is
    // read below without a lock. Returning early on failure still uses up the flag, which is why
    // creation is not tried again.
    std::call_once(once_, [this] {
      common::logger::InterfaceEncoderConfig cfg;
      cfg.ModuleName = "function-repository";
      auto l =
          common::logger::NewInterfaceLogger(logConfigPath_, "function-repository-interface", cfg);
      if (!l) {
        GetLogger().Errorf("failed to init interface log");
        return;
      }
      logger_.emplace(std::move(*l));
    });
    if (logger_) logger_->Write(line);
  }

 private:
  std::string logConfigPath_;
  std::once_flag once_;
  std::optional<common::logger::InterfaceLogger> logger_;
};

// A field of the interface line: "|" and control characters escaped, so a value cannot forge
// fields or lines.
void AppendField(std::string& out, std::string_view v) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Bytes are taken as unsigned so that UTF-8 bytes from 0x80 up stay out of the control range and
  // pass unchanged. A "|" is 0x7c and becomes \x7c; the backslash becomes \x5c, so a literal \x7c
  // in a value still reads differently from an escaped bar.
  for (unsigned char ch : v) {
    if (ch == '|' || ch == '\\' || ch < 0x20 || ch == 0x7f) {
      out += "\\x";
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 15]);
    } else {
      out.push_back(static_cast<char>(ch));
    }
  }
}

// Path segments that are URNs carry a tenant: masked in logs.
std::string MaskPath(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  // The bound is inclusive so that a path ending in "/" yields one last empty segment. Empty
  // segments are copied as they are, and the break below ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(start, end - start);
    out += seg.find(':') != std::string_view::npos ? common::urnutils::AnonymizeTenantURN(seg)
                                                   : std::string(seg);
    if (end == path.size()) break;
    out.push_back('/');
    start = end + 1;
  }
  return out;
}

bool ValidTenantValue(std::string_view v) {
  if (v.empty() || v.size() > 64) return false;
  for (char ch : v) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                    (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
    if (!ok) return false;
  }
  return true;
}

uint16_t HealthPort() {
  if (const char* p = std::getenv("FUNCTION_REPO_HEALTH_PORT"); p != nullptr && *p != '\0') {
    char* end = nullptr;
    const long v = std::strtol(p, &end, 10);
    // The whole text must be a number in the port range: "80a" leaves end at the "a" and "70000"
    // is too large, so both fall back to 8090.
    if (end != nullptr && *end == '\0' && v > 0 && v <= 65535) return static_cast<uint16_t>(v);
  }
  return 8090;
}

}  // namespace

server::EngineOptions EngineOptionsFromConfig(const config::Configs& c) {
  server::EngineOptions o;
  o.tls = c.MutualTLSConfig;
  const std::uint64_t mib = std::uint64_t{1} << 20;
  // Multiplying before dividing keeps the rounding loss below one byte: a limit of 3 gives 3 x
  // 1048576 x 4 / 3 + 1048576 = 5242880 bytes.
  o.maxBodyBytes =
      static_cast<std::size_t>(c.Function.Package.ZipFileSizeMaxMB * mib * 4 / 3 + mib);
  o.readTimeout = std::chrono::milliseconds(c.Function.Package.IOReadTimeout);
  o.idleTimeout = std::chrono::seconds(120);
  const char* pod = std::getenv("POD_IP");
  o.healthIP = pod != nullptr ? pod : "";
  o.healthPort = HealthPort();
  return o;
}

namespace detail {

// Finds only the end of the value and leaves the grammar to the decoder. For
// {"name":"a","count":2} trailing it returns 22, so ShouldBindJSON decodes just the object. An
// unfinished object or string gives 0, and the decoder then gets the whole body.
std::size_t FirstValueEnd(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  if (i == s.size()) return 0;
  if (s[i] != '{' && s[i] != '[') {
    if (s[i] == '"') {
      for (++i; i < s.size(); ++i) {
        if (s[i] == '\\') {
          ++i;
        } else if (s[i] == '"') {
          return i + 1;
        }
      }
      return 0;
    }
    while (i < s.size() && s[i] != ' ' && s[i] != '\n' && s[i] != '\t' && s[i] != '\r' &&
           s[i] != '{' && s[i] != '[') {
      ++i;
    }
    return i;
  }
  int depth = 0;
  bool inString = false;
  for (; i < s.size(); ++i) {
    const char ch = s[i];
    if (inString) {
      // The character after a backslash is skipped, so an escaped quote does not end the string.
      // Brackets inside strings leave depth alone.
      if (ch == '\\') {
        ++i;
      } else if (ch == '"') {
        inString = false;
      }
    } else if (ch == '"') {
      inString = true;
    } else if (ch == '{' || ch == '[') {
      ++depth;
    } else if (ch == '}' || ch == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return 0;
}

// ShouldBindJSON passes an empty error for a missing body, which is answered without a log line. A
// coded error keeps its code; others become the invalid-JSON error.
Status BodyError(const Error& decodeError) {
  if (!decodeError.Text().empty() || decodeError.Code()) {
    GetLogger().Errorf("failed to decode body: %s", decodeError.Text());
  }
  if (decodeError.Code()) return Fail(decodeError);
  return Fail(errmsg::New(errmsg::kInvalidJSONBody).AsError());
}

// Unlike BodyError, this wraps the failure as a parameter error even when it already has a code.
Status QueryError(const Error& bindError) {
  GetLogger().Errorf("failed to bind query: %s", bindError.Text());
  return Fail(errmsg::NewParamError("failed to bind query: %s", bindError.Text()).AsError());
}

}  // namespace detail

Status ValidationFailed(const Error& err) {
  GetLogger().Errorf("failed to validate: %s", err.Text());
  if (err.Code()) return Fail(err);
  // The text goes in as an argument, not as the format, so a "%" in it stays literal.
  return Fail(errmsg::NewParamError("%s", err.Text()).AsError());
}

void BadRequest(RouterCtx& c, const Error& err) {
  const common::zderror::ZdError z = err.Code() ? common::zderror::ZdError(*err.Code(), err.Text())
                                                : errmsg::NewParamError("%s", err.Text());
  const server::ResourceInfo r = c.GetResourceInfo();
  GetLogger().Errorf("{%s %s %s}, response with error code: %d, message: %s", r.ResourceName,
                     r.VersionName, r.FunctionType, z.Code(), z.Error());
  c.Reply(500, {}, common::zderror::Marshal(z));
}

void WriteJSONResult(RouterCtx& c, std::string resultJSON) {
  std::string body;
  body.reserve(resultJSON.size() + 40);
  // resultJSON is spliced in unescaped, so it must already be encoded JSON. The fixed text takes
  // 33 bytes, within the 40 reserved.
  body.append(R"({"code":0,"message":"","result":)").append(resultJSON).push_back('}');
  c.Reply(200, "application/json; charset=utf-8", std::move(body));
}

Result<Paging> QueryPaging(RouterCtx& c) {
  Paging p;
  auto parse = [](const std::string& text, std::int64_t& v) -> Status {
    const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars stops at the first character it cannot use, so the end pointer is checked too:
    // "12x" parses as 12 and is refused here.
    if (res.ec != std::errc() || res.ptr != text.data() + text.size()) {
      const char* why =
          res.ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
      return Fail("strconv.Atoi: parsing \"" + text + "\": " + why);
    }
    return Ok();
  };
  const auto index = c.Query("pageIndex");
  if (index && !index->empty()) {
    if (auto st = parse(*index, p.pageIndex); !st) return Fail(st.error());
    if (p.pageIndex < 1) {
      GetLogger().Errorf("pageIndex %d is out of range", p.pageIndex);
      return Fail(errmsg::NewParamError("pageIndex is out of range").AsError());
    }
  }
  const auto size = c.Query("pageSize");
  // A parameter that is present but empty counts as absent. As given values must be 1 or more, a 0
  // in the result means not given.
  if (!size || size->empty()) return p;
  if (auto st = parse(*size, p.pageSize); !st) return Fail(st.error());
  if (p.pageSize < 1 || p.pageSize > kMaxPageSize) {
    GetLogger().Errorf("pageSize %d is out of range", p.pageSize);
    return Fail(errmsg::NewParamError("pageSize is out of range").AsError());
  }
  return p;
}

server::HandlerFunc LogMiddle(std::string logConfigPath) {
  // A once_flag cannot be copied, so the log sits behind a shared pointer and copies of the
  // handler use the same one.
  auto log = std::make_shared<InterfaceLog>(std::move(logConfigPath));
  return [log](RouterCtx& c) {
    const auto start = std::chrono::steady_clock::now();
    const std::string path = c.Path();
    const std::string query = c.RawQuery();
    // Status and duration are known only after the chain has run. A request refused by the tenant
    // check returns here as well and gets its line.
    c.Next();
    std::string line;
    line.reserve(128 + path.size() + query.size());
    const std::string fields[] = {
        c.Method(),
        c.ClientIP(),
        MaskPath(path),
        query,
        c.Header("x-business-id").value_or(""),
        c.Header("x-trace-id").value_or(""),
        std::to_string(c.Status()),
        common::gofmt::FormatDuration(std::chrono::steady_clock::now() - start)};
    for (std::size_t i = 0; i < std::size(fields); ++i) {
      if (i) line.push_back('|');
      AppendField(line, fields[i]);
    }
    log->Write(line);
  };
}

server::HandlerFunc InitTenantInfoMiddle() {
  return [](RouterCtx& c) {
    server::TenantInfo t{c.Header("x-business-id").value_or(""),
                         c.Header("x-tenant-id").value_or(""),
                         c.Header("x-product-id").value_or("")};
    // The pointers refer into t, so t may be moved only after the loop. The order decides which
    // header is named when several are bad.
    const std::pair<const char*, const std::string*> checks[] = {{"x-business-id", &t.BusinessID},
                                                                 {"x-tenant-id", &t.TenantID},
                                                                 {"x-product-id", &t.ProductID}};
    for (const auto& [name, value] : checks) {
      const bool optional = std::string_view(name) == "x-product-id";
      if (optional && value->empty()) continue;
      if (!ValidTenantValue(*value)) {
        BadRequest(c, errmsg::NewParamError("invalid tenant header %s", name).AsError());
        c.Abort();
        return;
      }
    }
    c.InitTenantInfo(std::move(t));
    c.Next();
  };
}

std::unique_ptr<server::Engine> RegHandlers(const RouterOptions& options) {
  auto engine = std::make_unique<server::Engine>(options.engine);
  auto api = engine->Group(kBasePath);
  api.Use({LogMiddle(options.logConfigPath)});
  api.Use({InitTenantInfoMiddle()});
  if (options.registerRoutes) {
    options.registerRoutes(api);
  } else {
    RegRouteTable(api);
  }
  // Registered on the engine and not on api, so it needs no tenant headers and writes no interface
  // line.
  auto health = engine->Group("/healthz");
  health.GET("", {[](RouterCtx& c) { c.Reply(200, {}, {}); }});
  return engine;
}

}  // namespace taskweave::function_repository::router
