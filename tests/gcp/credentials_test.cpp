/*
 * Tests the credential sources made by CredentialsFromFile and DefaultCredentials against the
 * standin_ token endpoint from StandinTest, plus the JWT helpers they sign with. Each source is
 * built from Options(), which gives it the shared HTTP client, the recording sleeper and a clock
 * that reads now_. A test therefore moves time by changing now_, and counts retries through
 * sleeper_.waits and standin_.TokenRequests(). Faults are switched on through standin_.faults()
 * between calls, and every error text that might carry credential material goes through
 * ExpectNoSecrets.
 */
#include "gcp/credentials.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "gcp/internal/jwt.h"
#include "gcp_fixture.h"

namespace lorvane::gcp::testing {
namespace {

using std::chrono::seconds;

// Sets (or, with nullopt, unsets) an environment variable for one test.
struct EnvGuard {
  // Name of the variable, kept so the destructor restores the same one.
  std::string name;
  // Value before the guard took effect; empty when the variable was unset, which the destructor
  // reproduces by unsetting it.
  std::optional<std::string> old;
  EnvGuard(std::string n, std::optional<std::string> value) : name(std::move(n)) {
    // Read before the change below, otherwise the earlier value would be lost.
    if (const char* v = std::getenv(name.c_str())) old = v;
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
  // Guards in an inner scope are destroyed first, so nested guards on one name unwind back to the
  // outermost saved value.
  ~EnvGuard() {
    if (old)
      setenv(name.c_str(), old->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
};

// Fixture whose Options() ties every credential source to test-controlled time, waits and
// transport.
class CredentialsTest : public StandinTest {
 protected:
  // Builds fresh options on each call, so a test may alter its copy, as the cancellation test
  // replaces sleeper, without affecting later sources.
  CredentialOptions Options() {
    CredentialOptions o;
    o.http = SharedHTTPClient();
    o.sleeper = sleeper_.get();
    // Captures this rather than the value, so each call returns the current now_ and advancing it
    // moves the source's clock.
    o.now = [this] { return now_; };
    return o;
  }
  // Fixed starting instant, so the expiry arithmetic in the tests is exact.
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::time_point(seconds(1'800'000'000));
};

// Fails the test once for each marker found in text; the markers come from the credential material
// these tests use, so finding any of them means key or token data reached an error message.
void ExpectNoSecrets(const std::string& text) {
  for (const char* secret : {"PRIVATE KEY", "MII", "s3cr3t", "1//refresh", "standin-token"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " leaked into: " << text;
}

TEST_F(CredentialsTest, ServiceAccountTokenIsCachedAndRefreshedEarly) {
  auto source = CredentialsFromFile(key_path_, Options());
  ASSERT_TRUE(source.ok()) << source.error().message();
  auto first = (*source)->Token(Context::Background());
  ASSERT_TRUE(first.ok()) << first.error().message();  // the stand-in checked the RS256 signature
  EXPECT_EQ((*source)->Token(Context::Background()).value(), *first);
  EXPECT_EQ(standin_.TokenRequests(), 1);

  // 3299 s after the 3600 s token was issued, 301 s remain, so the cached token is still served
  // without a request.
  now_ += seconds(3600 - 301);  // still more than 300 s left
  EXPECT_EQ((*source)->Token(Context::Background()).value(), *first);
  EXPECT_EQ(standin_.TokenRequests(), 1);

  // Now 3301 s have passed and 299 s remain, inside the 300 s early-refresh window, so a second
  // request is made and a different token returned.
  now_ += seconds(2);  // within 300 s of expiry: refresh
  auto second = (*source)->Token(Context::Background());
  ASSERT_TRUE(second.ok());
  EXPECT_NE(*second, *first);
  EXPECT_EQ(standin_.TokenRequests(), 2);
}

TEST_F(CredentialsTest, FailedRefreshKeepsOldTokenUntilItExpires) {
  auto source = CredentialsFromFile(key_path_, Options());
  ASSERT_TRUE(source.ok());
  auto token = (*source)->Token(Context::Background());
  ASSERT_TRUE(token.ok());

  // From here on the endpoint refuses, so every refresh attempt fails.
  standin_.faults().refuse_tokens = true;
  // 3500 s in, 100 s remain: a refresh is attempted and fails, yet the still-valid cached token is
  // returned.
  now_ += seconds(3600 - 100);
  EXPECT_EQ((*source)->Token(Context::Background()).value(), *token);

  // 3700 s in, the token expired 100 s ago, so the failed refresh now surfaces as an error
  // carrying the endpoint's message.
  now_ += seconds(200);
  auto expired = (*source)->Token(Context::Background());
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(expired.error().message(),
            "cannot obtain an access token: token request to " + standin_.BaseURL() +
                "/token failed: googleapi: Error 400: Invalid grant: account not found, "
                "invalid_grant");
  ExpectNoSecrets(expired.error().message());
}

TEST_F(CredentialsTest, UntrustedKeyIsRefusedWithoutLeakingIt) {
  // Key file built from other_key.pem, whose public key standin_ was not given in SetUp; the file
  // loads, but the signed assertion is rejected.
  std::string other =
      dir_.Write("other.json", ServiceAccountJSON(standin_.BaseURL() + "/token", "other_key.pem"));
  auto source = CredentialsFromFile(other, Options());
  ASSERT_TRUE(source.ok());
  auto token = (*source)->Token(Context::Background());
  ASSERT_FALSE(token.ok());
  EXPECT_NE(token.error().message().find("Invalid JWT Signature."), std::string::npos)
      << token.error().message();
  ExpectNoSecrets(token.error().message());
}

TEST_F(CredentialsTest, TemporaryTokenEndpointFailuresAreRetriedRefusalsAreNot) {
  // The first two token requests get a temporary failure; the third succeeds.
  standin_.faults().token_unavailable = 2;
  auto source = CredentialsFromFile(key_path_, Options());
  ASSERT_TRUE(source.ok());
  EXPECT_TRUE((*source)->Token(Context::Background()).ok());
  // One backoff wait before each of the two retries, and 1 + 2 = 3 requests in all.
  EXPECT_EQ(sleeper_.waits.size(), 2u);
  EXPECT_EQ(standin_.TokenRequests(), 3);

  standin_.faults().refuse_tokens = true;
  sleeper_.waits.clear();
  // A fresh source, so the token cached above is not reused and a request is actually made.
  auto fresh = CredentialsFromFile(key_path_, Options());
  EXPECT_FALSE((*fresh)->Token(Context::Background()).ok());
  EXPECT_TRUE(sleeper_.waits.empty()) << "a 400 is not retried";
  // Exactly one more request: the refusal ends the attempt at once.
  EXPECT_EQ(standin_.TokenRequests(), 4);
}

// Cancelled while waiting to ask again, a token request reports the
// cancellation, not the endpoint's last temporary failure.
TEST_F(CredentialsTest, CancelledRetryReportsTheCancellation) {
  // Enough temporary failures that the source would keep retrying if it were not cancelled.
  standin_.faults().token_unavailable = 5;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  CredentialOptions o = Options();
  // Cancels during the first backoff wait and reports the context's error, so the retry loop must
  // stop there.
  o.sleeper = [cancel = cancel](const Context& c, std::chrono::milliseconds) {
    cancel();
    return c.Err();
  };
  auto source = CredentialsFromFile(key_path_, o);
  ASSERT_TRUE(source.ok());
  auto token = (*source)->Token(ctx);
  ASSERT_FALSE(token.ok());
  EXPECT_TRUE(token.error().Is(kCanceled));
  EXPECT_EQ(token.error().message(), "cannot obtain an access token: token request to " + standin_.BaseURL() +
                                         "/token failed: context canceled");
  // Only the first request was sent; no retry followed the cancelled wait.
  EXPECT_EQ(standin_.TokenRequests(), 1);
}

TEST_F(CredentialsTest, AuthorizedUserRefreshGrant) {
  // An authorized_user file; its client_secret and refresh_token values are among the markers
  // ExpectNoSecrets looks for.
  std::string file = dir_.Write("user.json",
                               "{\"type\":\"authorized_user\",\"client_id\":\"cid\",\"client_secret\":"
                               "\"s3cr3t\",\"refresh_token\":\"1//refresh\",\"token_uri\":\"" +
                                   standin_.BaseURL() + "/token\"}");
  auto source = CredentialsFromFile(file, Options());
  ASSERT_TRUE(source.ok()) << source.error().message();
  EXPECT_TRUE((*source)->Token(Context::Background()).ok());

  standin_.faults().refuse_tokens = true;
  // A new source, so the refusal is met on its first request instead of being hidden behind a
  // cached token.
  auto refused = CredentialsFromFile(file, Options()).value()->Token(Context::Background());
  ASSERT_FALSE(refused.ok());
  ExpectNoSecrets(refused.error().message());
}

// A token endpoint's lifetime is not trusted blindly: an absurd expires_in
// neither overflows the expiry nor makes a token live forever.
TEST_F(CredentialsTest, TokenLifetimeFromTheEndpointIsBounded) {
  // Set on each loop pass before the request; the handler reads it by reference at request time.
  std::string expires_in;
  lorvane::testing::HttpServer endpoint([&](const lorvane::testing::HttpRequest&) {
    return lorvane::testing::HttpResponse{
        200, {{"Content-Type", "application/json"}},
        "{\"access_token\":\"t\",\"token_type\":\"Bearer\",\"expires_in\":" + expires_in + "}"};
  });
  // Port 0 asks for any free port; a non-positive result means the server failed to start.
  ASSERT_GT(endpoint.Start(0), 0);
  std::string file = dir_.Write("user.json",
                               "{\"type\":\"authorized_user\",\"client_id\":\"cid\",\"client_secret\":"
                               "\"s3cr3t\",\"refresh_token\":\"1//refresh\",\"token_uri\":\"http://127.0.0.1:" +
                                   std::to_string(endpoint.port()) + "/token\"}");
  // The largest signed 64-bit value as a JSON number and as a JSON string, then its negation; each
  // must still yield token "t" without the expiry computation overflowing.
  for (const char* lifetime : {"9223372036854775807", "\"9223372036854775807\"", "-9223372036854775807"}) {
    SCOPED_TRACE(lifetime);
    expires_in = lifetime;
    // A new source per lifetime, so each pass reaches the endpoint.
    auto source = CredentialsFromFile(file, Options());
    ASSERT_TRUE(source.ok()) << source.error().message();
    auto token = (*source)->Token(Context::Background());
    ASSERT_TRUE(token.ok()) << token.error().message();
    EXPECT_EQ(*token, "t");
  }
}

TEST_F(CredentialsTest, BadKeyFilesGiveClearErrorsWithoutSecrets) {
  std::string pem = ReadFile(TestData("test_key.pem"));
  // Each case writes content, if present, to <name>.json and expects want with PATH replaced by
  // that file's full path.
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: the file does not exist
    std::string want;                    // the error text after the path
  } cases[] = {
      {"missing", std::nullopt, "cannot read credentials file PATH: No such file or directory"},
      {"not json", "type: service_account\nprivate_key: " + pem,
       "credentials file PATH is not a valid JSON object"},
      {"json array", "[1,2]", "credentials file PATH is not a valid JSON object"},
      {"no type", "{\"private_key\":" + JSONString(pem) + "}", "credentials file PATH has no \"type\" field"},
      {"unknown type", "{\"type\":\"magic\",\"private_key\":" + JSONString(pem) + "}",
       "unsupported credential type \"magic\" in credentials file PATH"},
      {"external account", "{\"type\":\"external_account\",\"audience\":\"x\"}",
       "unsupported credential type \"external_account\" in credentials file PATH: use a service account key "
       "file"},
      {"no email", "{\"type\":\"service_account\",\"private_key\":" + JSONString(pem) + "}",
       "credentials file PATH has no \"client_email\" field"},
      {"bad private key",
       "{\"type\":\"service_account\",\"client_email\":\"a@b\",\"private_key\":\"-----BEGIN PRIVATE "
       "KEY-----\\nMIIBs3cr3tbutbroken\\n-----END PRIVATE KEY-----\\n\"}",
       "credentials file PATH: invalid private key: private key is not a valid PEM-encoded key"},
  };
  for (const auto& c : cases) {
    // Built for every case, including the missing one whose file is never written.
    std::string path = (dir_.path / (std::string(c.name) + ".json")).string();
    if (c.content) dir_.Write(std::string(c.name) + ".json", *c.content);
    auto source = CredentialsFromFile(path, Options());
    ASSERT_FALSE(source.ok()) << c.name;
    std::string want = c.want;
    // Replaces the first PATH; every want contains it once.
    want.replace(want.find("PATH"), 4, path);
    EXPECT_EQ(source.error().message(), want) << c.name;
    ExpectNoSecrets(source.error().message());
  }
}

TEST_F(CredentialsTest, ApplicationDefaultCredentialsLookupOrder) {
  TempDir gcloud;
  // HOME and CLOUDSDK_CONFIG point at test folders, so no real user credentials can be found.
  EnvGuard home("HOME", dir_.path.string());
  EnvGuard sdk("CLOUDSDK_CONFIG", gcloud.path.string());

  {  // GOOGLE_APPLICATION_CREDENTIALS must load; no fall-through when it does not.
    // Names a file that does not exist: the lookup must fail on it with an error naming the
    // variable rather than going on to later sources.
    EnvGuard gac("GOOGLE_APPLICATION_CREDENTIALS", (dir_.path / "absent.json").string());
    auto source = DefaultCredentials(Context::Background(), Options());
    ASSERT_FALSE(source.ok());
    EXPECT_NE(source.error().message().find("GOOGLE_APPLICATION_CREDENTIALS"), std::string::npos);
  }
  {
    EnvGuard gac("GOOGLE_APPLICATION_CREDENTIALS", key_path_);
    auto source = DefaultCredentials(Context::Background(), Options());
    ASSERT_TRUE(source.ok()) << source.error().message();
    EXPECT_TRUE((*source)->Token(Context::Background()).ok());
  }
  // Unset for the rest of the test, so the later lookups go past it.
  EnvGuard gac("GOOGLE_APPLICATION_CREDENTIALS", std::nullopt);
  {  // gcloud's well-known file.
    // Written into the CLOUDSDK_CONFIG folder under the name the lookup searches for.
    gcloud.Write("application_default_credentials.json", ServiceAccountJSON(standin_.BaseURL() + "/token"));
    int before = standin_.TokenRequests();
    auto source = DefaultCredentials(Context::Background(), Options());
    ASSERT_TRUE(source.ok()) << source.error().message();
    EXPECT_TRUE((*source)->Token(Context::Background()).ok());
    EXPECT_EQ(standin_.TokenRequests(), before + 1);
    // Removed so the next block falls through to the metadata server.
    std::filesystem::remove(gcloud.path / "application_default_credentials.json");
  }
  {  // The metadata server.
    EnvGuard host("GCE_METADATA_HOST", standin_.BaseURL().substr(7));
    auto source = DefaultCredentials(Context::Background(), Options());
    ASSERT_TRUE(source.ok()) << source.error().message();
    // Taken after DefaultCredentials returned, so the probe's own request is already counted.
    int before = standin_.TokenRequests();
    EXPECT_TRUE((*source)->Token(Context::Background()).ok());
    EXPECT_EQ(standin_.TokenRequests(), before) << "the probe's token is reused";
  }
  {  // Nothing anywhere.
    // Loopback port 1, where no listener is expected, so the metadata probe fails as well.
    EnvGuard host("GCE_METADATA_HOST", "127.0.0.1:1");
    auto source = DefaultCredentials(Context::Background(), Options());
    ASSERT_FALSE(source.ok());
    EXPECT_NE(source.error().message().find("could not find default credentials"), std::string::npos)
        << source.error().message();
  }
}

// A passphrase-protected key is refused, never answered from a terminal
// or standard input: an unattended run must not wait for someone to type.
// The child has no controlling terminal, so a prompt would read standard
// input, where the right passphrase waits.
TEST(JWT, EncryptedKeyIsRefusedWithoutAskingForAPassphrase) {
  // in[0] becomes the child's standard input; in[1] gets one line and is then closed, so reads
  // past that line see end of file.
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::write(in[1], "x\n", 2), 2);
  ::close(in[1]);
  const std::string pem = ReadFile(TestData("encrypted_key.pem"));
  const pid_t pid = ::fork();
  // Runs in the child: setsid detaches it from any controlling terminal, so a passphrase prompt
  // could only read the pipe.
  if (pid == 0) {
    ::setsid();
    ::dup2(in[0], STDIN_FILENO);
    auto key = PrivateKey::FromPEM(pem);
    // Exit 0 for the expected refusal, 1 if the key loaded, 2 for any other error; _exit keeps the
    // child from running the parent's test teardown.
    _exit(key.ok() ? 1 : key.error().message() == "private key is not a valid PEM-encoded key" ? 0 : 2);
  }
  ::close(in[0]);
  // The child holds the only read end once the parent closes its copy above.
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A crash or signal in the child fails here rather than showing up as a wrong exit code.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the key was decrypted with a passphrase read from standard input";
}

TEST(JWT, AssertionShape) {
  auto key = PrivateKey::FromPEM(ReadFile(TestData("test_key.pem")));
  ASSERT_TRUE(key.ok());
  // iat 1000 with a lifetime of 3600, so the payload below must carry exp 4600.
  JWTClaims claims{"kid-1", "a@b", "scope-x", "https://t/token", 1000, 3600};
  auto jwt = MakeJWTAssertion(**key, claims);
  ASSERT_TRUE(jwt.ok());
  std::string_view s = *jwt;
  // The assertion has three base64url parts, split at the first and last dots.
  size_t d1 = s.find('.'), d2 = s.rfind('.');
  EXPECT_EQ(s.substr(0, d1), Base64UrlEncode(R"({"alg":"RS256","typ":"JWT","kid":"kid-1"})"));
  EXPECT_EQ(
      s.substr(d1 + 1, d2 - d1 - 1),
      Base64UrlEncode(R"({"iss":"a@b","scope":"scope-x","aud":"https://t/token","iat":1000,"exp":4600})"));
  // 256 signature bytes need ceil(256 * 4 / 3) = 342 characters when padding is dropped.
  EXPECT_EQ(s.size() - d2 - 1, 342u) << "a 2048-bit signature, base64url without padding";
  // Bytes chosen so the output uses the URL-safe '-' and '_' characters and shows that padding is
  // left off.
  EXPECT_EQ(Base64UrlEncode("\xfb\xff"), "-_8");
}

}  // namespace
}  // namespace lorvane::gcp::testing
