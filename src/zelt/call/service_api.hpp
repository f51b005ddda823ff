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

// The room id as one path segment: every byte but the unreserved ones
// percent-encoded, so no room id can change the request's path.
std::string path_segment(std::string_view text);

}  // namespace zelt::call
