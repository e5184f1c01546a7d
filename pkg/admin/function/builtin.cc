// The built-in function deployment: read the settings, list the service's functions, delete
// the stale ones, write the empty package, create or update each listed function and upload
// the package to it, remove the package. Every failure is logged and affects only its function
// (or, for the package file, the run); none stops the module.
#include "pkg/admin/function/builtin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "pkg/admin/config/config.h"
#include "pkg/admin/fileutil/fileutil.h"
#include "pkg/common/adminhttputil/form.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/record.h"
#include "pkg/common/logger/log.h"
#include "pkg/common/urnutils/urnutils.h"
#include "pkg/common/utils/utils.h"

namespace taskweave::admin::function {
namespace {

namespace form = common::adminhttputil;
using common::logger::GetLogger;

// Turns a YAML map of function settings into repository calls. ReadFunctionConfig accepts or
// rejects the file as a whole, and Run keeps the result in settings_, which is then compared with
// the names from List: DeleteStale compares short names, Deploy full ones. A revision id links the
// calls for a function, the id in one reply going into the next request, and Upload feeds the
// package to the client from a second thread. If the listing fails, Attempt repeats the work from
// a timer with the same settings_, while mu_ covers the ticker and the stop flag.
constexpr std::string_view kLatest = "$latest";

// The service listing's result; the repository writes the keys with capitals.
struct serviceResult {
  common::jsoncodec::Int Total = 0;
  std::optional<std::vector<std::string>> Functions;
};
// The names match without regard to case: a reply with "FunctionNames" fills the field declared
// here as "functionNames".
TW_JSON_RECORD(serviceResult, Field("total", &serviceResult::Total),
               Field("functionNames", &serviceResult::Functions))

// End of central directory: signature, then disk numbers, entry counts, directory size and
// offset, comment length, all zero.
constexpr char kEmptyZip[22] = {'P', 'K', 5, 6};

// A missing key, a null, a list and a map all give "", so a wrongly shaped text setting is not an
// error. The scalar's text is taken as written, so 4 and "4" both give "4".
std::string Scalar(const YAML::Node& n) { return n && n.IsScalar() ? n.Scalar() : std::string(); }

Result<functionConfig> DecodeEntry(const YAML::Node& node) {
  functionConfig c;
  if (!node.IsMap()) {
    // A name with nothing after it gives the defaults. Its time-out is then 0, which
    // ReadFunctionConfig refuses.
    if (node.IsNull()) return c;
    return Fail("yaml: cannot unmarshal a " + std::string(node.IsSequence() ? "list" : "scalar") +
                " into a function configuration");
  }
  try {
    c.ConcurrentNum = Scalar(node["concurrentNum"]);
    c.Handler = Scalar(node["handler"]);
    c.Description = Scalar(node["description"]);
    c.Runtime = Scalar(node["runtime"]);
    c.PoolType = Scalar(node["poolType"]);
    // Without this key, or with a null, Environment stays unset and is sent as null, which differs
    // from an empty map.
    if (auto env = node["environment"]; env && !env.IsNull()) {
      c.Environment = env.as<std::map<std::string, std::string>>();
    }
    // A missing or null number stays 0. A value that does not convert throws, and the handler
    // below turns that into an error for the whole file.
    if (auto v = node["memorySize"]; v && !v.IsNull()) c.MemorySize = v.as<std::uint64_t>();
    if (auto v = node["timeout"]; v && !v.IsNull()) c.Timeout = v.as<std::uint64_t>();
    if (auto v = node["cpu"]; v && !v.IsNull()) c.CPU = v.as<std::uint64_t>();
  } catch (const YAML::Exception& e) {
    return Fail(std::string("yaml: ") + e.what());
  }
  return c;
}

}  // namespace

// The length is given explicitly because the record contains zero bytes: measured as a C string it
// would end after the 4 signature bytes instead of 22.
std::string_view EmptyZipArchive() { return std::string_view(kEmptyZip, sizeof kEmptyZip); }

// Deploy looks for exactly this form among the listed names, so a change here would make existing
// functions look new.
std::string BuiltinFunctionName(std::string_view name) {
  return "0-" + std::string(kBuiltinServiceID) + "-" + std::string(name);
}

std::string BuiltinFunctionURN(std::string_view name) {
  return "zd:cn:" + std::string(kSystemBusinessID) + ":" + std::string(kSystemTenantID) +
         ":function:" + BuiltinFunctionName(name) + ":" + std::string(kLatest);
}

// One bad entry rejects the whole file, so a mistake in one function cannot make the others look
// stale and be deleted. Run makes no repository call after an error from here.
Result<FunctionConfigs> ReadFunctionConfig(const std::string& path, std::uint64_t writeTimeout) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    GetLogger().Warnf("the function file cannot be found:%s", path);
    return Fail("the function configuration file cannot be found");
  }
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return Fail("can not read the function configuration file");
  std::string text;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  // fread returns 0 both at the end and on an error, so the flag is read before the file is
  // closed. A directory, for example, can be opened but fails here.
  const bool bad = std::ferror(f) != 0;
  std::fclose(f);
  if (bad) return Fail("can not read the function configuration file");
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return Fail(std::string("yaml: ") + e.what());
  }
  // An empty file is far likelier a failed write than a wish to delete every built-in function.
  if (root.IsNull()) return Fail("the function configuration file is empty");
  FunctionConfigs out;
  // An explicit empty map "{}" passes, unlike an empty file, and leaves no settings, so each
  // listed function counts as stale.
  if (!root.IsMap()) return Fail("yaml: the function configuration is not a map");
  for (const auto& entry : root) {
    auto c = DecodeEntry(entry.second);
    if (!c) return Fail(c.error());
    // The upper limit is inclusive: with a write time-out of 900, a function may have 900 but not
    // 901, and 0 also stands for a time-out left out.
    if (c->Timeout == 0 || c->Timeout > writeTimeout) return Fail("timeout is out of range");
    out[entry.first.as<std::string>()] = std::move(*c);
  }
  return out;
}

