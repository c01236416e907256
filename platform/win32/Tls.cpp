// The TLS session on Windows: Schannel (SSPI), with the certificate checked by
// our own code rather than Schannel's automatic check (which Wine's Schannel
// passes for an untrusted CA or a wrong name): the chain is built with
// CertGetCertificateChain (on an engine whose only roots are the studio's CA
// file, when one is set) and judged by CertVerifyCertificateChainPolicy
// (CERT_CHAIN_POLICY_SSL) for the server's name. Revocation is looked at in
// the chain's status: "revoked" refuses the certificate, "offline" or
// "unknown" does not.
//
// Records: the socket's receive fills a ciphertext buffer that DecryptMessage
// works on in place; an incomplete record (SEC_E_INCOMPLETE_MESSAGE) waits for
// more, the bytes after a record (SECBUFFER_EXTRA) are kept for the next one,
// and SEC_I_RENEGOTIATE (how TLS 1.3 session tickets and key updates arrive)
// continues the handshake with them.
#include "platform/win32/WinApi.h"

#define SECURITY_WIN32
// SCH_CREDENTIALS and TLS_PARAMETERS (TLS 1.3 on Windows 10 1809 and later).
#define SCHANNEL_USE_BLACKLISTS
#include <subauth.h>
#include <schannel.h>
#include <security.h>
#include <sspi.h>
#include <wincrypt.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <cstring>
#include <vector>

#include "platform/Socket.h"
#include "platform/Tls.h"

namespace platform::tls {
namespace {

using Clock = std::chrono::steady_clock;

#ifndef SECURITY_FLAG_IGNORE_REVOCATION
#define SECURITY_FLAG_IGNORE_REVOCATION 0x00000080
#endif

std::wstring Wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string Narrow(const wchar_t* w) {
  if (!w || !*w) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

// "2024-01-31" for a certificate time.
std::string DateText(const FILETIME& t) {
  SYSTEMTIME st{};
  if (!FileTimeToSystemTime(&t, &st)) return "an unknown date";
  char text[16];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u", st.wYear, st.wMonth, st.wDay);
  return text;
}

// The DNS names and IP addresses the certificate is for.
std::string NamesOf(PCCERT_CONTEXT cert) {
  std::string names;
  auto add = [&](const std::string& n) { names += (names.empty() ? "" : ", ") + n; };
  PCERT_EXTENSION ext = CertFindExtension(szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension,
                                          cert->pCertInfo->rgExtension);
  CERT_ALT_NAME_INFO* info = nullptr;
  DWORD size = 0;
  if (ext && CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData, ext->Value.cbData,
                                 CRYPT_DECODE_ALLOC_FLAG, nullptr, &info, &size)) {
    for (DWORD i = 0; i < info->cAltEntry; ++i) {
      const CERT_ALT_NAME_ENTRY& e = info->rgAltEntry[i];
      if (e.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME) {
        add(Narrow(e.pwszDNSName));
      } else if (e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && e.IPAddress.cbData == 4) {
        const BYTE* b = e.IPAddress.pbData;
        add(DecimalText(b[0]) + "." + DecimalText(b[1]) + "." + DecimalText(b[2]) + "." + DecimalText(b[3]));
      } else if (e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && e.IPAddress.cbData == 16) {
        char text[64] = "";
        inet_ntop(AF_INET6, e.IPAddress.pbData, text, sizeof text);
        add(text);
      }
    }
    LocalFree(info);
  }
  if (names.empty()) {
    wchar_t cn[256] = L"";
    if (CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_COMMON_NAME), cn, 256) > 1)
      add(Narrow(cn));
  }
  return names.empty() ? "no names" : names;
}

