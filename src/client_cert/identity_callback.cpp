/*
 * Adapts the certificate search to a C callback: issuer names are copied into strings, and every
 * outcome without an identity, exceptions included, becomes null.
 */
#include "client_cert/identity_callback.hpp"

#include "client_cert/identity_store.hpp"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace client_cert {

char* client_identity(const kimur_issuers* issuers) noexcept {
  try {
    // Stays empty for a null or empty issuer list, which the search takes as any identity.
    std::optional<std::vector<std::string>> names;
    if (issuers && issuers->count > 0 && issuers->names && issuers->lengths) {
      names.emplace();
      for (size_t i = 0; i < issuers->count; ++i) {
        names->emplace_back(reinterpret_cast<const char*>(issuers->names[i]), issuers->lengths[i]);
      }
    }
    const auto identity = client_identity(names);
    if (!identity) return nullptr;
    const std::string file = identity->file.string();
    // The caller releases this with free(), so it must come from malloc; the extra byte holds the
    // terminating zero.
    char* out = static_cast<char*>(std::malloc(file.size() + 1));
    if (!out) return nullptr;
    std::memcpy(out, file.c_str(), file.size() + 1);
    return out;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace client_cert
