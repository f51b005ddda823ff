// The service requests of a join: the resolution of a room link with a
// scrambled password, and the signed-in user's profile.
#pragma once

#include "base/result.hpp"
#include "zelt/api/api.hpp"
#include "zelt/api/room_link.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace zelt::api {

// Asks the service for the room and password behind a link: POST
// "/room/link/{room}" with {"password": psw, else password, else ""}. The
// answer's "room" and "password" (top level, else inside "data") replace the
// link's when they are texts; the result carries no "psw".
boost::asio::awaitable<result<RoomLink>> room_link(const ZeltApi& api, const RoomLink& link);

// GET "/user/info": the answer as JSON.
boost::asio::awaitable<result<nlohmann::json>> user_info(const ZeltApi& api);

}  // namespace zelt::api
