// AgentClient over HTTPS against a local TLS server whose certificate is signed by a CA made for
// the test: trusted only when SSL_CERT_FILE points at that CA, and reused like plain connections.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "loopback_server.h"
#include "plotra/client.h"
#include "scoped_env.h"

namespace ovrin::plotra {
namespace {

using testing::LoopbackServer;
using testing::ServerOptions;
using ovrin::testing::ScopedEnv;

// A CA and a server certificate for 127.0.0.1 signed by it, made with the openssl tool in a
// temporary directory that is removed afterwards.
class TestPKI {
 public:
  TestPKI() {
    char pattern[] = "/tmp/plotra-tls-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    const std::string d = dir_.string();
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    ok_ = Run("openssl req -x509 " + ec + "-keyout " + d + "/ca.key -out " + d +
              "/ca.pem -days 2 -subj '/CN=plotra test CA'"
              " -addext basicConstraints=critical,CA:TRUE"
              " -addext keyUsage=critical,keyCertSign,cRLSign") &&
          Run("openssl req " + ec + "-keyout " + d + "/server.key -out " + d +
              "/server.csr -subj '/CN=127.0.0.1'") &&
          Run("printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nbasicConstraints=CA:FALSE\\n"
              "extendedKeyUsage=serverAuth\\n' > " + d + "/ext.cnf") &&
          Run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
              "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d +
              "/ext.cnf");
  }
  ~TestPKI() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  bool ok() const { return ok_; }
  std::string ca() const { return (dir_ / "ca.pem").string(); }
  // A certificate directory in OpenSSL's hashed layout holding the CA; "" when it cannot be made.
  std::string caDir() const {
    const std::string d = (dir_ / "cadir").string();
    if (!Run("mkdir -p " + d + " && cp " + ca() + " " + d + "/ && openssl rehash " + d)) return "";
    return d;
  }
  std::string cert() const { return (dir_ / "server.pem").string(); }
  std::string key() const { return (dir_ / "server.key").string(); }

 private:
  static bool Run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }

  std::filesystem::path dir_;
  bool ok_ = false;
};

// The client configuration the TLS tests use; its token is what the server must see.
pluginConfig TLSConfig(const std::string& base_url) {
  pluginConfig c;
  c.BaseURL = base_url;
  c.Token = "tls-token";
  c.Source = "agent";
  c.Operator = "ovrin";
  c.Timeout = 5;
  return c;
}

TEST(ClientTLSTest, TrustComesFromTheConfiguredCA) {
  TestPKI pki;
  ASSERT_TRUE(pki.ok()) << "could not make test certificates with the openssl tool";
  ServerOptions options;
  options.cert_file = pki.cert();
  options.key_file = pki.key();
  options.keep_alive_max = 100;
  LoopbackServer server(
      [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"success":true,"data":"secure"})", "application/json");
      },
      options);
  ASSERT_TRUE(server.ok());
  ASSERT_EQ(server.url().rfind("https://127.0.0.1:", 0), 0u);
  ScopedEnv no_dir("SSL_CERT_DIR", std::nullopt);

  auto untrusted = [&] {
    ScopedEnv system_store("SSL_CERT_FILE", std::nullopt);
    auto got = NewAgentClient(TLSConfig(server.url()))->SystemOverview();
    ASSERT_FALSE(got.ok()) << "an unknown CA was trusted";
    const auto* e = got.error().detail<AgentSDKError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->StatusCode, 0);
    EXPECT_EQ(e->Message.rfind("network error: ", 0), 0u) << e->Message;
    EXPECT_NE(e->Message.find("certificate"), std::string::npos) << e->Message;
  };
  untrusted();
  EXPECT_TRUE(server.seen().empty());

  {
    ScopedEnv test_ca("SSL_CERT_FILE", pki.ca());
    for (int i = 0; i < 2; ++i) {  // two clients, one TLS connection
      auto got = NewAgentClient(TLSConfig(server.url()))->SystemOverview();
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, json::Value("secure"));
    }
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].remote_port, seen[1].remote_port) << "the TLS connection was not reused";
    EXPECT_EQ(seen[0].headers.find("X-Agent-Token")->second, "tls-token");
  }

  // A verified connection sitting in the pool must not serve a client that trusts less.
  untrusted();
  EXPECT_EQ(server.seen().size(), 2u);
}

// A SSL_CERT_FILE that cannot be read is passed over: the directory, and without one the default
// store, decide as if it were not set.
TEST(ClientTLSTest, UnreadableCertFileFallsBackToTheDirectoryAndTheStore) {
  TestPKI pki;
  ASSERT_TRUE(pki.ok()) << "could not make test certificates with the openssl tool";
  const std::string ca_dir = pki.caDir();
  ASSERT_FALSE(ca_dir.empty()) << "could not make a hashed certificate directory";
  ServerOptions options;
  options.cert_file = pki.cert();
  options.key_file = pki.key();
  LoopbackServer server(
      [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"success":true,"data":"secure"})", "application/json");
      },
      options);
  ASSERT_TRUE(server.ok());
  ScopedEnv missing_file("SSL_CERT_FILE", "/nonexistent/plotra-ca.pem");
  {
    ScopedEnv dir("SSL_CERT_DIR", ca_dir);
    auto got = NewAgentClient(TLSConfig(server.url()))->SystemOverview();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, json::Value("secure"));
  }
  {
    ScopedEnv no_dir("SSL_CERT_DIR", std::nullopt);
    auto got = NewAgentClient(TLSConfig(server.url()))->SystemOverview();
    ASSERT_FALSE(got.ok()) << "the default store trusted the test CA";
    EXPECT_NE(got.error().message().find("certificate"), std::string::npos)
        << got.error().message();
    EXPECT_EQ(got.error().message().find("setting certificate file"), std::string::npos)
        << got.error().message();
  }
}

// A redirect from https to plain http is refused: nothing, the token least of all, goes out in
// the clear.
TEST(ClientTLSTest, RedirectFromHttpsToHttpIsRefused) {
  TestPKI pki;
  ASSERT_TRUE(pki.ok()) << "could not make test certificates with the openssl tool";
  LoopbackServer plain([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"success":true,"data":"clear"})", "application/json");
  });
  ASSERT_TRUE(plain.ok());
  ServerOptions options;
  options.cert_file = pki.cert();
  options.key_file = pki.key();
  LoopbackServer secure(
      [&plain](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(plain.url() + "/v1/agent/system/overview", 302);
      },
      options);
  ASSERT_TRUE(secure.ok());
  ScopedEnv test_ca("SSL_CERT_FILE", pki.ca());
  ScopedEnv no_dir("SSL_CERT_DIR", std::nullopt);

  auto got = NewAgentClient(TLSConfig(secure.url()))->SystemOverview();
  ASSERT_FALSE(got.ok());
  const auto* e = got.error().detail<AgentSDKError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Message, "network error: refused redirect from https to http: " + plain.url() +
                            "/v1/agent/system/overview");
  EXPECT_EQ(e->StatusCode, 0);
  EXPECT_TRUE(e->Response.is_null());
  EXPECT_EQ(secure.seen().size(), 1u);
  EXPECT_TRUE(plain.seen().empty());
}

}  // namespace
}  // namespace ovrin::plotra
