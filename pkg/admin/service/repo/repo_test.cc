// The repository client against a fake repository: what each operation sends (method, path,
// query, identity headers, body bytes), how replies are read, and the code upload's stream.
#include "pkg/admin/service/repo/repo.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/admin/fileutil/fileutil.h"
#include "test/support/adminbackends/adminbackends.h"

namespace taskweave::admin::service::repo {
namespace {

namespace backends = test::support::adminbackends;
namespace hc = common::httpclient;

const std::string kBase = backends::kRepositoryBase;

// The four values go out as X-Tenant-Id, X-Business-Id, X-Product-Id and X-Trace-Id, in this
// order, so a mixed-up header shows in the checks.
model::Header Head() { return {"T", "B", "P", "trace-9"}; }

// Each test gets its own fake repository and a client pointed at it, so replies set in one test do
// not reach another. The stream registry, however, is the process's and is shared by the tests, so
// upload ids have to differ between them.
class RepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = backends::Backend::Start();
    // A fatal failure here keeps the test body from running, so no test dereferences a null fake.
    ASSERT_TRUE(b) << b.error().Text();
    fake = std::move(*b);
    hc::Config cfg;
    client = std::make_unique<functionRepo>(hc::New(cfg), fake->URL() + kBase,
                                            fileutil::ProcessStreams());
  }
  // Adds a failure unless exactly one request arrived. With none it still returns an empty record,
  // so the caller's comparisons fail and an empty vector is not indexed.
  backends::Seen Only() {
    auto seen = fake->Requests();
    EXPECT_EQ(seen.size(), 1u);
    return seen.empty() ? backends::Seen{} : seen[0];
  }
  std::unique_ptr<backends::Backend> fake;
  std::unique_ptr<functionRepo> client;
};

// lastModified is empty, so the reader has to fall back to created: the tests expect LastModified
// to be "c1".
const std::string kVersion = R"({"functionVersionUrn":"urn:v1","revisionId":"r1","created":"c1",)"
                             R"("lastModified":"","name":"f"})";

