// The TLS session on Linux: the system's OpenSSL. The socket's own send and
// receive carry the records (a BIO of ours over the Transport), so the waits,
// the deadline and the error codes stay the socket's. The certificate check is
// OpenSSL's chain verification with the host (or IP address) set, the system's
// trust (SSL_CERT_FILE / SSL_CERT_DIR work) or only the studio's CA file, and
// a stapled OCSP answer that says "revoked" refuses the certificate.
#include "platform/Tls.h"

#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>

#include "platform/Socket.h"

namespace platform::tls {
namespace {

using Clock = std::chrono::steady_clock;

// One client context per trust source, made once and shared by every session
// (loading the system's bundle for every connection would cost more than the
// handshake). The key names the trust: the CA file, or the system's paths as
// the environment points them out.
struct ContextCache {
  std::mutex Mutex;
  std::map<std::string, SSL_CTX*> Contexts;  // kept for the life of the process
};

std::string EnvOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

int VerifyCallback(int ok, X509_STORE_CTX* store);
int OcspCallback(SSL* ssl, void* arg);

// Nullptr when the CA file cannot be read.
SSL_CTX* ContextFor(const std::string& caFile) {
  // Never destroyed: sessions may still be ending on other threads at exit.
  static ContextCache& cache = *new ContextCache;
  const std::string key = caFile.empty() ? "system|" + EnvOr("SSL_CERT_FILE") + "|" + EnvOr("SSL_CERT_DIR")
                                         : "file|" + caFile;
  std::lock_guard<std::mutex> lock(cache.Mutex);
  auto found = cache.Contexts.find(key);
  if (found != cache.Contexts.end()) return found->second;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, VerifyCallback);
  SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
  // Whole records read at once: fewer receives on a long body.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_tlsext_status_cb(ctx, OcspCallback);
  bool trusted = caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx) == 1
                                : SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) == 1;
  if (!trusted && !caFile.empty()) {
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return nullptr;
  }
  ERR_clear_error();
  cache.Contexts.emplace(key, ctx);
  return ctx;
}

// "2024-01-31" for a certificate time.
std::string DateText(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return "an unknown date";
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

// The DNS names and IP addresses a certificate is for, "a.example, 10.0.0.1";
// its common name when it names nothing else.
std::string NamesOf(X509* cert) {
  std::string names;
  auto add = [&](const std::string& n) { names += (names.empty() ? "" : ", ") + n; };
  auto* list = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (list) {
    for (int i = 0; i < sk_GENERAL_NAME_num(list); ++i) {
      const GENERAL_NAME* n = sk_GENERAL_NAME_value(list, i);
      if (n->type == GEN_DNS) {
        const ASN1_STRING* s = n->d.dNSName;
        add(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s)));
      } else if (n->type == GEN_IPADD) {
        const ASN1_STRING* s = n->d.iPAddress;
        char text[INET6_ADDRSTRLEN] = "";
        int family = ASN1_STRING_length(s) == 4 ? AF_INET : ASN1_STRING_length(s) == 16 ? AF_INET6 : 0;
        if (family && inet_ntop(family, ASN1_STRING_get0_data(s), text, sizeof text)) add(text);
      }
    }
    GENERAL_NAMES_free(list);
  }
  if (names.empty()) {
    char cn[256] = "";
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn) > 0) add(cn);
  }
  return names.empty() ? "no names" : names;
}

class OpenSSLSession;
int SessionIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

class OpenSSLSession final : public Session {
 public:
  explicit OpenSSLSession(Transport transport) : transport_(std::move(transport)) {}
  ~OpenSSLSession() override {
    if (ssl_) SSL_free(ssl_);  // frees the BIO with it
  }

  int Handshake(const std::string& serverName, int timeoutMs) override;
  int Send(const char* data, std::size_t count) override;
  int Recv(char* data, std::size_t count, int timeoutMs, std::size_t* received) override;
  bool Pending() const override { return ssl_ && SSL_has_pending(ssl_) == 1; }
  const std::string& Failure() const override { return failure_; }

  // The first problem the chain check met, recorded by VerifyCallback.
  void NoteVerifyError(int error, X509* cert) {
    if (verifyError_ != X509_V_OK) return;
    verifyError_ = error;
    if (cert) {
      if (error == X509_V_ERR_HOSTNAME_MISMATCH || error == X509_V_ERR_IP_ADDRESS_MISMATCH)
        verifyDetail_ = NamesOf(cert);
      if (error == X509_V_ERR_CERT_HAS_EXPIRED) verifyDetail_ = DateText(X509_get0_notAfter(cert));
      if (error == X509_V_ERR_CERT_NOT_YET_VALID) verifyDetail_ = DateText(X509_get0_notBefore(cert));
    }
  }
  void NoteRevoked() { revoked_ = true; }

