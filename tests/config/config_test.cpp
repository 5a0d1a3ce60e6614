/*
 * Tests the configuration loader `Load`: which file it reads, how YAML values become `Config`
 * fields, how environment variables override them, which defaults fill gaps, and the exact texts
 * of parse errors, validation errors and warnings. The `ConfigTest` fixture gives each test a
 * fresh temporary working directory with every variable in `kVars` unset. This matters because
 * `Load("")` searches the working directory and reads the environment. Tests then write files with
 * `Write`, set variables with `Env` or `CloudEnv`, call `Load` and compare fields or the full
 * error message.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

namespace lorvane::config {
namespace {

namespace fs = std::filesystem;

// Every environment variable the loader is tested against. A variable missing from this list would
// keep its value from the host shell and could change a test's result.
constexpr const char* kVars[] = {
    "LORVANE_CONFIG", "GCP_PROJECT",    "GOOGLE_APPLICATION_CREDENTIALS",
    "BQ_DATASET",     "GCS_TMP_BUCKET", "IRIS_HOST",
    "IRIS_PORT",      "IRIS_USER",      "IRIS_PASSWORD",
    "IRIS_NAMESPACE", "IRIS_TABLES",
};

// Each test runs in a fresh temporary working directory with every
// variable the configuration reads unset; both are restored afterwards.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) {
      // Only variables that were set are remembered, so one that was unset before the test is
      // still unset after `TearDown`.
      if (const char* old = std::getenv(v)) saved_[v] = old;
      ::unsetenv(v);
    }
    // The old directory is saved before the change, so `TearDown` can step out of the temporary
    // directory before deleting it.
    old_cwd_ = fs::current_path();
    char tmpl[] = "/tmp/lorvane-config-XXXXXX";
    // `mkdtemp` creates the directory and fills in the six X's in place. On failure the fatal
    // assertion ends `SetUp` and the test body does not run.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::current_path(dir_);
  }
  void TearDown() override {
    // The working directory is restored before `remove_all`, so the directory being removed is no
    // longer the current one.
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
    // Everything is unset first and then only the saved values are put back, which undoes any
    // `Env` call a test made, including setting a variable to an empty value.
    for (const char* v : kVars) ::unsetenv(v);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }

  static void Write(const std::string& name, const std::string& text) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // any later `Load` reads the file. Binary mode writes the text byte for byte, and an existing
    // file is overwritten.
    std::ofstream(name, std::ios::binary) << text;
  }
  // The third argument 1 replaces an existing value, so a test can change a variable several
  // times.
  static void Env(const char* name, const char* value) { ::setenv(name, value, 1); }
  // The cloud settings validation asks for, so a test can focus elsewhere.
  static void CloudEnv() {
    // Sets the three cloud settings validation checks first (project, dataset, bucket). Tests that
    // set them can reach the later checks and defaults.
    Env("GCP_PROJECT", "p");
    Env("BQ_DATASET", "d");
    Env("GCS_TMP_BUCKET", "b");
  }

  fs::path dir_, old_cwd_;
  std::map<std::string, std::string> saved_;
};

// Returns the project on success and the error message on failure, so a failed load shows its
// reason in the expectation's mismatch output.
std::string ProjectOf(const Result<Config>& r) { return r.ok() ? r->GCloud.Project : r.error().message(); }

// A minimal file that passes validation. The project value records which of several files `Load`
// actually read.
std::string Tagged(const std::string& project) {
  return "gcloud:\n  project: " + project +
         "\n  bq: {dataset: d}\n  gcs: {tmp_bucket: b}\n"
         "jdbc:\n  tables: [T]\n";
}

// Expected precedence: explicit path, then `LORVANE_CONFIG`, then `config.yaml`, then
// `config.yml`. Each step removes or adds one source to show the next one in line.
TEST_F(ConfigTest, SearchOrder) {
  Write("config.yaml", Tagged("from-yaml"));
  Write("config.yml", Tagged("from-yml"));
  Write("other.yaml", Tagged("from-env"));
  Write("explicit.yaml", Tagged("from-flag"));

  EXPECT_EQ(ProjectOf(Load("")), "from-yaml");  // .yaml beats .yml
  fs::remove("config.yaml");
  EXPECT_EQ(ProjectOf(Load("")), "from-yml");
  Env("LORVANE_CONFIG", "other.yaml");
  EXPECT_EQ(ProjectOf(Load("")), "from-env");
  EXPECT_EQ(ProjectOf(Load("explicit.yaml")), "from-flag");
  // Set to an empty value, the variable counts as unset, so the search finds `config.yml` again;
  // `config.yaml` was removed above.
  Env("LORVANE_CONFIG", "");  // empty means unset
  EXPECT_EQ(ProjectOf(Load("")), "from-yml");
}

// A named file that cannot be opened is an error. The loader does not fall back to the search,
// even though `config.yaml` is present.
TEST_F(ConfigTest, NamedFileMissingDoesNotFallBackToSearch) {
  Write("config.yaml", Tagged("from-yaml"));
  auto r = Load("missing.yaml");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "failed to read config file at missing.yaml: open missing.yaml: no such file or directory");

  Env("LORVANE_CONFIG", "gone.yml");
  r = Load("");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "failed to read config file at gone.yml: open gone.yml: no such file or directory");
}

// A directory called `config.yaml` counts as found, so its read error is returned and the valid
// `config.yml` beside it is not tried.
TEST_F(ConfigTest, DirectoryNamedConfigYamlIsPresentAndUnreadable) {
  fs::create_directory("config.yaml");
  Write("config.yml", Tagged("from-yml"));
  auto r = Load("");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "failed to read config file at config.yaml: read config.yaml: is a directory");
}

// Each text in the loop must load exactly as with no file at all; `none` checks the no-file load
// first. The expectations record the defaults: driver iris, timeout 300, concurrency 4, batch size
// 5000, location US, write disposition WRITE_TRUNCATE, schema auto, cleanup on.
TEST_F(ConfigTest, EmptyOrCommentOnlyFileEqualsNoFile) {
  CloudEnv();
  Env("IRIS_TABLES", "T");
  auto none = Load("");
  ASSERT_TRUE(none.ok()) << none.error().message();
  for (const char* text : {"", "# nothing here\n\n  # at all\n", "---\n"}) {
    Write("config.yaml", text);
    auto r = Load("");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->JDBC.Driver, "iris");
    EXPECT_EQ(r->JDBC.QueryTimeout, 300);
    EXPECT_EQ(r->JDBC.Port, 0);
    EXPECT_EQ(r->JDBC.Host, "");
    EXPECT_EQ(r->GCloud.BigQuery.Location, "US");
    EXPECT_EQ(r->GCloud.BigQuery.WriteDisposition, "WRITE_TRUNCATE");
    EXPECT_EQ(r->GCloud.BigQuery.Schema, "auto");
    EXPECT_FALSE(r->SourceSchema());
    EXPECT_FALSE(r->GCloud.BigQuery.AutoCreateDataset);
    EXPECT_EQ(r->GCloud.GCS.StagingPrefix, "staging");
    EXPECT_TRUE(r->GCloud.GCS.Cleanup);
    EXPECT_EQ(r->Sync.Concurrency, 4);
    EXPECT_EQ(r->Sync.BatchSize, 5000);
    EXPECT_FALSE(r->Sync.DryRun);
    EXPECT_EQ(SourcesOf(r->JDBC.Tables), std::vector<std::string>{"T"});
  }
}

// A file with every key plus unknown ones that must be ignored. It also uses YAML forms the loader
// must accept: hex (0x7B4 is 7·256 + 11·16 + 4 = 1972), underscores (1_200 is 1200), `yes` and
// `False` as booleans, and an empty value read as null.
TEST_F(ConfigTest, FullFileWithUnknownKeysAndNulls) {
  Write("config.yaml", R"(# every key, plus noise the record does not know
jdbc:
  driver: REST
  url: iris://u:p@h:1/NS
  host: db.internal
  port: 0x7B4
  namespace: APP
  user: reader
  password: "s3cr=t #1"
  tables: [SQLUser.Orders, "Sales.Items", ~, 42]
  query_timeout: 1_200
  colour: blue
gcloud:
  project: proj
  service_account_key_path: /keys/sa.json
  bq:
    dataset: ds
    location: EU
    write_disposition: write_append
    auto_create_dataset: yes
    endpoint: http://127.0.0.1:9050
  gcs:
    tmp_bucket: bucket
    staging_prefix:
    cleanup: false
    endpoint: http://127.0.0.1:9051
    extra: {deep: [1, 2]}
sync:
  concurrency: 12
  dry_run: False
  batch_size: -1
unknown_section: [a, b]
)");
  auto r = Load("");
  ASSERT_TRUE(r.ok()) << r.error().message();
  const Config& c = *r;
  EXPECT_EQ(c.JDBC.Driver, "REST");
  EXPECT_EQ(c.JDBC.URL, "iris://u:p@h:1/NS");
  EXPECT_EQ(c.JDBC.Host, "db.internal");
  EXPECT_EQ(c.JDBC.Port, 1972);
  EXPECT_EQ(c.JDBC.Namespace, "APP");
  EXPECT_EQ(c.JDBC.User, "reader");
  EXPECT_EQ(c.JDBC.Password, "s3cr=t #1");
  // In the table list, a null entry `~` becomes an empty name and the integer 42 becomes the text
  // "42"; neither is rejected.
  EXPECT_EQ(SourcesOf(c.JDBC.Tables), (std::vector<std::string>{"SQLUser.Orders", "Sales.Items", "", "42"}));
  EXPECT_EQ(c.JDBC.QueryTimeout, 1200);
  EXPECT_EQ(c.GCloud.Project, "proj");
  EXPECT_EQ(c.GCloud.ServiceAccountKeyPath, "/keys/sa.json");
  EXPECT_EQ(c.GCloud.BigQuery.Dataset, "ds");
  EXPECT_EQ(c.GCloud.BigQuery.Location, "EU");
  // The write disposition keeps the case it was written in; validation compares it without regard
  // to case (see `ValidationMessagesInOrder`).
  EXPECT_EQ(c.GCloud.BigQuery.WriteDisposition, "write_append");
  EXPECT_TRUE(c.GCloud.BigQuery.AutoCreateDataset);
  EXPECT_EQ(c.GCloud.BigQuery.Endpoint, "http://127.0.0.1:9050");
  EXPECT_EQ(c.GCloud.GCS.TmpBucket, "bucket");
  EXPECT_EQ(c.GCloud.GCS.StagingPrefix, "staging");  // null, then the default
  EXPECT_FALSE(c.GCloud.GCS.Cleanup);                // kept for inspection
  EXPECT_EQ(c.GCloud.GCS.Endpoint, "http://127.0.0.1:9051");
  EXPECT_EQ(c.Sync.Concurrency, 12);
  EXPECT_FALSE(c.Sync.DryRun);
  // A batch size of -1 falls back to the default 5000, as zero or negative numbers do for the
  // timeout and concurrency in `NumericDefaults`.
  EXPECT_EQ(c.Sync.BatchSize, 5000);
}

// A wrong type fails the parse; no default is used instead. A quoted "1972" is text and not an
// integer, and an overflowing integer fails the same way. Messages take the form "line N:
// dotted.key: reason", and a root that is not a mapping is named `document`.
TEST_F(ConfigTest, ValuesOfTheWrongTypeAreParseFailures) {
  CloudEnv();
  struct Case {
    std::string yaml, want;
  } cases[] = {
      {"jdbc:\n  port: abc\n", R"(line 2: jdbc.port: cannot use "abc" as an integer)"},
      {"jdbc:\n  port: \"1972\"\n", R"(line 2: jdbc.port: cannot use "1972" as an integer)"},
      {"jdbc:\n  port: 1.5\n", R"(line 2: jdbc.port: cannot use "1.5" as an integer)"},
      {"jdbc:\n  port: 99999999999999999999\n",
       R"(line 2: jdbc.port: cannot use "99999999999999999999" as an integer)"},
      {"jdbc:\n  tables: SQLUser.Orders\n",
       "line 2: jdbc.tables: expected a sequence of texts, found a scalar"},
      {"jdbc:\n  tables: [[A]]\n", "line 2: jdbc.tables: expected a text, found a sequence"},
      {"jdbc:\n  password: [hunter2]\n", "line 2: jdbc.password: expected a text, found a sequence"},
      {"jdbc: mysql\n", "line 1: jdbc: expected a mapping, found a scalar"},
      {"gcloud:\n  bq: [x]\n", "line 2: gcloud.bq: expected a mapping, found a sequence"},
      {"sync:\n  dry_run: maybe\n", R"(line 2: sync.dry_run: cannot use "maybe" as a boolean)"},
      {"sync:\n  dry_run: \"true\"\n", R"(line 2: sync.dry_run: cannot use "true" as a boolean)"},
      {"- a\n- b\n", "line 1: document: expected a mapping, found a sequence"},
  };
  for (const auto& c : cases) {
    Write("config.yaml", c.yaml);
    auto r = Load("");
    ASSERT_FALSE(r.ok()) << c.yaml;
    // Every parse failure is prefixed with the path the loader read, here the searched-for
    // `config.yaml`.
    EXPECT_EQ(r.error().message(), "failed to parse YAML config at config.yaml: " + c.want);
  }
}

// The unclosed flow sequence is a syntax error. The message must start with the path and a line
// number, stay on one line, and never repeat the password value from the line above.
TEST_F(ConfigTest, SyntaxErrorNamesPathAndPosition) {
  Write("bad.yaml", "jdbc:\n  password: \"hunter2\"\n  tables: [A, B\n");
  auto r = Load("bad.yaml");
  ASSERT_FALSE(r.ok());
  const std::string& msg = r.error().message();
  EXPECT_EQ(msg.rfind("failed to parse YAML config at bad.yaml: line ", 0), 0u) << msg;
  EXPECT_EQ(msg.find("hunter2"), std::string::npos) << msg;
  EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
}

// Zero or negative values take the defaults 300 and 4, while any positive value is kept as given,
// including 1 and very large numbers. The unknown `jdbc_again` key appended to each file must not
// stop the load.
TEST_F(ConfigTest, NumericDefaults) {
  CloudEnv();
  struct Case {
    std::string yaml;
    int64_t timeout, concurrency;
  } cases[] = {
      {"jdbc: {query_timeout: 0}\nsync: {concurrency: 0}\n", 300, 4},
      {"jdbc: {query_timeout: -5}\nsync: {concurrency: -1}\n", 300, 4},
      {"jdbc: {query_timeout: 1}\nsync: {concurrency: 1}\n", 1, 1},
      {"jdbc: {query_timeout: 86400000}\nsync: {concurrency: 100000}\n", 86400000, 100000},
  };
  for (const auto& c : cases) {
    Write("config.yaml", c.yaml + "jdbc_again: x\n");
    // The files in this test have no table list, so the variable provides the one table validation
    // needs.
    Env("IRIS_TABLES", "T");
    auto r = Load("");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->JDBC.QueryTimeout, c.timeout) << c.yaml;
    EXPECT_EQ(r->Sync.Concurrency, c.concurrency) << c.yaml;
  }
}

// Each variable that is set and not empty replaces the file's value for its setting.
TEST_F(ConfigTest, EnvironmentOverridesTheFile) {
  Write("config.yaml", R"(jdbc:
  host: filehost
  port: 1000
  user: fileuser
  password: filepass
  namespace: FILENS
  tables: [F1, F2]
gcloud:
  project: fileproj
  service_account_key_path: /file/key.json
  bq: {dataset: fileds}
  gcs: {tmp_bucket: filebucket}
)");
  Env("GCP_PROJECT", "envproj");
  Env("GOOGLE_APPLICATION_CREDENTIALS", "/env/key.json");
  Env("BQ_DATASET", "envds");
  Env("GCS_TMP_BUCKET", "envbucket");
  Env("IRIS_HOST", " envhost ");
  // A leading plus sign is accepted in the port variable, giving 1972.
  Env("IRIS_PORT", "+1972");
  Env("IRIS_USER", "envuser");
  Env("IRIS_PASSWORD", "envpass");
  Env("IRIS_NAMESPACE", "ENVNS");
  Env("IRIS_TABLES", "A, B");
  auto r = Load("");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->GCloud.Project, "envproj");
  EXPECT_EQ(r->GCloud.ServiceAccountKeyPath, "/env/key.json");
  EXPECT_EQ(r->GCloud.BigQuery.Dataset, "envds");
  EXPECT_EQ(r->GCloud.GCS.TmpBucket, "envbucket");
  EXPECT_EQ(r->JDBC.Host, " envhost ");  // taken as is, no trimming
  EXPECT_EQ(r->JDBC.Port, 1972);
  EXPECT_EQ(r->JDBC.User, "envuser");
  EXPECT_EQ(r->JDBC.Password, "envpass");
  EXPECT_EQ(r->JDBC.Namespace, "ENVNS");
  // The table variable is split at commas with no trimming, so "A, B" gives "A" and " B" with its
  // leading space.
  EXPECT_EQ(SourcesOf(r->JDBC.Tables), (std::vector<std::string>{"A", " B"}));

  // Set but empty: the file's values stay.
  for (const char* v : kVars) Env(v, "");
  // Every variable is now set to an empty string, which counts as unset, so each file value comes
  // back.
  r = Load("");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->GCloud.Project, "fileproj");
  EXPECT_EQ(r->JDBC.Password, "filepass");
  EXPECT_EQ(r->JDBC.Port, 1000);
  EXPECT_EQ(SourcesOf(r->JDBC.Tables), (std::vector<std::string>{"F1", "F2"}));
}

// The port variable is used only when it is a decimal integer with at most one sign and fits in 64
// bits. Anything else (spaces, underscores, hex, a bare sign, overflow) keeps the file's 1000. -5
// loads because ports of 0 or less pass validation (see
// `PortBeyondTheRangeIsAnErrorNotAnotherPort`).
TEST_F(ConfigTest, PortAndTableVariables) {
  CloudEnv();
  Write("config.yaml", "jdbc: {port: 1000}\n");
  struct PortCase {
    const char* value;
    int64_t want;
  } ports[] = {
      {"1972", 1972},
      {"+1972", 1972},
      {"-5", -5},
      {"abc", 1000},
      {" 1972", 1000},
      {"19_72", 1000},
      {"0x7B4", 1000},
      {"+", 1000},
      {"+-1", 1000},
      {"65535", 65535},
      {"9223372036854775808", 1000},
      {"-9223372036854775808", INT64_MIN},
  };
  Env("IRIS_TABLES", "T");
  for (const auto& c : ports) {
    Env("IRIS_PORT", c.value);
    auto r = Load("");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->JDBC.Port, c.want) << c.value;
  }
  ::unsetenv("IRIS_PORT");

  // Empty pieces are kept as they are: "A,,B" gives three names, and a lone comma gives two empty
  // names, which still passes the at-least-one-table check.
  struct TablesCase {
    const char* value;
    std::vector<std::string> want;
  } tables[] = {
      {"A", {"A"}},
      {"A,,B", {"A", "", "B"}},
      {"A,", {"A", ""}},
      {",", {"", ""}},
  };
  for (const auto& c : tables) {
    Env("IRIS_TABLES", c.value);
    auto r = Load("");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(SourcesOf(r->JDBC.Tables), c.want) << c.value;
  }
}

// Validation reports one problem at a time, in this order: project, dataset, bucket, tables, then
// schema. A misspelt key such as `projcet` sets nothing. With `dry_run` true the cloud checks are
// skipped but the table check still applies. The driver word is matched without regard to case, so
// `Rest` counts as rest.
TEST_F(ConfigTest, ValidationMessagesInOrder) {
  struct Case {
    std::string yaml, want;
  } cases[] = {
      {"", "gcloud.project (or GCP_PROJECT env var) must be set"},
      {"gcloud: {project: p}", "gcloud.bq.dataset (or BQ_DATASET env var) must be set"},
      {"gcloud: {project: p, bq: {dataset: d}}",
       "gcloud.gcs.tmp_bucket (or GCS_TMP_BUCKET env var) must be set"},
      {"gcloud: {project: p, bq: {dataset: d}, gcs: {tmp_bucket: b}}",
       "jdbc.tables must contain at least one table name"},
      {"sync: {dry_run: true}", "jdbc.tables must contain at least one table name"},
      {"gcloud: {projcet: p}", "gcloud.project (or GCP_PROJECT env var) must be set"},
      {"sync: {dry_run: true}\njdbc: {tables: [A]}\ngcloud: {bq: {schema: typed}}",
       "gcloud.bq.schema must be \"auto\" or \"source\", not \"typed\""},
      {"sync: {dry_run: true}\njdbc: {tables: [A], driver: Rest}\ngcloud: {bq: {schema: source}}",
       "gcloud.bq.schema \"source\" needs the native driver: the REST query interface (jdbc.driver rest) "
       "reports no column types"},
  };
  for (const auto& c : cases) {
    Write("config.yaml", c.yaml);
    auto r = Load("");
    ASSERT_FALSE(r.ok()) << c.yaml;
    EXPECT_EQ(r.error().message(), "invalid configuration: " + c.want);
  }

  // A typo in the write disposition must not replace a table's content.
  const std::string full = "gcloud: {project: p, bq: {dataset: d, write_disposition: ";
  // Rejected: a misspelling, a real BigQuery value this loader does not allow (WRITE_EMPTY), a
  // short form, a trailing space inside quotes, and a non-ASCII escape. The error quotes the value
  // as it was given.
  for (const char* bad : {"WRITE_APPND", "WRITE_EMPTY", "append", "'WRITE_TRUNCATE '", "\"\\u0378\""}) {
    Write("config.yaml", full + bad + "}, gcs: {tmp_bucket: b}}\njdbc: {tables: [A]}\n");
    auto bad_r = Load("");
    ASSERT_FALSE(bad_r.ok()) << bad;
    EXPECT_EQ(
        bad_r.error().message().rfind(
            "invalid configuration: gcloud.bq.write_disposition must be WRITE_TRUNCATE, WRITE_TRUNCATE_DATA or WRITE_APPEND, not ",
            0),
        0u)
        << bad_r.error().message();
  }
  Write("config.yaml", full + "WRITE_APPND}, gcs: {tmp_bucket: b}}\njdbc: {tables: [A]}\n");
  EXPECT_EQ(Load("").error().message(),
            "invalid configuration: gcloud.bq.write_disposition must be WRITE_TRUNCATE, WRITE_TRUNCATE_DATA or WRITE_APPEND, not "
            "\"WRITE_APPND\"");
  // Accepted: the three allowed words in any letter case, and an explicitly empty string.
  for (const char* good : {"WRITE_APPEND", "write_append", "Write_Truncate", "WRITE_TRUNCATE_DATA", "''"}) {
    Write("config.yaml", full + good + "}, gcs: {tmp_bucket: b}}\njdbc: {tables: [A]}\n");
    auto good_r = Load("");
    EXPECT_TRUE(good_r.ok()) << good << ": " << good_r.error().message();
  }

  // TLS is for the REST path only, and a CA file only with TLS.
  const std::string base =
      "gcloud: {project: p, bq: {dataset: d}, gcs: {tmp_bucket: b}}\njdbc: {tables: [A], ";
  struct TLSCase {
    const char* jdbc;
    const char* want;  // empty: valid
  } tls_cases[] = {
      {"driver: rest, tls: true}", ""},
      {"driver: REST, tls: true, ca_file: /etc/db-ca.pem}", ""},
      {"tls: true}", "jdbc.tls needs driver: rest (the native protocol is not spoken over TLS)"},
      {"driver: iris, tls: true}",
       "jdbc.tls needs driver: rest (the native protocol is not spoken over TLS)"},
      {"driver: rest, ca_file: /etc/db-ca.pem}",
       "jdbc.ca_file needs jdbc.tls: true (without it the REST path does not use TLS)"},
  };
  for (const auto& c : tls_cases) {
    Write("config.yaml", base + c.jdbc + "\n");
    auto r = Load("");
    // An empty `want` marks a valid combination. Both valid cases enable TLS, and the letter case
    // of the driver word does not matter.
    if (*c.want == '\0') {
      ASSERT_TRUE(r.ok()) << c.jdbc << ": " << r.error().message();
      EXPECT_TRUE(r->JDBC.TLS);
    } else {
      ASSERT_FALSE(r.ok()) << c.jdbc;
      EXPECT_EQ(r.error().message(), std::string("invalid configuration: ") + c.want);
    }
  }

  // A dry run needs no cloud settings at all.
  Write("config.yaml", "sync: {dry_run: true}\njdbc: {tables: [A]}\n");
  // With the `dry_run` key, only the table list is needed; no cloud settings are set here.
  auto r = Load("");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->Sync.DryRun);

  // The schema setting's two values, in any letter case.
  for (const char* value : {"source", "Source", "SOURCE"}) {
    Write("config.yaml",
          std::string("sync: {dry_run: true}\njdbc: {tables: [A]}\ngcloud: {bq: {schema: ") + value + "}}\n");
    r = Load("");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(r->SourceSchema()) << value;
  }
  // `AUTO` in capitals is also accepted, and it does not select the source schema.
  Write("config.yaml", "sync: {dry_run: true}\njdbc: {tables: [A]}\ngcloud: {bq: {schema: AUTO}}\n");
  r = Load("");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(r->SourceSchema());
}

// Absent keys and explicit nulls give the same defaults: gzip, level 6, parts of 1 << 30 =
// 1073741824 bytes, one compression thread per hardware thread, and progress every 30 seconds.
// Explicit values are kept, including a progress interval of 0.
TEST_F(ConfigTest, StagingAndProgressSettings) {
  CloudEnv();
  Env("IRIS_TABLES", "T");
  // `hardware_concurrency` may return 0 when the count is unknown; the default is then expected to
  // be 1 thread.
  const int64_t hardware = std::max<int64_t>(1, std::thread::hardware_concurrency());
  struct Case {
    std::string yaml;
    std::string compression;
    int64_t level, max_part, threads, interval;
  } cases[] = {
      // Absent (or null) keys take the defaults.
      {"", "gzip", 6, int64_t{1} << 30, hardware, 30},
      {"gcloud: {gcs: {compression: ~, compression_level: ~, max_part_bytes: ~}}\n"
       "sync: {compression_threads: ~, progress_interval: ~}",
       "gzip", 6, int64_t{1} << 30, hardware, 30},
      {"gcloud: {gcs: {compression: none, compression_level: 1, max_part_bytes: 1048576}}\n"
       "sync: {compression_threads: 1, progress_interval: 0}",
       "none", 1, 1048576, 1, 0},
      {"gcloud: {gcs: {compression: gzip, compression_level: 9, max_part_bytes: 4_000_000_000}}\n"
       "sync: {compression_threads: 64, progress_interval: 600}",
       "gzip", 9, 4000000000, 64, 600},
  };
  for (const auto& c : cases) {
    Write("config.yaml", c.yaml);
    auto r = Load("");
    ASSERT_TRUE(r.ok()) << c.yaml << ": " << r.error().message();
    EXPECT_EQ(r->GCloud.GCS.Compression, c.compression) << c.yaml;
    EXPECT_EQ(r->GCloud.GCS.CompressionLevel, c.level) << c.yaml;
    EXPECT_EQ(r->GCloud.GCS.MaxPartBytes, c.max_part) << c.yaml;
    EXPECT_EQ(r->Sync.CompressionThreads, c.threads) << c.yaml;
    EXPECT_EQ(r->Sync.ProgressInterval, c.interval) << c.yaml;
  }
}

// Values of the right type but outside the allowed range fail validation, and the message names
// the key and the value. Unlike the write disposition, the compression word is case-sensitive, so
// `GZIP` is rejected. The part-size limit is 1048576 bytes (1 MiB).
TEST_F(ConfigTest, BadStagingAndProgressSettingsNameTheirKey) {
  CloudEnv();
  Env("IRIS_TABLES", "T");
  struct Case {
    std::string yaml, want;
  } cases[] = {
      {"gcloud: {gcs: {compression: zstd}}",
       "gcloud.gcs.compression must be \"gzip\" or \"none\", not \"zstd\""},
      {"gcloud: {gcs: {compression: GZIP}}",
       "gcloud.gcs.compression must be \"gzip\" or \"none\", not \"GZIP\""},
      {"gcloud: {gcs: {compression_level: 0}}",
       "gcloud.gcs.compression_level must be between 1 and 9, not 0"},
      {"gcloud: {gcs: {compression_level: 10}}",
       "gcloud.gcs.compression_level must be between 1 and 9, not 10"},
      {"gcloud: {gcs: {max_part_bytes: 1048575}}",
       "gcloud.gcs.max_part_bytes must be at least 1048576, not 1048575"},
      {"gcloud: {gcs: {max_part_bytes: 0}}", "gcloud.gcs.max_part_bytes must be at least 1048576, not 0"},
      {"sync: {compression_threads: 0}", "sync.compression_threads must be 1 or more, not 0"},
      {"sync: {compression_threads: -2}", "sync.compression_threads must be 1 or more, not -2"},
      {"sync: {progress_interval: -1}", "sync.progress_interval must be 0 (off) or more seconds, not -1"},
  };
  for (const auto& c : cases) {
    Write("config.yaml", c.yaml);
    auto r = Load("");
    ASSERT_FALSE(r.ok()) << c.yaml;
    EXPECT_EQ(r.error().message(), "invalid configuration: " + c.want);
  }
  // A value that is not an integer fails at parse time, with a line number, before any range check
  // runs.
  Write("config.yaml", "sync: {compression_threads: many}");
  auto r = Load("");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error().message(),
      "failed to parse YAML config at config.yaml: line 1: sync.compression_threads: cannot use \"many\" as "
      "an integer");
}

// Unknown keys still let the load succeed. Each is reported as a warning in file order, with its
// dotted path, its line and the closest known key at the same level; the suggestion is empty when
// no key is close. Keys nested under an unknown key are not reported.
TEST_F(ConfigTest, UnknownKeysAreListedWithLineAndNearestKnownKey) {
  CloudEnv();
  Write("config.yaml", R"(jdbc:
  tables: [A]
  prot: 1972
gcloud:
  bq:
    write_dispositon: WRITE_APPEND
  gcs:
    compresion: none
    extra: {deep: [1, 2]}
sync:
  dryrun: true
unknown_section: [a, b]
)");
  std::vector<Warning> warnings;
  // Warnings are collected only when the options name a vector to receive them.
  auto r = Load("", {.warnings = &warnings});
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The misspelt keys did nothing: the defaults stand.
  EXPECT_EQ(r->GCloud.BigQuery.WriteDisposition, "WRITE_TRUNCATE");
  EXPECT_FALSE(r->Sync.DryRun);
  EXPECT_EQ(r->GCloud.GCS.Compression, "gzip");
  struct Want {
    const char* key;
    int line;
    const char* instead;
  } want[] = {
      {"jdbc.prot", 3, "port"},
      {"gcloud.bq.write_dispositon", 6, "write_disposition"},
      {"gcloud.gcs.compresion", 8, "compression"},
      {"gcloud.gcs.extra", 9, ""},  // resembles nothing; what is under it is not looked at
      {"sync.dryrun", 11, "dry_run"},
      {"unknown_section", 12, ""},
  };
  ASSERT_EQ(warnings.size(), std::size(want));
  for (size_t i = 0; i < warnings.size(); ++i) {
    EXPECT_EQ(warnings[i].kind, Warning::Kind::kUnknownKey);
    EXPECT_EQ(warnings[i].setting, want[i].key);
    EXPECT_EQ(warnings[i].line, want[i].line) << want[i].key;
    EXPECT_EQ(warnings[i].instead, want[i].instead) << want[i].key;
  }
}

// A value the loader ignores produces a warning that says what is used instead. An unparsable port
// variable warns with the port in effect: the file's port, or the driver's default when the file's
// port is 0. That default is 1972 for native and 52773 for rest. An unknown driver word warns and
// falls back to native. Known words in any case, and a valid port variable, produce no warning.
TEST_F(ConfigTest, IgnoredPortVariableAndDriverWordSayWhatIsUsed) {
  CloudEnv();
  Env("IRIS_TABLES", "T");
  struct Case {
    const char* yaml;
    const char* port_variable;                              // nullptr: unset
    std::vector<std::pair<std::string, std::string>> want;  // setting, instead
  } cases[] = {
      {"jdbc: {port: 1000}", "abc", {{"IRIS_PORT", "port 1000"}}},
      {"jdbc: {port: 0}", "19_72", {{"IRIS_PORT", "port 1972"}}},
      {"jdbc: {driver: rest}", "0x10", {{"IRIS_PORT", "port 52773"}}},
      {"jdbc: {driver: odbc}",
       nullptr,
       {{"jdbc.driver", "the native protocol (iris); \"rest\" selects the HTTP query interface"}}},
      {"jdbc: {driver: IRIS}", "1972", {}},
      {"jdbc: {driver: intersystems}", nullptr, {}},
      {"jdbc: {driver: Rest}", nullptr, {}},
  };
  for (const Case& c : cases) {
    Write("config.yaml", c.yaml);
    // The variable is unset for cases without one, so a value from the previous case does not
    // carry over.
    if (c.port_variable)
      Env("IRIS_PORT", c.port_variable);
    else
      ::unsetenv("IRIS_PORT");
    std::vector<Warning> warnings;
    auto r = Load("", {.warnings = &warnings});
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::vector<std::pair<std::string, std::string>> got;
    for (const Warning& w : warnings) {
      EXPECT_EQ(w.kind, Warning::Kind::kIgnoredValue);
      got.emplace_back(w.setting, w.instead);
    }
    EXPECT_EQ(got, c.want) << c.yaml;
  }
}

// Ports above 65535 fail validation whether they come from the file or the variable; they are not
// wrapped or clamped. Values of 0 or less load and take the driver's default.
TEST_F(ConfigTest, PortBeyondTheRangeIsAnErrorNotAnotherPort) {
  CloudEnv();
  Env("IRIS_TABLES", "T");
  Write("config.yaml", "jdbc: {port: 107639}");
  auto r = Load("");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid configuration: jdbc.port must be between 1 and 65535, not 107639");
  Write("config.yaml", "jdbc: {port: 1}");
  Env("IRIS_PORT", "65536");
  r = Load("");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid configuration: jdbc.port must be between 1 and 65535, not 65536");
  for (const char* port : {"0", "-1", "65535"}) {  // 0 or less: the path's default
    Env("IRIS_PORT", port);
    r = Load("");
    EXPECT_TRUE(r.ok()) << port;
  }
}

// The `dry_run` load option skips the cloud checks just as the file key does, and `Sync.DryRun` is
// set to true in the result.
TEST_F(ConfigTest, DryRunOptionRelaxesTheCloudSettingsAsTheFileKeyDoes) {
  Write("config.yaml", "jdbc: {tables: [A]}\n");
  auto r = Load("");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "invalid configuration: gcloud.project (or GCP_PROJECT env var) must be set");
  r = Load("", {.dry_run = true});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->Sync.DryRun);
  // The table list stays required.
  Write("config.yaml", "jdbc: {url: x}\n");
  // Even in a dry run, a file without tables fails.
  r = Load("", {.dry_run = true});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid configuration: jdbc.tables must contain at least one table name");
}

// When no file was found, the first validation error also says where the loader looked, including
// the current directory. Once a file exists, the message is the plain one.
TEST_F(ConfigTest, NoFileFoundTheErrorSaysWhereItLooked) {
  auto r = Load("");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error().message(),
      "invalid configuration: gcloud.project (or GCP_PROJECT env var) must be set (no configuration file "
      "found: -config and LORVANE_CONFIG are not set, and neither config.yaml nor config.yml is in " +
          fs::current_path().string() + ")");
  // With a file, the error is as it was.
  Write("config.yml", "jdbc: {tables: [A]}\n");
  r = Load("");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "invalid configuration: gcloud.project (or GCP_PROJECT env var) must be set");
}

// The README's first copy starts from config.template.yaml: it must load as
// it stands, and say what it says.
TEST_F(ConfigTest, TemplateLoadsAsItStands) {
  // The template is loaded as an explicit path, so the directory search and `LORVANE_CONFIG` play
  // no part, and the template alone must pass validation.
  Result<Config> cfg = Load(CONFIG_TEMPLATE);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(SourcesOf(cfg->JDBC.Tables), (std::vector<std::string>{"SQLUser.Orders", "Sample.Person"}));
  EXPECT_EQ(cfg->JDBC.Port, 1972);
  EXPECT_EQ(cfg->GCloud.GCS.TmpBucket, "my-staging-bucket");
  // The template leaves the password empty.
  EXPECT_EQ(cfg->JDBC.Password, "");
}

}  // namespace
}  // namespace lorvane::config