// Runs one row per operation: the fake is given a reply for the expected method and path, the call
// is made, and the recorded request is compared piece by piece.
TEST_F(RepoTest, EachOperationSendsItsRequest) {
  struct Case {
    std::string name;
    std::function<bool()> call;
    std::string method, path, query, body;
  };
  model::CreateFunctionRequest create;
  create.Head = Head();
  create.Name = "f";
  create.Runtime = "cpp11";
  create.CPU = 500;
  create.Timeout = 3;
  create.Environment = std::map<std::string, std::string>{{"b", "2"}, {"a", "<1>"}};
  model::UpdateFunctionRequest update;
  update.Head = Head();
  update.FunctionURN = "f";
  update.RevisionID = "r1";
  update.Layers = std::vector<std::string>{"l1", "l2"};
  // The body is compared byte for byte, so the field order counts. A field left unset is still
  // sent, as empty text, 0 or null: memory is 0 and layers is null here.
  const std::string createBody =
      R"({"name":"f","runtime":"cpp11","reversedConcurrency":0,"description":"","handler":"",)"
      R"("layers":null,"cpu":500,"memory":0,"timeout":3,"environment":{"a":"\u003c1\u003e",)"
      R"("b":"2"},"customResources":null,"tags":null,"minInstance":"","maxInstance":"",)"
      R"("concurrentNum":"","poolType":"","hookHandler":null,"extendedHandler":null,)"
      R"("extendedTimeout":null,"storageType":"","codePath":""})";
  // The function's name travels in the path, /functions/f/cfg, and is absent from the body.
  const std::string updateBody =
      R"({"revisionId":"r1","handler":"","cpu":0,"memory":0,"timeout":0,"environment":null,)"
      R"("customResources":null,"layers":["l1","l2"],"description":"","minInstance":"",)"
      R"("maxInstance":"","concurrentNum":"","poolType":"","hookHandler":null,)"
      R"("extendedHandler":null,"extendedTimeout":null,"storageType":"","codePath":""})";
  const Case cases[] = {
      {"create", [&] { return bool(client->CreateFunction(create)); }, "POST", "/functions", "",
       createBody},
      {"update", [&] { return bool(client->UpdateFunction(update)); }, "PUT", "/functions/f/cfg",
       "", updateBody},
      {"get latest",
       [&] {
         return bool(client->GetFunction({Head(), "f", ""}));
       },
       "GET", "/functions/f", "", ""},
      {"get version",
       [&] {
         // The version becomes the qualifier parameter; the row above, with an empty version,
         // expects no query at all.
         return bool(client->GetFunction({Head(), "f", "v1"}));
       },
       "GET", "/functions/f", "qualifier=v1", ""},
      {"name escaped",
       [&] {
         // The name must stay one path segment: the slash, question mark and space become %2F, %3F
         // and %20, where a raw question mark would begin the query.
         return bool(client->GetFunction({Head(), "a/b?c d", ""}));
       },
       "GET", "/functions/a%2Fb%3Fc%20d", "", ""},
      {"delete",
       [&] {
         return bool(client->DeleteFunction({Head(), "f", "$latest"}));
       },
       "DELETE", "/functions/f", "qualifier=%24latest", ""},
      {"publish",
       [&] {
         return bool(client->PublishFunction({Head(), "f", "r1", ""}));
       },
       "POST", "/functions/f/versions", "", R"({"description":"","revisionId":"r1"})"},
      {"list",
       [&] {
         // The name and the page index are set and the other two values are empty, so two
         // parameters remain. The path keeps its trailing slash.
         return bool(client->GetFunctionList({Head(), "f", "", "1", ""}));
       },
       "GET", "/functions/", "functionName=f&pageIndex=1", ""},
      {"versions",
       [&] {
         return bool(client->GetFunctionVersions({Head(), "f", "", "5"}));
       },
       "GET", "/functions/f/versions", "pageSize=5", ""},
      {"services",
       [&] {
         // An empty service name adds no path segment; s1 in the next row adds one.
         return bool(client->GetService({Head(), ""}));
       },
       "GET", "/zdService", "", ""},
      {"one service",
       [&] {
         return bool(client->GetService({Head(), "s1"}));
       },
       "GET", "/zdService/s1", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The record is emptied for each row, as Only expects a single request.
    fake->Clear();
    // The versions call reads a list out of the result, so it gets a body of its own; the other
    // rows share the single-record reply.
    fake->SetReply(c.method, kBase + c.path,
                   {200,
                    c.name == "versions" ? R"({"result":{"versions":[],"total":0}})"
                                         : backends::RepositoryResult(kVersion),
                    {}});
    EXPECT_TRUE(c.call());
    auto s = Only();
    EXPECT_EQ(s.method, c.method);
    EXPECT_EQ(s.path, kBase + c.path);
    EXPECT_EQ(s.query, c.query);
    EXPECT_EQ(s.body, c.body);
    EXPECT_EQ(s.Header("X-Tenant-Id"), "T");
    EXPECT_EQ(s.Header("X-Business-Id"), "B");
    EXPECT_EQ(s.Header("X-Product-Id"), "P");
    EXPECT_EQ(s.Header("X-Trace-Id"), "trace-9");
  }
}

// One operation is driven through replies that differ in status and body. On 200 the envelope's
// code 7 is ignored and the body just has to decode; on other statuses the body's code is used,
// with 130500 where none can be read.
TEST_F(RepoTest, RepliesAreReadByStatus) {
  struct Case {
    std::string name;
    backends::Reply reply;
    int code;  // 0: success
    std::string message;
  };
  // Code 0 marks a row that must succeed. An empty message on a failing row means that its text is
  // not compared.
  const Case cases[] = {
      {"200 with a non-zero envelope code is success",
       {200, R"({"code":7,"message":"x","result":)" + kVersion + "}", {}},
       0,
       ""},
      {"200 not JSON", {200, "oops", {}}, 130500, ""},
      {"coded",
       {500, R"({"code":4115,"message":"function not found"})", {}},
       4115,
       "function not found"},
      {"not JSON", {500, "<html/>", {}}, 130500, ""},
      {"no code", {500, R"({"message":"m"})", {}}, 130500, "m"},
      {"404 coded", {404, R"({"code":121052,"message":"bad"})", {}}, 121052, "bad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake->SetReply("GET", kBase + "/functions/f", c.reply);
    auto r = client->GetFunction({Head(), "f", ""});
    if (c.code == 0) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->Func.ID, "urn:v1");
      EXPECT_EQ(r->Func.LastModified, "c1");
      continue;
    }
    ASSERT_FALSE(r);
    // An error without a code turns into -1, which no row expects, so it fails the comparison.
    EXPECT_EQ(r.error().Code().value_or(-1), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().Text(), c.message);
    }
  }
  // A repository that is gone: 130500.
  const std::string url = fake->URL();
  // The address was copied first because the fake is destroyed here; the client built next then
  // calls an address where this backend no longer listens.
  fake.reset();
  hc::Config cfg;
  functionRepo gone(hc::New(cfg), url + kBase, fileutil::ProcessStreams());
  auto r = gone.GetFunction({Head(), "f", ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code().value_or(-1), 130500);
}

