/* Key wrapping for the recordings key.

   A P-256 key-agreement key of the user's own protects the 32-byte key that
   encrypts every recording and the saved session. Its private half never lies
   in the client's data directory: it is kept in the user's Secret Service
   (the desktop keyring) when one answers, otherwise in a file readable by its
   owner only under the user's private data folder
   ($XDG_DATA_HOME/kimur-se-keys, by default ~/.local/share/kimur-se-keys).
   What callers hold and store is the "key blob": an opaque handle naming the
   key in its store, not the key itself, so a blob copied to another account
   or machine opens nothing.

   Wrapped bytes for a secret of n bytes (93 + n in all):
     0   65  ephemeral P-256 public key, uncompressed (0x04, X, Y)
     65  12  AES-GCM nonce
     77  n   AES-256-GCM ciphertext of the secret
     77+n 16 AES-GCM tag
   The AES key is HKDF-SHA-256 of the ECDH shared secret with the salt
   "qwb-frame-sealing-lbl" and the info the 65 public-key bytes.

   Results: the number of bytes written (0 or more), or
     -1  the key cannot be created or the blob names no usable key (another
         account or machine, a deleted key), the wrapped bytes are shorter than
         66, or an argument is invalid (a negative length, a null pointer);
     -2  the output buffer is too small: nothing is written;
     -3  key agreement or sealing failed, or the wrapped bytes do not open.
   Nothing is printed and nothing is thrown. Every function may block while the
   Secret Service answers (at most 30 s each).

   Setting the environment variable KIMUR_SE_STORE to "file" keeps new keys
   in the file store and never contacts the Secret Service; tests use it so
   that they never touch a user's keyring. */
#ifndef KIMUR_SE_H
#define KIMUR_SE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* True when a key can be kept: the file store's folder is usable or a Secret
   Service answers. */
bool kimur_se_available(void);

/* Creates a new key and writes its blob. */
int64_t kimur_se_create(uint8_t* out, int64_t capacity);

/* Wraps the secret for the key of the blob. */
int64_t kimur_se_wrap(const uint8_t* blob, int64_t blob_len, const uint8_t* secret, int64_t secret_len,
                      uint8_t* out, int64_t capacity);

/* Opens wrapped bytes with the key of the blob and writes the secret. */
int64_t kimur_se_unwrap(const uint8_t* blob, int64_t blob_len, const uint8_t* wrapped, int64_t wrapped_len,
                        uint8_t* out, int64_t capacity);

/* Removes the key of the blob from its store, for a key that was made but
   whose blob could not be kept: 0, or -1 for a blob that names no key. A key
   already gone is not an error. */
int64_t kimur_se_delete(const uint8_t* blob, int64_t blob_len);

#ifdef __cplusplus
}
#endif

#endif
