// The client against a TLS server whose certificate no trusted authority
// signed.

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "httplib.h"
#include "platform/http_client.h"
#include "platform/testing/httplib_server.h"
#include "platform/testing/request.h"

namespace platform {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Makes a P-256 key and a self-signed certificate in memory, serves them from an httplib TLS
// server on a loopback port, and sends it one POST through Client. The test then checks that Do
// returned an error and what its message says and leaves out. The deleters let unique_ptr free the
// OpenSSL objects on every return, a failed assertion included.
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct ExtDeleter {
  void operator()(X509_EXTENSION* ext) const { X509_EXTENSION_free(ext); }
};

// A certificate for 127.0.0.1, valid now and signed by its own key: only
// the missing trust can make a client refuse it.
std::unique_ptr<X509, CertDeleter> SelfSigned(EVP_PKEY* key) {
  std::unique_ptr<X509, CertDeleter> cert(X509_new());
  if (!cert) return cert;
  // Points into the certificate, which keeps ownership: entries added through it change the
  // subject in place, and it must not be freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  std::unique_ptr<X509_EXTENSION, ExtDeleter> alt_name(
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "IP:127.0.0.1"));
  // The chain stops at the first failure. Version is zero-based, so 2 means v3, which extensions
  // need. Signing comes last because the signature covers all the fields set before it; X509_sign
  // returns the signature's length, hence the test for > 0.
  bool ok = X509_set_version(cert.get(), 2) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600) != nullptr &&
            X509_set_pubkey(cert.get(), key) == 1 &&
            X509_NAME_add_entry_by_txt(
                name, "CN", MBSTRING_ASC,
                reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0) == 1 &&
            X509_set_issuer_name(cert.get(), name) == 1 && alt_name &&
            X509_add_ext(cert.get(), alt_name.get(), -1) == 1 &&
            X509_sign(cert.get(), key, EVP_sha256()) > 0;
  if (!ok) cert.reset();
  return cert;
}

TEST(ClientTLSTest, SelfSignedCertificateIsRefused) {
  test_support::WarmUpHttplibOnce();
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(EVP_EC_gen("P-256"));
  ASSERT_TRUE(key);
  std::unique_ptr<X509, CertDeleter> cert = SelfSigned(key.get());
  ASSERT_TRUE(cert);
  httplib::SSLServer server(cert.get(), key.get());
  ASSERT_TRUE(server.is_valid());
  std::atomic<bool> reached{false};
  server.Get("/hook", [&](const httplib::Request&, httplib::Response& res) {
    reached = true;
    res.set_content("ok", "text/plain");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  // The port is already bound, so the thread only has to accept. The wait below matters because
  // stop() does nothing to a server that is not yet running, and join() would then hang.
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();

  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/hook";
  Request req = test_support::MustRequest("POST", url, "{}");
  req.headers().Set("Authorization", "Bearer tok-secret");
  Response resp;
  Error err = Client().Do(req, &resp);
  // Stopped and joined before any assertion: an ASSERT that returned with the thread still
  // joinable would end the process.
  server.stop();
  serving.join();

  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), StartsWith("POST " + url + ": "));
  EXPECT_THAT(err.message(), HasSubstr("certificate"));
  EXPECT_THAT(err.message(), Not(HasSubstr("tok-secret")));
  EXPECT_FALSE(reached);
}

}  // namespace
}  // namespace platform
