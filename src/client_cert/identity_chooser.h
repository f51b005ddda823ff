/* The client-certificate chooser in the plain C form that the native layer's
   readers call: the issuers a server accepts go in, the chosen identity's
   file comes out. */
#ifndef KIMUR_IDENTITY_CHOOSER_H
#define KIMUR_IDENTITY_CHOOSER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The certificate issuers a server accepts: count DER-encoded distinguished
   names, lent for the duration of the call. */
typedef struct kimur_issuers {
  const uint8_t* const* names;
  const size_t* lengths;
  size_t count;
} kimur_issuers;

/* Chooses the client identity for a server that asks for one (issuers null:
   any identity). Answers the identity's file in the identity store as UTF-8
   text, which the caller releases with free(), or null when there is none. */
typedef char* (*kimur_identity_callback)(const kimur_issuers* issuers);

#ifdef __cplusplus
}
#endif

#endif
