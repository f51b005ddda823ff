// The client-certificate chooser in the form the native layer's readers call
// it: a plain function, safe on any thread, that never fails into its caller.
#pragma once

#include "client_cert/identity_chooser.h"

namespace client_cert {

// The best identity for the issuers (or any identity when there are none or
// none matches): its file as UTF-8 text that the caller releases with
// free(); null when the store holds no identity.
char* client_identity(const kimur_issuers* issuers) noexcept;

}  // namespace client_cert
