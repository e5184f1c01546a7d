// The resumable upload and download: slicing, defaults, round trips against s3rver, and the
// failure, resume and restart paths against the scripted server (one task, so that the requests
// arrive in part order).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "strix/bucket.h"
#include "strix/checkpoint.h"
#include "strix/client.h"
#include "strix/download_file.h"
#include "strix/multipart.h"
#include "strix/object.h"
#include "strix/upload_file.h"
#include "test/support/objstore/s3rver.h"
#include "test/support/objstore/scripted_fake.h"

namespace taskweave::strix {
namespace {

namespace os = test::support::objstore;
namespace fs = std::filesystem;

// 31 and 251 share no factor, so the bytes repeat only every 251 positions. No part size used here
// with longer data is a multiple of 251, so a part written at the wrong offset shows up as
// different content. Another seed shifts the values.
std::string Pattern(std::size_t n, int seed = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) % 251);
  return s;
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The process id and the running test's name keep parallel runs apart, so this may only be called
// while a test is running. A second call in the same test returns the same path, emptied.
fs::path TestDir(std::string_view kind) {
  fs::path d = fs::temp_directory_path() /
               ("tw-strix-" + std::string(kind) + "-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// Cuts at the last space, which drops the protocol version and leaves the method and target, as in
// "POST /b/k?uploads".
std::string TargetLine(const test::support::strixfake::RawMessage& m) {
  return m.startLine.substr(0, m.startLine.rfind(' '));
}

TEST(TransferSliceTest, FilePartsAndObjectRanges) {
  struct FileCase {
    std::int64_t partSize, size;
    std::size_t count;
    std::int64_t firstSize, lastSize, lastOffset;
  };
  const std::int64_t kib100 = 102400;
  // 250000 bytes make two full parts and a rest of 250000 - 204800 = 45200. An empty file still
  // yields one part of size 0. At 10000 full parts the part size holds, but one byte more raises
  // it to 102401, so that 10000 parts suffice and the last one keeps 92402 bytes.
  for (const FileCase& c :
       {FileCase{kib100, 250000, 3, kib100, 45200, 204800}, FileCase{kib100, 0, 1, 0, 0, 0},
        FileCase{kib100, 10000 * kib100, 10000, kib100, kib100, 9999 * kib100},
        FileCase{kib100, 10000 * kib100 + 1, 10000, kib100 + 1, 92402, 9999 * (kib100 + 1)}}) {
    auto parts = sliceFile(c.partSize, c.size);
    ASSERT_TRUE(parts) << c.size;
    ASSERT_EQ(parts->size(), c.count) << c.size;
    EXPECT_EQ(parts->front().PartSize, c.firstSize) << c.size;
    EXPECT_EQ(parts->back().PartSize, c.lastSize) << c.size;
    EXPECT_EQ(parts->back().Offset, c.lastOffset) << c.size;
    EXPECT_EQ(parts->back().PartNumber, static_cast<std::int64_t>(c.count));
    std::int64_t total = 0;
    // The sizes must add up to the file, which catches a gap or overlap that the first and last
    // part alone would not show.
    for (const auto& p : *parts) total += p.PartSize;
    EXPECT_EQ(total, c.size);
  }
  // Spread over 10000 parts, this size needs kMaxUploadPartSize + 1 bytes in each, one more than a
  // part may hold.
  auto tooLarge = sliceFile(kMaxUploadPartSize, 10000 * kMaxUploadPartSize + 10000);
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().Text(), "The source upload file is too large");

  struct RangeCase {
    std::int64_t size, partSize;
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  };
  const std::int64_t mib9 = kDefaultDownloadPartSize;
  // Range ends are inclusive. 20 MiB in 9 MiB steps leaves a last range of 2 MiB, and one byte
  // past a full part gives a range whose start and end are equal. An empty object yields the
  // single range 0-0, and 30 bytes in tens end without an extra empty range.
  for (const RangeCase& c :
       {RangeCase{
            20 << 20, mib9, {{0, mib9 - 1}, {mib9, 2 * mib9 - 1}, {2 * mib9, (20 << 20) - 1}}},
        RangeCase{mib9 + 1, mib9, {{0, mib9 - 1}, {mib9, mib9}}}, RangeCase{0, mib9, {{0, 0}}},
        RangeCase{30, 10, {{0, 9}, {10, 19}, {20, 29}}}}) {
    auto ranges = sliceObject(c.size, c.partSize);
    std::vector<std::pair<std::int64_t, std::int64_t>> got;
    for (const auto& r : ranges) got.emplace_back(r.Offset, r.RangeEnd);
    EXPECT_EQ(got, c.ranges) << c.size;
  }
}

TEST(TransferSliceTest, CheckpointDocumentsRoundTrip) {
  const fs::path dir = TestDir("checkpoint");
  UploadCheckpoint up;
  up.Bucket = "b";
  // The ampersand, the angle brackets and the quotes in the ETag all have to be escaped in the
  // file and come back unchanged on loading.
  up.Key = "a&b";
  up.UploadFile = "/tmp/x<y>";
  up.FileInfo = {1700000000, 5};
  up.UploadParts = {{1, "\"e1\"", 5, 0, true}};
  const std::string path = (dir / "up.xml").string();
  ASSERT_TRUE(updateCheckpointFile(up, path));
  // The text is compared in full because a later run has to read records that an earlier one
  // wrote. Note that UploadFile is stored under the element name FileUrl.
  EXPECT_EQ(Slurp(path),
            "<UploadFileCheckpoint><Bucket>b</Bucket><Key>a&amp;b</Key><FileUrl>/tmp/x&lt;y&gt;"
            "</FileUrl><FileInfo><LastModified>1700000000</LastModified><Size>5</Size></FileInfo>"
            "<UploadParts><UploadPart><PartNumber>1</PartNumber><Etag>&#34;e1&#34;</Etag>"
            "<PartSize>5</PartSize><Offset>0</Offset><IsCompleted>true</IsCompleted></UploadPart>"
            "</UploadParts></UploadFileCheckpoint>");
  UploadCheckpoint back;
  ASSERT_TRUE(loadCheckpointFile(path, back));
  EXPECT_EQ(back.Key, "a&b");
  ASSERT_EQ(back.UploadParts.size(), 1u);
  EXPECT_EQ(back.UploadParts[0].Etag, "\"e1\"");
  EXPECT_TRUE(back.UploadParts[0].IsCompleted);
  // An empty file leaves the record alone; another root is refused.
  std::ofstream(dir / "empty.xml").close();
  // back still holds the values of the load above, so Bucket staying "b" shows that an empty file
  // succeeds without clearing the record.
  ASSERT_TRUE(loadCheckpointFile((dir / "empty.xml").string(), back));
  EXPECT_EQ(back.Bucket, "b");
  DownloadCheckpoint down;
  // The file at path has the upload root element, so reading it as a download record must fail.
  EXPECT_FALSE(loadCheckpointFile(path, down));
  fs::remove_all(dir);
}

// --- against the scripted server ---

class TransferFakeTest : public ::testing::Test {
 protected:
  // Some tests call this again for each case. That replaces the server and the client and empties
  // the directory, so no scripted reply, logged request or record carries over.
  void SetUp() override {
    auto f = os::ScriptedFake::Start();
    ASSERT_TRUE(f) << f.error().Text();
    fake_ = std::move(*f);
    // Without retries a failing reply uses up exactly one scripted entry, which keeps the later
    // replies matched to their requests.
    auto c = New("AK", "SK", fake_->Endpoint(), {WithPathStyle(true), WithMaxRetryCount(0)});
    ASSERT_TRUE(c) << c.error().Text();
    client_.emplace(*c);
    dir_ = TestDir("transfer");
  }
  void TearDown() override { fs::remove_all(dir_); }

  static os::FakeReply Initiated(const std::string& uploadId) {
    return os::FakeReply::Status(200, "OK",
                                 "<InitiateMultipartUploadResult><Bucket>b</Bucket><Key>k</Key>"
                                 "<UploadId>" +
                                     uploadId + "</UploadId></InitiateMultipartUploadResult>");
  }
  // The number goes into the ETag, so the completing request shows which part each tag came from.
  static os::FakeReply PartOk(int n) {
    return os::FakeReply::Status(200, "OK").Header("ETag", "\"e" + std::to_string(n) + "\"");
  }
  static os::FakeReply Completed() {
    return os::FakeReply::Status(200, "OK",
                                 "<CompleteMultipartUploadResult><Key>k</Key><ETag>\"all\"</ETag>"
                                 "</CompleteMultipartUploadResult>");
  }

  // A 250000-byte file: three parts of 102400 bytes at most.
  UploadFileInput Upload(bool checkpoint) {
    UploadFileInput in;
    in.Bucket = "b";
    in.Key = "k";
    in.UploadFile = (dir_ / "up.bin").string();
    // An existing file is left alone, since rewriting it would change the modification time that
    // decides whether an upload may resume.
    if (!fs::exists(in.UploadFile))
      std::ofstream(in.UploadFile, std::ios::binary) << Pattern(250000);
    in.TaskNum = 1;
    in.EnableCheckpoint = checkpoint;
    return in;
  }

  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const auto& r : fake_->Requests()) out.push_back(TargetLine(r));
    return out;
  }