// True when the certificate lists the address among its IP entries (the
// SSL policy of some systems, Wine's among them, compares names only).
bool HasIPAddress(PCCERT_CONTEXT cert, const std::string& address) {
  unsigned char wanted[16];
  DWORD size = 0;
  if (inet_pton(AF_INET, address.c_str(), wanted) == 1)
    size = 4;
  else if (inet_pton(AF_INET6, address.c_str(), wanted) == 1)
    size = 16;
  else
    return false;
  PCERT_EXTENSION ext = CertFindExtension(szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension,
                                          cert->pCertInfo->rgExtension);
  CERT_ALT_NAME_INFO* info = nullptr;
  DWORD infoSize = 0;
  bool found = false;
  if (ext && CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData, ext->Value.cbData,
                                 CRYPT_DECODE_ALLOC_FLAG, nullptr, &info, &infoSize)) {
    for (DWORD i = 0; i < info->cAltEntry; ++i) {
      const CERT_ALT_NAME_ENTRY& e = info->rgAltEntry[i];
      if (e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && e.IPAddress.cbData == size &&
          std::memcmp(e.IPAddress.pbData, wanted, size) == 0)
        found = true;
    }
    LocalFree(info);
  }
  return found;
}

// The Windows 7 layout of CERT_CHAIN_ENGINE_CONFIG (up to hExclusiveTrustedPeople):
// Wine refuses the larger one of newer headers with E_INVALIDARG.
struct ChainEngineConfig7 {
  DWORD cbSize;
  HCERTSTORE hRestrictedRoot;
  HCERTSTORE hRestrictedTrust;
  HCERTSTORE hRestrictedOther;
  DWORD cAdditionalStore;
  HCERTSTORE* rghAdditionalStore;
  DWORD dwFlags;
  DWORD dwUrlRetrievalTimeout;
  DWORD MaximumCachedCertificates;
  DWORD CycleDetectionModulus;
  HCERTSTORE hExclusiveRoot;
  HCERTSTORE hExclusiveTrustedPeople;
};

// The certificates of a PEM file in a memory store; nullptr when the file
// cannot be read or holds none.
HCERTSTORE LoadPemStore(const std::string& path) {
  HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  std::string text;
  char piece[4096];
  DWORD got = 0;
  while (ReadFile(file, piece, sizeof piece, &got, nullptr) && got > 0 && text.size() < (16u << 20))
    text.append(piece, got);
  CloseHandle(file);
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (!store) return nullptr;
  int added = 0;
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  for (std::size_t at = text.find(begin); at != std::string::npos; at = text.find(begin, at + 1)) {
    std::size_t stop = text.find(end, at);
    if (stop == std::string::npos) break;
    const std::string block = text.substr(at, stop + end.size() - at);
    DWORD size = 0;
    if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                              &size, nullptr, nullptr))
      continue;
    std::vector<BYTE> der(size);
    if (CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                             &size, nullptr, nullptr) &&
        CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_ALWAYS, nullptr))
      ++added;
  }
  if (added == 0) {
    CertCloseStore(store, 0);
    return nullptr;
  }
  return store;
}

class SchannelSession final : public Session {
 public:
  explicit SchannelSession(Transport transport) : transport_(std::move(transport)) {}
  ~SchannelSession() override {
    if (haveContext_) DeleteSecurityContext(&context_);
    if (haveCredentials_) FreeCredentialsHandle(&credentials_);
  }

  int Handshake(const std::string& serverName, int timeoutMs) override;
  int Send(const char* data, std::size_t count) override;
  int Recv(char* data, std::size_t count, int timeoutMs, std::size_t* received) override;
  bool Pending() const override { return plainBegin_ < plain_.size() || inLength_ > 0; }
  const std::string& Failure() const override { return failure_; }