  // The BIO's two calls.
  int BioRead(char* data, int count);
  int BioWrite(const char* data, int count);

 private:
  int WaitLeft() const {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until_ - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, std::numeric_limits<int>::max()));
  }
  // The code for an SSL call that returned r <= 0.
  int ErrorOf(int r);
  std::string HandshakeFailure();

  Transport transport_;
  SSL* ssl_ = nullptr;
  Clock::time_point until_;
  int ioError_ = kSocketNoError;  // the transport's code behind a failed BIO call
  int verifyError_ = X509_V_OK;
  std::string verifyDetail_;
  bool revoked_ = false;
  std::string failure_;
};

int VerifyCallback(int ok, X509_STORE_CTX* store) {
  if (ok) return ok;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* session = ssl ? static_cast<OpenSSLSession*>(SSL_get_ex_data(ssl, SessionIndex())) : nullptr;
  if (session) session->NoteVerifyError(X509_STORE_CTX_get_error(store), X509_STORE_CTX_get_current_cert(store));
  return ok;
}

// A stapled OCSP answer: a verified one that says "revoked" ends the
// handshake; none, or one we cannot use, is no failure.
int OcspCallback(SSL* ssl, void*) {
  const unsigned char* p = nullptr;
  long length = SSL_get_tlsext_status_ocsp_resp(ssl, &p);
  if (!p || length <= 0) return 1;
  OCSP_RESPONSE* response = d2i_OCSP_RESPONSE(nullptr, &p, length);
  if (!response) return 1;
  int result = 1;
  OCSP_BASICRESP* basic = nullptr;
  X509* leaf = SSL_get0_peer_certificate(ssl);
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  X509_STORE* store = SSL_CTX_get_cert_store(SSL_get_SSL_CTX(ssl));
  if (OCSP_response_status(response) == OCSP_RESPONSE_STATUS_SUCCESSFUL &&
      (basic = OCSP_response_get1_basic(response)) != nullptr && leaf && chain &&
      OCSP_basic_verify(basic, chain, store, 0) == 1) {
    X509* issuer = nullptr;
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      X509* candidate = sk_X509_value(chain, i);
      if (X509_check_issued(candidate, leaf) == X509_V_OK) issuer = candidate;
    }
    OCSP_CERTID* id = issuer ? OCSP_cert_to_id(nullptr, leaf, issuer) : nullptr;
    int status = -1, reason = 0;
    if (id && OCSP_resp_find_status(basic, id, &status, &reason, nullptr, nullptr, nullptr) == 1 &&
        status == V_OCSP_CERTSTATUS_REVOKED) {
      auto* session = static_cast<OpenSSLSession*>(SSL_get_ex_data(ssl, SessionIndex()));
      if (session) session->NoteRevoked();
      result = 0;
    }
    OCSP_CERTID_free(id);
  }
  OCSP_BASICRESP_free(basic);
  OCSP_RESPONSE_free(response);
  ERR_clear_error();
  return result;
}

BIO_METHOD* SocketBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velmoran socket");
    BIO_meth_set_create(m, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    BIO_meth_set_read(m, [](BIO* b, char* data, int count) {
      return static_cast<OpenSSLSession*>(BIO_get_data(b))->BioRead(data, count);
    });
    BIO_meth_set_write(m, [](BIO* b, const char* data, int count) {
      return static_cast<OpenSSLSession*>(BIO_get_data(b))->BioWrite(data, count);
    });
    BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
    return m;
  }();
  return method;
}

int OpenSSLSession::BioRead(char* data, int count) {
  BIO* bio = SSL_get_rbio(ssl_);
  BIO_clear_retry_flags(bio);
  std::size_t got = 0;
  const int err = transport_.Recv(data, static_cast<std::size_t>(count), WaitLeft(), &got);
  if (got > 0) return static_cast<int>(got);
  ioError_ = err != kSocketNoError ? err : kSocketTimedOut;
  if (ioError_ == kSocketTimedOut) BIO_set_retry_read(bio);
  return -1;
}

int OpenSSLSession::BioWrite(const char* data, int count) {
  BIO_clear_retry_flags(SSL_get_wbio(ssl_));
  const int err = transport_.Send(data, static_cast<std::size_t>(count));
  if (err == kSocketNoError) return count;
  ioError_ = err;
  return -1;
}

