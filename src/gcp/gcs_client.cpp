/*
 * Implements GCSClient over the Cloud Storage JSON API. An upload streams through a
 * ParallelGzipWriter into StagingParts, which opens one ResumableUpload per part through
 * OpenUpload and reports each finished part to StagedParts. Reads, listings and deletes go through
 * Call, which runs CallAPI with the storage retry traits and the client's token source.
 * NewGCSClientWithOptions fills in the default HTTP client and compression pool and checks the
 * chunk size. It then resolves the endpoint and obtains a token source before building the client;
 * an emulator endpoint gets none.
 */
#include <simdjson.h>

#include <mutex>

#include "compress/parallel_gzip_writer.h"
#include "core/log.h"
#include "gcp/internal/api_call.h"
#include "gcp/internal/api_error.h"
#include "gcp/internal/naming.h"
#include "gcp/internal/resumable_upload.h"
#include "gcp/internal/staging_parts.h"
#include "gcp/internal/upload_session.h"
#include "gcp/options.h"

namespace lorvane::gcp {

namespace {

// No method changes a member after construction. Each call keeps its own working state (parser,
// parts, writer, session) as locals.
class GCSClientImpl final : public GCSClient {
 public:
  GCSClientImpl(Endpoint endpoint, std::shared_ptr<TokenSource> tokens, GcsOptions options,
                ClientOptions opts)
      : endpoint_(std::move(endpoint)),
        tokens_(std::move(tokens)),
        bucket_(std::move(options.bucket)),
        prefix_(std::move(options.staging_prefix)),
        gzip_(options.gzip),
        level_(options.compression_level),
        max_part_bytes_(options.max_part_bytes),
        opts_(std::move(opts)) {}

  Result<std::vector<std::string>> UploadStagingNDJSON(const Context& ctx, std::string_view table,
                                                       const WriteCallback& write, TableProgress* progress,
                                                       StagedParts* staged) override {
    // A level of 0 means gzip is off. The same level goes both to the part layout and to the
    // compressor.
    const int level = gzip_ ? level_ : 0;
    // The callbacks capture ctx, progress and staged by reference. That works because parts and
    // writer are locals that end with this call.
    StagingParts parts(
        PartLayout{prefix_, std::string(table), level, max_part_bytes_},
        [&](const std::string& object, const std::string& content_type) {
          return OpenUpload(ctx, object, content_type, progress);
        },
        [&](const std::string& object, uint64_t bytes) {
          if (staged) staged->Add(URI(object), static_cast<int64_t>(bytes));
        });
    // The writer compresses into parts, and parts cuts the stream into objects. The write callback
    // below only ever sees the writer.
    compress::ParallelGzipWriter writer(
        ctx, parts, compress::ParallelGzipSettings{.level = level, .pool = opts_.compression_pool});

    if (Error e = write(writer)) {
      // The upload is completed with what was written, not abandoned; the
      // write's own failure is the one the caller hears of.
      writer.Close().IgnoreError();
      parts.FinishMember().IgnoreError();
      parts.CloseUpload().IgnoreError();
      return Errorf("error writing NDJSON stream to GCS object %s: %w", {parts.current_object(), e});
    }
    // The order matters. The writer must push all of its compressed bytes into parts before
    // parts.FinishMember and CloseUpload finish the current object.
    Error closed = writer.Close();
    if (closed)
      closed = Errorf("error closing gzip writer for GCS object %s: %w", {parts.current_object(), closed});
    // FinishMember runs only when the writer closed cleanly.
    if (!closed) closed = parts.FinishMember();
    if (closed) {
      parts.CloseUpload().IgnoreError();  // the close's failure is the one to report
      return closed;
    }
    if (Error e = parts.CloseUpload()) return e;
    // The URIs follow the order in which parts recorded its objects.
    std::vector<std::string> uris;
    uris.reserve(parts.objects().size());
    for (const std::string& name : parts.objects()) uris.push_back(URI(name));
    return uris;
  }

  Error CleanupStaging(const Context& ctx, std::string_view table,
                       const std::vector<std::string>& staged) override {
    // Only the first error of the explicit deletes is kept; the list of what remains is dropped
    // here.
    Error first = DeleteStaged(ctx, staged).error;
    // Parts of earlier runs that stopped or failed before their cleanup:
    // only the folder's own files named as parts, not its subfolders
    // (other tables' folders may nest there).
    const std::string folder = StagingFolder(prefix_, table);
    // The listing is non-nested and uses the "data" name prefix, so it returns only the folder's
    // own files whose names start with "data".
    Result<std::vector<std::string>> listed = List(ctx, folder + "data");
    if (!listed.ok())
      return first ? first : Errorf("failed to list staging objects under %s: %w", {folder, listed.error()});
    for (const std::string& name : *listed) {
      // The part check sees the name with the folder cut off, that is, the bare file name.
      if (!IsStagingPartFile(std::string_view(name).substr(folder.size()))) continue;
      // Deleting continues after a failure; only the first error is returned.
      if (Error e = DeleteObject(ctx, name); e && !first) first = e;
    }
    return first;
  }