// The list holds two records and one plain string: the string is dropped, the records keep their
// order, and the total stays the 3 that the repository sent. The page index "2" and the empty size
// come from the request, as the reply has neither.
TEST_F(RepoTest, VersionsAreReshaped) {
  fake->SetReply("GET", kBase + "/functions/f/versions",
                 {200,
                  R"({"code":0,"message":"","result":{"total":3,"versions":[)" + kVersion +
                      R"(,"not a record",{"functionVersionUrn":"urn:v2","lastModified":"m2",)"
                      R"("created":"c2"}]}})",
                  {}});
  auto r = client->GetFunctionVersions({Head(), "f", "2", ""});
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(r->Functions);
  ASSERT_EQ(r->Functions->size(), 2u);
  EXPECT_EQ((*r->Functions)[0].Func.ID, "urn:v1");
  EXPECT_EQ((*r->Functions)[0].Func.LastModified, "c1");
  EXPECT_EQ((*r->Functions)[1].Func.ID, "urn:v2");
  EXPECT_EQ((*r->Functions)[1].Func.LastModified, "m2");
  EXPECT_EQ(r->Page.PageIndex, "2");
  EXPECT_EQ(r->Page.PageSize, "");
  EXPECT_EQ(r->Page.Total, 3u);

  // A null list is still a success, with Functions left unset.
  fake->SetReply("GET", kBase + "/functions/f/versions",
                 {200, R"({"result":{"total":0,"versions":null}})", {}});
  r = client->GetFunctionVersions({Head(), "f", "", ""});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Functions);
}

TEST_F(RepoTest, ListBodyIsKeptWhole) {
  // The spaces after the commas matter: a compact re-encoding would drop them, so the comparison
  // shows that the text passes through as received.
  const std::string body = R"({"code":0, "message":"", "result":{"functions":[], "total":0}})";
  fake->SetReply("GET", kBase + "/functions/", {200, body, {}});
  auto r = client->GetFunctionList({Head(), "", "", "", ""});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Body.text, body);
}

// Registers a stream whose writer sends the file part then the fields it is handed.
std::thread Register(const std::string& id, const std::string& content) {
  // The pipe and the channel are shared by the returned thread and the upload: content flows to
  // the upload through the pipe, and the form fields come back through the channel.
  fileutil::StreamInfo info;
  info.Stream = std::make_shared<hc::BodyPipe>(64 * 1024);
  info.Channel = std::make_shared<fileutil::OptionChannel>();
  info.DataContentType = "multipart/form-data; boundary=bnd" + id;
  // Registered before the thread starts, so the id can be found as soon as Register returns.
  fileutil::SetFileStream(id, info);
  // Captured by value because the thread outlives this function; its copy of info keeps the pipe
  // and the channel alive. The caller must join the thread.
  return std::thread([info, id, content] {
    const std::string b = "bnd" + id;
    info.Stream->Write("--" + b +
                       "\r\nContent-Disposition: form-data; name=\"file\"; "
                       "filename=\"code.zip\"\r\n\r\n" +
                       content);
    // Waits for the fields, which the upload supplies. As the file part is written before this,
    // the fields follow it in the body.
    auto options = info.Channel->Receive();
    for (const auto& [k, v] : options.value_or(fileutil::Options{})) {
      // An empty value writes no part, so an upload without a revision carries a single field.
      if (v.empty()) continue;
      info.Stream->Write("\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"" + k +
                         "\"\r\n\r\n" + v);
    }
    info.Stream->Write("\r\n--" + b + "--\r\n");
    info.Stream->End();
  });
}