int OpenSSLSession::ErrorOf(int r) {
  const int e = SSL_get_error(ssl_, r);
  if (e == SSL_ERROR_ZERO_RETURN) return kSocketConnectionReset;
  if (ioError_ != kSocketNoError) return ioError_;
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return kSocketTimedOut;
  // A broken record or the peer's close without its TLS close message: the
  // connection ends here.
  ERR_clear_error();
  return kSocketConnectionReset;
}

std::string OpenSSLSession::HandshakeFailure() {
  if (revoked_) return reason::Revoked();
  switch (verifyError_) {
    case X509_V_OK: break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return reason::OtherNames(verifyDetail_);
    case X509_V_ERR_CERT_HAS_EXPIRED: return reason::Expired(verifyDetail_);
    case X509_V_ERR_CERT_NOT_YET_VALID: return reason::NotYetValid(verifyDetail_);
    case X509_V_ERR_CERT_REVOKED: return reason::Revoked();
    default: return reason::NotTrusted();
  }
  const unsigned long e = ERR_peek_last_error();
  if (ERR_GET_LIB(e) == ERR_LIB_SSL) {
    switch (ERR_GET_REASON(e)) {
      case SSL_R_UNSUPPORTED_PROTOCOL:
      case SSL_R_NO_PROTOCOLS_AVAILABLE:
      case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
      case SSL_R_WRONG_SSL_VERSION:
      case SSL_R_UNKNOWN_PROTOCOL: return reason::NoProtocol();
      default: break;
    }
  }
  if (ioError_ != kSocketNoError) return "";  // the socket's own reason
  char text[256] = "";
  ERR_error_string_n(e, text, sizeof text);
  const char* r = ERR_reason_error_string(e);
  return std::string("the secure handshake failed (") + (r ? r : text) + ")";
}

int OpenSSLSession::Handshake(const std::string& serverName, int timeoutMs) {
  until_ = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  ERR_clear_error();
  const std::string caFile = CAFile();
  SSL_CTX* ctx = ContextFor(caFile);
  if (!ctx) {
    failure_ = caFile.empty() ? "the system's TLS library cannot be used" : reason::NoCAFile(caFile);
    return kSocketTLSFailed;
  }
  ssl_ = SSL_new(ctx);
  BIO* bio = ssl_ ? BIO_new(SocketBioMethod()) : nullptr;
  if (!bio) {
    failure_ = "the system's TLS library cannot be used";
    return kSocketTLSFailed;
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_ex_data(ssl_, SessionIndex(), this);

  unsigned char ip[16];
  const bool isIP = inet_pton(AF_INET, serverName.c_str(), ip) == 1 || inet_pton(AF_INET6, serverName.c_str(), ip) == 1;
  if (isIP) {
    // An address is checked against the certificate's IP entries; no name
    // indication (it carries host names only).
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), serverName.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, serverName.c_str());
    SSL_set1_host(ssl_, serverName.c_str());
  }
  SSL_set_tlsext_status_type(ssl_, TLSEXT_STATUSTYPE_ocsp);

  const int r = SSL_connect(ssl_);
  if (r == 1) return kSocketNoError;
  failure_ = HandshakeFailure();  // before ErrorOf, which empties OpenSSL's error queue
  const int code = ErrorOf(r);
  ERR_clear_error();
  // The socket's own code for a time-out or a close during the handshake
  // (the caller still reports TLS failed, with the socket's words).
  if (failure_.empty()) failure_ = "the secure handshake failed (" + SocketErrorText(code) + ")";
  return kSocketTLSFailed;
}

int OpenSSLSession::Send(const char* data, std::size_t count) {
  ioError_ = kSocketNoError;
  until_ = Clock::time_point::max();
  while (count > 0) {
    const int piece = static_cast<int>(std::min<std::size_t>(count, 1 << 30));
    const int r = SSL_write(ssl_, data, piece);
    if (r <= 0) return ErrorOf(r);
    data += r;
    count -= static_cast<std::size_t>(r);
  }
  return kSocketNoError;
}

int OpenSSLSession::Recv(char* data, std::size_t count, int timeoutMs, std::size_t* received) {
  *received = 0;
  ioError_ = kSocketNoError;
  until_ = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  const int r = SSL_read(ssl_, data, static_cast<int>(std::min<std::size_t>(count, 1 << 30)));
  if (r > 0) {
    *received = static_cast<std::size_t>(r);
    return kSocketNoError;
  }
  return ErrorOf(r);
}

}  // namespace

std::unique_ptr<Session> NewSession(Transport transport) {
  return std::make_unique<OpenSSLSession>(std::move(transport));
}

}  // namespace platform::tls
