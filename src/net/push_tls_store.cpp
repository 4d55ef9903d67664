/*
 * Copies Windows root certificates into an OpenSSL context by decoding each one's DER; other
 * platforms get a stub that adds nothing.
 */
#include "push_tls_store.h"

#if defined(_WIN32)
// wincrypt.h names clash with OpenSSL's: only OpenSSL's DER decoder is used here.
#include <openssl/x509.h>
#include <windows.h>
#include <wincrypt.h>
#endif

namespace Qel {
namespace Push_Server {

#if defined(_WIN32)
bool LoadSystemCertificates(SSL_CTX* pCtx) {
    HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
    if (!store) return false;
    X509_STORE* target = SSL_CTX_get_cert_store(pCtx);
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
        // d2i_X509 moves the pointer it is given, so it gets a copy. The enumeration call frees
        // the previous context itself, which makes continue leak nothing.
        const unsigned char* der = cert->pbCertEncoded;
        X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
        if (!x) continue;
        X509_STORE_add_cert(target, x);
        X509_free(x);
    }
    CertCloseStore(store, 0);
    return true;
}
#else
bool LoadSystemCertificates(SSL_CTX*) { return false; }
#endif

}  // namespace Push_Server
}  // namespace Qel
