// The function and service routes through the running admin with signed requests, against a
// fake repository: what reaches the repository, the code package's way from the caller's form
// to the repository's upload, and the answers on every failure.
#include "pkg/admin/function/function.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "pkg/admin/fileutil/fileutil.h"
#include "pkg/admin/function/admin_under_test.h"
#include "pkg/admin/router/formfile.h"
#include "pkg/admin/service/repo/repo.h"
#include "pkg/common/adminhttputil/form.h"
#include "pkg/common/httpclient/httpclient.h"
#include "test/support/adminbackends/adminbackends.h"

namespace taskweave::admin::function {
namespace {

namespace backends = test::support::adminbackends;
namespace form = common::adminhttputil;

const std::string kRepo = backends::kRepositoryBase;
// The repository's update names a version record: the admin asks for the name's "$latest".
const std::string kLatestCfg = "/functions/zd:cn:B:T:function:f:$latest/cfg";
const std::string kFunctions = "/serverless/v1/functions";
// The create answers revision r7 and the upload r8, so a test can tell which call a revision came
// from. The version URN "u1" comes back as the function's id in the admin's answer.
const std::string kCreated =
    backends::RepositoryResult(R"({"name":"f","revisionId":"r7","functionVersionUrn":"u1"})");
const std::string kUploaded =
    backends::RepositoryResult(R"({"name":"f","revisionId":"r8","functionVersionUrn":"u1"})");
// What the caller sees when the cause is kept from it, for example on a body with a wrong JSON
// type.
const std::string kMasked = R"({"code":130500,"message":"internal system error"})";

// Builds a multipart body part by part in the order of the calls. That order matters: fields
// before the file let a large package pass through, while fields after it have to arrive before
// the function can be created.
struct Form {
  std::string boundary = form::NewFormBoundary();
  std::string body;
  Form& Field(const std::string& k, const std::string& v) {
    body += form::FormField(boundary, k, v);
    return *this;
  }
  Form& File(const std::string& name, const std::string& data) {
    // The data goes in as it is, so it must not contain the boundary.
    body += form::FormFileHead(boundary, name) + data + "\r\n";
    return *this;
  }
  // Adds the closing boundary to a copy, so a form can be sent several times, as the edge cases do
  // with theirs.
  std::string Body() const { return body + form::FormEnd(boundary); }
  std::string ContentType() const { return "multipart/form-data; boundary=" + boundary; }
};

// Runs the admin against a fake repository whose default replies let a create, an update and a
// delete of "f" succeed. Tests override single replies and then look at what the repository
// received.
class FunctionRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = backends::Backend::Start();
    ASSERT_TRUE(b) << b.error().Text();
    repo = std::move(*b);
    common::httpclient::Config hc;
    // The client under test is put in place before the admin comes up. The one it replaces is kept
    // so that TearDown can restore it for other tests.
    previous = service::repo::SetForTest(std::make_shared<service::repo::functionRepo>(
        common::httpclient::New(hc), repo->URL() + kRepo, fileutil::ProcessStreams()));
    repo->SetReply("POST", kRepo + "/functions", {200, kCreated, {}});
    // Only the versioned path is scripted, so an update that reached the repository under the
    // plain name would not get this reply.
    repo->SetReply("PUT", kRepo + kLatestCfg, {200, kCreated, {}});
    repo->SetReply("PUT", kRepo + "/functions/f/code", {200, kUploaded, {}});
    repo->SetReply("DELETE", kRepo + "/functions/f", {200, backends::RepositoryResult("null"), {}});
    ASSERT_TRUE(admin.Up());
  }
  // Waits for the admin first: callbacks of the last request may still be using the client and the
  // streams, and the stream count is only final once they are done.
  void TearDown() override {
    admin.WaitIdle();
    service::repo::SetForTest(previous);
    EXPECT_EQ(fileutil::StreamCount(), 0u);  // no stream outlives its request
  }

