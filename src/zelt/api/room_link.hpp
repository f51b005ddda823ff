// Meeting links: the service's web links and the client's own "zelt" links,
// read into the service origin, the room id and the room password; and the
// share link the client gives out, with the password in its scrambled form.
#pragma once

#include "base/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace zelt::api {

struct RoomLink {
  std::string origin;
  std::string room;
  // The "password" parameter, or else the unscrambled "psw" parameter.
  std::optional<std::string> password;
  // The unscrambled "psw" parameter, present only when the link had no usable
  // "password"; then it equals `password`.
  std::optional<std::string> psw;

  static result<RoomLink> parse(std::string_view text);

  bool operator==(const RoomLink&) const = default;
};

// The link given out for a room: origin "/" room, with "?psw=" and the
// password's share form when there is a password.
std::string share_url(std::string_view origin, std::string_view room, const std::optional<std::string>& password);

// The password of a "psw" value (after form decoding), or the value itself
// when it is not a share form of a printable password.
std::string decode_psw(std::string_view value);

}  // namespace zelt::api