  std::unique_ptr<os::ScriptedFake> fake_;
  std::optional<StrixClient> client_;
  fs::path dir_;
};

TEST_F(TransferFakeTest, UploadDefaultsAreWrittenBack) {
  struct Case {
    std::int64_t partSize;
    int taskNum;
    std::int64_t wantPartSize;
    int wantTaskNum;
  };
  // A part size of 0 is raised to 102400 and 6 GiB is cut to kMaxUploadPartSize, while 200000
  // stays. Task numbers of zero or below become 1.
  for (const Case& c : {Case{0, -3, 102400, 1}, Case{6LL << 30, 0, kMaxUploadPartSize, 1},
                        Case{200000, 4, 200000, 4}}) {
    UploadFileInput in;
    // The file does not exist, so the call ends at the stat, by which time the corrected values
    // must already be in the caller's input.
    in.UploadFile = (dir_ / "missing.bin").string();
    in.PartSize = c.partSize;
    in.TaskNum = c.taskNum;
    in.EnableCheckpoint = true;
    auto out = client_->UploadFile(&in);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Text(), "stat " + in.UploadFile + ": No such file or directory");
    EXPECT_EQ(in.PartSize, c.wantPartSize);
    EXPECT_EQ(in.TaskNum, c.wantTaskNum);
    // With checkpoints on and no path given, the record is placed next to the source file, and its
    // path is written back too.
    EXPECT_EQ(in.CheckpointFile, in.UploadFile + ".uploadfile_record");
  }
  // A folder is refused both as the source and as the checkpoint path, each with its own message.
  UploadFileInput folder = Upload(true);
  folder.UploadFile = dir_.string();
  EXPECT_EQ(client_->UploadFile(&folder).error().Text(), "uploadFile can not be a folder");
  UploadFileInput badCheckpoint = Upload(true);
  badCheckpoint.CheckpointFile = dir_.string();
  EXPECT_EQ(client_->UploadFile(&badCheckpoint).error().Text(),
            "checkpoint file can not be a folder");
  // Every refusal above is decided locally, before an upload is started on the server.
  EXPECT_EQ(fake_->RequestCount(), 0u);
}

