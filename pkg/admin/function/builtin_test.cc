// The built-in function deployment against a fake repository: what a settings file leads to
// (nothing, deletions, updates, creations, uploads of the empty package), the failures that
// stop it, and the retry while the repository cannot be listed (fake clock).
#include "pkg/admin/function/builtin.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "pkg/admin/fileutil/fileutil.h"
#include "pkg/common/concurrency/clock.h"
#include "test/support/adminbackends/adminbackends.h"

namespace taskweave::admin::function {
namespace {

namespace backends = test::support::adminbackends;
namespace cc = common::concurrency;

// Runs a real Deployer and a real repository client against a fake HTTP backend, and judges each
// run by the requests the backend recorded. Options connects the parts: the deployer and the
// client share one stream registry, the settings file and the package share a temporary directory,
// and the timers follow a clock the test moves by hand. Tests write the settings, set the listing
// reply, call Run and compare Calls with the expected order. One test uses the deployer's own
// timer thread instead, to set Stop against running attempts.
const std::string kBuiltinRepo = backends::kRepositoryBase;
const std::string kBuiltinList = kBuiltinRepo + "/zdService/adminservice";
const std::string kBuiltinTenant(kSystemTenantID);

// Updates of the configuration and deletions address a function by this URN, while reads and code
// uploads use its plain name.
std::string BuiltinURNPath(const std::string& name) {
  return kBuiltinRepo + "/functions/" + BuiltinFunctionURN(name);
}

// Builds the reply by hand with capitalised keys, as the repository sends them: {"x"} gives a
// Total of 1 and FunctionNames of ["x"].
std::string BuiltinListing(const std::vector<std::string>& names) {
  std::string list;
  for (const auto& n : names) list += (list.empty() ? "\"" : ",\"") + n + "\"";
  return backends::RepositoryResult(R"({"Total":)" + std::to_string(names.size()) +
                                    R"(,"FunctionNames":[)" + list + "]}");
}

// Reading a function answers r1, while an update, a creation or an upload answers r2. A request's
// revision therefore shows which reply it came from.
const std::string kBuiltinVersion = backends::RepositoryResult(R"({"revisionId":"r1"})");
const std::string kBuiltinRevision = backends::RepositoryResult(R"({"revisionId":"r2"})");

class BuiltinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = backends::Backend::Start();
    ASSERT_TRUE(b) << b.error().Text();
    fake = std::move(*b);
    common::httpclient::Config hc;
    // The client gets the same registry that Options passes to the deployer; with another one it
    // could not find the package stream by its id.
    client = std::make_shared<service::repo::functionRepo>(
        common::httpclient::New(hc), fake->URL() + kBuiltinRepo, fileutil::ProcessStreams());
    char tmpl[] = "/tmp/tw-builtin-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // Replies are ready for "a" and "b", which the settings name, and for "old", which they do
    // not. The listing has no default here, so each test sets its own.
    for (const char* n : {"a", "b", "old"}) {
      const std::string full = BuiltinFunctionName(n);
      fake->SetReply("GET", kBuiltinRepo + "/functions/" + full, {200, kBuiltinVersion, {}});
      fake->SetReply("PUT", BuiltinURNPath(n) + "/cfg", {200, kBuiltinRevision, {}});
      fake->SetReply("PUT", kBuiltinRepo + "/functions/" + full + "/code",
                     {200, kBuiltinRevision, {}});
      fake->SetReply("DELETE", BuiltinURNPath(n), {200, backends::RepositoryResult("null"), {}});
    }
    fake->SetReply("POST", kBuiltinRepo + "/functions", {200, kBuiltinRevision, {}});
  }
  void TearDown() override {
    std::filesystem::remove_all(dir);
    // Each upload must have taken its stream out of the registry again, whether it succeeded or
    // not.
    EXPECT_EQ(fileutil::StreamCount(), 0u);
  }
  Deployer::Options Options() {
    Deployer::Options o;
    o.settingsPath = [this]() -> Result<std::string> { return dir + "/function.yaml"; };
    o.packageDir = dir;
    o.writeTimeout = 900;
    o.repo = [this] { return client.get(); };
    o.timers = &timers;
    o.streams = &fileutil::ProcessStreams();
    // Numbered ids make the draws countable: the constructor takes trace-1 and each retry the next
    // one.
    o.newTraceID = [this] { return "trace-" + std::to_string(++traces); };
    return o;
  }
  // The temporary stream is closed at the end of the statement, so the text is on disk before Run
  // reads it.
  void Settings(const std::string& yaml) { std::ofstream(dir + "/function.yaml") << yaml; }
  // "METHOD path" of every request, in order.
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    for (const auto& s : fake->Requests()) out.push_back(s.method + " " + s.path);
    return out;
  }

  std::unique_ptr<backends::Backend> fake;
  std::shared_ptr<service::repo::functionRepo> client;
  std::string dir;
  // Declared before the timers, which hold on to it, and so destroyed after them.
  cc::FakeClock clock;
  cc::TimerService timers{clock};
  int traces = 0;
};

