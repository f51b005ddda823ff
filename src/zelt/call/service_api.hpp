// The service side of a call on the real service handle: the preconnect
// request and the bearer token of the signed-in user.
#pragma once

#include "zelt/api/api.hpp"
#include "zelt/call/services.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace zelt::call {

std::shared_ptr<ServiceClient> service_client(api::ZeltApi api);

}  // namespace zelt::call
