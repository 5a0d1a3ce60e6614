// Runs the built `lorvane` program as a child process and checks what it
// writes and how it exits, for every path that ends before the engine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// argv[0] is `program_name`, so the usage text shows it as invoked. The
// child gets only `env` (plus the sanitizer settings of this process).
Outcome RunLorvane(const fs::path& cwd, std::vector<std::string> args, std::vector<std::string> env = {},
                   const std::string& program_name = "lorvane") {
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  args.insert(args.begin(), program_name);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const fs::path out = cwd / ".stdout", err = cwd / ".stderr";
  const pid_t pid = fork();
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
  fs::remove(out);
  fs::remove(err);
  return r;
}

// Log lines with their time field checked and removed.
std::vector<std::string> LogLines(const std::string& out) {
  static const std::regex kTime(R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) )");
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(line, m, kTime)) << line;
    lines.push_back(m.suffix());
  }
  EXPECT_TRUE(out.empty() || out.back() == '\n');
  return lines;
}

const std::string kUsage =
    "Usage of lorvane:\n"
    "  -check\n"
    "    \tCheck configuration, database and Google Cloud access without copying any table\n"
    "  -concurrency int\n"
    "    \tNumber of concurrent table extraction threads\n"
    "  -config string\n"
    "    \tPath to YAML configuration file\n"
    "  -dry-run\n"
    "    \tSimulate execution without loading into GCP\n"
    "  -log-format string\n"
    "    \tLog line format: text or json (else $LORVANE_LOG_FORMAT, else text)\n"
    "  -report string\n"
    "    \tWrite a JSON report of the run to this file\n"
    "  -schema string\n"
    "    \tPrint the BigQuery schema of this table, derived from its source columns, and exit\n"
    "  -shard string\n"
    "    \tCopy only shard I of N of the table list, as I/N (0 <= I < N)\n"
    "  -verbose\n"
    "    \tEnable debug log level\n"
    "  -version\n"
    "    \tShow version information\n";

const std::string kStartLine =
    "level=INFO msg=\"Starting lorvane modern table sync utility\" version=" LORVANE_VERSION;

class LorvaneBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lorvane-cli-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  fs::path dir_;
};

TEST_F(LorvaneBinaryTest, VersionPrintsOneLineAndReadsNothing) {
  Write("config.yaml", "jdbc: [broken");
  for (auto args : std::vector<std::vector<std::string>>{
           {"-version"},
           {"--version=true"},
           {"-dry-run", "-concurrency", "3", "-version", "-config", "missing.yaml"}}) {
    Outcome r = RunLorvane(dir_, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "lorvane version " LORVANE_VERSION " (built " LORVANE_BUILD_DATE ")\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(LorvaneBinaryTest, HelpWritesUsageAndSucceeds) {
  for (const char* h : {"-h", "--help"}) {
    Outcome r = RunLorvane(dir_, {h});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kUsage);
  }
  Outcome r = RunLorvane(dir_, {"-help"}, {}, "/opt/bin/lorvane");
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "Usage of /opt/bin/lorvane:");
}

TEST_F(LorvaneBinaryTest, CommandLineErrorsExitWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-concurrency=abc"}, R"(invalid value "abc" for flag -concurrency: parse error)"},
      {{"-version", "-undefined"}, "flag provided but not defined: -undefined"},
      {{"-config"}, "flag needs an argument: -config"},
  };
  for (const auto& c : cases) {
    Outcome r = RunLorvane(dir_, c.args);
    EXPECT_EQ(r.status, 2) << c.line;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.line + "\n" + kUsage);
  }
}

TEST_F(LorvaneBinaryTest, NoConfigurationAnywhereGivesTwoLines) {
  Outcome r = RunLorvane(dir_, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(LogLines(r.out),
            (std::vector<std::string>{
                kStartLine,
                "level=ERROR msg=\"Failed to load configuration\" error=\"invalid configuration: "
                "gcloud.project (or GCP_PROJECT env var) must be set\""}));
}

TEST_F(LorvaneBinaryTest, UnusableConfigurationNamesThePath) {
  struct Case {
    std::function<void()> setup;
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {[&] { Write("config.yaml", "jdbc:\n  tables: [A, B\n"); },
       {},
       "failed to parse YAML config at config.yaml: line 3, column 1: end of sequence flow not found"},
      {[&] { fs::create_directory(dir_ / "config.yaml"); },
       {},
       "failed to read config file at config.yaml: read config.yaml: is a directory"},
      {[&] { Write("c.yaml", "jdbc:\n  port: abc\n"); },
       {"-config", "c.yaml"},
       R"(failed to parse YAML config at c.yaml: line 2: jdbc.port: cannot use \"abc\" as an integer)"},
      // -dry-run comes after validation, so it cannot excuse missing cloud settings.
      {[&] { Write("d.yaml", "jdbc:\n  tables: [A]\n"); },
       {"-dry-run", "-config=d.yaml"},
       "invalid configuration: gcloud.project (or GCP_PROJECT env var) must be set"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    c.setup();
    Outcome r = RunLorvane(dir_, c.args);
    EXPECT_EQ(r.status, 1) << c.error;
    EXPECT_EQ(LogLines(r.out),
              (std::vector<std::string>{
                  kStartLine, "level=ERROR msg=\"Failed to load configuration\" error=\"" + c.error + "\""}));
  }
}

TEST_F(LorvaneBinaryTest, PasswordNeverReachesTheOutput) {
  Write("config.yaml", "jdbc:\n  password: hunter2\n  port: [1]\n");
  Outcome r = RunLorvane(dir_, {"-verbose"}, {"IRIS_PASSWORD=env-secret", "IRIS_TABLES=A"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("hunter2"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("env-secret"), std::string::npos) << r.out;
}

}  // namespace