  Remaining DeleteStaged(const Context& ctx, const std::vector<std::string>& uris) override {
    Remaining remaining;
    // The check is a starts-with test. A URI in another bucket is never deleted and stays in the
    // remaining list with an error.
    const std::string in_bucket = "gs://" + bucket_ + "/";
    for (const std::string& uri : uris) {
      Error failure = uri.rfind(in_bucket, 0) == 0 ? DeleteObject(ctx, uri.substr(in_bucket.size()))
                                                   : Errorf("failed to delete staging object %s: %w",
                                                            {uri, Error::New("not in the staging bucket")});
      // DeleteObject counts a 404 as success, so an object that is already gone never lands in the
      // remaining list.
      if (!failure) continue;
      remaining.uris.push_back(uri);
      if (!remaining.error) remaining.error = failure;
    }
    return remaining;
  }

  Result<std::string> CreateStagingObject(const Context& ctx, std::string_view name, std::string_view content,
                                          std::string_view content_type) override {
    const std::string object = ObjectName(name);
    http::Request req;
    req.method = "POST";
    // uploadType=media stores the whole body in one request. The name goes in the query, so it is
    // percent-encoded there.
    req.url = endpoint_.base + "/upload/storage/v1/b/" + http::PercentEncode(bucket_) +
              "/o?uploadType=media&ifGenerationMatch=0&name=" + http::PercentEncode(object);
    req.headers = {{"Content-Type", std::string(content_type)}};
    req.body = content;
    req.timeout = opts_.request_timeout;
    // Retrying is safe: the precondition stops a second object, and a
    // retry after a lost reply meets 412, which the caller can tell apart
    // by reading what is stored.
    auto resp = CallAPI(ctx, *opts_.http, tokens_.get(), req,
                        {.policy = opts_.upload_retry, .traits = kStorageRetryable, .sleeper = opts_.sleeper});
    if (!resp.ok()) return Errorf("failed to create GCS object %s: %w", {object, resp.error()});
    // The returned URI uses the full object name, not the relative one.
    return URI(object);
  }

  Result<std::string> ReadStagingObject(const Context& ctx, std::string_view name) override {
    const std::string object = ObjectName(name);
    // alt=media returns the object's bytes rather than its metadata.
    auto resp = Call(ctx, "GET",
                     endpoint_.base + "/storage/v1/b/" + http::PercentEncode(bucket_) + "/o/" +
                         http::PercentEncode(object) + "?alt=media");
    if (!resp.ok()) return Errorf("failed to read GCS object %s: %w", {object, resp.error()});
    return std::move(resp->body);
  }

  Result<std::vector<std::string>> ListStagingObjects(const Context& ctx, std::string_view folder) override {
    // Erasing root's length from each listed name turns it back into a name relative to the
    // staging prefix, the form that ObjectName takes.
    const std::string root = StagingFolder(prefix_, "");
    const std::string full = ObjectName(folder);
    Result<std::vector<std::string>> listed = List(ctx, full, /*nested=*/true);
    if (!listed.ok()) return Errorf("failed to list GCS objects under %s: %w", {full, listed.error()});
    for (std::string& name : *listed) name.erase(0, root.size());
    return listed;
  }

  std::string StagingURI(std::string_view name) const override { return URI(ObjectName(name)); }

  Error CheckCredentials(const Context& ctx) override {
    // With no token source (an emulator endpoint), there is nothing to check.
    if (!tokens_) return {};
    Result<std::string> token = tokens_->Token(ctx);
    return token.ok() ? Error() : token.error();
  }

  Result<BucketInfo> GetBucket(const Context& ctx) override {
    auto resp = Call(ctx, "GET", endpoint_.base + "/storage/v1/b/" + http::PercentEncode(bucket_));
    if (!resp.ok()) return Errorf("failed to get bucket %s: %w", {bucket_, resp.error()});
    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    std::string_view location, type;
    // A reply that is not JSON, or that has no string "location", fails the call.
    if (parser.parse(resp->body).get(doc) || doc["location"].get(location))
      return Errorf("failed to get bucket %s: %w", {bucket_, Error::New("reply holds no location")});
    if (doc["locationType"].get(type)) type = {};  // optional: an absent one stays empty
    return BucketInfo{std::string(location), std::string(type)};
  }

