/* Client certificates: whether an identity's key can sign without asking the
   user, checked before the identity is offered to a server. */
#ifndef KIMUR_CLIENT_CERT_H
#define KIMUR_CLIENT_CERT_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The identity is its file in the identity store (UTF-8 path: PEM or PKCS#12
   without a password); the server (UTF-8, may be empty) names the host that
   asked. True when the identity's key made a test signature without any
   prompt; false when there is no readable key or its type signs with none of
   the accepted algorithms. Never fails otherwise and never shows anything:
   keys in the store are never locked, so there is nothing to unlock. */
bool kimur_check_client_signing_access(const char* identity_file, const char* server);

#ifdef __cplusplus
}
#endif

#endif