// "a" sets nearly everything and "b" nothing but a time-out of 900, which is exactly the limit in
// Options, so both full and default requests are covered.
const std::string kTwoFunctions =
    "a:\n  handler: h.a\n  runtime: cpp11\n  memorySize: 256\n  cpu: 500\n  timeout: 30\n"
    "  concurrentNum: \"4\"\n  environment:\n    K: V\nb:\n  timeout: 900\n";

// Each case gives a file and a listing and expects the exact sequence of requests. The cases
// without calls show that unusable settings stop the run even before the listing, so nothing is
// deleted by mistake.
TEST_F(BuiltinTest, SettingsDecideWhatChanges) {
  struct Case {
    std::string name;
    std::optional<std::string> yaml;  // none: no file
    std::vector<std::string> listed;
    std::vector<std::string> calls;
  };
  const std::string upload = "PUT " + kBuiltinRepo + "/functions/";
  const Case cases[] = {
      {"no settings file: no call", std::nullopt, {"0-adminservice-a"}, {}},
      {"an entry without a time-out: no call", "a:\n  handler: h\n", {"0-adminservice-a"}, {}},
      {"a time-out above the write time-out: no call", "a:\n  timeout: 901\n", {}, {}},
      {"a file that is no YAML map: no call", "- a\n", {}, {}},
      {"an empty file: no call", "", {"0-adminservice-a"}, {}},
      {"a file of comments only: no call", "# none yet\n", {"0-adminservice-a"}, {}},
      {"a file that is a directory: no call", "<dir>", {"0-adminservice-a"}, {}},
      {"an empty map: every listed function is deleted",
       "{}\n",
       {"0-adminservice-a", "0-adminservice-old"},
       {"GET " + kBuiltinList, "DELETE " + BuiltinURNPath("a"), "DELETE " + BuiltinURNPath("old")}},
      {"listed ones updated, others created, stale ones deleted",
       kTwoFunctions,
       {"0-adminservice-a", "0-adminservice-old"},
       {"GET " + kBuiltinList, "DELETE " + BuiltinURNPath("old"),
        "GET " + kBuiltinRepo + "/functions/0-adminservice-a",
        "PUT " + BuiltinURNPath("a") + "/cfg", upload + "0-adminservice-a/code",
        "POST " + kBuiltinRepo + "/functions", upload + "0-adminservice-b/code"}},
  };
  for (const auto& c : cases) {
    // Forgets the recorded requests but keeps the replies, so those from SetUp serve all the
    // cases.
    fake->Clear();
    // Also removes the empty directory that the "<dir>" case puts in the file's place.
    std::filesystem::remove(dir + "/function.yaml");
    if (c.yaml == "<dir>") {
      std::filesystem::create_directory(dir + "/function.yaml");
    } else if (c.yaml) {
      Settings(*c.yaml);
    }
    fake->SetReply("GET", kBuiltinList, {200, BuiltinListing(c.listed), {}});
    Deployer d(Options());
    d.Run();
    EXPECT_EQ(Calls(), c.calls) << c.name;
    // Bad settings do not arm the retry; a failed listing alone does.
    EXPECT_FALSE(d.Retrying()) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir + "/adminservice.zip")) << c.name;
  }
}

