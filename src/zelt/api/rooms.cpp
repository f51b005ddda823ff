/*
 * Sends two authorized requests through the client of the given ZeltApi and hands back what the
 * service answers. room_link exchanges a room and its password for those the service names and
 * falls back to the link's own values; user_info returns the JSON as read.
 */
#include "zelt/api/rooms.hpp"

#include "base/coroutine_frames.hpp"
#include "zelt/api/json.hpp"
#include "zelt/api/signon.hpp"

namespace zelt::api {
namespace asio = boost::asio;
using nlohmann::json;

ZELT_ASIO_FRAME_DELETE_BEGIN
asio::awaitable<result<RoomLink>> room_link(const ZeltApi& api, const RoomLink& link) {
  // A room id that cannot be a path segment fails here, before a request is built.
  auto segment = room_segment(link.room);
  if (!segment) co_return fail(segment.error());
  const std::string password = link.psw ? *link.psw : link.password.value_or("");
  http::Request request;
  request.method = "POST";
  request.url = api.base() + "/room/link/" + segment.value().text;
  request.header("Content-Type", "application/json");
  request = api.authorized(std::move(request));
  // With the replace handler, invalid UTF-8 in the password becomes replacement characters; the
  // library's default would throw.
  request.body = json{{"password", password}}.dump(-1, ' ', false, json::error_handler_t::replace);
  auto response = co_await api.client().send(std::move(request));
  if (!response) co_return fail(response.error());
  auto answer = read_json(response.value());
  if (!answer) co_return fail(answer.error());
  RoomLink out;
  out.origin = link.origin;
  const auto room = field(answer.value(), "room");
  out.room = room ? std::string(*room) : link.room;
  if (const auto found = field(answer.value(), "password")) {
    out.password = std::string(*found);
  } else {
    // Without a password in the answer the link's own stays, including its absence.
    out.password = link.password;
  }
  co_return out;
}
ZELT_ASIO_FRAME_DELETE_END

asio::awaitable<result<json>> user_info(const ZeltApi& api) {
  http::Request request;
  request.url = api.base() + "/user/info";
  auto response = co_await api.client().send(api.authorized(std::move(request)));
  if (!response) co_return fail(response.error());
  co_return read_json(response.value());
}

}  // namespace zelt::api