TEST_F(TransferFakeTest, UploadResumesOnlyTheMissingPartsUnderTheSameUploadId) {
  fake_->Push(Initiated("u1"));
  fake_->Push(PartOk(1));
  // A 500 on part 2 fails the call as a whole but does not keep part 3 from being sent, unlike the
  // refusals tested further down.
  fake_->Push(os::FakeReply::Status(500, "Internal Server Error"));
  fake_->Push(PartOk(3));
  UploadFileInput in = Upload(true);
  auto first = client_->UploadFile(&in);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().CodeOr(0), 500);
  EXPECT_EQ(Lines(),
            (std::vector<std::string>{"POST /b/k?uploads", "PUT /b/k?partNumber=1&uploadId=u1",
                                      "PUT /b/k?partNumber=2&uploadId=u1",
                                      "PUT /b/k?partNumber=3&uploadId=u1"}));
  // The record has to survive the failed call and tell the finished parts from the missing one.
  UploadCheckpoint saved;
  ASSERT_TRUE(loadCheckpointFile(in.CheckpointFile, saved));
  ASSERT_EQ(saved.UploadParts.size(), 3u);
  EXPECT_TRUE(saved.UploadParts[0].IsCompleted);
  EXPECT_FALSE(saved.UploadParts[1].IsCompleted);
  EXPECT_TRUE(saved.UploadParts[2].IsCompleted);

  // Two replies are enough for the second run: one for part 2 and one for the completion. A new
  // initiation or a resend of part 1 or 3 would upset the order checked below.
  fake_->Push(PartOk(2));
  fake_->Push(Completed());
  // The same input is passed again and already carries the checkpoint path that the first call
  // wrote back.
  auto second = client_->UploadFile(&in);
  ASSERT_TRUE(second) << second.error().Text();
  auto reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(TargetLine(reqs[4]), "PUT /b/k?partNumber=2&uploadId=u1");
  // Part 2 covers bytes 102400 to 204799 of the file, so the offset kept in the record must be
  // used when reading it.
  EXPECT_EQ(reqs[4].body, Pattern(250000).substr(102400, 102400));
  EXPECT_EQ(TargetLine(reqs[5]), "POST /b/k?uploadId=u1");
  // The tags of parts 1 and 3 can come only from the record, as this run uploaded just part 2.
  // Parts are listed in ascending number.
  EXPECT_EQ(reqs[5].body,
            "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>\"e1\"</ETag></Part>"
            "<Part><PartNumber>2</PartNumber><ETag>\"e2\"</ETag></Part><Part><PartNumber>3"
            "</PartNumber><ETag>\"e3\"</ETag></Part></CompleteMultipartUpload>");
  // Once the upload is complete the record has no further use and must be gone, or the next call
  // would find an upload id that is finished.
  EXPECT_FALSE(fs::exists(in.CheckpointFile));
}