  Error CheckStagingBucket(const Context& ctx) override {
    // The session is never used: the service drops it, and no object is made.
    const std::string name = CleanPath(prefix_ + "/lorvane-check-" + RandomHex(16));
    UploadSession session(UploadTarget{endpoint_.base, bucket_, name, "text/plain"}, Settings().session);
    Error started = session.Start(ctx);
    // Only a 403 or 404 counts as a verdict. A successful start and every other failure both
    // return success.
    const long status = APIStatus(started);
    if (status == 403 || status == 404)
      return Errorf("staging bucket %s cannot be used: %w", {bucket_, started});
    return {};
  }

  Error ProbeStagingWrite(const Context& ctx) override {
    // Random, so probes of shards checking at the same moment never collide.
    const std::string name = CleanPath(prefix_ + "/lorvane-check-" + RandomHex(16));
    Error created;
    {
      UploadSettings settings = Settings();
      // One upload unit is enough for the one-line probe.
      settings.chunk_size = kChunkUnit;
      ResumableUpload writer(ctx, UploadTarget{endpoint_.base, bucket_, name, "text/plain"},
                             std::move(settings));
      created = writer.Write("lorvane preflight check\n");
      // Close runs even after a failed write, but its error is kept only when the write succeeded.
      if (Error e = writer.Close(); !created) created = e;
    }
    // Deleted even after a failed create: a create that failed on its
    // reply may still have stored the object.
    Error deleted = Delete(ctx, name);
    // A create failure is reported ahead of a delete failure.
    if (created) return Errorf("failed to create probe object %s: %w", {name, created});
    if (deleted) return Errorf("failed to delete probe object %s: %w", {name, deleted});
    return {};
  }

 private:
  // These are the session settings shared by every upload. OpenUpload adds the progress counter to
  // them.
  UploadSettings Settings() const {
    return UploadSettings{.session = {.http = opts_.http,
                                      .tokens = tokens_,
                                      .retry = opts_.upload_retry,
                                      .sleeper = opts_.sleeper,
                                      .request_timeout = opts_.request_timeout,
                                      .chunk_timeout = opts_.chunk_timeout},
                          .chunk_size = opts_.upload_chunk_size};
  }

  std::unique_ptr<ResumableUpload> OpenUpload(const Context& ctx, const std::string& object,
                                              const std::string& content_type, TableProgress* progress) {
    UploadSettings settings = Settings();
    // The upload adds the bytes it stores to the table's staged_bytes counter.
    if (progress) settings.stored_bytes = &progress->staged_bytes;
    return std::make_unique<ResumableUpload>(ctx, UploadTarget{endpoint_.base, bucket_, object, content_type},
                                             std::move(settings));
  }

  std::string URI(const std::string& object) const { return "gs://" + bucket_ + "/" + object; }

  // The full name of a staging object named relative to the prefix.
  std::string ObjectName(std::string_view name) const {
    const size_t slash = name.rfind('/');
    if (slash == std::string_view::npos) return StagingFolder(prefix_, "") + std::string(name);
    return StagingFolder(prefix_, name.substr(0, slash)) + std::string(name.substr(slash + 1));
  }

  // Deletes one staging object; a missing one is no error.
  Error DeleteObject(const Context& ctx, const std::string& name) {
    Error failure = Delete(ctx, name);
    // Any failure other than 404 is wrapped with the object name.
    if (failure && APIStatus(failure) != 404)
      return Errorf("failed to delete staging object %s: %w", {name, failure});
    return {};
  }

  // The names of the objects that start with `prefix` and, unless
  // `nested`, hold no further "/" after it, every page of the listing.
  Result<std::vector<std::string>> List(const Context& ctx, const std::string& prefix, bool nested = false) {
    std::vector<std::string> names;
    std::string page;
    simdjson::dom::parser parser;
    // The loop fetches pages until a reply carries no nextPageToken.
    do {
      std::string url =
          endpoint_.base + "/storage/v1/b/" + http::PercentEncode(bucket_) + "/o?" +
          (nested ? "" : "delimiter=%2F&") + "fields=items(name)%2CnextPageToken&prefix=" + http::PercentEncode(prefix);
      if (!page.empty()) url += "&pageToken=" + http::PercentEncode(page);
      auto resp = Call(ctx, "GET", url);
      if (!resp.ok()) return resp.error();
      simdjson::dom::element doc;
      if (parser.parse(resp->body).get(doc)) return Error::New("listing reply is not JSON");
      simdjson::dom::array items;
      // A page without items, such as an empty listing, is no error. An item without a string name
      // is skipped.
      if (!doc["items"].get(items)) {
        for (simdjson::dom::element item : items) {
          std::string_view name;
          if (!item["name"].get(name)) names.emplace_back(name);
        }
      }
      std::string_view next;
      // A missing token yields an empty page string, which ends the loop.
      page = doc["nextPageToken"].get(next) ? std::string() : std::string(next);
    } while (!page.empty());
    return names;
  }