// Fills in the callbacks left empty, so the other methods call them unchecked. The streams pointer
// has no default and Upload dereferences it. The first trace id is drawn here and serves the whole
// of Run.
Deployer::Deployer(Options options) : options_(std::move(options)) {
  if (!options_.settingsPath) options_.settingsPath = common::utils::GetFunctionConfigPath;
  if (!options_.repo) options_.repo = service::repo::Get;
  if (!options_.newTraceID) options_.newTraceID = common::utils::UniqueID;
  if (options_.packageDir.empty()) options_.packageDir = std::string(kDefaultPackageDir);
  traceID_ = options_.newTraceID();
}

Deployer::~Deployer() { Stop(); }

// The client is asked for anew by each step. List turns a null into an error; the steps that
// follow a successful List do not check again.
service::repo::Interface* Deployer::Repo() const { return options_.repo(); }

model::Header Deployer::Identity() const {
  return model::Header{std::string(kSystemTenantID), std::string(kSystemBusinessID), "", traceID_};
}

std::string Deployer::PackagePath() const {
  return options_.packageDir + "/" + std::string(kPackageFileName);
}

void Deployer::Run() {
  auto& log = GetLogger();
  std::string path;
  if (auto p = options_.settingsPath(); p) {
    path = *p;
  } else {
    path = std::string(kDefaultFunctionConfigPath);
    log.Warnf("the function path cannot be found and read the default path:%s", path);
  }
  auto settings = ReadFunctionConfig(path, options_.writeTimeout);
  if (!settings) {
    log.Warnf("failed to initialize the function configuration, err: %s", settings.error().Text());
    return;
  }
  // Stored before the ticker is armed, so the timer's thread finds it complete and an attempt does
  // not read the file again.
  settings_ = std::move(*settings);
  auto listed = List();
  if (!listed) {
    log.Warnf("failed to get the functions, err: %s", listed.error().Text());
    std::lock_guard lock(mu_);
    // After a Stop no ticker may be armed, or attempts would run with nobody left to end them.
    if (stopped_) return;
    common::concurrency::TimerService* timers = options_.timers;
    if (timers == nullptr) {
      ownTimers_ = std::make_unique<common::concurrency::TimerService>();
      ownTimers_->Start();
      timers = ownTimers_.get();
    }
    // The lock is held until ticker_ is assigned. With a short period Attempt may already be
    // running, and it waits for the lock before it stops the ticker.
    ticker_ = timers->Every(options_.retryPeriod, [this] { Attempt(); });
    return;
  }
  DeleteStale(*listed);
  Deploy(*listed);
}