TEST_F(TransferFakeTest, UploadOfATouchedFileOrABrokenRecordStartsOver) {
  for (const std::string change : {"touched file", "part list edited"}) {
    SetUp();
    fake_->Push(Initiated("u1"));
    UploadFileInput in = Upload(true);
    // Only the initiation is scripted, so the default answers the part uploads with 500 and the
    // attempt leaves a record with upload id u1.
    fake_->SetDefault(os::FakeReply::Status(500, "Internal Server Error"));
    ASSERT_FALSE(client_->UploadFile(&in)) << change;
    // Marks where the second attempt begins in the server's request log.
    const std::size_t before = fake_->RequestCount();
    if (change == "touched file") {
      // The first entry is the access time, set to now; the second sets the modification time to
      // 1000 seconds after the epoch. The content and size stay the same, so the time alone must
      // invalidate the record.
      struct timespec times[2] = {{0, UTIME_NOW}, {1000, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, in.UploadFile.c_str(), times, 0), 0);
    } else {
      UploadCheckpoint saved;
      ASSERT_TRUE(loadCheckpointFile(in.CheckpointFile, saved));
      // Part 2 would then start at 102401 while part 1 ends at 102399, which leaves a gap in the
      // file.
      saved.UploadParts[1].Offset += 1;  // parts no longer contiguous
      ASSERT_TRUE(updateCheckpointFile(saved, in.CheckpointFile));
    }
    // Replaces the failing default of the first attempt; the six replies pushed next cover the
    // whole second run.
    fake_->SetDefault(PartOk(9));
    fake_->Push(os::FakeReply::Status(204, "No Content"));  // the abort of u1
    fake_->Push(Initiated("u2"));
    fake_->Push(PartOk(1));
    fake_->Push(PartOk(2));
    fake_->Push(PartOk(3));
    fake_->Push(Completed());
    auto out = client_->UploadFile(&in);
    ASSERT_TRUE(out) << change << ": " << out.error().Text();
    auto lines = Lines();
    // Drops the first attempt's requests, so that the comparison covers the second run only.
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    // The old upload is aborted before a new one is initiated, and all three parts go out again
    // under u2.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "DELETE /b/k?uploadId=u1", "POST /b/k?uploads",
                         "PUT /b/k?partNumber=1&uploadId=u2", "PUT /b/k?partNumber=2&uploadId=u2",
                         "PUT /b/k?partNumber=3&uploadId=u2", "POST /b/k?uploadId=u2"}))
        << change;
    fs::remove(in.UploadFile);
  }
}

