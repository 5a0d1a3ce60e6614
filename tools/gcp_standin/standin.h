// A loopback stand-in for the Google Cloud services lorvane talks to:
//   - Cloud Storage JSON API: resumable uploads (308 + Range, the 256 KiB
//     rule), simple and multipart uploads (ifGenerationMatch honoured,
//     412 when it does not hold), object get / download
//     (alt=media, Range) / delete / list, bucket get;
//   - BigQuery REST API: datasets get/insert/list, tables get/patch (schema
//     with descriptions, partitioning, clustering, partition filter), load
//     jobs that read the staged object, gunzip it and count its rows; a
//     load keeps an existing table's layout and refuses another one, and
//     WRITE_TRUNCATE_DATA keeps the table's schema and refuses rows that do
//     not fit it, as BigQuery does; query jobs (standard SQL, evaluated by
//     SQLite over the rows loaded: query_engine.h), MERGE statements
//     evaluated the same way, with their dmlStats, jobs.getQueryResults;
//     tables.insert (schema, expirationTime) and tables.delete;
//   - an OAuth2 token endpoint (/token) that checks RS256 JWT signatures
//     against a public key, and the metadata server's token path.
// Fault switches (SetFault, --fault key=value, or
// POST /_standin/fault?key=value) make it fail the way Google does.
//
// Thread-safety: all state sits behind one mutex; any thread may call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "tools/loopback_http/http_server.h"
#include "query_engine.h"

namespace lorvane::testing {

struct StandinFaults {
  // Chunk PUTs are counted from the moment a chunk fault was last set.
  int chunk_status_on = 0;  // the Nth chunk PUT (1-based) is answered with chunk_status
  int chunk_status = 503;
  int upload_start_status = 0;  // opening an upload answers this status (403...) instead
  int drop_chunk_on = 0;        // the Nth chunk PUT loses its connection mid-body,
  int drop_chunk_count = 1;     // and so do this many in a row (libcurl resends once by itself)
  int short_chunk_on = 0;       // the Nth chunk PUT keeps only its first 256 KiB
  bool refuse_tokens = false;   // token endpoint answers invalid_grant
  int token_unavailable = 0;    // token requests answered 503 before it works again
  int token_expires_in = 3600;
  bool reject_tokens = false;        // API calls with a bearer token get 401
  int job_insert_lost_replies = 0;   // job inserts that create the job but answer 503
  std::string job_error;             // load jobs fail with this message
  std::string merge_error;           // MERGE statements fail with this message (and change nothing)
  int job_polls = 1;                 // jobs.get answers RUNNING this many times first
  int job_poll_failures = 0;         // jobs.get fails this many times (after the job was found)
  int job_poll_status = 503;         // with this status; 0: the reply breaks off mid-body
  int job_lost_rows = 0;             // load jobs load (and report) this many rows fewer than they read
  bool job_hide_load_stats = false;  // finished load jobs carry no statistics.load
  int list_page_size = 1000;         // objects.list answers at most this many names a page
  int dataset_get_status = 0;        // dataset get answers this status (403...)
  int dataset_insert_status = 0;     // dataset insert answers this status
};

struct StoredObject {
  std::string data;
  std::string content_type;
  int64_t generation = 0;
};

class GcpStandin {
 public:
  GcpStandin();
  ~GcpStandin();

  // Listens on 127.0.0.1:port (0 = any); returns the port or -1.
  int Start(int port);
  void Stop();
  std::string BaseURL() const;

  // PEM public key that signs valid JWTs; without one, signatures are not checked.
  bool SetPublicKeyPEM(std::string_view pem);
  // When set, Storage and BigQuery calls need a token this stand-in issued.
  void RequireAuth(bool on);

