/*
 * Treats a session description as plain lines of text, reading values out of it or rewriting it
 * without a full parser. Most readers walk the lines once and match them by prefix. The largest
 * piece, the BUNDLE rewrite, cuts the text into sections, compares ICE and DTLS identity within
 * each group, replaces the transport where it differs and joins the lines again. The rest turns
 * untyped JSON into media settings without throwing on wrong types, orders codecs, masks JSON for
 * the log and runs the publisher's offer, whose steps must go in order: create, set locally, send.
 */
#include "zelt/call/negotiation.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <cctype>

namespace zelt::call {
namespace {


// substr clamps to the text's length, so a line shorter than the prefix compares unequal instead
// of throwing.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The casts to unsigned char matter: isspace is undefined for negative values, which bytes of
// non-ASCII text can be where char is signed.
std::string trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Recurses through objects and arrays and builds a new value, leaving the input untouched. Only a
// member's key decides: {"username": "u", "credential": "p"} keeps "u" and turns "p" into "***".
nlohmann::json masked_copy(const nlohmann::json& value) {
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, member] : value.items()) {
      const std::string name = lower(key);
      const bool secret = name.find("token") != std::string::npos || name.find("password") != std::string::npos ||
                          name.find("secret") != std::string::npos || name.find("credential") != std::string::npos;
      // A matching key hides its whole value, so an object or array below it is not descended
      // into.
      out[key] = secret ? nlohmann::json("***") : masked_copy(member);
    }
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : value) out.push_back(masked_copy(item));
    return out;
  }
  // Strings, numbers, booleans and null have no key of their own and are copied as they are.
  return value;
}

}  // namespace

std::vector<std::string> sdp_mids(std::string_view sdp) {
  std::vector<std::string> mids;
  for (auto line : text::lines(sdp)) {
    // 6 is the length of "a=mid:".
    if (starts_with(line, "a=mid:")) mids.push_back(trimmed(line.substr(6)));
  }
  return mids;
}

// The result holds views, not copies: the text behind sdp must outlive it.
std::vector<std::string_view> sdp_log_lines(std::string_view sdp) {
  std::vector<std::string_view> out;
  for (auto line : text::lines(sdp)) {
    if (starts_with(line, "m=") || starts_with(line, "a=ice-lite") || starts_with(line, "a=candidate")) {
      out.push_back(line);
    }
  }
  return out;
}

std::string offer_summary(std::string_view sdp) {
  std::string out;
  for (auto line : sdp_log_lines(sdp)) {
    if (!out.empty()) out += " | ";
    out += line;
  }
  return out;
}