TEST_F(TransferFakeTest, UploadRefusalsStopTheRestAndAbort) {
  struct Case {
    std::string label;
    os::FakeReply firstPart;
    std::string error;
  };
  // The refused request and the success without an ETag both end the upload at once. A part
  // without a tag cannot be listed in the completing request, so a 200 alone does not count as
  // success.
  const std::vector<Case> cases = {
      {"403", os::FakeReply::Status(403, "Forbidden", "<Error><Code>AccessDenied</Code></Error>"),
       "strix: service returned error: Status=403 Forbidden, Code=AccessDenied, Message=, "
       "RequestId="},
      {"no etag", os::FakeReply::Status(200, "OK"),
       "get invalid etag value after uploading part [1]"},
  };
  for (const Case& c : cases) {
    SetUp();
    fake_->Push(Initiated("u1"));
    fake_->Push(c.firstPart);
    // Answers the DELETE that aborts the upload.
    fake_->Push(os::FakeReply::Status(204, "No Content"));
    UploadFileInput in = Upload(false);
    auto out = client_->UploadFile(&in);
    ASSERT_FALSE(out) << c.label;
    EXPECT_EQ(out.error().Text(), c.error) << c.label;
    // Parts 2 and 3 are never sent. With checkpoints off nothing could resume u1 later, so it is
    // aborted instead of being left on the server.
    EXPECT_EQ(Lines(),
              (std::vector<std::string>{"POST /b/k?uploads", "PUT /b/k?partNumber=1&uploadId=u1",
                                        "DELETE /b/k?uploadId=u1"}))
        << c.label;
    EXPECT_FALSE(fs::exists(in.UploadFile + ".uploadfile_record")) << c.label;
  }
}

// The download side: a 30-byte object in ranges of 10.
class DownloadFakeTest : public TransferFakeTest {
 protected:
  // The size and ETag given here are what the client plans its ranges from and compares with a
  // saved record.
  static os::FakeReply Head(const std::string& etag, std::int64_t size = 30) {
    return os::FakeReply::Status(200, "OK")
        .Header("Content-Length", std::to_string(size))
        .Header("ETag", etag)
        .Header("Last-Modified", "Thu, 04 Mar 2021 05:06:07 GMT");
  }
  // Both ends are inclusive, hence the + 1: 0 to 9 is ten bytes. The header's last number is the
  // full object size, not the length of this piece.
  static os::FakeReply Range(const std::string& data, std::int64_t from, std::int64_t to) {
    return os::FakeReply::Status(206, "Partial Content", data.substr(from, to - from + 1))
        .Header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
                                     std::to_string(data.size()));
  }
  DownloadFileInput Download(bool checkpoint) {
    DownloadFileInput in;
    in.Bucket = "b";
    in.Key = "k";
    // Neither nested nor dir exists beforehand, so a successful download also shows that missing
    // parent folders are created.
    in.DownloadFile = (dir_ / "nested" / "dir" / "got.bin").string();
    in.PartSize = 10;
    in.TaskNum = 1;
    in.EnableCheckpoint = checkpoint;
    return in;
  }
  // Gives the method and Range header of each request from index from onward. A request without
  // that header shows "-", so the opening HEAD reads "HEAD -".
  std::vector<std::string> RangesAsked(std::size_t from = 0) {
    std::vector<std::string> out;
    auto reqs = fake_->Requests();
    for (std::size_t i = from; i < reqs.size(); ++i) {
      out.push_back(reqs[i].startLine.substr(0, reqs[i].startLine.find(' ')) + " " +
                    reqs[i].Header("Range").value_or("-"));
    }
    return out;
  }
  const std::string data_ = Pattern(30, 7);
};

