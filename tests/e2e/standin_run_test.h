// The harness of the end-to-end tests of table entries: the native-protocol
// double in-process as the database, the Google Cloud stand-in, and runs of
// the tool against them with a given jdbc.tables.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cli/run.h"
#include "cli/run_environment.h"
#include "tools/iris_native/fixture.h"
#include "gcp/gcp_fixture.h"
#include "quorvex/driver/driver.h"
#include "tools/iris_native/server.h"

namespace lorvane::testing {

using gcp::testing::TempDir;

class StandinRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quorvex::driver::RegisterDriver();
    iris_native::Fixture fx;
    ASSERT_EQ(iris_native::LoadFixtureFile(IRIS_NATIVE_FIXTURE, fx), "");
    Serve(std::move(fx));
    ASSERT_GT(google_.Start(0), 0);
    google_.CreateBucket("b");
    google_.CreateDataset("p", "d", "US");
    ::setenv("BIGQUERY_EMULATOR_HOST", google_.BaseURL().c_str(), 1);
    ::setenv("STORAGE_EMULATOR_HOST", google_.BaseURL().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("BIGQUERY_EMULATOR_HOST");
    ::unsetenv("STORAGE_EMULATOR_HOST");
  }

  // Serves `fx` as the database from now on, as `options` say.
  void Serve(iris_native::Fixture fx, iris_native::Options options = {}) {
    database_ = std::make_unique<iris_native::Server>(std::move(fx), std::move(options));
    ASSERT_EQ(database_->Start(), "");
  }

  // Runs the tool (-check when `check`) with `tables` as jdbc.tables;
  // returns its exit status, its log lines in `lines_`.
  int Run(const std::string& tables, bool check = false) {
    const std::string config = dir_.Write(
        "config.yaml", "jdbc:\n  host: 127.0.0.1\n  port: " + std::to_string(database_->port()) +
                           "\n  user: _SYSTEM\n  password: SYS\n  tables:\n" + tables +
                           "gcloud:\n  project: p\n  bq: {" + bq_ + "}\n  gcs: {tmp_bucket: b}\n"
                           "sync: {concurrency: 1}\n");
    lines_.clear();
    cli::RunOptions o;
    o.log_writer = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
    std::vector<std::string> args = {"lorvane", "-config", config};
    if (check) args.push_back("-check");
    args.insert(args.end(), flags_.begin(), flags_.end());
    return cli::RunMain(args, o);
  }

  // The statements the database received, in order.
  std::vector<std::string> Statements() const {
    std::vector<std::string> out;
    for (const iris_native::Received& r : database_->received())
      if (r.code == "DQ") out.push_back(r.body);
    return out;
  }
  static size_t CountHolding(const std::vector<std::string>& texts, const std::string& part) {
    return static_cast<size_t>(
        std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(part) != t.npos; }));
  }
  std::vector<std::string> LinesHolding(const std::string& part) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const std::string& l : lines_)
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }
  // The table resource, without its creation time (the answer's clock).
  std::string Table(const std::string& id) {
    const std::string json = google_.TableJSON("p", "d", id).value_or("(none)");
    return json.substr(0, json.find(",\"creationTime\""));
  }

  std::string bq_ = "dataset: d, schema: source";  // the runs' gcloud.bq
  std::vector<std::string> flags_;                 // more flags for the runs
  lorvane::testing::RunEnvironment env_;
  std::unique_ptr<iris_native::Server> database_;
  lorvane::testing::GcpStandin google_;
  TempDir dir_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace lorvane::testing
