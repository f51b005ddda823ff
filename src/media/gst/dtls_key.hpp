// The key of the process's DTLS certificate, made ahead of the first call.
//
// GStreamer's DTLS elements make one certificate for the whole process, the
// first time one of them is made, around a fresh 2048-bit RSA key. Finding
// its primes takes from a tenth of a second to half a second (more on a busy
// machine), and a call that starts with the program waits for it before it
// can answer the server's first offer. The engine's preparation therefore
// starts that key first thing, on a few threads side by side and at a low
// priority, so that the windows and the call's own connections still go
// first: the first search that ends wins and the others stop. The DTLS elements receive the
// winning key through OpenSSL's key-generation hook when they ask for theirs;
// every later key of the process is made as OpenSSL makes it.
#pragma once

namespace zelt::media::gst {

// Starts the search (once per process; later calls do nothing) and installs
// the hook that hands its key to the next 2048-bit RSA key generation.
void start_dtls_key();

// Waits until every searching thread has ended; the key, if no one has
// taken it yet, stays for the DTLS elements.
void finish_dtls_key();

}  // namespace zelt::media::gst