TEST_F(BuiltinTest, SendsTheSettingsAndTheEmptyPackage) {
  Settings(kTwoFunctions);
  fake->SetReply("GET", kBuiltinList, {200, BuiltinListing({"0-adminservice-a"}), {}});
  Deployer d(Options());
  d.Run();
  auto seen = fake->Requests();
  // The list, then read, update and upload for "a", then create and upload for "b". The indexes
  // below rely on this order.
  ASSERT_EQ(seen.size(), 6u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.Header("X-Tenant-ID"), kBuiltinTenant);
    EXPECT_EQ(s.Header("X-Business-ID"), "vqk");
    EXPECT_EQ(s.Header("X-Trace-ID"), "trace-1");
  }
  // The "$" of "$latest" is escaped in the query.
  EXPECT_EQ(seen[1].query, "qualifier=%24latest");
  // Carries r1 from the read before it. The runtime set for "a" is absent, as updates do not send
  // it.
  EXPECT_EQ(seen[2].body,
            R"({"revisionId":"r1","handler":"h.a","cpu":500,"memory":256,"timeout":30,)"
            R"("environment":{"K":"V"},"customResources":null,"layers":null,"description":"",)"
            R"("minInstance":"","maxInstance":"","concurrentNum":"4","poolType":"",)"
            R"("hookHandler":null,"extendedHandler":null,"extendedTimeout":null,)"
            R"("storageType":"","codePath":""})");
  // "b" has just its time-out, so the rest shows the defaults: empty texts, zeros and nulls, but
  // {} for the hook handler.
  EXPECT_EQ(seen[4].body,
            R"({"name":"0-adminservice-b","runtime":"","reversedConcurrency":0,"description":"",)"
            R"("handler":"","layers":null,"cpu":0,"memory":0,"timeout":900,"environment":null,)"
            R"("customResources":null,"tags":null,"minInstance":"","maxInstance":"",)"
            R"("concurrentNum":"","poolType":"","hookHandler":{},"extendedHandler":null,)"
            R"("extendedTimeout":null,"storageType":"","codePath":""})");
  // Both uploads carry r2, from the update for "a" and from the creation for "b", and the size of
  // the 22-byte package, in the content type as well as in the form fields.
  for (std::size_t i : {3u, 5u}) {
    const auto& up = seen[i];
    ASSERT_TRUE(up.upload) << up.uploadError;
    EXPECT_EQ(up.Header("Content-Type"),
              "application/vnd.velquin+attachment;file-size=22;revision-id=r2");
    ASSERT_EQ(up.upload->files.size(), 1u);
    const auto& file = up.upload->files[0];
    EXPECT_EQ(file.name, "file");
    EXPECT_EQ(file.filename, dir + "/adminservice.zip");
    EXPECT_EQ(file.data, std::string(EmptyZipArchive()));
    std::map<std::string, std::string> fields;
    for (const auto& f : up.upload->fields) fields[f.name] = f.value;
    EXPECT_EQ(fields,
              (std::map<std::string, std::string>{{"file-size", "22"}, {"revision-id", "r2"}}));
  }
  // The length is passed because the literal contains zero bytes, at which a plain conversion
  // would stop.
  EXPECT_EQ(EmptyZipArchive(),
            std::string_view("PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22));
}

TEST_F(BuiltinTest, AFailedCreateOrUpdateSkipsOnlyItsUpload) {
  Settings(kTwoFunctions);
  fake->SetReply("GET", kBuiltinList, {200, BuiltinListing({"0-adminservice-a"}), {}});
  fake->SetReply("PUT", BuiltinURNPath("a") + "/cfg",
                 {500, R"({"code":4115,"message":"gone"})", {}});
  fake->SetReply("POST", kBuiltinRepo + "/functions",
                 {500, R"({"code":4101,"message":"bad"})", {}});
  Deployer d(Options());
  d.Run();
  for (const auto& call : Calls()) EXPECT_EQ(call.find("/code"), std::string::npos) << call;
  // The list, the read and failed update of "a", and the failed creation of "b": the first failure
  // does not keep "b" from being tried.
  EXPECT_EQ(Calls().size(), 4u);

  // Now only the create fails: the update still gets its package.
  fake->Clear();
  // Only this reply changes. The listing and the failing creation set above still apply after
  // Clear.
  fake->SetReply("PUT", BuiltinURNPath("a") + "/cfg", {200, kBuiltinRevision, {}});
  Deployer again(Options());
  again.Run();
  auto calls = Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(),
                       "PUT " + kBuiltinRepo + "/functions/0-adminservice-a/code"),
            1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(),
                       "PUT " + kBuiltinRepo + "/functions/0-adminservice-b/code"),
            0);
}