TEST_F(DownloadFakeTest, ResumeFetchesOnlyUnfinishedRanges) {
  fake_->Push(Head("\"e\""));
  fake_->Push(Range(data_, 0, 9));
  // The middle range fails, yet the third is still fetched, so the resumed run has one hole to
  // fill between finished ranges.
  fake_->Push(os::FakeReply::Status(500, "Internal Server Error"));
  fake_->Push(Range(data_, 20, 29));
  DownloadFileInput in = Download(true);
  auto first = client_->DownloadFile(&in);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().CodeOr(0), 500);
  // Finished ranges stay in the .tmp file for the next run. The final name must not exist yet, so
  // a reader never mistakes a partial download for a whole one.
  EXPECT_TRUE(fs::exists(in.DownloadFile + ".tmp"));
  EXPECT_FALSE(fs::exists(in.DownloadFile));
  EXPECT_EQ(in.CheckpointFile, in.DownloadFile + ".downloadfile_record");

  // The resumed run asks for the object's head again, and the unchanged ETag lets it keep the
  // finished ranges.
  fake_->Push(Head("\"e\""));
  fake_->Push(Range(data_, 10, 19));
  auto second = client_->DownloadFile(&in);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(RangesAsked(),
            (std::vector<std::string>{"HEAD -", "GET bytes=0-9", "GET bytes=10-19",
                                      "GET bytes=20-29", "HEAD -", "GET bytes=10-19"}));
  // The file now joins ranges from two runs, so equal content shows that each was written at its
  // own offset.
  EXPECT_EQ(Slurp(in.DownloadFile), data_);
  EXPECT_FALSE(fs::exists(in.DownloadFile + ".tmp"));
  EXPECT_FALSE(fs::exists(in.CheckpointFile));
}

TEST_F(DownloadFakeTest, ChangedObjectLostTempFileOrBrokenRecordStartsOver) {
  // Each change breaks one thing a resume relies on: the object being the same, the .tmp file
  // holding the finished ranges, and a range list that fits the object.
  for (const std::string change : {"etag", "temp file deleted", "range list edited"}) {
    SetUp();
    fake_->Push(Head("\"e\""));
    fake_->Push(Range(data_, 0, 9));
    fake_->Push(os::FakeReply::Status(500, "Internal Server Error"));
    fake_->Push(Range(data_, 20, 29));
    DownloadFileInput in = Download(true);
    ASSERT_FALSE(client_->DownloadFile(&in));
    // The record still marks two ranges as finished, but their bytes are gone.
    if (change == "temp file deleted") fs::remove(in.DownloadFile + ".tmp");
    if (change == "range list edited") {
      DownloadCheckpoint saved;
      ASSERT_TRUE(loadCheckpointFile(in.CheckpointFile, saved));
      // The object has 30 bytes, so the last valid range end is 29.
      saved.DownloadParts[2].RangeEnd = 40;  // past the object
      ASSERT_TRUE(updateCheckpointFile(saved, in.CheckpointFile));
    }
    const std::size_t before = fake_->RequestCount();
    // Only the first case changes the ETag; in the other two the object looks untouched and the
    // local state alone must force the restart.
    fake_->Push(Head(change == "etag" ? "\"e2\"" : "\"e\""));
    fake_->Push(Range(data_, 0, 9));
    fake_->Push(Range(data_, 10, 19));
    fake_->Push(Range(data_, 20, 29));
    auto again = client_->DownloadFile(&in);
    ASSERT_TRUE(again) << again.error().Text();
    // Ranges 0-9 and 20-29 were finished in the first attempt and are requested again, so nothing
    // from the old record is reused.
    EXPECT_EQ(RangesAsked(before), (std::vector<std::string>{"HEAD -", "GET bytes=0-9",
                                                             "GET bytes=10-19", "GET bytes=20-29"}))
        << change;
    EXPECT_EQ(Slurp(in.DownloadFile), data_);
  }
}