 private:
  int WaitLeft() const {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until_ - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, std::numeric_limits<int>::max()));
  }
  bool AcquireCredentials();
  // Receives more ciphertext behind what is held.
  int ReceiveMore();
  // The handshake's token exchange, from the bytes held in in_ (and more
  // received as needed) until SEC_E_OK; the SSPI status.
  SECURITY_STATUS ContinueHandshake(bool haveInput);
  std::string CheckCertificate();
  std::string StatusFailure(SECURITY_STATUS status);

  Transport transport_;
  CredHandle credentials_{};
  bool haveCredentials_ = false;
  CtxtHandle context_{};
  bool haveContext_ = false;
  std::wstring server_;
  std::string serverName_;
  SecPkgContext_StreamSizes sizes_{};
  std::vector<char> in_ = std::vector<char>(32 * 1024);  // ciphertext received, not yet decrypted
  std::size_t inLength_ = 0;
  std::vector<char> plain_;  // decrypted, not yet returned: plain_[plainBegin_, end)
  std::size_t plainBegin_ = 0;
  int ioError_ = kSocketNoError;
  Clock::time_point until_;
  std::string failure_;
};

constexpr DWORD kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR;

bool SchannelSession::AcquireCredentials() {
  // TLS 1.2 and 1.3 where the system has SCH_CREDENTIALS (Windows 10 1809 and
  // later); TLS 1.2 through the older SCHANNEL_CRED elsewhere. Either way the
  // certificate is left to our own check.
  const DWORD flags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
  TLS_PARAMETERS parameters{};
  parameters.grbitDisabledProtocols = static_cast<DWORD>(~(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT));
  SCH_CREDENTIALS modern{};
  modern.dwVersion = SCH_CREDENTIALS_VERSION;
  modern.dwFlags = flags;
  modern.cTlsParameters = 1;
  modern.pTlsParameters = &parameters;
  TimeStamp expiry;
  SECURITY_STATUS status = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                                     nullptr, &modern, nullptr, nullptr, &credentials_, &expiry);
  if (status != SEC_E_OK) {
    SCHANNEL_CRED older{};
    older.dwVersion = SCHANNEL_CRED_VERSION;
    older.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    older.dwFlags = flags;
    status = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr,
                                       &older, nullptr, nullptr, &credentials_, &expiry);
  }
  haveCredentials_ = status == SEC_E_OK;
  return haveCredentials_;
}

int SchannelSession::ReceiveMore() {
  if (inLength_ == in_.size()) in_.resize(in_.size() * 2);
  std::size_t got = 0;
  const int err = transport_.Recv(in_.data() + inLength_, in_.size() - inLength_, WaitLeft(), &got);
  inLength_ += got;
  if (got > 0) return kSocketNoError;
  return err != kSocketNoError ? err : kSocketTimedOut;
}

SECURITY_STATUS SchannelSession::ContinueHandshake(bool haveInput) {
  SECURITY_STATUS status = SEC_I_CONTINUE_NEEDED;
  for (;;) {
    if (!haveInput) {
      ioError_ = ReceiveMore();
      if (ioError_ != kSocketNoError) return SEC_E_INTERNAL_ERROR;
    }
    haveInput = false;
    SecBuffer inBuffers[2] = {{static_cast<unsigned long>(inLength_), SECBUFFER_TOKEN, in_.data()},
                              {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 2, inBuffers};
    SecBuffer outBuffers[1] = {{0, SECBUFFER_TOKEN, nullptr}};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, outBuffers};
    ULONG attributes = 0;
    status = InitializeSecurityContextW(&credentials_, &context_, server_.data(), kContextFlags, 0, 0, &inDesc, 0,
                                        nullptr, &outDesc, &attributes, nullptr);
    if (status == SEC_E_INCOMPLETE_MESSAGE) continue;  // the same bytes and more
    if (outBuffers[0].cbBuffer > 0 && outBuffers[0].pvBuffer) {
      // Also an alert for a failure, when Schannel made one.
      const int err = transport_.Send(static_cast<const char*>(outBuffers[0].pvBuffer), outBuffers[0].cbBuffer);
      FreeContextBuffer(outBuffers[0].pvBuffer);
      if (err != kSocketNoError && !FAILED(status)) {
        ioError_ = err;
        return SEC_E_INTERNAL_ERROR;
      }
    }
    if (inBuffers[1].BufferType == SECBUFFER_EXTRA && inBuffers[1].cbBuffer > 0) {
      std::memmove(in_.data(), in_.data() + inLength_ - inBuffers[1].cbBuffer, inBuffers[1].cbBuffer);
      inLength_ = inBuffers[1].cbBuffer;
      haveInput = true;
    } else {
      inLength_ = 0;
    }
    if (status == SEC_I_INCOMPLETE_CREDENTIALS) {
      // The server asks for a client certificate; we have none to give.
      status = SEC_I_CONTINUE_NEEDED;
      haveInput = inLength_ > 0;
      continue;
    }
    if (status == SEC_E_OK || FAILED(status)) return status;
    // SEC_I_CONTINUE_NEEDED: the server's next flight (unless already held).
  }
}