void Deployer::Attempt() {
  // Turns away a tick that still arrives after an earlier attempt got its listing.
  if (deployed_.load()) return;
  auto& log = GetLogger();
  log.Infof("retry to deploy functions");
  traceID_ = options_.newTraceID();
  auto listed = List();
  if (!listed) {
    log.Warnf("failed to retry get the functions, err: %s", listed.error().Text());
    return;
  }
  {
    std::lock_guard lock(mu_);
    // This runs inside the ticker's own callback, so it uses the plain Stop; the waiting StopSync
    // would be waiting for this very call.
    ticker_.Stop();
  }
  // Set before the work, not after it: a function that fails to deploy below is logged and not
  // tried again.
  deployed_.store(true);
  DeleteStale(*listed);
  Deploy(*listed);
}

// Copies the ticker under the lock but waits for it without the lock, because an attempt in
// progress may need mu_ to finish; waiting with it held would deadlock. The destructor calls this
// too, so no attempt outlives the object.
void Deployer::Stop() {
  common::concurrency::Timer ticker;
  common::concurrency::TimerService* own = nullptr;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    ticker = ticker_;
    own = ownTimers_.get();
  }
  ticker.StopSync();
  if (own != nullptr) own->Stop();
}

bool Deployer::Retrying() const {
  std::lock_guard lock(mu_);
  return ticker_.Pending();
}

Result<std::vector<std::string>> Deployer::List() {
  service::repo::Interface* repo = Repo();
  if (repo == nullptr) return Fail("no repository client");
  auto rsp = repo->GetService({Identity(), std::string(kBuiltinServiceID)});
  if (!rsp) return Fail(rsp.error());
  auto result = common::jsoncodec::Unmarshal<serviceResult>(rsp->Result.text);
  if (!result) return Fail(result.error());
  // An unset list counts as no functions: nothing is stale and each configured function is
  // created.
  return result->Functions.value_or(std::vector<std::string>{});
}

void Deployer::DeleteStale(const std::vector<std::string>& listed) {
  service::repo::Interface* repo = Repo();
  for (const auto& full : listed) {
    common::urnutils::ComplexFuncName name;
    name.ParseFrom(full);
    // Settings are keyed by short name, so the listed "0-adminservice-old" is looked up as "old".
    // A failed deletion is logged and the loop goes on.
    if (settings_.count(name.FuncName) != 0) continue;
    auto st =
        repo->DeleteFunction({Identity(), BuiltinFunctionURN(name.FuncName), std::string(kLatest)});
    if (!st) {
      GetLogger().Warnf("failed to delete function %s, err: %s", name.FuncName, st.error().Text());
    }
  }
}

void Deployer::Deploy(const std::vector<std::string>& listed) {
  auto& log = GetLogger();
  const std::string path = PackagePath();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    log.Warnf("failed to deploy function, err: %s", "unable to create zip file");
    return;
  }
  // The mode given to open is cut by the umask and ignored for a file that already exists; this
  // sets it in both cases.
  if (::fchmod(fd, 0700) != 0) {
    ::close(fd);
    log.Warnf("failed to deploy function, err: %s",
              "unable to change the mode of the file to mode");
    return;
  }
  const std::string_view zip = EmptyZipArchive();
  bool written = true;
  // A write may take part of the data or be interrupted, so the loop goes on from the first byte
  // not yet written.
  for (std::size_t at = 0; at < zip.size();) {
    const ssize_t n = ::write(fd, zip.data() + at, zip.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      break;
    }
    at += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) log.Warnf("can not close zip file");
  if (!written) {
    log.Warnf("failed to deploy function, err: %s", std::strerror(errno));
    ::unlink(path.c_str());
    return;
  }
  for (const auto& [name, c] : settings_) {
    const std::string full = BuiltinFunctionName(name);
    if (std::find(listed.begin(), listed.end(), full) != listed.end()) {
      Update(name, c);
    } else {
      Create(name, c);
    }
  }
  // Each Upload opens the file again by its path, so it can be removed only after the last one has
  // returned.
  if (::unlink(path.c_str()) != 0) log.Warnf("failed to remove zip file");
}

void Deployer::Update(const std::string& name, const functionConfig& c) {
  service::repo::Interface* repo = Repo();
  // Fetched for its revision id, which the update must carry. The update's reply brings a new id,
  // and that one goes to Upload.
  auto found = repo->GetFunction({Identity(), BuiltinFunctionName(name), std::string(kLatest)});
  if (!found) {
    GetLogger().Warnf("failed to update function, err: %s", found.error().Text());
    return;
  }
  // The runtime is not part of this request; Create alone sends it, so changing it in the settings
  // does not reach an existing function.
  model::UpdateFunctionRequest u;
  u.Head = Identity();
  u.FunctionURN = BuiltinFunctionURN(name);
  u.RevisionID = found->Func.RevisionID;
  u.Handler = c.Handler;
  u.CPU = c.CPU;
  u.Memory = c.MemorySize;
  u.Timeout = c.Timeout;
  u.Environment = c.Environment;
  u.Description = c.Description;
  u.ConcurrentNum = c.ConcurrentNum;
  u.PoolType = c.PoolType;
  auto updated = repo->UpdateFunction(u);
  if (!updated) {
    GetLogger().Warnf("failed to update function, err: %s", updated.error().Text());
    return;
  }
  Upload(name, updated->Func.RevisionID);
}

