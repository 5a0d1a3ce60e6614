// Gives an in-process run of the run driver a clean process state: the
// environment variables the configuration reads are cleared for the test and
// restored after it, and what a run leaves behind (SIGINT and SIGTERM blocked
// after a status-1 end, its logger as the default) is undone.
#pragma once

#include <signal.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quorvex/diagnostics.h"
#include "support/log_capture.h"

namespace lorvane::testing {

class RunEnvironment {
 public:
  RunEnvironment() {
    for (const char* v : kVars) {
      if (const char* old = std::getenv(v)) saved_.emplace_back(v, old);
      ::unsetenv(v);
    }
  }
  ~RunEnvironment() {
    sigset_t both;
    sigemptyset(&both);
    sigaddset(&both, SIGINT);
    sigaddset(&both, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &both, nullptr);
    RestoreDefaultLogger();
    quorvex::SetDiagnosticWriter(nullptr);
    for (const char* v : kVars) ::unsetenv(v);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  RunEnvironment(const RunEnvironment&) = delete;
  RunEnvironment& operator=(const RunEnvironment&) = delete;

 private:
  static constexpr const char* kVars[] = {
      "LORVANE_CONFIG",
      "GCP_PROJECT",
      "GOOGLE_APPLICATION_CREDENTIALS",
      "BQ_DATASET",
      "GCS_TMP_BUCKET",
      "IRIS_HOST",
      "IRIS_PORT",
      "IRIS_USER",
      "IRIS_PASSWORD",
      "IRIS_NAMESPACE",
      "IRIS_TABLES",
      "STORAGE_EMULATOR_HOST",
      "BIGQUERY_EMULATOR_HOST",
      "LORVANE_SHARD_INDEX",
      "LORVANE_SHARD_COUNT",
      "CLOUD_RUN_TASK_INDEX",
      "CLOUD_RUN_TASK_COUNT",
      "LORVANE_LOG_FORMAT",
      "LORVANE_RUN_ID",
      "CLOUD_RUN_EXECUTION",
  };
  std::vector<std::pair<std::string, std::string>> saved_;
};

}  // namespace lorvane::testing
