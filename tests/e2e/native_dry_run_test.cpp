// `lorvane -dry-run` with the native driver against iris_native_standin:
// the whole SQL path of the real program (driver registration, connection
// string, pool, native protocol, staging writer) with every byte discarded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The stand-in program for the length of a test. It dies with this
// process even if the test crashes (parent-death signal).
class NativeStandin {
 public:
  NativeStandin() {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      char* argv[] = {const_cast<char*>(IRIS_NATIVE_STANDIN_PATH), const_cast<char*>("--port"),
                      const_cast<char*>("0"), nullptr};
      ::execv(argv[0], argv);
      _exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (pid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port_ = line.empty() ? -1 : std::atoi(line.c_str());
  }
  ~NativeStandin() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = -1;
};

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Outcome RunLorvane(const fs::path& cwd, std::vector<std::string> args) {
  std::vector<std::string> env;
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  args.insert(args.begin(), "lorvane");
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const fs::path out = cwd / "stdout.txt";
  const fs::path err = cwd / "stderr.txt";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || e < 0 || ::chdir(cwd.c_str()) != 0) _exit(126);
    ::dup2(o, STDOUT_FILENO);
    ::dup2(e, STDERR_FILENO);
    ::execve(LORVANE_PATH, argv.data(), envp.data());
    _exit(127);
  }
  Outcome r;
  int wstatus = 0;
  if (pid > 0 && ::waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  return r;
}

class NativeDryRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("lorvane-e2e-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    ASSERT_GT(standin_.port(), 0);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void WriteConfig(const std::vector<std::string>& tables, const std::string& schema = "") {
    std::ofstream cfg(dir_ / "config.yaml");
    cfg << "jdbc:\n  driver: iris\n  host: 127.0.0.1\n  port: " << standin_.port()
        << "\n  namespace: USER\n  user: app\n  password: \"s3cr\xC3\xAAt\"\n  tables:\n";
    for (const auto& t : tables) cfg << "    - " << t << "\n";
    cfg << "gcloud:\n  project: p\n  bq:\n    dataset: d\n";
    if (!schema.empty()) cfg << "    schema: " << schema << "\n";
    cfg << "  gcs:\n    tmp_bucket: b\nsync:\n  concurrency: 2\n";
  }

  NativeStandin standin_;
  fs::path dir_;
};

bool Contains(const std::string& out, const std::string& what) { return out.find(what) != std::string::npos; }

TEST_F(NativeDryRunTest, EveryTablesRowCountIsLogged) {
  WriteConfig({"SQLUser.AllTypes", "SQLUser.People", "SQLUser.PackedPeople", "SQLUser.Empty"});
  Outcome r = RunLorvane(dir_, {"-dry-run"});
  EXPECT_EQ(r.status, 0) << r.out;
  for (const auto& [table, rows] : std::vector<std::pair<std::string, int>>{{"SQLUser.AllTypes", 3},
                                                                            {"SQLUser.People", 7},
                                                                            {"SQLUser.PackedPeople", 7},
                                                                            {"SQLUser.Empty", 0}}) {
    EXPECT_TRUE(Contains(r.out, "msg=\"Table sync completed successfully\" table=" + table +
                                    " rowCount=" + std::to_string(rows) + " "))
        << table << "\n"
        << r.out;
  }
  EXPECT_TRUE(Contains(r.out, "totalTables=4 successfulTables=4 failedTables=0 totalRowsSynced=17 "))
      << r.out;
}

TEST_F(NativeDryRunTest, AFailingTableDoesNotStopTheOthers) {
  WriteConfig({"SQLUser.People", "SQLUser.Nope"});
  Outcome r = RunLorvane(dir_, {"-dry-run", "-concurrency", "1"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(Contains(r.out, "table=SQLUser.People rowCount=7 ")) << r.out;
  EXPECT_TRUE(Contains(r.out, "query table SQLUser.Nope failed: Error Code: -30")) << r.out;
  EXPECT_TRUE(Contains(r.out, "failedTables=1 totalRowsSynced=7 ")) << r.out;
}

TEST_F(NativeDryRunTest, SchemaFlagPrintsTheFieldsAloneOnStandardOutput) {
  WriteConfig({"SQLUser.People"});
  Outcome r = RunLorvane(dir_, {"-schema", "SQLUser.AllTypes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, ReadFile(GCP_TESTDATA "/all_types_schema.json"));
  EXPECT_TRUE(Contains(r.err, "msg=\"Starting lorvane modern table sync utility\"")) << r.err;

  r = RunLorvane(dir_, {"-schema", "SQLUser.Nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(Contains(r.err,
                       "msg=\"Failed to derive BigQuery schema\" table=SQLUser.Nope "
                       "error=\"query table SQLUser.Nope failed: Error Code: -30"))
      << r.err;
}

TEST_F(NativeDryRunTest, SourceSchemaDryRunLogsEachTablesSchema) {
  WriteConfig({"SQLUser.AllTypes", "SQLUser.People"}, "source");
  Outcome r = RunLorvane(dir_, {"-dry-run", "-verbose"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(Contains(r.out,
                       "msg=\"BigQuery schema from source columns\" table=SQLUser.People "
                       "schema=\"[{\\\"name\\\":\\\"ID\\\",\\\"type\\\":\\\"INT64\\\","))
      << r.out;
  EXPECT_TRUE(Contains(r.out, "msg=\"BigQuery schema from source columns\" table=SQLUser.AllTypes "))
      << r.out;
  EXPECT_TRUE(Contains(r.out, "totalTables=2 successfulTables=2 failedTables=0 totalRowsSynced=10 "))
      << r.out;
}

}  // namespace