// The fake clock proves the period exactly: nothing is due after 999 ms and one attempt is due at
// 1000 ms.
TEST_F(BuiltinTest, ARepositoryDownAtStartIsRetriedEverySecondUntilOneDeployment) {
  Settings(kTwoFunctions);
  fake->SetReply("GET", kBuiltinList, {503, "unavailable", {}});
  Deployer d(Options());
  d.Run();
  EXPECT_EQ(Calls(), (std::vector<std::string>{"GET " + kBuiltinList}));
  EXPECT_TRUE(d.Retrying());
  clock.Advance(std::chrono::milliseconds(999));
  EXPECT_EQ(timers.RunDue(), 0u);
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(timers.RunDue(), 1u);  // still down
  EXPECT_EQ(Calls().size(), 2u);
  fake->SetReply("GET", kBuiltinList, {200, BuiltinListing({}), {}});
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(timers.RunDue(), 1u);
  EXPECT_FALSE(d.Retrying());
  const auto deployed = Calls();
  // Two failed listings and the good one make 3, and two functions with two requests each make 4.
  EXPECT_EQ(deployed.size(), 7u);  // a third listing, then two creates with their uploads
  EXPECT_EQ(std::count(deployed.begin(), deployed.end(), "POST " + kBuiltinRepo + "/functions"), 2);
  for (const auto& s : fake->Requests()) {
    if (s.method == "POST") {
      // The constructor drew trace-1, the failed retry trace-2 and the successful one trace-3,
      // which its creations then carry.
      EXPECT_EQ(s.Header("X-Trace-ID"), "trace-3");  // a new trace per try
    }
  }
  // Five more periods pass without a tick, so the ticker has really ended and is not just being
  // ignored.
  clock.Advance(std::chrono::seconds(5));
  EXPECT_EQ(timers.RunDue(), 0u);
  EXPECT_EQ(Calls().size(), 7u);
}

TEST_F(BuiltinTest, StopEndsTheRetry) {
  Settings(kTwoFunctions);
  fake->SetReply("GET", kBuiltinList, {503, "unavailable", {}});
  Deployer d(Options());
  d.Run();
  EXPECT_TRUE(d.Retrying());
  d.Stop();
  EXPECT_FALSE(d.Retrying());
  clock.Advance(std::chrono::seconds(3));
  // Three periods have passed, yet the stopped ticker has nothing due, and the request count stays
  // at the one from Run.
  EXPECT_EQ(timers.RunDue(), 0u);
  EXPECT_EQ(Calls().size(), 1u);
}

// Real time and a 1 ms period let Stop meet an attempt at different points: before it, during its
// listing or in the middle of a deployment.
TEST_F(BuiltinTest, StopRacesRetriesOnARunningTimerService) {
  Settings(kTwoFunctions);
  for (int round = 0; round < 20; ++round) {
    // Down in even rounds; in odd ones the repository answers after a few tries.
    fake->SetReply("GET", kBuiltinList, {503, "unavailable", {}});
    auto o = Options();
    o.timers = nullptr;  // the deployer's own, started
    o.retryPeriod = std::chrono::milliseconds(1);
    Deployer d(std::move(o));
    d.Run();
    // The two sleeps, of 0 to 4 ms and 0 to 2 ms, change from round to round and so shift the
    // moment of Stop against the ticks.
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
    if (round % 2) fake->SetReply("GET", kBuiltinList, {200, BuiltinListing({}), {}});
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 3));
    d.Stop();
    EXPECT_FALSE(d.Retrying());
    // Counted once Stop has returned. Stop waits for an attempt in progress, so a higher number
    // after three more periods would mean that one escaped it.
    const std::size_t after = fake->RequestCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    EXPECT_EQ(fake->RequestCount(), after) << "a request after Stop in round " << round;
  }
}

TEST_F(BuiltinTest, AnUnwritablePackageDirectoryStopsTheRun) {
  Settings(kTwoFunctions);
  fake->SetReply("GET", kBuiltinList, {200, BuiltinListing({"0-adminservice-old"}), {}});
  auto o = Options();
  // The directory does not exist, so creating the package file fails, while the settings are still
  // read from the usual place.
  o.packageDir = dir + "/missing";
  Deployer d(std::move(o));
  d.Run();
  // Stale functions are deleted first; then nothing is created, updated or uploaded.
  EXPECT_EQ(Calls(),
            (std::vector<std::string>{"GET " + kBuiltinList, "DELETE " + BuiltinURNPath("old")}));
}

}  // namespace
}  // namespace taskweave::admin::function
