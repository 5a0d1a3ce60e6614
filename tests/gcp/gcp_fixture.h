// Test scaffolding for the Google Cloud clients: a stand-in on loopback
// that trusts the test key, a service-account key file pointing at its
// token endpoint, a configuration aimed at it (reaching the clients through
// the tool's own mapping, sync::GcsOptionsFrom / BqOptionsFrom), a sleeper that records waits
// instead of sleeping, and a log capture.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "gcp/internal/api_error.h"
#include "gcp/internal/json_text.h"
#include "gcp/options.h"
#include "tools/gcp_standin/standin.h"
#include "support/log_capture.h"
#include "sync/gcp_options.h"

namespace lorvane::gcp::testing {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string TestData(const std::string& name) { return std::string(TESTDATA_DIR) + "/" + name; }

// A temporary folder removed at the end of the test.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/lorvane-gcp-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string Write(const std::string& name, const std::string& content) const {
    auto p = path / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
};

inline std::string ServiceAccountJSON(const std::string& token_uri,
                                      const std::string& pem_file = "test_key.pem") {
  return "{\"type\":\"service_account\",\"project_id\":\"p\",\"private_key_id\":\"kid-1\",\"private_key\":" +
         JSONString(ReadFile(TestData(pem_file))) +
         ",\"client_email\":\"loader@p.iam.gserviceaccount.com\",\"client_id\":\"1\",\"token_uri\":" +
         JSONString(token_uri) + "}";
}

struct RecordingSleeper {
  std::mutex mu;
  std::vector<std::chrono::milliseconds> waits;
  Sleeper get() {
    return [this](const Context& ctx, std::chrono::milliseconds d) {
      std::lock_guard lock(mu);
      waits.push_back(d);
      return ctx.Err();
    };
  }
};

using lorvane::testing::LogCapture;

class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standin_.SetPublicKeyPEM(ReadFile(TestData("test_key.pub.pem"))));
    standin_.RequireAuth(true);
    ASSERT_GT(standin_.Start(0), 0);
    standin_.CreateBucket("b");
    standin_.faults().job_polls = 0;
    key_path_ = dir_.Write("key.json", ServiceAccountJSON(standin_.BaseURL() + "/token"));
    cfg_.Project = "p";
    cfg_.ServiceAccountKeyPath = key_path_;
    cfg_.GCS.TmpBucket = "b";
    cfg_.GCS.StagingPrefix = "staging";
    cfg_.GCS.Endpoint = standin_.BaseURL();
    cfg_.BigQuery.Dataset = "d";
    cfg_.BigQuery.Location = "EU";
    cfg_.BigQuery.WriteDisposition = "WRITE_TRUNCATE";
    cfg_.BigQuery.Endpoint = standin_.BaseURL() + "/bigquery/v2/";
    opts_.sleeper = sleeper_.get();
    opts_.upload_chunk_size = kChunkUnit;
  }

  lorvane::testing::GcpStandin standin_;
  TempDir dir_;
  std::string key_path_;
  config::GCloudConfig cfg_;
  RecordingSleeper sleeper_;
  ClientOptions opts_;
};

}  // namespace lorvane::gcp::testing