std::string SchannelSession::StatusFailure(SECURITY_STATUS status) {
  switch (status) {
    case SEC_E_UNSUPPORTED_FUNCTION:
    case SEC_E_ALGORITHM_MISMATCH: return reason::NoProtocol();
    default: break;
  }
  return "the secure handshake failed (" + win32::SystemErrorText(static_cast<DWORD>(status)) + ")";
}

std::string SchannelSession::CheckCertificate() {
  PCCERT_CONTEXT cert = nullptr;
  if (QueryContextAttributesW(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert) != SEC_E_OK || !cert)
    return reason::NotTrusted();

  HCERTCHAINENGINE engine = nullptr;  // the system's trust
  HCERTSTORE roots = nullptr;
  const std::string caFile = CAFile();
  if (!caFile.empty()) {
    roots = LoadPemStore(caFile);
    if (!roots) {
      CertFreeCertificateContext(cert);
      return reason::NoCAFile(caFile);
    }
    ChainEngineConfig7 config{};
    config.cbSize = sizeof config;
    config.hExclusiveRoot = roots;
    if (!CertCreateCertificateChainEngine(reinterpret_cast<PCERT_CHAIN_ENGINE_CONFIG>(&config), &engine)) {
      CertCloseStore(roots, 0);
      CertFreeCertificateContext(cert);
      return "the CA file " + caFile + " cannot be used (" + win32::SystemErrorText(GetLastError()) + ")";
    }
  }

  LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH), const_cast<LPSTR>(szOID_SERVER_GATED_CRYPTO),
                    const_cast<LPSTR>(szOID_SGC_NETSCAPE)};
  CERT_CHAIN_PARA chainPara{};
  chainPara.cbSize = sizeof chainPara;
  chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
  chainPara.RequestedUsage.Usage.cUsageIdentifier = 3;
  chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  std::string failure;
  // Trust, name and dates from a chain built without revocation checking, so
  // that an unreachable revocation server cannot change the answer; a second
  // chain below asks only whether a certificate is known to be revoked.
  if (!CertGetCertificateChain(engine, cert, nullptr, cert->hCertStore, &chainPara, 0, nullptr, &chain)) {
    failure = reason::NotTrusted();
  } else {
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA extra{};
    extra.cbSize = sizeof extra;
    extra.dwAuthType = AUTHTYPE_SERVER;
    extra.fdwChecks = SECURITY_FLAG_IGNORE_REVOCATION;
    // An IP address is matched against the certificate's IP entries below, by
    // our own code; a name by the policy.
    unsigned char ip[16];
    const bool isIP = inet_pton(AF_INET, serverName_.c_str(), ip) == 1 ||
                      inet_pton(AF_INET6, serverName_.c_str(), ip) == 1;
    extra.pwszServerName = isIP ? nullptr : server_.data();
    CERT_CHAIN_POLICY_PARA policyPara{};
    policyPara.cbSize = sizeof policyPara;
    policyPara.dwFlags = CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS;
    policyPara.pvExtraPolicyPara = &extra;
    CERT_CHAIN_POLICY_STATUS policy{};
    policy.cbSize = sizeof policy;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policyPara, &policy)) {
      failure = reason::NotTrusted();
    } else {
      switch (static_cast<HRESULT>(policy.dwError)) {
        case S_OK: break;
        case CERT_E_CN_NO_MATCH: failure = reason::OtherNames(NamesOf(cert)); break;
        case CERT_E_EXPIRED: {
          // The element out of its time: the leaf, or a CA above it.
          FILETIME notAfter = cert->pCertInfo->NotAfter;
          const CERT_SIMPLE_CHAIN* simple = chain->cChain > 0 ? chain->rgpChain[0] : nullptr;
          for (DWORD i = 0; simple && i < simple->cElement; ++i) {
            if (simple->rgpElement[i]->TrustStatus.dwErrorStatus & CERT_TRUST_IS_NOT_TIME_VALID) {
              notAfter = simple->rgpElement[i]->pCertContext->pCertInfo->NotAfter;
              break;
            }
          }
          FILETIME now;
          GetSystemTimeAsFileTime(&now);
          failure = CompareFileTime(&now, &notAfter) > 0 ? reason::Expired(DateText(notAfter))
                                                         : reason::NotYetValid(DateText(cert->pCertInfo->NotBefore));
          break;
        }
        case CRYPT_E_REVOKED: failure = reason::Revoked(); break;
        default: failure = reason::NotTrusted(); break;
      }
      // The chain's own status too: some policies (Wine's) pass a chain that
      // never reached a root.
      constexpr DWORD kUntrusted = CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_UNTRUSTED_ROOT |
                                   CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_IS_CYCLIC |
                                   CERT_TRUST_IS_EXPLICIT_DISTRUST | CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
      if (failure.empty() && (chain->TrustStatus.dwErrorStatus & kUntrusted)) failure = reason::NotTrusted();
      if (failure.empty() && isIP && !HasIPAddress(cert, serverName_)) failure = reason::OtherNames(NamesOf(cert));
    }
    CertFreeCertificateChain(chain);
    // Revocation, best effort: "revoked" refuses; offline or unknown does not.
    PCCERT_CHAIN_CONTEXT revocation = nullptr;
    if (failure.empty() &&
        CertGetCertificateChain(engine, cert, nullptr, cert->hCertStore, &chainPara,
                                CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT, nullptr, &revocation)) {
      if (revocation->TrustStatus.dwErrorStatus & CERT_TRUST_IS_REVOKED) failure = reason::Revoked();
      CertFreeCertificateChain(revocation);
    }
  }
  if (engine) CertFreeCertificateChainEngine(engine);
  if (roots) CertCloseStore(roots, 0);
  CertFreeCertificateContext(cert);
  return failure;
}