namespace {

// The attribute lines that describe a media section's transport.
bool transport_attribute(std::string_view line) {
  // The colons are part of the match: "a=rtcp:" takes the RTCP address line but leaves
  // "a=rtcp-mux" and "a=rtcp-fb:" in the section, as they don't belong to the copied transport.
  for (std::string_view prefix : {"a=ice-ufrag:", "a=ice-pwd:", "a=ice-options:", "a=fingerprint:", "a=setup:",
                                  "a=candidate:", "a=end-of-candidates", "a=rtcp:"}) {
    if (starts_with(line, prefix)) return true;
  }
  return false;
}

// The lines that tell one transport from another: credentials and fingerprint.
std::vector<std::string> transport_identity(const std::vector<std::string>& section) {
  // Trimming keeps stray blanks at a line's end from making equal transports look different. A
  // section with none of these lines gives an empty list, which differs from that of a first
  // section that has them.
  std::vector<std::string> out;
  for (const auto& line : section) {
    if (starts_with(line, "a=ice-ufrag:") || starts_with(line, "a=ice-pwd:") || starts_with(line, "a=fingerprint:")) {
      out.push_back(trimmed(line));
    }
  }
  return out;
}

std::optional<std::string> section_mid(const std::vector<std::string>& section) {
  for (const auto& line : section) {
    if (starts_with(line, "a=mid:")) return trimmed(std::string_view(line).substr(6));
  }
  return std::nullopt;
}

// The port of an "m=" line (its second field).
std::string_view media_port(std::string_view m_line) {
  // For "m=audio 9 UDP/TLS/RTP/SAVPF 111" the blanks are at 7 and 9, so the port is the one
  // character at 8. A line without a blank gives an empty view.
  const size_t start = m_line.find(' ');
  if (start == std::string_view::npos) return {};
  const size_t end = m_line.find(' ', start + 1);
  return m_line.substr(start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1);
}

std::string with_port(std::string_view m_line, std::string_view port) {
  const auto old = media_port(m_line);
  // Must come before the pointer subtraction, which needs a view that points into m_line; the
  // empty result may point nowhere.
  if (old.empty()) return std::string(m_line);
  // media_port returns a view into the same buffer, so the difference of the pointers is the
  // port's offset. With offset 8, "m=audio 9 UDP/TLS/RTP/SAVPF 111" and port "5000" become
  // "m=audio 5000 UDP/TLS/RTP/SAVPF 111".
  const size_t at = static_cast<size_t>(old.data() - m_line.data());
  return std::string(m_line.substr(0, at)) + std::string(port) + std::string(m_line.substr(at + old.size()));
}

// Gives the section the transport of the group's first section.
void take_transport(std::vector<std::string>& section, const std::vector<std::string>& first) {
  std::vector<std::string> attributes;
  std::optional<std::string> connection;
  for (const auto& line : first) {
    if (transport_attribute(line)) attributes.push_back(line);
    if (starts_with(line, "c=")) connection = line;
  }
  std::vector<std::string> out;
  bool placed = false;
  for (const auto& line : section) {
    if (transport_attribute(line)) {
      // The whole new block goes where the section's first own transport line stood; its later
      // ones are just dropped, so nothing is inserted twice.
      if (!placed) out.insert(out.end(), attributes.begin(), attributes.end());
      placed = true;
      continue;
    }
    if (starts_with(line, "c=") && connection) {
      out.push_back(*connection);
      continue;
    }
    out.push_back(line);
  }
  // A section that had no transport lines gets the block at its end.
  if (!placed) out.insert(out.end(), attributes.begin(), attributes.end());
  // The "m=" line is still in front, because it is neither a transport attribute nor a "c=" line
  // and the loop copies it first.
  out.front() = with_port(out.front(), media_port(first.front()));
  section = std::move(out);
}

}  // namespace

std::string bundle_transports(std::string_view sdp) {
  // The session part, then one entry per media section (its "m=" line first).
  std::vector<std::vector<std::string>> sections(1);
  for (auto line : text::lines(sdp)) {
    if (starts_with(line, "m=")) sections.emplace_back();
    // Lines are stored as owned strings, so sections can be rewritten without touching sdp. Entry
    // 0 exists from the start and takes the lines before the first "m=".
    sections.back().emplace_back(line);
  }
  auto find_section = [&](const std::string& mid) -> std::vector<std::string>* {
    // Starts at 1 to pass over the session part. A section without a mid never matches, as an
    // empty optional is unequal to any string.
    for (size_t i = 1; i < sections.size(); ++i) {
      if (section_mid(sections[i]) == mid) return &sections[i];
    }
    return nullptr;
  };
  bool changed = false;
  for (const auto& line : sections.front()) {
    if (!starts_with(line, "a=group:BUNDLE")) continue;
    std::vector<std::string> mids;
    std::string rest = line.substr(std::string_view("a=group:BUNDLE").size());
    // Splits on blanks and tabs, skipping empty pieces. For " 0 1" the first step finds a blank at
    // 0 and adds nothing, then "0" and "1" follow; min turns "not found" into the end of the text.
    for (size_t at = 0; at < rest.size();) {
      const size_t end = std::min(rest.find_first_of(" \t", at), rest.size());
      if (end > at) mids.push_back(rest.substr(at, end - at));
      at = end + 1;
    }
    if (mids.empty()) continue;
    // The order of mids in the group line decides whose transport is used, not the order of
    // sections. The pointer stays valid because no section is added or removed after the split.
    const auto* first = find_section(mids.front());
    if (!first || media_port(first->front()) == "0") continue;
    const auto identity = transport_identity(*first);
    for (size_t i = 1; i < mids.size(); ++i) {
      auto* section = find_section(mids[i]);
      // A mid listed again can lead back to the first section, which must not be rewritten from
      // itself.
      if (!section || section == first || media_port(section->front()) == "0") continue;
      if (transport_identity(*section) == identity) continue;
      take_transport(*section, *first);
      changed = true;
    }
  }
  // Without a change the caller gets the input text exactly, not a rejoined copy.
  if (!changed) return std::string(sdp);
  // One "\r\n" anywhere selects it for every line of the rebuilt text.
  const std::string_view end = sdp.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  std::string out;
  for (const auto& section : sections) {
    for (const auto& line : section) {
      if (!out.empty()) out += end;
      out += line;
    }
  }
  // The join puts line ends only between lines, so the closing one is added back here.
  if (!sdp.empty() && sdp.back() == '\n') out += end;
  return out;
}

