/*
 * Tests the GCS staging client that Client() builds from cfg_ and opts_ against the standin_
 * server from StandinTest. Rows() makes deterministic NDJSON, and WriteInPieces feeds it to the
 * upload's ByteSink in batches. The client compresses it (gzip unless cfg_.GCS.Compression is
 * "none"), sends it in resumable chunks of opts_.upload_chunk_size, splits it into parts at
 * cfg_.GCS.MaxPartBytes, and reports progress and completed parts through the optional
 * TableProgress and StagedParts pointers. Faults are set through standin_.faults() or SetFault
 * before an upload, and results are checked by reading objects back, decompressing them with
 * Gunzip, and counting sleeper_ waits and chunk PUTs. Client() reads cfg_ when called, so a test
 * changes cfg_ before creating the client it concerns.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "compress/gunzip.h"
#include "gcp_fixture.h"

namespace lorvane::gcp::testing {
namespace {

using compress::testing::Gunzip;

// NDJSON rows that compress to roughly half their size, so a few MiB of
// rows span several 256 KiB chunks.
std::string Rows(int n, uint32_t seed = 1) {
  // Fixed seed, so the same n and seed always give the same rows.
  std::mt19937 rng(seed);
  std::string out;
  char hex[33];
  for (int i = 0; i < n; ++i) {
    // Each row is {"id":i,"v":"<32 hex>"} plus a newline; for i = 0 that is 13 + 32 + 3 = 48
    // bytes. Random hex carries 4 bits per byte, which is why the rows compress to about half.
    for (int k = 0; k < 32; ++k) hex[k] = "0123456789abcdef"[rng() & 15];
    hex[32] = 0;
    out += "{\"id\":" + std::to_string(i) + ",\"v\":\"" + hex + "\"}\n";
  }
  return out;
}

// Writes `data` in pieces of about a row batch, as an exporter does.
Error WriteInPieces(ByteSink& sink, std::string_view data, size_t piece = 8192) {
  // Stops at the first failed write and returns its error; empty data writes nothing and succeeds.
  while (!data.empty()) {
    size_t n = std::min(piece, data.size());
    if (Error e = sink.Write(data.substr(0, n))) return e;
    data.remove_prefix(n);
  }
  return {};
}

class GCSTest : public StandinTest {
 protected:
  // Uses EXPECT because an ASSERT cannot return a value from this helper; on failure the caller
  // gets nullptr.
  std::unique_ptr<GCSClient> Client() {
    auto c = NewGCSClientWithOptions(Context::Background(), sync::GcsOptionsFrom(cfg_), opts_);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? std::move(c).value() : nullptr;
  }
  // Returns the decompressed content, or "<missing>" so an absent object never equals the expected
  // rows.
  std::string Stored(const std::string& name) {
    auto o = standin_.GetObject("b", name);
    return o ? Gunzip(o->data) : "<missing>";
  }
};

TEST_F(GCSTest, MultiChunkUploadSurvivesServiceFaults) {
  // 1 MiB chunks, so a dropped or partly kept chunk resumes from its middle.
  opts_.upload_chunk_size = 4 * kChunkUnit;
  const std::string rows = Rows(120000);  // ~7 MiB, several chunks compressed
  struct Case {
    const char* name;
    const char* key;
    const char* value;
    int waits;  // does the fault cost a backoff wait: 0 no, 1 yes, 2 either
  } cases[] = {
      {"no fault", "chunk_status_on", "0", 0},
      {"503 on chunk 2", "chunk_status_on", "2", 1},
      {"dropped connection mid-chunk 2", "drop_chunk_on", "2", 1},
      {"one dropped connection", "drop_chunk_count", "1", 2},
      {"service keeps part of chunk 3", "short_chunk_on", "3", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset to defaults for each case, then job_polls is restored to SetUp's value.
    standin_.faults() = {};
    standin_.faults().job_polls = 0;
    // libcurl resends a request once by itself when a reused connection
    // dies; two drops in a row reach the client's own resume logic.
    standin_.faults().drop_chunk_count = 2;
    // Here the drop is aimed at chunk 2 and the case's own value lowers the count to one, a single
    // drop that a libcurl resend may absorb, hence a waits value of 2 for this case.
    if (std::string_view(c.key) == "drop_chunk_count") {
      ASSERT_TRUE(standin_.SetFault("drop_chunk_on", "2"));
    }
    ASSERT_TRUE(standin_.SetFault(c.key, c.value));
    sleeper_.waits.clear();
    int puts_before = standin_.ChunkPuts();
    auto client = Client();
    auto uri = client->UploadStagingNDJSON(
        Context::Background(), "SQLUser.Orders", [&](ByteSink& sink) { return WriteInPieces(sink, rows); },
        nullptr, nullptr);
    ASSERT_TRUE(uri.ok()) << uri.error().message();
    EXPECT_EQ(*uri, std::vector<std::string>{"gs://b/staging/SQLUser.Orders/data.json.gz"});
    auto obj = standin_.GetObject("b", "staging/SQLUser.Orders/data.json.gz");
    ASSERT_TRUE(obj);
    EXPECT_EQ(obj->content_type, "application/x-gzip");
    // With 1 MiB chunks, more than 2 MiB stored means at least three chunks.
    EXPECT_GT(obj->data.size(), 2 * opts_.upload_chunk_size) << "the stream must span several chunks";
    EXPECT_TRUE(Gunzip(obj->data) == rows);
    // A waits value of 2 skips this check.
    if (c.waits != 2) {
      EXPECT_EQ(!sleeper_.waits.empty(), c.waits == 1);
    }
    // Lower bound on PUTs: a 3.5 MiB object needs 3 + 1 = 4 one-MiB chunks, and resent chunks only
    // add to the count.
    EXPECT_GE(standin_.ChunkPuts() - puts_before,
              static_cast<int>(obj->data.size() / opts_.upload_chunk_size) + 1);
  }
}

TEST_F(GCSTest, RateLimitedChunkIsRetriedAndRefusalFailsWithServiceMessage) {
  // Only the first chunk gets the 429.
  standin_.faults().chunk_status_on = 1;
  standin_.faults().chunk_status = 429;
  // Two retries, enough to get past the single 429.
  opts_.upload_retry.max_retries = 2;
  // A 429 is waited out and the chunk resent...
  auto client = Client();
  std::string rows = Rows(1000);
  auto uri = client->UploadStagingNDJSON(
      Context::Background(), "T", [&](ByteSink& s) { return s.Write(rows); }, nullptr, nullptr);
  ASSERT_TRUE(uri.ok()) << uri.error().message();
  EXPECT_TRUE(Stored("staging/T/data.json.gz") == rows);

  // ...while a refusal fails the upload with the service's message.
  standin_.faults().chunk_status_on = 0;
  // With tokens rejected, standin_ answers 401; the small stream fits in one chunk, so the failure
  // surfaces when the writer closes.
  standin_.faults().reject_tokens = true;
  auto failed = client->UploadStagingNDJSON(
      Context::Background(), "U", [&](ByteSink& s) { return s.Write(rows); }, nullptr, nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(
      failed.error().message(),
      "error closing GCS writer for GCS object staging/U/data.json.gz: googleapi: Error 401: Request had "
      "invalid authentication credentials., authError");
}

TEST_F(GCSTest, CallbackFailureLeavesCompleteObjectWithRowsWrittenSoFar) {
  const std::string rows = Rows(30000);
  auto client = Client();
  auto uri = client->UploadStagingNDJSON(
      Context::Background(), "Orders",
      [&](ByteSink& sink) -> Error {
        if (Error e = WriteInPieces(sink, rows)) return e;
        // Returned after every row has gone through the sink: the object is still completed with
        // those rows, and the callback's error comes back wrapped with the object name.
        return Error::New("query table Orders failed: connection reset");
      },
      nullptr, nullptr);
  ASSERT_FALSE(uri.ok());
  EXPECT_EQ(
      uri.error().message(),
      "error writing NDJSON stream to GCS object staging/Orders/data.json.gz: query table Orders failed: "
      "connection reset");
  EXPECT_TRUE(Stored("staging/Orders/data.json.gz") == rows);
}

TEST_F(GCSTest, EmptyStreamIsAnEmptyGzipObject) {
  // Doubled and trailing slashes are collapsed and the leading one kept, giving object
  // /tmp/x/Orders/data.json.gz; its URI joins bucket and name with one more slash.
  cfg_.GCS.StagingPrefix = "/tmp//x/";
  auto client = Client();
  auto uri = client->UploadStagingNDJSON(
      Context::Background(), "Orders", [](ByteSink&) { return Error(); }, nullptr, nullptr);
  ASSERT_TRUE(uri.ok()) << uri.error().message();
  EXPECT_EQ(*uri, std::vector<std::string>{"gs://b//tmp/x/Orders/data.json.gz"});
  // An empty gzip stream decompresses to nothing.
  EXPECT_EQ(Stored("/tmp/x/Orders/data.json.gz"), "");
}

TEST_F(GCSTest, MissingBucketFailsOnCloseWithServiceMessage) {
  cfg_.GCS.TmpBucket = "nope";
  auto client = Client();
  auto uri = client->UploadStagingNDJSON(
      Context::Background(), "Orders", [](ByteSink& s) { return s.Write("{\"a\":1}\n"); }, nullptr, nullptr);
  ASSERT_FALSE(uri.ok());
  EXPECT_EQ(uri.error().message(),
            "error closing GCS writer for GCS object staging/Orders/data.json.gz: googleapi: Error 404: The "
            "specified "
            "bucket does not exist., notFound");
  EXPECT_EQ(APIStatus(uri.error()), 404) << "the cause stays retrievable";
}

TEST_F(GCSTest, StagingBucketCheckFailsOnlyForMissingOrForbiddenBuckets) {
  // An Error that converts to false means the check passed.
  EXPECT_FALSE(Client()->CheckStagingBucket(Context::Background()));
  EXPECT_TRUE(standin_.ObjectNames("b").empty()) << "the check stores nothing";

  cfg_.GCS.TmpBucket = "nope";
  Error missing = Client()->CheckStagingBucket(Context::Background());
  EXPECT_EQ(missing.message(),
            "staging bucket nope cannot be used: googleapi: Error 404: The specified bucket does not exist., "
            "notFound");

  cfg_.GCS.TmpBucket = "b";
  // The resumable upload start is refused with 403, so the check reports the missing create
  // permission.
  standin_.faults().upload_start_status = 403;
  Error forbidden = Client()->CheckStagingBucket(Context::Background());
  EXPECT_EQ(
      forbidden.message(),
      "staging bucket b cannot be used: googleapi: Error 403: caller does not have storage.objects.create "
      "access to the Google Cloud Storage object., forbidden");
  // Anything else is left for the uploads to meet and report.
  standin_.faults().upload_start_status = 400;
  EXPECT_FALSE(Client()->CheckStagingBucket(Context::Background()));
}

TEST_F(GCSTest, CancellationFailsPendingWritesAndTheUpload) {
  auto client = Client();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Error write_error;
  auto uri = client->UploadStagingNDJSON(
      ctx, "Orders",
      [&, cancel = cancel](ByteSink& sink) -> Error {
        for (int batch = 0; batch < 10000; ++batch) {
          // Cancels once standin_ has seen two chunk PUTs, so some data is already uploaded; the
          // loop keeps writing until a write fails.
          if (standin_.ChunkPuts() >= 2) cancel();
          // The first failing write is kept and ends the loop; the 10000 batches only bound the
          // loop if writes never fail.
          if (Error e = sink.Write(Rows(500, batch))) return write_error = e;
        }
        return {};
      },
      nullptr, nullptr);
  ASSERT_TRUE(write_error) << "a write after cancellation must fail";
  EXPECT_TRUE(write_error.Is(kCanceled)) << write_error.message();
  ASSERT_FALSE(uri.ok());
  EXPECT_TRUE(uri.error().Is(kCanceled));
  EXPECT_FALSE(standin_.GetObject("b", "staging/Orders/data.json.gz"))
      << "a cancelled upload is not completed";
}

TEST_F(GCSTest, CleanupDeletesAndTreatsMissingAsDone) {
  auto client = Client();
  ASSERT_TRUE(client
                  ->UploadStagingNDJSON(
                      Context::Background(), "Sales/2024", [](ByteSink& s) { return s.Write("{}\n"); },
                      nullptr, nullptr)
                  .ok());
  ASSERT_TRUE(standin_.GetObject("b", "staging/Sales/2024/data.json.gz"));
  // A false Error means success; the table name contains a slash and maps to a nested folder.
  EXPECT_FALSE(client->CleanupStaging(Context::Background(), "Sales/2024",
                                      {"gs://b/staging/Sales/2024/data.json.gz"}));
  EXPECT_FALSE(standin_.GetObject("b", "staging/Sales/2024/data.json.gz"));
  EXPECT_FALSE(
      client->CleanupStaging(Context::Background(), "Sales/2024", {"gs://b/staging/Sales/2024/data.json.gz"}))
      << "404 is success";

  // With tokens rejected, deletion fails with the 401 wrapped in the object name.
  standin_.faults().reject_tokens = true;
  Error e =
      client->CleanupStaging(Context::Background(), "Sales/2024", {"gs://b/staging/Sales/2024/data.json.gz"});
  EXPECT_EQ(
      e.message(),
      "failed to delete staging object staging/Sales/2024/data.json.gz: googleapi: Error 401: Request had "
      "invalid authentication credentials., authError");
}

TEST_F(GCSTest, StagingObjectIsCreatedOnlyWhenAbsentAndReadAndListedBack) {
  auto client = Client();
  const Context& ctx = Context::Background();
  Result<std::string> made = client->CreateStagingObject(ctx, "T/run-1/a.json", "first", "application/json");
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ(*made, "gs://b/staging/T/run-1/a.json");
  EXPECT_EQ(client->StagingURI("T/run-1/a.json"), *made);
  ASSERT_TRUE(standin_.GetObject("b", "staging/T/run-1/a.json"));
  EXPECT_EQ(standin_.GetObject("b", "staging/T/run-1/a.json")->content_type, "application/json");

  // A second writer fails recognisably and changes nothing.
  Result<std::string> again = client->CreateStagingObject(ctx, "T/run-1/a.json", "second", "application/json");
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(ObjectExisted(again.error()));
  EXPECT_FALSE(ObjectMissing(again.error()));
  EXPECT_EQ(again.error().message(),
            "failed to create GCS object staging/T/run-1/a.json: googleapi: Error 412: At least one of the "
            "pre-conditions you specified did not hold., conditionNotMet");
  Result<std::string> read = client->ReadStagingObject(ctx, "T/run-1/a.json");
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(*read, "first");

  // A name never written: ObjectMissing recognises the failure.
  Result<std::string> missing = client->ReadStagingObject(ctx, "T/run-1/none.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(ObjectMissing(missing.error()));
  EXPECT_FALSE(ObjectExisted(missing.error()));

  // Subfolders included, other folders and runs not; over several pages.
  standin_.faults().list_page_size = 2;
  for (const char* name : {"T/run-1/r/2/data.json.gz", "T/run-1/b.json", "T/run-10/a.json", "T/data.json.gz"})
    standin_.PutObject("b", std::string("staging/") + name, "x");
  // The trailing slash keeps T/run-10/ out of the T/run-1/ listing; names come back relative to
  // the staging prefix, in name order.
  Result<std::vector<std::string>> listed = client->ListStagingObjects(ctx, "T/run-1/");
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  EXPECT_EQ(*listed, (std::vector<std::string>{"T/run-1/a.json", "T/run-1/b.json", "T/run-1/r/2/data.json.gz"}));
}

TEST_F(GCSTest, StandinChecksAResumableUploadsPreconditionWhenItCompletes) {
  // Another writer makes the object while the session is open: the upload
  // fails at its last chunk, and the first object stays.
  standin_.RequireAuth(false);
  // Raw HTTP requests that bypass the client, so standin_'s own precondition handling is what gets
  // tested.
  http::Client http;
  auto send = [&](const char* method, const std::string& url, std::string_view body) {
    http::Request req;
    req.method = method;
    req.url = url;
    req.body = body;
    Result<http::Response> resp = http.Do(Context::Background(), req);
    EXPECT_TRUE(resp.ok()) << resp.error().message();
    return resp.ok() ? *resp : http::Response{};
  };
  // ifGenerationMatch=0 requires that the object not exist.
  const std::string start = standin_.BaseURL() +
                            "/upload/storage/v1/b/b/o?uploadType=resumable&ifGenerationMatch=0&name=late.json";
  const http::Response session = send("POST", start, "");
  ASSERT_EQ(session.status, 200);
  standin_.PutObject("b", "late.json", "first");
  // The session's Location header is the upload URL; a single PUT of the whole body completes it.
  EXPECT_EQ(send("PUT", session.Header("Location").value_or(""), "second").status, 412);
  EXPECT_EQ(standin_.GetObject("b", "late.json")->data, "first");
  EXPECT_EQ(send("POST", start, "").status, 412) << "checked when the session opens too";
}

TEST_F(GCSTest, ConcurrentUploadsShareOneClient) {
  auto client = Client();
  std::vector<std::thread> tasks;
  // One slot per task, so no two threads write the same element.
  std::vector<std::string> rows(4);
  std::vector<Error> errors(4);
  for (int i = 0; i < 4; ++i) {
    rows[i] = Rows(8000, 100 + i);
    // i is captured by value; the references stay valid because every thread is joined below.
    tasks.emplace_back([&, i] {
      auto uri = client->UploadStagingNDJSON(
          Context::Background(), "T" + std::to_string(i),
          [&](ByteSink& s) { return WriteInPieces(s, rows[i]); }, nullptr, nullptr);
      if (!uri.ok()) errors[i] = uri.error();
    });
  }
  // Joined before any check reads rows or errors.
  for (auto& t : tasks) t.join();
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(errors[i]) << errors[i].message();
    EXPECT_TRUE(Stored("staging/T" + std::to_string(i) + "/data.json.gz") == rows[i]) << i;
  }
}

// The staged objects of `uris` (gs://b/...), in order.
using lorvane::testing::StoredObject;

std::vector<StoredObject> Objects(lorvane::testing::GcpStandin& standin,
                                  const std::vector<std::string>& uris) {
  std::vector<StoredObject> out;
  for (const std::string& uri : uris) {
    auto o = standin.GetObject("b", uri.substr(std::string("gs://b/").size()));
    out.push_back(o ? *o : StoredObject{"<missing>", "", 0});
  }
  return out;
}

TEST_F(GCSTest, BigStreamIsStagedInPartsLoadedByOneJobAndAllDeleted) {
  struct Case {
    const char* compression;
    const char* ext;
    const char* content_type;
  } cases[] = {{"gzip", ".json.gz", "application/x-gzip"}, {"none", ".json", "application/json"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.compression);
    cfg_.GCS.Compression = c.compression;
    // 1 MiB parts, so about 4 MiB of staged data gives at least three parts.
    cfg_.GCS.MaxPartBytes = 1 << 20;
    const bool gzip = std::string_view(c.compression) == "gzip";
    // Gzip roughly halves the size, so three times as many rows stage about the same bytes as the
    // plain case.
    const std::string rows = Rows(gzip ? 150000 : 50000);  // about 4 MiB staged either way
    TableProgress progress;
    auto uris = Client()->UploadStagingNDJSON(
        Context::Background(), "S.T", [&](ByteSink& sink) { return WriteInPieces(sink, rows); }, &progress,
        nullptr);
    ASSERT_TRUE(uris.ok()) << uris.error().message();
    ASSERT_GE(uris->size(), 3u);
    std::string joined;
    int64_t stored = 0;
    const std::vector<StoredObject> objects = Objects(standin_, *uris);
    for (size_t i = 0; i < objects.size(); ++i) {
      // The first part has no number; the second is -2, the third -3, and so on.
      const std::string want_uri = "gs://b/staging/S.T/data" + (i ? "-" + std::to_string(i + 1) : "") + c.ext;
      EXPECT_EQ((*uris)[i], want_uri);
      EXPECT_EQ(objects[i].content_type, c.content_type);
      // MaxPartBytes bounds each part's stored size, which is the compressed size when gzip is on.
      EXPECT_LE(objects[i].data.size(), cfg_.GCS.MaxPartBytes) << want_uri;
      // Each part stands alone: one gzip member (or plain lines) of whole rows.
      const std::string part = gzip ? Gunzip(objects[i].data) : objects[i].data;
      ASSERT_FALSE(part.empty()) << want_uri;
      EXPECT_EQ(part.back(), '\n') << want_uri << " ends inside a row";
      joined += part;
      stored += static_cast<int64_t>(objects[i].data.size());
    }
    EXPECT_TRUE(joined == rows);
    // staged_bytes counts stored bytes summed over every part.
    EXPECT_EQ(progress.staged_bytes.load(), stored);

    standin_.CreateDataset("p", "d", "EU");
    auto bq = NewBQClientWithOptions(Context::Background(), sync::BqOptionsFrom(cfg_), opts_);
    ASSERT_TRUE(bq.ok()) << bq.error().message();
    // A false Error means the single load job over all parts succeeded.
    ASSERT_FALSE((*bq)->LoadNDJSONFromGCS(Context::Background(), "S.T", *uris, gzip ? 150000 : 50000, ""));
    std::string listed;
    for (const std::string& uri : *uris) listed += (listed.empty() ? "" : ",") + JSONString(uri);
    // The job body must list every part URI, in upload order.
    EXPECT_NE(standin_.JobInsertBodies().back().find("\"sourceUris\":[" + listed + "]"), std::string::npos)
        << standin_.JobInsertBodies().back();
    // The loaded table holds one row per newline in the source.
    EXPECT_EQ(standin_.TableRows("p", "d", "T"), std::count(rows.begin(), rows.end(), '\n'));

    // Cleanup with the returned URIs must leave none of the parts behind.
    ASSERT_FALSE(Client()->CleanupStaging(Context::Background(), "S.T", *uris));
    for (const std::string& uri : *uris)
      EXPECT_FALSE(standin_.GetObject("b", uri.substr(std::string("gs://b/").size()))) << uri;
  }
}

// A row larger than a part goes whole into one part, and the rows after it
// start the next part.
TEST_F(GCSTest, RowsAfterARowLargerThanAPartStartTheNextPart) {
  cfg_.GCS.MaxPartBytes = 1 << 20;
  // Random hex compresses to about half: 3 MiB of it is larger than a part.
  std::mt19937 rng(7);
  std::string big = "{\"v\":\"";
  // 3 << 20 = 3,145,728 hex characters, about 1.5 MiB compressed.
  for (int i = 0; i < (3 << 20); ++i) big += "0123456789abcdef"[rng() & 15];
  big += "\"}\n";
  const std::string before = Rows(100, 8), after = Rows(100, 9);
  auto uris = Client()->UploadStagingNDJSON(
      Context::Background(), "S.T", [&](ByteSink& sink) { return WriteInPieces(sink, before + big + after); },
      nullptr, nullptr);
  ASSERT_TRUE(uris.ok()) << uris.error().message();
  std::vector<std::string> parts;
  for (const StoredObject& o : Objects(standin_, *uris)) parts.push_back(Gunzip(o.data));
  // The big row stays whole in the part it started in, together with the rows before it; after
  // begins a second part.
  EXPECT_TRUE(parts == (std::vector<std::string>{before + big, after})) << parts.size() << " parts";
}

// While the source stalls, what it wrote is compressed and uploaded, and
// the progress shows it.
TEST_F(GCSTest, StagedBytesGrowWhileTheSourceStalls) {
  const std::string rows = Rows(60000, 3);  // about 3.3 MiB: several 256 KiB chunks compressed
  TableProgress progress;
  int64_t staged_while_stalled = 0;
  auto uris = Client()->UploadStagingNDJSON(
      Context::Background(), "S.T",
      [&](ByteSink& sink) -> Error {
        if (Error e = WriteInPieces(sink, rows)) return e;
        // Bounded only so that a regression fails instead of hanging.
        for (int i = 0; i < 600 && progress.staged_bytes.load() == 0; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Read while the callback has not returned and the stream is still open, so any bytes
        // counted come from uploads made during the stall.
        staged_while_stalled = progress.staged_bytes.load();
        return {};
      },
      &progress, nullptr);
  ASSERT_TRUE(uris.ok()) << uris.error().message();
  EXPECT_GT(staged_while_stalled, 0);
  EXPECT_TRUE(Stored("staging/S.T/data.json.gz") == rows);
}

// Each part is recorded as its upload completes: an extraction that fails
// keeps the parts it filled (the last one completed with what was written),
// a cancelled one those completed before the cancellation (the open part is
// never completed), and the record matches the bucket byte for byte.
TEST_F(GCSTest, CompletedPartsAreRecordedWhateverBecomesOfTheUpload) {
  cfg_.GCS.Compression = "none";
  cfg_.GCS.MaxPartBytes = 1 << 20;
  const std::string rows = Rows(50000);  // about 4 MiB
  // Runs once with a plain failure and once cancelled before the failure is returned.
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "failed");
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    StagedParts staged;
    auto uris = Client()->UploadStagingNDJSON(
        ctx, "S.T",
        [&, cancel = cancel](ByteSink& sink) -> Error {
          if (Error e = WriteInPieces(sink, rows)) return e;
          // Cancelling before the error return means the part still open is never completed.
          if (cancelled) cancel();
          return Error::New("query table S.T failed: connection reset");
        },
        nullptr, &staged);
    ASSERT_FALSE(uris.ok());
    const std::vector<std::string> recorded = staged.uris();
    // Parts still in the writer's pipeline at the cancellation are never
    // completed, so how many were depends on timing; the record always
    // names exactly the objects the bucket holds.
    if (!cancelled) {
      ASSERT_GE(recorded.size(), 3u);
    }
    std::vector<std::string> names;
    int64_t bytes = 0;
    // Each recorded URI must follow the part naming and exist in the bucket; the stored sizes are
    // summed.
    for (size_t i = 0; i < recorded.size(); ++i) {
      EXPECT_EQ(recorded[i], "gs://b/staging/S.T/data" + (i ? "-" + std::to_string(i + 1) : "") + ".json");
      names.push_back(recorded[i].substr(std::string("gs://b/").size()));
      auto object = standin_.GetObject("b", names.back());
      ASSERT_TRUE(object) << recorded[i];
      bytes += static_cast<int64_t>(object->data.size());
    }
    // The record's byte total matches the bucket exactly.
    EXPECT_EQ(staged.bytes(), bytes);
    // Sorted so the comparison does not depend on part order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(standin_.ObjectNames("b"), names);
    // Deleting the recorded parts leaves no URI in the result and an empty bucket.
    EXPECT_EQ(Client()->DeleteStaged(Context::Background(), recorded).uris, std::vector<std::string>{});
    EXPECT_EQ(standin_.ObjectNames("b"), std::vector<std::string>{});
  }
}

// After a load the table's folder is swept of every object named as a part,
// this run's or an earlier one's, compressed or not, over every page of the
// listing; other files and nested folders (other tables) stay.
TEST_F(GCSTest, CleanupSweepsTheTablesFolderOfEveryPart) {
  // Two names per page, so the sweep must follow several pages.
  standin_.faults().list_page_size = 2;
  // Part names in the table's folder: data or numbered parts such as -2, -3, -5 and -12, each with
  // .json.gz or .json.
  const std::vector<std::string> parts = {"staging/S.T/data.json.gz",    "staging/S.T/data-2.json.gz",
                                          "staging/S.T/data-3.json.gz",  "staging/S.T/data-5.json",
                                          "staging/S.T/data-12.json.gz", "staging/S.T/data.json"};
  // Kept: data-0 is not a part number, data/ and sub/ are nested folders, S.T2 is another table
  // sharing the prefix, and the last is outside the table's folder.
  const std::vector<std::string> others = {"staging/S.T/data-0.json.gz", "staging/S.T/data/data.json.gz",
                                           "staging/S.T/notes.txt",      "staging/S.T/sub/data-2.json.gz",
                                           "staging/S.T2/data.json.gz",  "staging/data.json.gz"};
  for (const auto& name : parts) standin_.PutObject("b", name, "x");
  for (const auto& name : others) standin_.PutObject("b", name, "x");
  // Only one URI is passed, yet every part-named object in the folder is swept.
  ASSERT_FALSE(Client()->CleanupStaging(Context::Background(), "S.T", {"gs://b/staging/S.T/data.json.gz"}));
  std::vector<std::string> want = others;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(standin_.ObjectNames("b"), want);
}

TEST_F(GCSTest, PlainStreamFittingOnePartIsOneJSONObject) {
  cfg_.GCS.Compression = "none";
  const std::string rows = Rows(1000);
  auto uris = Client()->UploadStagingNDJSON(
      Context::Background(), "Orders", [&](ByteSink& sink) { return WriteInPieces(sink, rows); }, nullptr,
      nullptr);
  ASSERT_TRUE(uris.ok()) << uris.error().message();
  EXPECT_EQ(*uris, std::vector<std::string>{"gs://b/staging/Orders/data.json"});
  auto obj = standin_.GetObject("b", "staging/Orders/data.json");
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->content_type, "application/json");
  EXPECT_TRUE(obj->data == rows);
}

TEST_F(GCSTest, FailingUploadFailsItsTablePromptlyWhileAnotherGoesOn) {
  // Two compression workers, and both clients get the same pool through opts_, so the failing
  // upload must not hold them up for the other.
  opts_.compression_pool = std::make_shared<compress::CompressionPool>(2);
  auto good = Client();
  // Changed after good was made, so only bad targets the missing bucket.
  cfg_.GCS.TmpBucket = "nope";
  auto bad = Client();
  const std::string rows = Rows(30000, 5);

  Result<std::vector<std::string>> good_uris = Error::New("not run");
  std::thread other([&] {
    good_uris = good->UploadStagingNDJSON(
        Context::Background(), "Good", [&](ByteSink& s) { return WriteInPieces(s, rows); }, nullptr, nullptr);
  });
  // Bytes accepted by the sink before a write failed.
  size_t written = 0;
  // A 256 MiB cap that ends the loop if the failure never reaches the writer.
  const size_t limit = size_t{256} << 20;
  Error write_error;
  auto failed = bad->UploadStagingNDJSON(
      Context::Background(), "Bad",
      [&](ByteSink& sink) -> Error {
        for (uint32_t batch = 0; written < limit; ++batch) {
          const std::string piece = Rows(500, batch);
          if (Error e = sink.Write(piece)) return write_error = e;
          written += piece.size();
        }
        return {};
      },
      nullptr, nullptr);
  other.join();

  ASSERT_TRUE(write_error) << "the upload's failure must reach the writing task";
  EXPECT_LT(written, size_t{16} << 20) << "and promptly, within a few chunks";
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(APIStatus(failed.error()), 404) << failed.error().message();
  // rfind from position 0 is a starts-with check: the failure is reported while writing, not at
  // close.
  EXPECT_EQ(failed.error().message().rfind(
                "error writing NDJSON stream to GCS object staging/Bad/data.json.gz: ", 0),
            0u)
      << failed.error().message();

  ASSERT_TRUE(good_uris.ok()) << good_uris.error().message();
  EXPECT_TRUE(Stored("staging/Good/data.json.gz") == rows);
}

// Restores an environment variable when the test ends.
struct EnvGuard {
  std::string name;
  std::optional<std::string> old;
  // Always sets the variable, after saving any earlier value for the destructor.
  EnvGuard(std::string n, const std::string& value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
    setenv(name.c_str(), value.c_str(), 1);
  }
  // Puts back the saved value, or unsets a variable that did not exist before.
  ~EnvGuard() {
    if (old)
      setenv(name.c_str(), old->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
};

TEST_F(GCSTest, EmulatorHostSendsNoCredentials) {
  standin_.RequireAuth(false);
  EnvGuard emulator("STORAGE_EMULATOR_HOST", standin_.BaseURL().substr(std::string("http://").size()));
  cfg_.ServiceAccountKeyPath = (dir_.path / "no-such-key.json").string();  // never looked up
  cfg_.GCS.Endpoint = "http://127.0.0.1:1";                               // the emulator wins
  auto client = Client();
  ASSERT_TRUE(client);
  auto uri = client->UploadStagingNDJSON(
      Context::Background(), "E", [](ByteSink& s) { return s.Write("{}\n"); }, nullptr, nullptr);
  ASSERT_TRUE(uri.ok()) << uri.error().message();
  EXPECT_EQ(Stored("staging/E/data.json.gz"), "{}\n");
  // No token was ever requested.
  EXPECT_EQ(standin_.TokenRequests(), 0);
}

TEST_F(GCSTest, CreationFailsOnUnreadableKeyFile) {
  cfg_.ServiceAccountKeyPath = (dir_.path / "missing.json").string();
  auto c = NewGCSClientWithOptions(Context::Background(), sync::GcsOptionsFrom(cfg_), opts_);
  ASSERT_FALSE(c.ok());
  // The credentials error comes back wrapped with the client-creation context.
  EXPECT_EQ(c.error().message(),
            "failed to create Google Cloud Storage client: cannot read credentials file " +
                cfg_.ServiceAccountKeyPath + ": No such file or directory");
}

}  // namespace
}  // namespace lorvane::gcp::testing