int SchannelSession::Handshake(const std::string& serverName, int timeoutMs) {
  until_ = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  server_ = Wide(serverName);
  serverName_ = serverName;
  if (!AcquireCredentials()) {
    failure_ = "the system's TLS layer (Schannel) cannot be used";
    return kSocketTLSFailed;
  }
  SecBuffer outBuffers[1] = {{0, SECBUFFER_TOKEN, nullptr}};
  SecBufferDesc outDesc{SECBUFFER_VERSION, 1, outBuffers};
  ULONG attributes = 0;
  SECURITY_STATUS status = InitializeSecurityContextW(&credentials_, nullptr, server_.data(), kContextFlags, 0, 0,
                                                      nullptr, 0, &context_, &outDesc, &attributes, nullptr);
  if (status != SEC_I_CONTINUE_NEEDED) {
    failure_ = StatusFailure(status);
    return kSocketTLSFailed;
  }
  haveContext_ = true;
  int err = transport_.Send(static_cast<const char*>(outBuffers[0].pvBuffer), outBuffers[0].cbBuffer);
  FreeContextBuffer(outBuffers[0].pvBuffer);
  if (err != kSocketNoError) {
    failure_ = "the secure handshake failed (" + SocketErrorText(err) + ")";
    return kSocketTLSFailed;
  }
  ioError_ = kSocketNoError;
  status = ContinueHandshake(false);
  if (status != SEC_E_OK) {
    failure_ = ioError_ != kSocketNoError ? "the secure handshake failed (" + SocketErrorText(ioError_) + ")"
                                          : StatusFailure(status);
    return kSocketTLSFailed;
  }
  // The version, by our own look too: Wine's Schannel ignores the protocols
  // the credentials disable and settles for TLS 1.1 or older.
  SecPkgContext_ConnectionInfo connection{};
  if (QueryContextAttributesW(&context_, SECPKG_ATTR_CONNECTION_INFO, &connection) != SEC_E_OK ||
      (connection.dwProtocol & (SP_PROT_TLS1_2 | SP_PROT_TLS1_3)) == 0) {
    failure_ = reason::NoProtocol();
    return kSocketTLSFailed;
  }
  failure_ = CheckCertificate();
  if (!failure_.empty()) return kSocketTLSFailed;
  if (QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_) != SEC_E_OK) {
    failure_ = "the secure handshake failed (no record sizes)";
    return kSocketTLSFailed;
  }
  return kSocketNoError;
}