  // The digest is a separate argument, so a test can declare a size that differs from the file's.
  Result<test::support::http::Reply> SendForm(const std::string& method, const std::string& path,
                                              const Form& f, std::string digest,
                                              test::support::http::Headers extra = {}) {
    extra.emplace_back("Content-Type", f.ContentType());
    extra.emplace_back("X-File-Digest", std::move(digest));
    return admin.Send("a", method, path, "", f.Body(), extra);
  }
  Result<test::support::http::Reply> SendJSON(const std::string& method, const std::string& path,
                                              const std::string& body) {
    // The header alone does not make a create local. The handler decides by the record's
    // StorageType, so the bodies name the storage as well.
    return admin.Send("a", method, path, "", body,
                      {{"Content-Type", "application/json"}, {"x-storage-type", "local"}});
  }
  // Method and path in the order of arrival, without the query; tests that care about the query
  // read Requests().
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    for (const auto& s : repo->Requests()) out.push_back(s.method + " " + s.path);
    return out;
  }

  std::unique_ptr<backends::Backend> repo;
  std::shared_ptr<service::repo::Interface> previous;
  // Declared last and so destroyed first: the admin is gone before the fake repository it talks
  // to.
  AdminUnderTest admin;
};

// Follows one create from end to end: which form fields become configuration, whose identity is
// sent, and in what shape the package arrives.
TEST_F(FunctionRoutesTest, CreateSendsTheConfigurationThenThePackage) {
  const std::string package(300000, 'p');
  Form f;
  f.Field("name", "f")
      .Field("runtime", "cpp11")
      .Field("timeout", "30")
      .Field("layers", R"(["l1","l2"])")
      .Field("environment", R"({"k":"v"})")
      .Field("tenantId", "other")
      .Field("X-Tenant-ID", "other")
      .File("dir/sub/code.zip", package)
      .File("second.zip", "ignored");
  // The digest is the size as a decimal text, "300000", and not a hash.
  auto r = SendForm("POST", kFunctions, f, std::to_string(package.size()));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200) << r->body;
  // rfind from position 0 can match only at the start, so this checks how the answer begins and
  // leaves its tail open.
  EXPECT_EQ(r->body.rfind(R"({"code":0,"message":"SUCCESS","function":{"id":"u1")", 0), 0u)
      << r->body;
  auto seen = repo->Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method + " " + seen[0].path, "POST " + kRepo + "/functions");
  EXPECT_NE(seen[0].body.find(R"("layers":["l1","l2"])"), std::string::npos) << seen[0].body;
  // Without quotes: the form's text "30" entered the record as a number.
  EXPECT_NE(seen[0].body.find(R"("timeout":30)"), std::string::npos);
  EXPECT_NE(seen[0].body.find(R"("environment":{"k":"v"})"), std::string::npos);
  // Both calls carry the signed identity. The form's tenantId and X-Tenant-ID said "other" and had
  // no effect.
  for (const auto& s : seen) {
    EXPECT_EQ(s.Header("X-Tenant-Id"), "T");
    EXPECT_EQ(s.Header("X-Business-Id"), "B");
  }
  const auto& up = seen[1];
  EXPECT_EQ(up.method + " " + up.path, "PUT " + kRepo + "/functions/f/code");
  // r7 is the revision from the create's reply, which shows that the upload was tied to the
  // function just made.
  EXPECT_EQ(up.Header("Content-Type"),
            "application/vnd.velquin+attachment;file-size=300000;revision-id=r7");
  ASSERT_TRUE(up.upload) << up.uploadError;
  // The form had two files; only the first is passed on.
  ASSERT_EQ(up.upload->files.size(), 1u);
  EXPECT_EQ(up.upload->files[0].name, "file");
  // The caller sent dir/sub/code.zip, and only the last part of the path is kept.
  EXPECT_EQ(up.upload->files[0].filename, "code.zip");
  EXPECT_EQ(up.upload->files[0].data, package);
  std::map<std::string, std::string> fields;
  for (const auto& x : up.upload->fields) fields[x.name] = x.value;
  // Comparing the whole map also shows that no other form field was passed along with the package.
  EXPECT_EQ(fields,
            (std::map<std::string, std::string>{{"file-size", "300000"}, {"revision-id", "r7"}}));
  // The file part comes first on the wire.
  EXPECT_LT(up.body.find("name=\"file\""), up.body.find("name=\"file-size\""));
}

