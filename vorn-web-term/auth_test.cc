#include "vorn-web-term/auth.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/child.h"

namespace vorn::webterm {
namespace {

constexpr std::uint64_t kT = 1700000000;

TokenKey KeyOf(std::uint8_t first) {
  TokenKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = std::uint8_t(first + i);
  return key;
}

// Independent of the code under test: OpenSSL's Base64 turned into the URL
// alphabet without padding.
std::string B64Url(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), int(data.size()));
  out.resize(std::size_t(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// A token with any header and claims, signed with HMAC-SHA512 under `key`.
std::string Forge(std::string_view header, std::string_view claims, const TokenKey& key) {
  std::string message = B64Url(header) + "." + B64Url(claims);
  unsigned char mac[64];
  unsigned int len = 0;
  HMAC(EVP_sha512(), key.data(), int(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &len);
  return message + "." + B64Url(std::string_view(reinterpret_cast<char*>(mac), len));
}

constexpr std::string_view kHs512 = R"({"typ":"JWT","alg":"HS512"})";

TEST(Token, MatchesReferenceEncoding) {
  // Computed once with Python's hmac and base64 modules.
  EXPECT_EQ(create_token("admin", KeyOf(0), kT),
            "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzUxMiJ9.eyJzdWIiOiJhZG1pbiIsImV4cCI6MTcwMDAwMzYwMH0."
            "1wE7nQIcKcgwPUv8dyJvafiqjFMBgzyYNN_Izsyt06PgwGeOoh9PXE30YF8ThuM2yCELxam3ySVM_Fj_"
            "eJHoHg");
  EXPECT_EQ(create_token("admin", KeyOf(0), kT), create_token("admin", KeyOf(0), kT));
}

TEST(Token, AcceptedUntilLeewayRunsOut) {
  std::string token = create_token("admin", KeyOf(1), kT);
  struct {
    std::uint64_t now;
    bool accepted;
  } cases[] = {
      {kT, true},
      {kT + 3600, true},
      {kT + 3660, true},
      {kT + 3661, false},
      {kT + 100000, false},
  };
  for (const auto& c : cases) {
    auto claims = validate_token(token, KeyOf(1), c.now);
    EXPECT_EQ(claims.ok(), c.accepted) << "at T+" << c.now - kT;
    if (claims.ok()) {
      EXPECT_EQ(claims->sub, "admin");
      EXPECT_EQ(claims->exp, kT + TOKEN_LIFETIME);
    }
  }
}

TEST(Token, SubjectComesBackUnchanged) {
  for (std::string user : {"plain", "qu\"ote", "back\\slash", "Пользователь", "tab\tand\nline",
                           "Anonimous", ""}) {
    auto claims = validate_token(create_token(user, KeyOf(2), kT), KeyOf(2), kT);
    ASSERT_TRUE(claims.ok()) << user;
    EXPECT_EQ(claims->sub, user);
  }
}

TEST(Token, ForgedOrMalformedTokensAreRefused) {
  const TokenKey key = KeyOf(3);
  const std::string good = create_token("admin", key, kT);
  const std::string exp = std::to_string(kT + 3600);
  std::string signed_256;
  {
    // Header HS256, signed with HMAC-SHA256 under the same key.
    std::string message = B64Url(R"({"typ":"JWT","alg":"HS256"})") + "." +
                          B64Url(R"({"sub":"admin","exp":)" + exp + "}");
    unsigned char mac[32];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), int(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &len);
    signed_256 = message + "." + B64Url(std::string_view(reinterpret_cast<char*>(mac), len));
  }
  auto tamper = [&](std::size_t part) {
    std::string t = good;
    std::size_t start = 0;
    for (std::size_t i = 0; i < part; ++i) start = t.find('.', start) + 1;
    char& c = t[start + 5];
    c = c == 'A' ? 'B' : 'A';
    return t;
  };
  std::string unpadded = good.substr(0, good.rfind('.'));
  struct {
    const char* what;
    std::string token;
  } cases[] = {
      {"null text", "null"},
      {"empty", ""},
      {"one dot", "abc.def"},
      {"two dots, empty parts", ".."},
      {"header tampered", tamper(0)},
      {"claims tampered", tamper(1)},
      {"signature tampered", tamper(2)},
      {"signature cut", good.substr(0, good.size() - 2)},
      {"signature padded", good + "=="},
      {"other key", create_token("admin", KeyOf(4), kT)},
      {"alg HS256 with SHA-512 signature",
       Forge(R"({"typ":"JWT","alg":"HS256"})", R"({"sub":"admin","exp":)" + exp + "}", key)},
      {"alg HS256 signed with SHA-256", signed_256},
      {"alg none", B64Url(R"({"alg":"none"})") + "." +
                       B64Url(R"({"sub":"admin","exp":)" + exp + "}") + "."},
      {"no alg", Forge(R"({"typ":"JWT"})", R"({"sub":"admin","exp":)" + exp + "}", key)},
      {"header not JSON", Forge("typ", R"({"sub":"admin","exp":)" + exp + "}", key)},
      {"claims not JSON", Forge(kHs512, "sub=admin", key)},
      {"claims a list", Forge(kHs512, "[1,2]", key)},
      {"no exp", Forge(kHs512, R"({"sub":"admin"})", key)},
      {"exp as text", Forge(kHs512, R"({"sub":"admin","exp":")" + exp + "\"}", key)},
      {"exp negative", Forge(kHs512, R"({"sub":"admin","exp":-1})", key)},
      {"exp fraction", Forge(kHs512, R"({"sub":"admin","exp":)" + exp + ".5}", key)},
      {"no sub", Forge(kHs512, R"({"exp":)" + exp + "}", key)},
      {"sub a number", Forge(kHs512, R"({"sub":7,"exp":)" + exp + "}", key)},
      {"aud text", Forge(kHs512, R"({"sub":"admin","exp":)" + exp + R"(,"aud":"web"})", key)},
      {"aud list", Forge(kHs512, R"({"sub":"admin","exp":)" + exp + R"(,"aud":["web"]})", key)},
      {"no signature part", unpadded},
  };
  ASSERT_TRUE(validate_token(good, key, kT).ok());
  for (const auto& c : cases)
    EXPECT_FALSE(validate_token(c.token, key, kT).ok()) << c.what << ": " << c.token;
}

TEST(Token, UncheckedClaimsDoNotRefuse) {
  const TokenKey key = KeyOf(5);
  const std::string exp = std::to_string(kT + 3600);
  const std::string future = std::to_string(kT + 3600);
  struct {
    const char* what;
    std::string header, claims;
  } cases[] = {
      {"nbf an hour ahead", std::string(kHs512),
       R"({"sub":"u","exp":)" + exp + R"(,"nbf":)" + future + "}"},
      {"iss and extra keys", std::string(kHs512),
       R"({"iss":"elsewhere","sub":"u","exp":)" + exp + R"(,"x":[1]})"},
      {"no typ, extra header key", R"({"alg":"HS512","kid":"k1"})",
       R"({"sub":"u","exp":)" + exp + "}"},
  };
  for (const auto& c : cases) {
    auto claims = validate_token(Forge(c.header, c.claims, key), key, kT);
    ASSERT_TRUE(claims.ok()) << c.what;
    EXPECT_EQ(claims->sub, "u") << c.what;
  }
}

TEST(Token, ProcessKeyIsDrawnOnceForAllThreads) {
  std::vector<std::thread> threads;
  std::vector<const TokenKey*> seen(8);
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = &token_secret(); });
  for (auto& t : threads) t.join();
  for (const TokenKey* k : seen) EXPECT_EQ(k, seen[0]);
  EXPECT_NE(*seen[0], TokenKey{});