  Error Delete(const Context& ctx, const std::string& name) {
    // Every "/" of the name is escaped: the object name is one path segment.
    // A retried delete that finds the object gone answers 404, which the
    // callers count as success, so retrying is safe.
    auto resp = Call(
        ctx, "DELETE",
        endpoint_.base + "/storage/v1/b/" + http::PercentEncode(bucket_) + "/o/" + http::PercentEncode(name));
    return resp.ok() ? Error() : resp.error();
  }

  // One request, retried on Cloud Storage's temporary failures; a reply
  // other than 2xx becomes an error carrying the service's message. Only
  // reads and deletes come here, and both are idempotent.
  Result<http::Response> Call(const Context& ctx, const char* method, const std::string& url) {
    http::Request req;
    req.method = method;
    req.url = url;
    // Every read, list and delete gets the same per-request limit.
    req.timeout = opts_.request_timeout;
    return CallAPI(ctx, *opts_.http, tokens_.get(), req,
                   {.policy = opts_.upload_retry, .traits = kStorageRetryable, .sleeper = opts_.sleeper});
  }

  Endpoint endpoint_;
  std::shared_ptr<TokenSource> tokens_;
  std::string bucket_;
  std::string prefix_;
  bool gzip_;
  int level_;
  uint64_t max_part_bytes_;
  ClientOptions opts_;
};

}  // namespace

// Both tests look only at the HTTP status that APIStatus finds in the error.
bool ObjectExisted(const Error& err) { return APIStatus(err) == 412; }
bool ObjectMissing(const Error& err) { return APIStatus(err) == 404; }

namespace {

void FillDefaults(ClientOptions& opts) {
  // Unset handles fall back to the process-wide HTTP client and compression pool.
  if (!opts.http) opts.http = SharedHTTPClient();
  if (!opts.compression_pool) opts.compression_pool = compress::SharedCompressionPool();
}

}  // namespace

Result<std::shared_ptr<TokenSource>> TokensFor(const Context& ctx, const Endpoint& endpoint,
                                               const std::string& key_path, const ClientOptions& opts) {
  // An emulator endpoint gets a null token source, so CallAPI is handed nullptr.
  if (endpoint.anonymous) return std::shared_ptr<TokenSource>();
  // A token source supplied in the options overrides both the key file and Application Default
  // Credentials.
  if (opts.tokens) return opts.tokens;
  // Only these four settings are copied. The retry policy and the request timeout keep the
  // CredentialOptions defaults.
  CredentialOptions copts;
  copts.http = opts.http;
  copts.now = opts.now;
  copts.sleeper = opts.sleeper;
  copts.metadata_probe_timeout = opts.metadata_probe_timeout;
  return FindCredentials(ctx, key_path, copts);
}

Result<std::unique_ptr<GCSClient>> NewGCSClientWithOptions(const Context& ctx, GcsOptions options,
                                                           ClientOptions opts) {
  FillDefaults(opts);
  // 262144 is kChunkUnit. The default of 16 MiB (64 units) passes, while 0 or 300000 fails.
  if (opts.upload_chunk_size == 0 || opts.upload_chunk_size % kChunkUnit != 0)
    return Errorf("failed to create Google Cloud Storage client: %w",
                  {Error::New("upload chunk size must be a positive multiple of 262144")});
  // The API path is cut from a configured or emulator base because the request URLs append
  // "/storage/v1" themselves.
  Endpoint endpoint = ResolveEndpoint(options.endpoint, "STORAGE_EMULATOR_HOST", "/storage/v1",
                                      "https://storage.googleapis.com");
  auto tokens = TokensFor(ctx, endpoint, options.key_path, opts);
  if (!tokens.ok()) return Errorf("failed to create Google Cloud Storage client: %w", {tokens.error()});
  return std::unique_ptr<GCSClient>(
      std::make_unique<GCSClientImpl>(std::move(endpoint), *tokens, std::move(options), std::move(opts)));
}

Result<std::unique_ptr<GCSClient>> NewGCSClient(const Context& ctx, GcsOptions options) {
  // Empty options, which FillDefaults then completes.
  return NewGCSClientWithOptions(ctx, std::move(options), ClientOptions{});
}

}  // namespace lorvane::gcp