// The package by itself is larger than the form's memory limit, and the name comes behind it, so
// the admin has to store the file before it can call the repository.
TEST_F(FunctionRoutesTest, APackagePastTheMemoryLimitIsSentFromItsSpoolFile) {
  std::string package(router::kFormMemoryBytes + 123457, 'x');
  // Puts a changing letter at every 4093rd byte: 'a' at 0, 'l' at 4093, 'w' at 8186. A block lost,
  // repeated or out of place would then show in the comparison, which a run of equal bytes could
  // hide.
  for (std::size_t i = 0; i < package.size(); i += 4093) package[i] = char('a' + i % 26);
  // The fields after the file: the form must end before the function can be created.
  Form f;
  f.File("big.zip", package).Field("name", "f");
  auto r = SendForm("POST", kFunctions, f, std::to_string(package.size()));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200) << r->body;
  auto seen = repo->Requests();
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_TRUE(seen[1].upload) << seen[1].uploadError;
  // A plain truth check, so a failure does not print the whole package.
  EXPECT_TRUE(seen[1].upload->files.at(0).data == package);
}

// A large package whose form fields come first passes on while the caller still sends it.
class PassThroughTest : public FunctionRoutesTest {
 protected:
  // Opens a create request and sends its header, the fields and the package's first bytes.
  std::unique_ptr<test::support::http::Client> Begin(const Form& f, const std::string& head,
                                                     std::size_t length,
                                                     const std::string& digest) {
    auto conn = test::support::http::Client::Dial(admin.Port(), nullptr, std::chrono::seconds(60));
    EXPECT_TRUE(conn) << conn.error().Text();
    if (!conn) return nullptr;
    // The digest belongs to the whole package although only a part of it is sent at first.
    auto headers = admin.Signed("a", "POST", kFunctions, "", "",
                                {{"Content-Type", f.ContentType()}, {"X-File-Digest", digest}});
    std::string raw = "POST " + kFunctions + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [k, v] : headers) raw += k + ": " + v + "\r\n";
    // Declares the length of the full body while only its head follows, so the admin goes on
    // waiting for the rest and the test decides when it comes.
    raw += "Content-Length: " + std::to_string(length) + "\r\n\r\n" + head;
    EXPECT_TRUE((*conn)->Write(raw));
    // The connection is handed over while still open; the test has to finish the body or close it.
    return std::move(*conn);
  }
  // Waits until the repository has seen the request.
  bool Saw(const std::string& call) {
    // Looks up to 1000 times with 10 ms between looks, so it gives up after about ten seconds.
    for (int i = 0; i < 1000; ++i) {
      for (const auto& c : Calls()) {
        if (c == call) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

// Holds back the end of the body, so the create and the start of the upload can only be seen if
// neither waits for the complete package.
TEST_F(PassThroughTest, TheFunctionIsCreatedBeforeThePackageHasArrived) {
  // 3 MiB above the limit, so the limit is passed well before the 4096 bytes held back at the end.
  std::string package(router::kFormMemoryBytes + (3u << 20), 'q');
  for (std::size_t i = 0; i < package.size(); i += 7919) package[i] = char('A' + i % 26);
  Form f;
  f.Field("name", "f").File("big.zip", package);
  const std::string body = f.Body();
  const std::size_t held = 4096;  // the end of the package and the closing boundary
  auto conn =
      Begin(f, body.substr(0, body.size() - held), body.size(), std::to_string(package.size()));
  ASSERT_TRUE(conn);
  // Past the memory limit the chain has run: the create is done, the upload under way.
  ASSERT_TRUE(Saw("POST " + kRepo + "/functions"));
  // Taken by the upload, which now reads the package as it arrives.
  for (int i = 0; i < 1000 && fileutil::StreamCount() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(fileutil::StreamCount(), 0u);
  // Only now can the form end, and with it the upload and the reply.
  ASSERT_TRUE(conn->Write(body.substr(body.size() - held)));
  auto r = conn->ReadReply();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200) << r->body;
  auto seen = repo->Requests();
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_TRUE(seen[1].upload) << seen[1].uploadError;
  ASSERT_EQ(seen[1].upload->files.size(), 1u);
  EXPECT_EQ(seen[1].upload->files[0].filename, "big.zip");
  // The part sent early and the part held back must arrive joined, with nothing lost between them.
  EXPECT_TRUE(seen[1].upload->files[0].data == package);
  // The upload was under way before the last byte had arrived, and its body went out in chunks.
  EXPECT_EQ(seen[1].Header("Transfer-Encoding"), "chunked");
}

// By the time these packages turn out to be wrong the function already exists, so the error has to
// come from the upload's callback and the delete has to follow.
TEST_F(PassThroughTest, APackageThatFailsOnItsWayUndoesTheCreate) {
  const std::string package(router::kFormMemoryBytes + (1u << 20), 'w');
  struct Case {
    std::string name;
    Form form;
    std::string digest;
    std::string answer;
  };
  Form shorter, late;
  // Nothing is wrong with this form itself; its case declares one byte more than the package has.
  shorter.Field("name", "f").File("c.zip", package);
  // The "runtime" field comes when the function has already been created from the fields before
  // the file, so it can no longer take effect and the request fails.
  late.Field("name", "f").File("c.zip", package).Field("runtime", "late");
  const Case cases[] = {
      {"shorter than declared", shorter, std::to_string(package.size() + 1),
       R"({"code":130400,"message":"file size does not match X-File-Digest"})"},
      {"a field after the package", late, std::to_string(package.size()), kMasked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    repo->Clear();
    auto r = SendForm("POST", kFunctions, c.form, c.digest);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 500);
    // The answer gives the cause on the caller's side, such as the size, and not the broken upload
    // that followed from it.
    EXPECT_EQ(r->body, c.answer);
    ASSERT_TRUE(Saw("DELETE " + kRepo + "/functions/f"));
    // A PUT may have been started, so one without a readable form is accepted; what must not exist
    // is a PUT whose package arrived as a complete form.
    for (const auto& s : repo->Requests()) {
      EXPECT_FALSE(s.method == "PUT" && s.upload) << "a package reached the repository";
    }
  }
}

// There is nobody left to answer, yet the undo still has to run and the stream still has to be
// released.
TEST_F(PassThroughTest, ACallerGoneMidPackageLeavesNoFunctionAndNoStream) {
  const std::string package(router::kFormMemoryBytes + (2u << 20), 'g');
  Form f;
  f.Field("name", "f").File("c.zip", package);
  const std::string body = f.Body();
  // Keeps the last 1 MiB back. What is sent is still over the memory limit, so the create goes
  // ahead.
  auto conn = Begin(f, body.substr(0, body.size() - (1u << 20)), body.size(),
                    std::to_string(package.size()));
  ASSERT_TRUE(conn);
  // The connection may close only after the create has been seen; otherwise there might be no
  // function to undo.
  ASSERT_TRUE(Saw("POST " + kRepo + "/functions"));
  conn->Close();
  EXPECT_TRUE(Saw("DELETE " + kRepo + "/functions/f"));
  // Waits up to about five seconds for the stream to end; TearDown then checks that the count is
  // zero.
  for (int i = 0; i < 500 && fileutil::StreamCount() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Each case names its exact list of repository calls, so a refused request also proves that it was
// stopped before the first of them.
TEST_F(FunctionRoutesTest, CreateAndUpdateEdges) {
  struct Case {
    std::string name;
    // A function rather than a reply, so that the request goes out inside the loop, after the
    // record of the previous case has been cleared.
    std::function<Result<test::support::http::Reply>()> send;
    int status;
    std::string body;  // exact when not empty, "-" for an empty body
    std::vector<std::string> calls;
  };
  const std::string create = "POST " + kRepo + "/functions";
  const std::string update = "PUT " + kRepo + kLatestCfg;
  Form noFile;
  noFile.Field("name", "f");
  Form badLayers;
  // The layers are not JSON, but the digest "2" fits the file "zz", so the layers are the only
  // thing wrong.
  badLayers.Field("name", "f").Field("layers", "l1,l2").File("c.zip", "zz");
  Form withFile;
  withFile.Field("name", "f").File("c.zip", "12345");
  const Case cases[] = {
      {"local storage: one call",
       [&] { return SendJSON("POST", kFunctions, R"({"name":"f","storageType":"local"})"); },
       200,
       "",
       {create}},
      {"timeout 0 passes",
       [&] {
         return SendJSON("POST", kFunctions, R"({"name":"f","storageType":"local","timeout":0})");
       },
       200,
       "",
       {create}},
      {"timeout at write_timeout passes",
       [&] {
         // The limit is inclusive: 30 passes here, and 31 in the next case is refused.
         return SendJSON("POST", kFunctions, R"({"name":"f","storageType":"local","timeout":30})");
       },
       200,
       "",
       {create}},
      {"timeout past write_timeout",
       [&] {
         return SendJSON("POST", kFunctions, R"({"name":"f","storageType":"local","timeout":31})");
       },
       500,
       R"({"code":130400,"message":"Function timeout is out of range"})",
       {}},
      {"wrong JSON type",
       [&] { return SendJSON("POST", kFunctions, R"({"name":5})"); },
       500,
       kMasked,
       {}},
      {"form without file",
       [&] { return SendForm("POST", kFunctions, noFile, "0"); },
       500,
       kMasked,
       {}},
      {"form layers not JSON on create",
       [&] { return SendForm("POST", kFunctions, badLayers, "2"); },
       500,
       "",
       {}},
      {"form layers not JSON on update",
       [&] { return SendForm("PUT", kFunctions + "/f", badLayers, "2"); },
       400,
       "-",
       {}},
      {"digest differs from the file",
       [&] { return SendForm("POST", kFunctions, withFile, "4"); },
       500,
       R"({"code":130400,"message":"file size does not match X-File-Digest"})",
       {}},
      {"update with package",
       [&] { return SendForm("PUT", kFunctions + "/f", withFile, "5"); },
       200,
       "",
       {update, "PUT " + kRepo + "/functions/f/code"}},
      {"local form by header: no stream",
       [&] {
         Form local;
         local.Field("name", "f").Field("storageType", "local");
         // The digest is empty, which does no harm: with local storage the handler neither
         // compares sizes nor uploads.
         return SendForm("POST", kFunctions, local, "", {{"x-storage-type", "local"}});
       },
       200,
       "",
       {create}},
      {"URL-encoded form",
       [&] {
         // Has to stay the last case, because the check behind the loop reads the cpu value out of
         // its request.
         return admin.Send(
             "a", "POST", kFunctions, "", "name=f&storageType=local&cpu=300",
             {{"Content-Type", "application/x-www-form-urlencoded"}, {"x-storage-type", "local"}});
       },
       200,
       "",
       {create}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the earlier requests, so Calls() below lists those of this case alone.
    repo->Clear();
    auto r = c.send();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, c.status) << r->body;
    if (c.body == "-") {
      EXPECT_EQ(r->body, "");
    } else if (!c.body.empty()) {
      EXPECT_EQ(r->body, c.body);
    }
    EXPECT_EQ(Calls(), c.calls);
  }
  // The record still holds the last case's create. cpu=300 came in as form text and must leave as
  // a number, without quotes.
  auto seen = repo->Requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_NE(seen[0].body.find(R"("cpu":300)"), std::string::npos) << seen[0].body;
}

// The same failed upload is met by both routes. Create takes its function back, while update has
// no earlier configuration to return to and leaves the new one.
TEST_F(FunctionRoutesTest, AFailedUploadUndoesTheCreateButNotTheUpdate) {
  repo->SetReply("PUT", kRepo + "/functions/f/code",
                 {500, R"({"code":4115,"message":"code too large"})", {}});
  Form f;
  f.Field("name", "f").File("c.zip", "12345");
  auto r = SendForm("POST", kFunctions, f, "5");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  // The repository's own code and message reach the caller, although a delete ran between the
  // failure and the answer.
  EXPECT_EQ(r->body, R"({"code":4115,"message":"code too large"})");
  EXPECT_EQ(Calls(), (std::vector<std::string>{"POST " + kRepo + "/functions",
                                               "PUT " + kRepo + "/functions/f/code",
                                               "DELETE " + kRepo + "/functions/f"}));
  // The undo names the version it removes; %24 is the encoded "$".
  EXPECT_EQ(repo->Requests().back().query, "qualifier=%24latest");

  // Clears the requests but not the scripted replies, so the upload fails for the update too.
  repo->Clear();
  r = SendForm("PUT", kFunctions + "/f", f, "5");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  // No DELETE behind the upload: the function existed before this request.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"PUT " + kRepo + kLatestCfg,
                                               "PUT " + kRepo + "/functions/f/code"}));
}

// The create is refused, so no upload takes the package's stream; the request itself has to end
// it.
TEST_F(FunctionRoutesTest, AStreamNeverTakenEndsWithItsRequest) {
  repo->SetReply("POST", kRepo + "/functions",
                 {500, R"({"code":4101,"message":"function exists"})", {}});
  // Other tests may have raised this counter already, so only the difference is checked.
  const auto before = router::DroppedStreams();
  Form f;
  f.Field("name", "f").File("c.zip", std::string(200000, 'x'));
  auto r = SendForm("POST", kFunctions, f, "200000");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, R"({"code":4101,"message":"function exists"})");
  // Exactly one stream was dropped: the one belonging to this request.
  EXPECT_EQ(router::DroppedStreams(), before + 1);
  EXPECT_EQ(fileutil::StreamCount(), 0u);
}

// Covers the routes without a package: which query reaches the repository, which requests are
// stopped before it, and how the answer is shaped.
TEST_F(FunctionRoutesTest, ReadsPublishAndDelete) {
  repo->SetReply("GET", kRepo + "/functions/f", {200, kCreated, {}});
  repo->SetReply("POST", kRepo + "/functions/f/versions",
                 {200, backends::RepositoryResult(R"({"revisionId":"r7","versionDesc":"d"})"), {}});
  repo->SetReply("GET", kRepo + "/functions/",
                 {200, R"({"code":0, "message":"", "result":{"functions":[],"total":0}})", {}});
  repo->SetReply(
      "GET", kRepo + "/zdService/s1",
      {200, R"({"code":0,"message":"","result":{"Total":1,"FunctionNames":["0-s1-f"]}})", {}});
  // The first four texts make up the request; the rest is what has to come back and what the
  // repository has to have seen.
  struct Case {
    std::string method, path, query, body;
    int status;
    std::string repoQuery;  // "-": no repository call
    std::string answer;     // exact when not empty
  };
  const Case cases[] = {
      {"GET", kFunctions + "/f", "qualifier=%24latest", "", 200, "qualifier=%24latest", ""},
      {"GET", kFunctions + "/f", "qualifier=3", "", 200, "qualifier=3", ""},
      {"GET", kFunctions + "/f", "qualifier=Up", "", 400, "-",
       R"({"code":130400,"message":"Function URN/name is error!"})"},
      {"GET", kFunctions + "/f", "qualifier=" + std::string(33, 'a'), "", 400, "-", ""},
      // Identity fields in the query change nothing.
      {"GET", kFunctions + "/f", "tenantId=X&X-Tenant-ID=X", "", 200, "", ""},
      {"DELETE", kFunctions + "/f", "qualifier=Any", "", 200, "qualifier=Any", "{}"},
      {"POST", kFunctions + "/f/versions", "", "", 400, "-", ""},
      {"POST", kFunctions + "/f/versions", "", R"({"revisionId":"r7","versionDesc":"d"})", 200, "",
       ""},
      {"GET", kFunctions, "pageIndex=2", "", 200, "pageIndex=2",
       R"({"code":0,"message":"","result":{"functions":[],"total":0}})"},
      {"GET", "/serverless/v1/service/s1", "", "", 200, "",
       R"({"code":0,"message":"","result":{"Total":1,"FunctionNames":["0-s1-f"]}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + "?" + c.query);
    // Leaves only this case's requests in the record, so one entry, or none, can be expected
    // below.
    repo->Clear();
    auto r = admin.Send("a", c.method, c.path, c.query, c.body);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, c.status) << r->body;
    if (!c.answer.empty()) {
      EXPECT_EQ(r->body, c.answer);
    }
    auto seen = repo->Requests();
    if (c.repoQuery == "-") {
      EXPECT_TRUE(seen.empty());
      // The request was refused before the repository was asked, so there is nothing more to
      // check.
      continue;
    }
    ASSERT_EQ(seen.size(), 1u);
    // Compared in its encoded form, so an empty text here means that no query was sent. That is
    // what the case with identity fields in its query expects.
    EXPECT_EQ(seen[0].query, c.repoQuery);
    EXPECT_EQ(seen[0].Header("X-Tenant-Id"), "T");
    // Publishing renames a field: the caller's versionDesc goes out as description, and the
    // repository's versionDesc comes back under the caller's name.
    if (c.path.ends_with("/versions")) {
      EXPECT_EQ(seen[0].body, R"({"description":"d","revisionId":"r7"})");
      EXPECT_NE(r->body.find(R"("revisionId":"r7")"), std::string::npos);
      EXPECT_NE(r->body.find(R"("versionDesc":"d")"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace taskweave::admin::function

namespace taskweave::admin::function {
namespace {

// Mixes uploads that succeed with streams that nobody takes, so that a stream mistaken for another
// request's, or one left behind, would show in the totals.
TEST_F(FunctionRoutesTest, ParallelUploadsAndAbandonedStreamsUnderLoad) {
  // Names "ok*" create and upload; names "no*" are refused by the repository, so their
  // streams are never taken and must end with their requests.
  repo->SetScript("POST", kRepo + "/functions", [](const backends::Seen& s) {
    // The text has no closing quote after "no", so it matches all the names from no0 to no7.
    if (s.body.find(R"("name":"no)") != std::string::npos) {
      return backends::Reply{500, R"({"code":4101,"message":"function exists"})", {}};
    }
    return backends::Reply{200, kCreated, {}};
  });
  // Eight names, one for each even-numbered thread; each needs its own upload path.
  for (int i = 0; i < 8; ++i) {
    repo->SetReply("PUT", kRepo + "/functions/ok" + std::to_string(i) + "/code",
                   {200, kUploaded, {}});
  }
  const auto dropped = router::DroppedStreams();
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([this, t, &good] {
      for (int n = 0; n < 4; ++n) {
        const bool ok = t % 2 == 0;
        // Halving the thread number pairs the names: thread 6 uses ok3 and thread 7 uses no3.
        const std::string name = (ok ? "ok" : "no") + std::to_string(t / 2);
        Form f;
        // Size and letter depend on the thread: thread 0 sends 50000 times 'a' and thread 15 sends
        // 65000 times 'p'. Requests running side by side therefore carry different digests.
        f.Field("name", name).File("c.zip", std::string(50000 + t * 1000, char('a' + t)));
        auto r = SendForm("POST", kFunctions, f, std::to_string(50000 + t * 1000));
        // A request without a reply is not reported here; on an "ok" thread it leaves the total
        // below 32.
        if (!r) continue;
        if (r->status == 200) good.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 even threads with 4 requests each make 32 successes. One more would mean that a refused
  // create was answered with 200.
  EXPECT_EQ(good.load(), 32);
  // The 8 odd threads drop one stream for each of their 4 requests, 32 in all, so no stream is
  // counted twice and none of the successful uploads counts as dropped.
  EXPECT_EQ(router::DroppedStreams() - dropped, 32u);
  // All requests have been answered by now, and no stream may be left from either kind.
  EXPECT_EQ(fileutil::StreamCount(), 0u);
}

}  // namespace
}  // namespace taskweave::admin::function
