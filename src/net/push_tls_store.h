// The system's certificate store for OpenSSL contexts of our own.
#ifndef QEL_PUSH_TLS_STORE_H
#define QEL_PUSH_TLS_STORE_H

#include <openssl/ssl.h>

namespace Qel {
namespace Push_Server {

// Windows: adds the certificates of the system's ROOT store to pCtx and
// returns true. Elsewhere false: OpenSSL's default paths are the store.
bool LoadSystemCertificates(SSL_CTX* pCtx);

}  // namespace Push_Server
}  // namespace Qel

#endif