std::optional<std::string> video_codec_line(std::string_view sdp) {
  for (auto line : text::lines(sdp)) {
    if (!starts_with(line, "a=rtpmap:")) continue;
    bool other = false;
    for (std::string_view name : {"opus", "red/", "rtx/", "ulpfec"}) {
      if (line.find(name) != std::string_view::npos) other = true;
    }
    if (!other) return std::string(line);
  }
  return std::nullopt;
}

media::IceServer ice_servers(const nlohmann::json& entry) {
  media::IceServer server;
  if (!entry.is_object()) return server;
  if (auto urls = entry.find("urls"); urls != entry.end()) {
    // "urls" may be a single string or a list of them; list items that aren't strings are skipped.
    if (urls->is_array()) {
      for (const auto& url : *urls) {
        if (url.is_string()) server.urls.push_back(url.get<std::string>());
      }
    } else if (urls->is_string()) {
      server.urls.push_back(urls->get<std::string>());
    }
  }
  // The type is checked first because converting a JSON value that isn't a string would throw.
  if (auto user = entry.find("username"); user != entry.end() && user->is_string()) server.username = *user;
  if (auto credential = entry.find("credential"); credential != entry.end() && credential->is_string()) {
    server.credential = *credential;
  }
  return server;
}

media::RtcConfiguration rtc_configuration(const std::optional<nlohmann::json>& configuration) {
  media::RtcConfiguration out;
  out.relay_only = false;
  out.continual_gathering = true;
  // The fixed settings are already in place, so these early returns still give a usable
  // configuration.
  if (!configuration || !configuration->is_object()) return out;
  auto list = configuration->find("iceServers");
  if (list == configuration->end() || !list->is_array()) return out;
  // Each entry adds one server, even a mistyped one, which becomes an empty server.
  for (const auto& entry : *list) out.ice_servers.push_back(ice_servers(entry));
  return out;
}

std::vector<media::VideoCodec> h264_first(std::vector<media::VideoCodec> codecs) {
  std::stable_partition(codecs.begin(), codecs.end(),
                        [](const media::VideoCodec& codec) { return lower(codec.mime_type) == "video/h264"; });
  return codecs;
}

// publisher is held by reference across the suspensions, so it must outlive the coroutine; send is
// kept by value in the coroutine's frame.
boost::asio::awaitable<result<std::vector<std::string>>> negotiate(media::PeerConnection& publisher,
                                                                  MediaSend send) {
  auto offer = co_await publisher.create_offer();
  if (!offer) co_return fail("offer издателя: " + offer.error());
  // Comes before the send, so an offer that could not be set locally is never sent.
  auto local = co_await publisher.set_local_description(offer.value());
  if (!local) co_return fail("offer издателя: " + local.error());
  auto mids = sdp_mids(offer.value().sdp);
  nlohmann::json message = {{"method", "rtc:offer"}, {"description", {{"type", "offer"}, {"sdp", offer.value().sdp}}}};
  auto sent = co_await send(std::move(message));
  if (!sent) co_return fail(sent.error());
  co_return mids;
}

std::optional<std::pair<std::string, std::string>> split_stream_id(std::string_view stream_id) {
  // Only the first bar splits: "a|b|c" gives "a" and "b|c", and "|b" gives an empty first part.
  const size_t bar = stream_id.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  return std::make_pair(std::string(stream_id.substr(0, bar)), std::string(stream_id.substr(bar + 1)));
}

std::string masked(const nlohmann::json& value) {
  // The replace handler puts a substitute character for invalid UTF-8, where the default would
  // throw while logging.
  return masked_copy(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zelt::call