void Deployer::Create(const std::string& name, const functionConfig& c) {
  model::CreateFunctionRequest r;
  r.Head = Identity();
  r.Name = BuiltinFunctionName(name);
  r.Runtime = c.Runtime;
  r.Description = c.Description;
  r.Handler = c.Handler;
  r.CPU = c.CPU;
  r.Memory = c.MemorySize;
  r.Timeout = c.Timeout;
  r.Environment = c.Environment;
  r.ConcurrentNum = c.ConcurrentNum;
  r.PoolType = c.PoolType;
  // Makes the hook handler an empty object in the request, {} instead of null.
  r.HookHandler.emplace();
  auto created = Repo()->CreateFunction(r);
  if (!created) {
    GetLogger().Warnf("failed to create function, err: %s", created.error().Text());
    return;
  }
  Upload(name, created->Func.RevisionID);
}

// The writer thread fills the pipe while UploadFunction, on this thread, finds the stream by its
// id and sends it. The channel brings back the form fields, which the client supplies during the
// call.
void Deployer::Upload(const std::string& name, const std::string& revisionID) {
  auto& log = GetLogger();
  const std::string path = PackagePath();
  const std::string id = common::utils::UniqueID();
  auto pipe = std::make_shared<common::httpclient::BodyPipe>(64 * 1024);
  auto channel = std::make_shared<fileutil::OptionChannel>();
  const std::string boundary = form::NewFormBoundary();
  const std::string traceID = traceID_;
  // The package as a multipart body: the file part, the fields the upload hands over, the
  // closing boundary. A failure aborts the body, so the upload fails rather than send a short
  // package.
  std::jthread stream([pipe, channel, boundary, path, traceID] {
    auto& log = GetLogger();
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return pipe->Abort();
    std::string content;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
    // The file is read completely before the first write, so a read error is found while the body
    // is still empty.
    const bool bad = std::ferror(f) != 0;
    std::fclose(f);
    if (bad) {
      log.Warnf("failed to copy to part, err: %s, traceID: %s", "read error", traceID);
      return pipe->Abort();
    }
    if (!pipe->Write(form::FormFileHead(boundary, path)) || !pipe->Write(content) ||
        !pipe->Write("\r\n")) {
      log.Warnf("failed to copy to part, err: %s, traceID: %s", "the upload has ended", traceID);
      return pipe->Abort();
    }
    // Waits for the client to hand over the fields; if the channel closes without them, the body
    // is aborted.
    auto fields = channel->Receive();
    if (!fields) return pipe->Abort();
    for (const auto& [k, v] : *fields) {
      if (v.empty()) continue;
      if (!pipe->Write(form::FormField(boundary, k, v))) {
        log.Warnf("failed to write value, err: %s", "the upload has ended");
        return pipe->Abort();
      }
    }
    if (!pipe->Write(form::FormEnd(boundary))) {
      log.Warnf("failed to close body writer, err: %s", "the upload has ended");
      return pipe->Abort();
    }
    pipe->End();
  });
  const auto size = common::utils::FileSize(path);
  // The stream must be registered before UploadFunction, which is given just the id. The boundary
  // named here has to be the one the writer thread uses.
  options_.streams->Set(id, {pipe, channel, "multipart/form-data; boundary=" + boundary});
  model::UploadFunctionRequest u;
  u.Head = Identity();
  u.URN = BuiltinFunctionName(name);
  u.Digest = std::to_string(size);
  u.FileID = id;
  u.RevisionID = revisionID;
  auto uploaded = Repo()->UploadFunction(u);
  if (!uploaded) log.Warnf("failed to upload function, err: %s", uploaded.error().Text());
  // Whatever the client did with the stream, its task ends now.
  options_.streams->Drop(id);
  // Frees the writer thread if it still waits for fields or for room in the pipe. The jthread
  // joins when this method returns, so without these two calls a client that failed before taking
  // the stream would leave it hanging.
  channel->Close();
  pipe->Abort();
}

}  // namespace taskweave::admin::function