  // Uploaded bytes are counted but not kept (objects stay empty): for
  // benchmarks that upload more than memory should hold.
  void DiscardUploads(bool on);
  // Bucket get answers the location upper case, as Cloud Storage does, and
  // its type: multi-region for US, EU and ASIA, dual-region for the
  // predefined pairs (NAM4, EUR4, ASIA1), region otherwise.
  void CreateBucket(const std::string& name, const std::string& location = "US");
  void CreateDataset(const std::string& project, const std::string& dataset, const std::string& location);
  void PutObject(const std::string& bucket, const std::string& name, std::string data);
  std::optional<StoredObject> GetObject(const std::string& bucket, const std::string& name) const;
  // Names of the objects in a bucket, in order.
  std::vector<std::string> ObjectNames(const std::string& bucket) const;
  // Rows in a loaded table, or -1 when it does not exist.
  int64_t TableRows(const std::string& project, const std::string& dataset, const std::string& table) const;
  // Runs a standard-SQL query over the project's tables, as a query job would.
  // A MERGE changes the tables as a job would.
  QueryAnswer Query(const std::string& project, std::string_view sql);
  // The table resource tables.get answers, or nullopt when there is none.
  std::optional<std::string> TableJSON(const std::string& project, const std::string& dataset,
                                       const std::string& table);
  // tables.patch with `body` (a table resource: clustering,
  // requirePartitionFilter, schema); returns the answer's status.
  int PatchTable(const std::string& project, const std::string& dataset, const std::string& table,
                 std::string body);
  // IDs of the dataset's tables, in order.
  std::vector<std::string> TableIDs(const std::string& project, const std::string& dataset) const;
  // Request bodies of job inserts, in order (to check the load configuration).
  std::vector<std::string> JobInsertBodies() const;
  // Counters for tests.
  int ChunkPuts() const;
  int TokenRequests() const;
  int DatasetInserts() const;

  // key=value as on the command line; false for an unknown key.
  bool SetFault(std::string_view key, std::string_view value);
  StandinFaults& faults() { return faults_; }  // lock-free: set before requests start

 private:
  struct Session;
  struct Job;
  struct Dataset;
  struct Table;

  HttpResponse Handle(const HttpRequest& r);
  HeadAction OnHead(const HttpRequest& r);
  HttpResponse Token(const HttpRequest& r);
  HttpResponse Storage(const HttpRequest& r);
  HttpResponse UploadStart(const HttpRequest& r, const std::string& bucket);
  HttpResponse UploadPut(const HttpRequest& r);
  bool GenerationMatches(const std::string& bucket, const std::string& name, std::optional<int64_t> want) const;
  static HttpResponse PreconditionFailed();
  HttpResponse BigQuery(const HttpRequest& r);
  HttpResponse InsertJob(const HttpRequest& r, const std::string& project);
  QueryAnswer RunQueryOver(const std::string& project, std::string_view sql, std::string_view fail_merge = "");
  HttpResponse InsertTable(const HttpRequest& r, const std::string& dataset_key, const std::string& location);
  HttpResponse QueryResults(const HttpRequest& r, const std::string& key);
  HttpResponse TableResource(const HttpRequest& r, const std::string& key, const std::string& location);
  std::string JobJSON(const Job& job) const;
  std::string ObjectJSON(const std::string& bucket, const std::string& name, const StoredObject& o) const;
  bool Authorized(const HttpRequest& r) const;
  std::string IssueToken();

  mutable std::mutex mu_;
  std::unique_ptr<HttpServer> server_;
  StandinFaults faults_;
  void* public_key_ = nullptr;  // EVP_PKEY*
  bool require_auth_ = false;
  bool discard_data_ = false;
  std::set<std::string> issued_tokens_;
  std::map<std::string, std::string> buckets_;  // name -> location
  std::map<std::string, std::map<std::string, StoredObject>> objects_;
  std::map<std::string, std::unique_ptr<Session>> sessions_;
  std::map<std::string, std::unique_ptr<Dataset>> datasets_;  // "p:d"
  std::map<std::string, std::unique_ptr<Job>> jobs_;          // "p:id"
  std::map<std::string, Table> tables_;                       // "p:d.t"
  std::vector<std::string> job_bodies_;
  int64_t next_id_ = 1;
  int chunk_puts_ = 0;
  int token_requests_ = 0;
  int dataset_inserts_ = 0;
};

}  // namespace lorvane::testing