TEST_F(RepoTest, UploadSendsTheRegisteredStream) {
  fake->SetScript("PUT", kBase + "/functions/f/code", [](const backends::Seen&) {
    return backends::Reply{200, backends::RepositoryResult(kVersion), {}};
  });
  // The writer has to run alongside UploadFunction: it needs the fields from that call, and the
  // call needs the bytes from it.
  std::thread writer = Register("u1", std::string(300000, 'z'));
  auto r = client->UploadFunction({Head(), "f", "300000", "", "u1", ""});
  // Joined before the first ASSERT, since a fatal failure returns from the test and destroying a
  // joinable thread ends the process.
  writer.join();
  ASSERT_TRUE(r) << r.error().Text();
  auto s = Only();
  // Size and revision travel in Content-Type, where an empty revision keeps its key. The multipart
  // type moves to X-Content-Type, whose boundary is needed to split the body.
  EXPECT_EQ(s.Header("Content-Type"),
            "application/vnd.velquin+attachment;file-size=300000;revision-id=");
  EXPECT_EQ(s.Header("X-Content-Type"), "multipart/form-data; boundary=bndu1");
  EXPECT_EQ(s.Header("X-Tenant-Id"), "T");
  EXPECT_EQ(s.Header("X-Trace-Id"), "trace-9");
  ASSERT_TRUE(s.upload) << s.uploadError;
  ASSERT_EQ(s.upload->files.size(), 1u);
  EXPECT_EQ(s.upload->files[0].size, 300000u);
  ASSERT_EQ(s.upload->fields.size(), 1u);  // the empty revision is not written
  EXPECT_EQ(s.upload->fields[0].name, "file-size");
  EXPECT_EQ(s.upload->fields[0].value, "300000");

  // The stream was taken: a second upload under the id sends nothing.
  fake->Clear();
  r = client->UploadFunction({Head(), "f", "1", "", "u1", ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code().value_or(-1), 130400);
  EXPECT_EQ(r.error().Text(), "can not find this stream");
  EXPECT_EQ(fake->RequestCount(), 0u);
}

// Two uploads run at once, each with its own id, fill letter and revision. Crossed pipes or
// channels would pair one upload's file with the other's revision.
TEST_F(RepoTest, ParallelUploadsKeepTheirOwnFields) {
  fake->SetScript("PUT", kBase + "/functions/f/code", [](const backends::Seen&) {
    return backends::Reply{200, backends::RepositoryResult(kVersion), {}};
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([this, i] {
      const std::string id = "p" + std::to_string(i);
      std::thread writer = Register(id, std::string(200000, char('a' + i)));
      auto r = client->UploadFunction({Head(), "f", "200000", "", id, "rev" + std::to_string(i)});
      writer.join();
      EXPECT_TRUE(r);
    });
  }
  for (auto& t : threads) t.join();
  auto seen = fake->Requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) {
    ASSERT_TRUE(s.upload) << s.uploadError;
    // The requests may arrive in either order, so the upload's number is read from the boundary's
    // last character. For bndp1 that is '1': the revision must be rev1 and the data, 'a' + 1, all
    // b. The ids must end in a single digit for this to work.
    const std::string boundary = s.Header("X-Content-Type");
    const char i = boundary.back();
    std::map<std::string, std::string> fields;
    for (const auto& f : s.upload->fields) fields[f.name] = f.value;
    EXPECT_EQ(fields["revision-id"], std::string("rev") + i);
    EXPECT_EQ(s.upload->files[0].data, std::string(200000, char('a' + (i - '0'))));
  }
}

TEST_F(RepoTest, AWriterThatFailsMidwayFailsTheUpload) {
  // The fake is set to answer 200, so the error expected below has to come from the broken body
  // and not from the reply.
  fake->SetReply("PUT", kBase + "/functions/f/code",
                 {200, backends::RepositoryResult(kVersion), {}});
  fileutil::StreamInfo info;
  info.Stream = std::make_shared<hc::BodyPipe>(1024);
  info.Channel = std::make_shared<fileutil::OptionChannel>();
  info.DataContentType = "multipart/form-data; boundary=x";
  fileutil::SetFileStream("bad", info);
  std::thread writer([info] {
    info.Stream->Write(
        "--x\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\n");
    // The file stops at 5000 bytes although 9000 were announced, and no closing boundary follows;
    // Abort then takes the place of End.
    info.Stream->Write(std::string(5000, 'q'));
    info.Stream->Abort();  // the copy failed
  });
  auto r = client->UploadFunction({Head(), "f", "9000", "", "bad", "r"});
  writer.join();
  ASSERT_FALSE(r);
  // An aborted stream counts as a transport failure, although it is the local writer that gave up.
  EXPECT_EQ(r.error().Code().value_or(-1), 130500);
  // The repository never took the broken body as an upload.
  for (const auto& s : fake->Requests()) EXPECT_FALSE(s.upload.has_value());
}

}  // namespace
}  // namespace taskweave::admin::service::repo