int SchannelSession::Send(const char* data, std::size_t count) {
  std::vector<char> record(sizes_.cbHeader + sizes_.cbMaximumMessage + sizes_.cbTrailer);
  while (count > 0) {
    const std::size_t piece = std::min<std::size_t>(count, sizes_.cbMaximumMessage);
    std::memcpy(record.data() + sizes_.cbHeader, data, piece);
    SecBuffer buffers[4] = {{sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
                            {static_cast<unsigned long>(piece), SECBUFFER_DATA, record.data() + sizes_.cbHeader},
                            {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes_.cbHeader + piece},
                            {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
    if (EncryptMessage(&context_, 0, &desc, 0) != SEC_E_OK) return kSocketConnectionAborted;
    const int err = transport_.Send(record.data(), buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
    if (err != kSocketNoError) return err;
    data += piece;
    count -= piece;
  }
  return kSocketNoError;
}

int SchannelSession::Recv(char* data, std::size_t count, int timeoutMs, std::size_t* received) {
  *received = 0;
  until_ = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  for (;;) {
    if (plainBegin_ < plain_.size()) {
      const std::size_t n = std::min(count, plain_.size() - plainBegin_);
      std::memcpy(data, plain_.data() + plainBegin_, n);
      plainBegin_ += n;
      if (plainBegin_ == plain_.size()) {
        plain_.clear();
        plainBegin_ = 0;
      }
      *received = n;
      return kSocketNoError;
    }
    if (inLength_ == 0) {
      if (const int err = ReceiveMore()) return err;
    }
    SecBuffer buffers[4] = {{static_cast<unsigned long>(inLength_), SECBUFFER_DATA, in_.data()},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS status = DecryptMessage(&context_, &desc, 0, nullptr);
    if (status == SEC_E_INCOMPLETE_MESSAGE) {
      if (const int err = ReceiveMore()) return err;
      continue;
    }
    if (status == SEC_I_CONTEXT_EXPIRED) return kSocketConnectionReset;  // the server's close message
    if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE) return kSocketConnectionReset;
    std::size_t extra = 0;
    for (const SecBuffer& b : buffers) {
      if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0)
        plain_.insert(plain_.end(), static_cast<char*>(b.pvBuffer), static_cast<char*>(b.pvBuffer) + b.cbBuffer);
      if (b.BufferType == SECBUFFER_EXTRA) extra = b.cbBuffer;
    }
    if (extra > 0) std::memmove(in_.data(), in_.data() + inLength_ - extra, extra);
    inLength_ = extra;
    if (status == SEC_I_RENEGOTIATE) {
      // A post-handshake message (TLS 1.3 ticket or key update): handed back
      // to the context with the bytes after it.
      ioError_ = kSocketNoError;
      if (ContinueHandshake(true) != SEC_E_OK) return ioError_ != kSocketNoError ? ioError_ : kSocketConnectionReset;
    }
  }
}

}  // namespace

std::unique_ptr<Session> NewSession(Transport transport) {
  return std::make_unique<SchannelSession>(std::move(transport));
}

}  // namespace platform::tls