  std::string token = create_token("root");
  auto claims = validate_token(token);
  ASSERT_TRUE(claims.ok());
  EXPECT_EQ(claims->sub, "root");
  // Another process (a restart) has another key.
  EXPECT_FALSE(validate_token(token, KeyOf(0), claims->exp).ok());
}

// PAM checks run in a helper program started under pam_wrapper, which has to
// be preloaded before the process starts. pam_wrapper keeps its scratch
// folders under fixed names in /tmp: each case runs in a /tmp of its own
// (the build's test launcher, scripts/private-tmp.sh).
class PamCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getenv("VORN_PRIVATE_TMP") == nullptr)
      GTEST_SKIP() << "pam_wrapper needs a private /tmp (a mount namespace, as root)";
  }
  static void SetUpTestSuite() {
    dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     ("webterm-pam-" + std::to_string(getpid())));
    std::filesystem::create_directories(*dir_ / "services");
    std::string probe = PAM_PROBE_MODULE;
    std::string log = " log";
    std::filesystem::create_directories(*dir_ / "meet");
    // pam_matrix only reads the user item, so the probe asks for the name
    // first, with echo, as a login prompt would.
    struct {
      std::string service, auth_before, account_before;
    } stacks[] = {
        {"matrix", probe + " getuser", ""},
        {"counted", probe + " getuser", probe + log},
        // Info and error texts on the way (pam_wrapper's own pam_chatty
        // never frees the answers it gets, which the sanitizer reports).
        {"chatty", probe + " getuser texts", ""},
        {"radio", probe + log + " getuser radio", ""},
        {"meet", probe + " getuser meet=" + (*dir_ / "meet").string(), ""},
        {"faildelay", probe + " getuser faildelay=" + std::to_string(kFailDelayMs), ""},
    };
    for (const auto& s : stacks) {
      // pam_matrix looks at the first line of a user only: one file per service.
      std::string users = "alice:secret:" + s.service + "\n";
      if (s.service == "matrix") users += "bob:b&+#%pw:matrix\n";
      Write("passdb-" + s.service, users);
      std::string matrix = std::string(PAM_WRAPPER_MODULE_DIR) + "/pam_matrix.so passdb=" +
                           (*dir_ / ("passdb-" + s.service)).string();
      std::string text = "auth required " + s.auth_before + "\nauth required " + matrix + "\n";
      if (!s.account_before.empty()) text += "account required " + s.account_before + "\n";
      Write("services/" + s.service, text + "account required " + matrix + "\n");
    }
    Write("services/other", "auth required pam_deny.so\naccount required pam_deny.so\n");
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }
  static void Write(const std::string& name, const std::string& text) {
    std::ofstream(*dir_ / name) << text;
  }
  // What the probe module logged during the last check.
  static std::string Calls() {
    std::ifstream in(*dir_ / "calls");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Output of the helper: one "true"/"false" line per user/password pair
  // (with --threads, each followed by its time in milliseconds). A start
  // that lost pam_wrapper's race for its scratch folder is retried.
  static std::string Check(std::vector<std::string> args) {
    std::vector<std::string> argv = {
        "sh", "-c", "exec \"$@\" 2>&1", "sh", "env",
        std::string("LD_PRELOAD=") + PAM_WRAPPER_LIBRARY,
        "PAM_WRAPPER=1",
        "PAM_WRAPPER_SERVICE_DIR=" + (*dir_ / "services").string(),
        "PAM_PROBE_LOG=" + (*dir_ / "calls").string(),
        PAM_CHECK_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    for (int attempt = 0; attempt < 5; ++attempt) {
      // The call log holds the last attempt only.
      std::filesystem::remove(*dir_ / "calls");
      auto run = RunCapture(argv);
      EXPECT_TRUE(run.ok()) << (run.ok() ? "" : run.error());
      if (!run.ok()) return "";
      if (run->out.find("PWRAP_ERROR") != std::string::npos &&
          run->out.find("pwrap_init") != std::string::npos)
        continue;
      EXPECT_EQ(run->status, 0) << run->out;
      // Keep the answers, drop pam_wrapper's own notices.
      std::istringstream lines(run->out);
      std::string line, answers;
      while (std::getline(lines, line)) {
        std::string word = line.substr(0, line.find(' '));
        if (word == "true" || word == "false" || word == "none") answers += line + "\n";
      }
      return answers;
    }
    ADD_FAILURE() << "pam_wrapper did not start";
    return "";
  }
  static constexpr int kFailDelayMs = 3000;
  static std::filesystem::path* dir_;
};
std::filesystem::path* PamCheck::dir_ = nullptr;

TEST_F(PamCheck, AnswersFollowTheStack) {
  struct {
    std::vector<std::string> args;
    const char* answer;
  } cases[] = {
      {{"matrix", "alice", "secret"}, "true\n"},
      {{"matrix", "alice", "wrong"}, "false\n"},
      {{"matrix", "mallory", "secret"}, "false\n"},
      {{"matrix", "bob", "b&+#%pw"}, "true\n"},
      {{"matrix", "alice", "secre"}, "false\n"},
      // The user exists in the password file, but not for this service.
      {{"counted", "bob", "b&+#%pw"}, "false\n"},
      {{"no-such-service", "alice", "secret"}, "false\n"},
      {{"chatty", "alice", "secret"}, "true\n"},
      {{"chatty", "alice", "wrong"}, "false\n"},
  };
  for (const auto& c : cases) {
    std::string what = c.args[0] + " " + c.args[1] + " " + c.args[2];
    EXPECT_EQ(Check(c.args), c.answer) << what;
  }
}

TEST_F(PamCheck, AccountStepRunsAfterEveryAuthentication) {
  EXPECT_EQ(Check({"counted", "alice", "wrong"}), "false\n");
  EXPECT_EQ(Calls(), "account\n");
  EXPECT_EQ(Check({"counted", "alice", "secret"}), "true\n");
  EXPECT_EQ(Calls(), "account\n");
}

TEST_F(PamCheck, RadioQuestionIsAnsweredNo) {
  EXPECT_EQ(Check({"radio", "alice", "secret"}), "true\n");
  EXPECT_EQ(Calls(), "auth\nradio:no\n");
}

TEST_F(PamCheck, ChecksRunSideBySide) {
  // Each authentication waits until the other one is inside too; run one
  // after the other, both would fail.
  EXPECT_EQ(Check({"meet", "alice", "secret", "alice", "wrong"}), "true\nfalse\n");
}

TEST_F(PamCheck, FailureDelayIsWaitedButHoldsNoThread) {
  // One thread for both: the wrong password's delay must not keep the right
  // one waiting, and its own answer still comes after the delay (which
  // libpam varies by up to a half).
  std::istringstream out(
      Check({"--threads", "1", "faildelay", "alice", "wrong", "alice", "secret"}));
  std::string wrong, right;
  long wrong_ms = -1, right_ms = -1;
  out >> wrong >> wrong_ms >> right >> right_ms;
  ASSERT_EQ(wrong + " " + right, "false true") << out.str();
  EXPECT_GE(wrong_ms, kFailDelayMs / 2);
  EXPECT_LT(right_ms, wrong_ms);
  // A right password waits for no delay, though the module asked for one.
  EXPECT_LT(right_ms, kFailDelayMs / 2);
}

}  // namespace
}  // namespace vorn::webterm