TEST_F(DownloadFakeTest, FailedRangesStopTheRest) {
  struct Case {
    std::string label;
    os::FakeReply reply;
    std::string error;
  };
  // The second case is a server that ignores the Range header and sends all 30 bytes with status
  // 200. Writing them into the ten-byte place of part 1 would run into its neighbours, so the
  // length is checked against the range.
  const std::vector<Case> cases = {
      {"404", os::FakeReply::Status(404, "Not Found", "<Error><Code>NoSuchKey</Code></Error>"),
       "strix: service returned error: Status=404 Not Found, Code=NoSuchKey, Message=, "
       "RequestId="},
      {"whole object for a range", os::FakeReply::Status(200, "OK", Pattern(30, 7)),
       "range 0-9 of part 1 got 30 bytes"},
  };
  for (const Case& c : cases) {
    SetUp();
    fake_->Push(Head("\"e\""));
    fake_->Push(c.reply);
    DownloadFileInput in = Download(false);
    auto out = client_->DownloadFile(&in);
    ASSERT_FALSE(out) << c.label;
    EXPECT_EQ(out.error().Text(), c.error) << c.label;
    // The two remaining ranges are not requested after such a failure.
    EXPECT_EQ(RangesAsked(), (std::vector<std::string>{"HEAD -", "GET bytes=0-9"})) << c.label;
    // With checkpoints off the partial file cannot be resumed, so it is removed, unlike in the
    // resume test.
    EXPECT_FALSE(fs::exists(in.DownloadFile + ".tmp")) << c.label;
    EXPECT_FALSE(fs::exists(in.DownloadFile)) << c.label;
  }
}

TEST_F(DownloadFakeTest, UnsafeKeysAndBlockedDirectories) {
  // DownloadFile is left empty, so the local path would have to come from the key. Absolute keys
  // and keys that climb out of the starting folder are refused; in "a/../../x" the first ".."
  // cancels "a" and the second one climbs.
  for (const char* key : {"../x", "a/../../x", "/etc/x", ".."}) {
    DownloadFileInput in;
    in.Bucket = "b";
    in.Key = key;
    auto out = client_->DownloadFile(&in);
    ASSERT_FALSE(out) << key;
    EXPECT_NE(out.error().Text().find("set DownloadFile"), std::string::npos) << key;
    // A refused key must not leave a path behind in the caller's input.
    EXPECT_TRUE(in.DownloadFile.empty());
  }
  // The keys are rejected before even the HEAD request.
  EXPECT_EQ(fake_->RequestCount(), 0u);
  // A regular file now stands where the download needs a folder, so creating the parent must fail
  // with a message that names it.
  std::ofstream(dir_ / "plain").close();
  fake_->Push(Head("\"e\""));
  DownloadFileInput in = Download(false);
  in.DownloadFile = (dir_ / "plain" / "got.bin").string();
  auto out = client_->DownloadFile(&in);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(),
            "cannot create folder [" + (dir_ / "plain").string() + "] due to a same file exists");
}

// --- against s3rver ---

