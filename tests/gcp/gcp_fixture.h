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
    ASSERT_TRUE(standin.SetPublicKeyPEM(ReadFile(TestData("test_key.pub.pem"))));
    standin.RequireAuth(true);
    ASSERT_GT(standin.Start(0), 0);
    standin.CreateBucket("b");
    standin.faults().job_polls = 0;
    key_path = dir.Write("key.json", ServiceAccountJSON(standin.BaseURL() + "/token"));
    cfg.Project = "p";
    cfg.ServiceAccountKeyPath = key_path;
    cfg.GCS.TmpBucket = "b";
    cfg.GCS.StagingPrefix = "staging";
    cfg.GCS.Endpoint = standin.BaseURL();
    cfg.BigQuery.Dataset = "d";
    cfg.BigQuery.Location = "EU";
    cfg.BigQuery.WriteDisposition = "WRITE_TRUNCATE";
    cfg.BigQuery.Endpoint = standin.BaseURL() + "/bigquery/v2/";
    opts.sleeper = sleeper.get();
    opts.upload_chunk_size = kChunkUnit;
  }

  lorvane::testing::GcpStandin standin;
  TempDir dir;
  std::string key_path;
  config::GCloudConfig cfg;
  RecordingSleeper sleeper;
  ClientOptions opts;
};

}  // namespace lorvane::gcp::testing
