// Small helpers of the media negotiation: the publisher's offer and its
// delivery, the readers of session descriptions as text, the peer-connection
// configuration from the media server's ICE servers, the H.264-first codec
// order, the stream ids of remote tracks and the masked log form of the
// server's configuration.
#pragma once

#include "base/result.hpp"
#include "media/webrtc.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelt::call {

// Sends a media message on the attempt's signalling connection.
using MediaSend = std::function<boost::asio::awaitable<result<void>>(nlohmann::json message)>;

// The media ids of a description: the rest of every "a=mid:" line, trimmed,
// in order. Lines end at "\n" with one trailing "\r" dropped.
std::vector<std::string> sdp_mids(std::string_view sdp);

// The lines that begin with "m=", "a=ice-lite" or "a=candidate", in order.
std::vector<std::string_view> sdp_log_lines(std::string_view sdp);

// The summary of a server offer for the log: sdp_log_lines joined by " | ".
std::string offer_summary(std::string_view sdp);

// The description with the transport of every BUNDLE group's first m-line
// (ICE credentials and options, DTLS fingerprint and role, candidates,
// connection line and port) given to the group's other m-lines, as a BUNDLE
// answerer uses only that transport. An offer may legally give each bundled
// m-line a transport of its own, which the media library refuses; m-lines
// that already share the transport, rejected ones (port 0) and m-lines
// outside a group stay as they are. Line ends are kept.
std::string bundle_transports(std::string_view sdp);

// The first "a=rtpmap:" line that names none of "opus", "red/", "rtx/" and
// "ulpfec": the video codec an answer chose.
std::optional<std::string> video_codec_line(std::string_view sdp);

// One ICE server of the "iceServers" list; missing or mistyped members
// become empty values.
media::IceServer ice_servers(const nlohmann::json& entry);

// The peer-connection configuration: the server's ICE servers in order (none
// without a configuration or without a list), every transport type, and
// continual gathering.
media::RtcConfiguration rtc_configuration(const std::optional<nlohmann::json>& configuration);

// The codecs with every "video/H264" (any letter case) before the others,
// keeping the order inside both groups.
std::vector<media::VideoCodec> h264_first(std::vector<media::VideoCodec> codecs);

// Creates the publisher's offer, sets it as the local description and sends
// it as {"method": "rtc:offer", "description": {"type": "offer", "sdp": …}};
// answers the offer's media ids. Errors: "offer издателя: {}" with the
// library's error, or the send's own text.
boost::asio::awaitable<result<std::vector<std::string>>> negotiate(media::PeerConnection& publisher,
                                                                  MediaSend send);

// A remote track's stream id split at its first "|": participant sid and
// track sid; nothing without "|".
std::optional<std::pair<std::string, std::string>> split_stream_id(std::string_view stream_id);

// Compact JSON text with the value of every member whose key, in lower case,
// contains "token", "password", "secret" or "credential" shown as "***".
std::string masked(const nlohmann::json& value);

}  // namespace zelt::call