class TransferS3rverTest : public ::testing::Test {
 protected:
  // Unlike the scripted tests, these go through a real object store, so what was uploaded can be
  // read back and compared.
  void SetUp() override {
    auto c = New(os::kS3rverAccessKey, os::kS3rverSecretKey, os::SharedS3rver().Endpoint(),
                 {WithPathStyle(true), WithMaxRetryCount(1)});
    ASSERT_TRUE(c) << c.error().Text();
    client_.emplace(*c);
    bucket_ = os::TestBucket();
    CreateBucketInput in;
    in.Bucket = bucket_;
    ASSERT_TRUE(client_->CreateBucket(&in));
    dir_ = TestDir("transfer-s3rver");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Read(const std::string& key) {
    GetObjectInput in;
    in.Bucket = bucket_;
    in.Key = key;
    auto out = client_->GetObject(&in);
    EXPECT_TRUE(out) << out.error().Text();
    // A failed request is reported by the check above and then gives an empty string, so the
    // missing body is never touched. A failed read of the body gives the same.
    return out ? ReadAll(*out->Body).value_or("") : std::string();
  }

  std::optional<StrixClient> client_;
  std::string bucket_;
  fs::path dir_;
};

TEST_F(TransferS3rverTest, UploadThreePartsAndAnEmptyFile) {
  struct Case {
    std::string key;
    std::size_t size;
  };
  // With PartSize unset, 250000 bytes go out as three parts on three tasks, which may finish in
  // any order. The empty file takes the path of a single part of size 0.
  for (const Case& c : {Case{"three.bin", 250000}, Case{"empty.bin", 0}}) {
    const std::string data = Pattern(c.size, 3);
    const fs::path file = dir_ / c.key;
    std::ofstream(file, std::ios::binary) << data;
    UploadFileInput in;
    in.Bucket = bucket_;
    in.Key = c.key;
    in.UploadFile = file.string();
    in.TaskNum = 3;
    in.EnableCheckpoint = true;
    auto out = client_->UploadFile(&in);
    ASSERT_TRUE(out) << c.key << ": " << out.error().Text();
    // Checkpoints are on, so this also covers removal of the record after a plain run without
    // failures.
    EXPECT_FALSE(fs::exists(in.CheckpointFile)) << c.key;
    const std::string got = Read(c.key);
    EXPECT_EQ(got.size(), data.size()) << c.key;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing the whole content; the size
    // check before it gives the readable hint.
    EXPECT_TRUE(got == data) << c.key;
  }
}

TEST_F(TransferS3rverTest, DownloadInRanges) {
  struct Case {
    std::string key;
    std::size_t size;
    std::int64_t partSize;
    int tasks;
  };
  // 20 MiB in 9 MiB parts gives three ranges for three tasks, the last of 2 MiB. The second object
  // is one byte longer than kDefaultDownloadPartSize, and the empty one has no byte that a range
  // could name.
  for (const Case& c :
       {Case{"twenty.bin", 20u << 20, 9u << 20, 3},
        Case{"plus-one.bin", static_cast<std::size_t>(kDefaultDownloadPartSize) + 1, 0, 2},
        Case{"empty.bin", 0, 0, 1}}) {
    const std::string data = Pattern(c.size, 5);
    PutObjectInput put;
    put.Bucket = bucket_;
    put.Key = c.key;
    put.Body = std::make_shared<StringReader>(data);
    ASSERT_TRUE(client_->PutObject(&put)) << c.key;
    DownloadFileInput in;
    in.Bucket = bucket_;
    in.Key = c.key;
    in.DownloadFile = (dir_ / "made" / "here" / c.key).string();
    in.PartSize = c.partSize;
    in.TaskNum = c.tasks;
    in.EnableCheckpoint = true;
    auto out = client_->DownloadFile(&in);
    ASSERT_TRUE(out) << c.key << ": " << out.error().Text();
    // The result must report the size of the whole object, not that of the last range fetched.
    EXPECT_EQ(out->ContentLength, static_cast<std::int64_t>(c.size));
    const std::string got = Slurp(in.DownloadFile);
    EXPECT_EQ(got.size(), data.size()) << c.key;
    EXPECT_TRUE(got == data) << c.key;
    // Neither the record nor the .tmp file may outlast a finished download.
    EXPECT_FALSE(fs::exists(in.CheckpointFile)) << c.key;
    EXPECT_FALSE(fs::exists(in.DownloadFile + ".tmp")) << c.key;
  }
}

}  // namespace
}  // namespace taskweave::strix
