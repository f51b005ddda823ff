#include "media/gst/peer_connection.hpp"

#include "base/text.hpp"

#include "media/gst/gst_common.hpp"
#include "media/gst/rtp_order.hpp"
#include "media/gst/tracks.hpp"
#include "media/gst/work_pool.hpp"
#include "runtime/channels.hpp"

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsrc.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <mutex>
#include <sstream>

namespace zelt::media::gst {

// ------------------------------------------------------------ SDP reading

namespace {


std::string trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

// The lines of a description with the media section each belongs to (-1
// before the first "m=") and the sections' mids, by m-line index. A
// section's mid may stand anywhere in it.
struct Sections {
  std::vector<std::string_view> lines;
  std::vector<int> section;
  std::vector<std::string> mids;
};

Sections sections_of(std::string_view sdp) {
  Sections out;
  out.lines = text::lines(sdp);
  out.section.resize(out.lines.size(), -1);
  for (size_t i = 0; i < out.lines.size(); ++i) {
    const auto line = out.lines[i];
    if (line.substr(0, 2) == "m=") out.mids.emplace_back();
    out.section[i] = static_cast<int>(out.mids.size()) - 1;
    if (line.substr(0, 6) == "a=mid:" && !out.mids.empty()) out.mids.back() = trimmed(line.substr(6));
  }
  return out;
}

// The mids of the media sections, by m-line index.
std::vector<std::string> media_mids(std::string_view sdp) { return sections_of(sdp).mids; }

// The media sections of an offer that send nothing ("a=inactive"), by mid.
std::set<std::string> inactive_mids(std::string_view sdp) {
  const Sections sdp_sections = sections_of(sdp);
  std::set<std::string> out;
  for (size_t i = 0; i < sdp_sections.lines.size(); ++i) {
    const int section = sdp_sections.section[i];
    if (section >= 0 && trimmed(sdp_sections.lines[i]) == "a=inactive" && !sdp_sections.mids[section].empty()) {
      out.insert(sdp_sections.mids[section]);
    }
  }
  return out;
}

// The description with the direction line `from` replaced by `to` in the
// media sections of these mids.
std::string with_direction(std::string_view sdp, const std::set<std::string>& mids, std::string_view from,
                           std::string_view to) {
  if (mids.empty()) return std::string(sdp);
  const Sections sdp_sections = sections_of(sdp);
  std::string out;
  for (size_t i = 0; i < sdp_sections.lines.size(); ++i) {
    const int section = sdp_sections.section[i];
    const bool swap =
        section >= 0 && trimmed(sdp_sections.lines[i]) == from && mids.count(sdp_sections.mids[section]);
    out += swap ? std::string(to) : std::string(sdp_sections.lines[i]);
    out += "\r\n";
  }
  return out;
}

// The stream id and track id that the media section of the mid announces
// ("a=msid:" or "a=ssrc:… msid:").
std::pair<std::string, std::string> media_msid(std::string_view sdp, const std::string& mid) {
  bool in_media = false;
  std::vector<std::string_view> current;
  bool found = false;
  for (auto line : text::lines(sdp)) {
    if (line.substr(0, 2) == "m=") {
      if (in_media && found) break;
      current.clear();
      in_media = true;
    }
    if (!in_media) continue;
    current.push_back(line);
    if (line.substr(0, 6) == "a=mid:" && trimmed(line.substr(6)) == mid) found = true;
  }
  if (!found) return {};
  auto split = [](std::string_view value) {
    const size_t space = value.find(' ');
    std::string stream = trimmed(value.substr(0, space));
    std::string track = space == std::string_view::npos ? std::string() : trimmed(value.substr(space + 1));
    return std::make_pair(stream, track);
  };
  for (auto line : current) {
    if (line.substr(0, 7) == "a=msid:") return split(line.substr(7));
  }
  for (auto line : current) {
    if (line.substr(0, 7) != "a=ssrc:") continue;
    const size_t at = line.find(" msid:");
    if (at != std::string_view::npos) return split(line.substr(at + 6));
  }
  return {};
}

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// ------------------------------------------------------------ promises

// The error of a replied promise in the debug form of the library's errors.
std::optional<std::string> promise_error(GstPromise* promise) {
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return "RTCError { type: OperationError, message: \"прервано\" }";
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (reply && gst_structure_has_field(reply, "error")) {
    GError* error = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    std::string text = "RTCError { type: OperationError, message: \"";
    text += error ? error->message : "?";
    text += "\" }";
    g_clear_error(&error);
    return text;
  }
  return std::nullopt;
}

// A promise whose reply is handed to the function on the library's thread.
// The slot behind it is dropped if the promise goes away unanswered.
template <class T>
struct PromiseHolder {
  std::shared_ptr<runtime::Oneshot<result<T>>> slot;
  std::function<result<T>(GstPromise*)> read;
  ~PromiseHolder() { slot->drop(); }
};

template <class T>
GstPromise* promise_into(std::shared_ptr<runtime::Oneshot<result<T>>> slot, std::function<result<T>(GstPromise*)> read) {
  auto* holder = new PromiseHolder<T>{std::move(slot), std::move(read)};
  return gst_promise_new_with_change_func(
      [](GstPromise* promise, gpointer data) {
        auto* holder = static_cast<PromiseHolder<T>*>(data);
        holder->slot->send(holder->read(promise));
      },
      holder, [](gpointer data) { delete static_cast<PromiseHolder<T>*>(data); });
}

std::string description_text(GstWebRTCSessionDescription* description) {
  if (!description || !description->sdp) return {};
  gchar* text = gst_sdp_message_as_text(description->sdp);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

PeerConnectionState convert(GstWebRTCPeerConnectionState state) {
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return PeerConnectionState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return PeerConnectionState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return PeerConnectionState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return PeerConnectionState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return PeerConnectionState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return PeerConnectionState::Closed;
  }
  return PeerConnectionState::New;
}

IceConnectionState convert(GstWebRTCICEConnectionState state) {
  switch (state) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW: return IceConnectionState::New;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING: return IceConnectionState::Checking;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED: return IceConnectionState::Connected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED: return IceConnectionState::Completed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED: return IceConnectionState::Failed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED: return IceConnectionState::Disconnected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED: return IceConnectionState::Closed;
  }
  return IceConnectionState::New;
}

// "candidate-pair" → "CandidatePair".
std::string kind_name(const std::string& type) {
  std::string out;
  bool upper = true;
  for (char c : type) {
    if (c == '-') {
      upper = true;
      continue;
    }
    out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    upper = false;
  }
  return out;
}

std::string stats_type(const GstStructure* entry) {
  GstWebRTCStatsType type;
  if (!gst_structure_get_enum(entry, "type", GST_TYPE_WEBRTC_STATS_TYPE, reinterpret_cast<gint*>(&type))) return "Unknown";
  GEnumClass* klass = G_ENUM_CLASS(g_type_class_ref(GST_TYPE_WEBRTC_STATS_TYPE));
  GEnumValue* value = g_enum_get_value(klass, type);
  std::string name = value ? value->value_nick : "unknown";
  g_type_class_unref(klass);
  return kind_name(name);
}

// The URL forms of webrtcbin: "stun://host:port", "turn://user:pass@host:port".
std::optional<std::string> server_url(const std::string& url, const IceServer& server) {
  auto colon = url.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string scheme = lower(url.substr(0, colon));
  std::string rest = url.substr(colon + 1);
  if (rest.rfind("//", 0) == 0) rest.erase(0, 2);
  if (scheme == "stun" || scheme == "stuns") return scheme + "://" + rest;
  if (scheme == "turn" || scheme == "turns") {
    gchar* user = g_uri_escape_string(server.username.c_str(), nullptr, FALSE);
    gchar* pass = g_uri_escape_string(server.credential.c_str(), nullptr, FALSE);
    std::string out = scheme + "://" + user + ":" + pass + "@" + rest;
    g_free(user);
    g_free(pass);
    return out;
  }
  return std::nullopt;
}

}  // namespace

// ------------------------------------------------------------ Shared state

struct SendBranch;

// Everything that the library's threads touch. Callbacks run only while the
// connection is alive, under m_mutex, so close() waits for a running one and
// none runs after it.
struct WebrtcPeerConnection::Shared {
  std::shared_ptr<EngineState> engine;
  GstElement* pipeline = nullptr;  // owned by the connection
  GstElement* webrtc = nullptr;    // inside the pipeline

  std::mutex mutex;
  bool alive = true;
  PeerConnectionCallbacks callbacks;
  std::vector<std::string> local_mids;  // by m-line index, of the last local description
  std::string remote_sdp;               // the last remote description set
  std::set<std::string> held_inactive;  // mids of the last offer's inactive sections, kept receiving
  std::vector<std::shared_ptr<SendBranch>> sends;
  std::vector<std::weak_ptr<RemoteAudioTrack>> audio_tracks;
  std::vector<std::weak_ptr<RemoteVideoTrack>> video_tracks;
  std::vector<std::shared_ptr<OpusTapSlot>> taps;
  std::vector<std::shared_ptr<PlayoutGate>> playouts;
  std::vector<std::shared_ptr<MicGate>> mics;
  // The threads that decode the received video of this connection; made
  // with its first video track.
  std::shared_ptr<WorkPool> decoders;
  // webrtcbin's buffering latency, read once when the connection is made:
  // the receiving branches are built on streaming threads, which must not
  // wait for webrtcbin's own lock.
  guint latency_ms = 200;
  int next_payload = 102;

  void on_pad_added(GstPad* pad);
  void build_audio_receiver(GstPad* pad, const std::string& encoding, std::vector<std::string> stream_ids,
                            const std::string& track_id);
  void build_video_receiver(GstPad* pad, const std::string& encoding, std::vector<std::string> stream_ids,
                            const std::string& track_id);
};

// One sending branch: the elements from the track's source to webrtcbin.
struct SendBranch {
  std::shared_ptr<LocalSender> sender;
  GstWebRTCRTPTransceiver* transceiver = nullptr;  // owned
  std::vector<GstElement*> elements;               // in the pipeline, in order
  GstPad* webrtc_pad = nullptr;                    // owned
  std::shared_ptr<LocalVideoSource> source;
  GstElement* appsrc = nullptr;
  std::shared_ptr<MicGate> mic;
  int payload = 0;
  guint ssrc = 0;
  bool video = false;

  ~SendBranch() {
    if (transceiver) gst_object_unref(transceiver);
    if (webrtc_pad) gst_object_unref(webrtc_pad);
  }
};

namespace {

class WebrtcTransceiver final : public RtpTransceiver {
 public:
  explicit WebrtcTransceiver(std::shared_ptr<SendBranch> branch) : m_branch(std::move(branch)) {}

  std::optional<std::string> mid() const override {
    gchar* mid = nullptr;
    g_object_get(m_branch->transceiver, "mid", &mid, nullptr);
    std::optional<std::string> out;
    if (mid) out = mid;
    g_free(mid);
    return out;
  }

  std::shared_ptr<RtpSender> sender() const override { return m_branch->sender; }

  result<void> set_codec_preferences(const std::vector<VideoCodec>& codecs) override {
    if (!m_branch->video) return fail("RTCError { type: InvalidModification, message: \"не видео\" }");
    // The sending branch encodes one format, so the first codec it can
    // encode is offered.
    for (const auto& codec : codecs) {
      if (lower(codec.mime_type) != "video/h264") continue;
      GstCaps* caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                          G_TYPE_STRING, "H264", "clock-rate", G_TYPE_INT, codec.clock_rate, "payload",
                                          G_TYPE_INT, m_branch->payload, "ssrc", G_TYPE_UINT, m_branch->ssrc, nullptr);
      std::stringstream params(codec.parameters);
      std::string pair;
      while (std::getline(params, pair, ';')) {
        const auto eq = pair.find('=');
        if (eq == std::string::npos) continue;
        gst_caps_set_simple(caps, trimmed(pair.substr(0, eq)).c_str(), G_TYPE_STRING,
                            trimmed(pair.substr(eq + 1)).c_str(), nullptr);
      }
      g_object_set(m_branch->transceiver, "codec-preferences", caps, nullptr);
      gst_caps_unref(caps);
      return ok();
    }
    return fail("RTCError { type: InvalidModification, message: \"нет кодека, который можно отправить\" }");
  }

 private:
  std::shared_ptr<SendBranch> m_branch;
};

using SharedPtr = std::shared_ptr<WebrtcPeerConnection::Shared>;

SharedPtr& shared_of(gpointer data) { return *static_cast<SharedPtr*>(data); }

void free_shared(gpointer data, GClosure*) { delete static_cast<SharedPtr*>(data); }

void on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  auto& shared = shared_of(data);
  std::lock_guard lock(shared->mutex);
  if (!shared->alive || !shared->callbacks.on_ice_candidate || !candidate) return;
  std::string mid = mline < shared->local_mids.size() ? shared->local_mids[mline] : std::to_string(mline);
  std::string text = candidate;
  if (text.rfind("a=", 0) == 0) text.erase(0, 2);
  shared->callbacks.on_ice_candidate(IceCandidate{std::move(mid), static_cast<int>(mline), std::move(text)});
}

void on_connection_state(GstElement* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCPeerConnectionState state;
  g_object_get(webrtc, "connection-state", &state, nullptr);
  auto& shared = shared_of(data);
  std::lock_guard lock(shared->mutex);
  if (shared->alive && shared->callbacks.on_connection_state) shared->callbacks.on_connection_state(convert(state));
}

void on_ice_connection_state(GstElement* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCICEConnectionState state;
  g_object_get(webrtc, "ice-connection-state", &state, nullptr);
  auto& shared = shared_of(data);
  std::lock_guard lock(shared->mutex);
  if (shared->alive && shared->callbacks.on_ice_connection_state) {
    shared->callbacks.on_ice_connection_state(convert(state));
  }
}

void on_pad_added(GstElement*, GstPad* pad, gpointer data) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  shared_of(data)->on_pad_added(pad);
}

// The RTP manager's jitter buffer for every received stream: one that puts
// the packets in order on the receiving thread, instead of two threads per
// stream (rtp_order.hpp).
GstElement* on_request_jitterbuffer(GstElement*, guint, gpointer) { return make_rtp_order(); }

// The playout's jitter buffer starts as soon as its first packets have come
// in a row, instead of holding the first packet for the whole buffering
// latency. Later packets are still reordered and waited for within the
// latency.
constexpr guint kFastStartPackets = 2;

// Redistributes the pipeline's latency to its sinks, on a thread of
// GStreamer's pool: the query runs through the whole pipeline and must not
// run on a streaming thread or under a lock.
void recalculate_latency(GstElement* pipeline) {
  gst_element_call_async(
      pipeline, [](GstElement* element, gpointer) { gst_bin_recalculate_latency(GST_BIN(element)); }, nullptr,
      nullptr);
}

// Errors and warnings of the pipeline go to the log; nothing piles up on the
// bus. An element whose latency changed, or a sink that joined the running
// pipeline, asks for the latency to be distributed again: a playing sink
// renders each buffer at its running time plus that latency, so a sink left
// without it plays every sample the moment it arrives, with no room for a
// late thread, and drops what comes a little late.
GstBusSyncReply on_bus_message(GstBus*, GstMessage* message, gpointer pipeline) {
  const auto type = GST_MESSAGE_TYPE(message);
  if (type == GST_MESSAGE_LATENCY) recalculate_latency(static_cast<GstElement*>(pipeline));
  if (type == GST_MESSAGE_ERROR || type == GST_MESSAGE_WARNING) {
    GError* error = nullptr;
    gchar* debug = nullptr;
    if (type == GST_MESSAGE_ERROR) {
      gst_message_parse_error(message, &error, &debug);
    } else {
      gst_message_parse_warning(message, &error, &debug);
    }
    std::string line = type == GST_MESSAGE_ERROR ? "ошибка " : "предупреждение ";
    line += GST_OBJECT_NAME(GST_MESSAGE_SRC(message));
    line += ": ";
    line += error ? error->message : "?";
    log_line(line);
    g_clear_error(&error);
    g_free(debug);
  }
  // A dropped message is the handler's to release: it holds its source.
  gst_message_unref(message);
  return GST_BUS_DROP;
}

GstPadProbeReturn tap_probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& slot = **static_cast<std::shared_ptr<OpusTapSlot>*>(data);
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
    slot.deliver(GST_PAD_PROBE_INFO_BUFFER(info));
  } else if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint i = 0; i < gst_buffer_list_length(list); ++i) slot.deliver(gst_buffer_list_get(list, i));
  }
  return GST_PAD_PROBE_OK;
}

// Adds the elements to the bin, links them in order and (unless the caller
// starts them later, once the chain's end is linked) starts them.
bool add_chain(GstElement* bin, const std::vector<GstElement*>& elements, bool start = true) {
  for (GstElement* e : elements) {
    if (!e) {
      for (GstElement* other : elements) {
        if (other) gst_object_unref(gst_object_ref_sink(other));
      }
      return false;
    }
  }
  for (GstElement* e : elements) gst_bin_add(GST_BIN(bin), e);
  bool linked = true;
  for (size_t i = 1; i < elements.size() && linked; ++i) linked = gst_element_link(elements[i - 1], elements[i]);
  if (start) {
    for (auto it = elements.rbegin(); it != elements.rend(); ++it) gst_element_sync_state_with_parent(*it);
  }
  return linked;
}

bool link_pad(GstPad* source, GstElement* sink_element) {
  GstPad* sink = gst_element_get_static_pad(sink_element, "sink");
  const bool linked = sink && gst_pad_link(source, sink) == GST_PAD_LINK_OK;
  if (sink) gst_object_unref(sink);
  return linked;
}

// The depayloader and decoder for a received encoding; empty when unknown.
// H.264 stops at whole access units when libavcodec can decode them: the
// receiving branch decodes them itself (see build_video_receiver).
std::vector<GstElement*> decoder_chain(const std::string& encoding) {
  const std::string name = lower(encoding);
  if (name == "opus") return {make("rtpopusdepay"), make("opusdec")};
  if (name == "h264") {
    // The depayloader writes parameter sets that came only in the caps in
    // front of its first access unit, and libavcodec's decoder keeps them for
    // the rest of the stream, so nothing needs to parse the access units on
    // the way (a parser would hold some 240 KB of tables per stream).
    if (H264Decoder::available()) return {make("rtph264depay")};
    // openh264's decoder is given the parameter sets again before each key
    // frame.
    GstElement* parse = make("h264parse");
    if (parse) g_object_set(parse, "config-interval", -1, nullptr);
    return {make("rtph264depay"), parse, make("openh264dec")};
  }
  if (name == "vp8") return {make("rtpvp8depay"), make("vp8dec")};
  if (name == "vp9") return {make("rtpvp9depay"), make("vp9dec")};
  return {};
}

}  // namespace

void WebrtcPeerConnection::Shared::on_pad_added(GstPad* pad) {
  std::lock_guard lock(mutex);
  if (!alive) return;
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (!caps) caps = gst_pad_query_caps(pad, nullptr);
  const GstStructure* structure = caps && gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
  const gchar* media = structure ? gst_structure_get_string(structure, "media") : nullptr;
  const gchar* encoding = structure ? gst_structure_get_string(structure, "encoding-name") : nullptr;
  const std::string media_text = media ? media : "";
  const std::string encoding_text = encoding ? encoding : "";
  if (caps) gst_caps_unref(caps);

  // The stream ids come from the remote description's section of this mid.
  std::string mid;
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_object_get(pad, "transceiver", &transceiver, nullptr);
  if (transceiver) {
    gchar* value = nullptr;
    g_object_get(transceiver, "mid", &value, nullptr);
    if (value) mid = value;
    g_free(value);
    gst_object_unref(transceiver);
  }
  auto [stream, track] = media_msid(remote_sdp, mid);
  if (stream.empty()) {
    gchar* msid = nullptr;
    g_object_get(pad, "msid", &msid, nullptr);
    if (msid) stream = msid;
    g_free(msid);
  }
  std::vector<std::string> stream_ids;
  if (!stream.empty() && stream != "-") stream_ids.push_back(stream);
  if (track.empty()) track = mid.empty() ? GST_PAD_NAME(pad) : mid;

  if (media_text == "audio") {
    build_audio_receiver(pad, encoding_text, std::move(stream_ids), track);
  } else if (media_text == "video") {
    build_video_receiver(pad, encoding_text, std::move(stream_ids), track);
  } else {
    log_line("дорожка без вида медиа: " + encoding_text);
  }
}

void WebrtcPeerConnection::Shared::build_audio_receiver(GstPad* pad, const std::string& encoding,
                                                       std::vector<std::string> stream_ids,
                                                       const std::string& track_id) {
  auto decoder = decoder_chain(encoding);
  if (decoder.empty()) {
    log_line("звук в кодеке " + encoding + " не декодируется");
    return;
  }
  // The Opus tap sees every RTP packet as it leaves webrtcbin, before the
  // depayloader and the decoder; playout is not touched by it.
  auto tap = std::make_shared<OpusTapSlot>(lower(encoding) == "opus");
  gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    tap_probe, new std::shared_ptr<OpusTapSlot>(tap),
                    [](gpointer data) { delete static_cast<std::shared_ptr<OpusTapSlot>*>(data); });

  // The packets come in order on the thread that received them, which
  // decodes them at once for the levels and the recording: a received voice
  // costs no thread of its own. The tee goes on while branches are added and
  // removed behind it.
  std::vector<GstElement*> chain = decoder;
  GstElement* tee = make("tee");
  if (tee) g_object_set(tee, "allow-not-linked", TRUE, nullptr);
  chain.insert(chain.end(), {make("audioconvert"), make("audioresample"), tee});
  if (!add_chain(pipeline, chain, false)) {
    log_line("ветвь приёма звука не собралась");
    return;
  }

  // Playout through the audio device module, when the call uses it, needs
  // the packets at an even pace: it has a jitter buffer of its own, whose
  // thread decodes them again and waits on the device's clock, so that the
  // levels and the recording never wait for it.
  GstElement* volume = nullptr;
  GstElement* head = chain.front();
  std::vector<GstElement*> playout;
  if (engine->devices_in_use.load()) {
    GstElement* split = make("tee");
    GstElement* jitterbuffer = make("rtpjitterbuffer");
    if (jitterbuffer) {
      g_object_set(jitterbuffer, "latency", latency_ms, "do-lost", TRUE, nullptr);
      if (g_object_class_find_property(G_OBJECT_GET_CLASS(jitterbuffer), "faststart-min-packets")) {
        g_object_set(jitterbuffer, "faststart-min-packets", kFastStartPackets, nullptr);
      }
    }
    volume = make("volume");
    auto gate = engine->devices->make_playout();
    playout = {jitterbuffer};
    for (GstElement* element : decoder_chain(encoding)) playout.push_back(element);
    playout.insert(playout.end(), {volume, gate->volume.get(), make("audioconvert"), make("audioresample"),
                                   gate->bin.get()});
    if (!split || !add_chain(pipeline, playout, false)) {
      if (split) gst_object_unref(gst_object_ref_sink(split));
      log_line("ветвь воспроизведения не собралась");
      return;
    }
    gst_bin_add(GST_BIN(pipeline), split);
    if (!gst_element_link(split, chain.front()) || !gst_element_link(split, playout.front())) {
      log_line("ветвь воспроизведения не подключилась");
      return;
    }
    playouts.push_back(gate);
    head = split;
  }
  // Everything runs, downstream first, before the received packets come in.
  for (auto it = playout.rbegin(); it != playout.rend(); ++it) gst_element_sync_state_with_parent(*it);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) gst_element_sync_state_with_parent(*it);
  if (head != chain.front()) gst_element_sync_state_with_parent(head);
  if (!link_pad(pad, head)) {
    log_line("ветвь приёма звука не подключилась");
    return;
  }
  // The speakers' sink joined without a preroll, so the pipeline gave it no
  // latency: it gets it now, once its branch is linked up to the network.
  if (!playout.empty()) recalculate_latency(pipeline);

  auto track = std::make_shared<RemoteAudioTrack>(track_id, tee, volume);
  audio_tracks.push_back(track);
  taps.push_back(tap);
  if (callbacks.on_track) {
    callbacks.on_track(std::move(stream_ids), track, std::make_shared<RemoteReceiver>(track, tap));
  }
}

void WebrtcPeerConnection::Shared::build_video_receiver(GstPad* pad, const std::string& encoding,
                                                       std::vector<std::string> stream_ids,
                                                       const std::string& track_id) {
  auto decoder = decoder_chain(encoding);
  if (decoder.empty()) {
    log_line("видео в кодеке " + encoding + " не декодируется");
    return;
  }
  // H.264 is decoded by libavcodec straight from the access units the
  // appsink hands over, so the pictures stay in the decoder's buffers
  // instead of being copied into a second pool.
  std::unique_ptr<H264Decoder> h264;
  if (lower(encoding) == "h264" && H264Decoder::available() && !(h264 = H264Decoder::create())) {
    log_line("декодер H.264 не открылся");
    return;
  }
  if (h264 && !decoders) decoders = std::make_shared<WorkPool>(WorkPool::default_threads(), "zelt-decode");
  GstElement* filter = make("capsfilter");
  GstElement* sink = make("appsink");
  if (filter) {
    GstCaps* caps = h264 ? gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING, "byte-stream",
                                               "alignment", G_TYPE_STRING, "au", nullptr)
                         : gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", nullptr);
    g_object_set(filter, "caps", caps, nullptr);
    gst_caps_unref(caps);
  }
  // The callback takes each sample at once; one waiting sample is enough.
  // Access units are never dropped (a lost one would damage the pictures up
  // to the next key frame); decoded pictures may be.
  if (sink) g_object_set(sink, "sync", FALSE, "async", FALSE, "max-buffers", 1u, "drop", !h264, nullptr);
  // The access units leave the depayloader on the receiving thread, which
  // only queues them for the connection's decoding threads. A decoder of
  // GStreamer's gets a thread of its own behind a queue, so that it never
  // holds up the other received streams.
  std::vector<GstElement*> chain = decoder;
  if (!h264) {
    chain.insert(chain.begin(), make("queue"));
    chain.push_back(make("videoconvert"));
  }
  chain.insert(chain.end(), {filter, sink});
  auto track = std::make_shared<RemoteVideoTrack>(track_id);
  if (sink) RemoteVideoTrack::connect(track, sink, std::move(h264), decoders);
  if (!add_chain(pipeline, chain) || !link_pad(pad, chain.front())) {
    log_line("ветвь приёма видео не собралась");
    return;
  }
  video_tracks.push_back(track);
  if (callbacks.on_track) {
    auto tap = std::make_shared<OpusTapSlot>(false);
    callbacks.on_track(std::move(stream_ids), track, std::make_shared<RemoteReceiver>(track, tap));
  }
}

// ------------------------------------------------------------ lifecycle

namespace {

// Every connection whose pipeline may still run, so that the process's exit
// can stop the pipelines of calls that did not end in time.
struct Live {
  std::mutex mutex;
  std::vector<std::weak_ptr<WebrtcPeerConnection::Shared>> connections;
};

Live& live() {
  static auto* state = new Live();  // read by the exit, after static destructors may have begun
  return *state;
}

void remember_live(const SharedPtr& shared) {
  auto& l = live();
  std::lock_guard lock(l.mutex);
  std::erase_if(l.connections, [](const auto& weak) { return weak.expired(); });
  l.connections.push_back(shared);
}

// Stops the pipeline: the library's threads end with it, the remote tracks
// learn that they have ended and the Opus taps are released. Once only.
void close_shared(WebrtcPeerConnection::Shared& shared) {
  std::vector<std::weak_ptr<RemoteAudioTrack>> audio;
  std::vector<std::weak_ptr<RemoteVideoTrack>> video;
  std::vector<std::shared_ptr<OpusTapSlot>> taps;
  std::vector<std::shared_ptr<SendBranch>> sends;
  std::shared_ptr<WorkPool> decoders;
  {
    std::lock_guard lock(shared.mutex);
    if (!shared.alive) return;
    shared.alive = false;
    audio.swap(shared.audio_tracks);
    video.swap(shared.video_tracks);
    taps.swap(shared.taps);
    sends = shared.sends;
    decoders = shared.decoders;
  }
  for (auto& branch : sends) {
    if (branch->source && branch->appsrc) branch->source->detach(branch->appsrc);
  }
  gst_element_set_state(shared.pipeline, GST_STATE_NULL);
  // No access unit comes any more: the decoding that runs ends, the rest is
  // dropped, and the threads are gone before the tracks end.
  if (decoders) decoders->stop();
  for (auto& weak : audio) {
    if (auto track = weak.lock()) track->end();
  }
  for (auto& weak : video) {
    if (auto track = weak.lock()) track->end();
  }
  for (auto& tap : taps) tap->end();
}

}  // namespace

size_t close_live_connections() {
  std::vector<SharedPtr> open;
  {
    auto& l = live();
    std::lock_guard lock(l.mutex);
    for (auto& weak : l.connections) {
      if (auto shared = weak.lock()) open.push_back(std::move(shared));
    }
    l.connections.clear();
  }
  size_t closed = 0;
  for (auto& shared : open) {
    bool running = false;
    {
      std::lock_guard lock(shared->mutex);
      running = shared->alive;
    }
    if (!running) continue;
    close_shared(*shared);
    ++closed;
  }
  return closed;
}

result<std::shared_ptr<PeerConnection>> WebrtcPeerConnection::create(std::shared_ptr<EngineState> engine,
                                                                     const RtcConfiguration& configuration,
                                                                     PeerConnectionCallbacks callbacks) {
  if (!ensure_initialized()) return fail("RTCError { type: InternalError, message: \"GStreamer недоступен\" }");
  auto shared = std::make_shared<Shared>();
  shared->engine = std::move(engine);
  shared->callbacks = std::move(callbacks);
  shared->pipeline = gst_pipeline_new(nullptr);
  shared->webrtc = make("webrtcbin");
  if (!shared->pipeline || !shared->webrtc) {
    if (shared->webrtc) gst_object_unref(gst_object_ref_sink(shared->webrtc));
    if (shared->pipeline) gst_object_unref(shared->pipeline);
    return fail("RTCError { type: InternalError, message: \"webrtcbin недоступен\" }");
  }
  gst_object_ref_sink(shared->pipeline);
  g_object_set(shared->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  g_object_get(shared->webrtc, "latency", &shared->latency_ms, nullptr);
  gst_bin_add(GST_BIN(shared->pipeline), shared->webrtc);

  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(shared->pipeline));
  // The pipeline owns its bus, so the handler never outlives it.
  gst_bus_set_sync_handler(bus, on_bus_message, shared->pipeline, nullptr);
  gst_object_unref(bus);

  auto connect = [&](const char* signal, GCallback handler) {
    g_signal_connect_data(shared->webrtc, signal, handler, new SharedPtr(shared), free_shared, GConnectFlags(0));
  };
  connect("on-ice-candidate", G_CALLBACK(on_ice_candidate));
  connect("notify::connection-state", G_CALLBACK(on_connection_state));
  connect("notify::ice-connection-state", G_CALLBACK(on_ice_connection_state));
  connect("pad-added", G_CALLBACK(on_pad_added));
  if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(shared->webrtc), "rtpbin")) {
    g_signal_connect(rtpbin, "request-jitterbuffer", G_CALLBACK(on_request_jitterbuffer), nullptr);
    gst_object_unref(rtpbin);
  }

  remember_live(shared);
  std::shared_ptr<WebrtcPeerConnection> connection(new WebrtcPeerConnection(shared));
  if (auto applied = connection->set_configuration(configuration); !applied) return fail(applied.error());
  if (gst_element_set_state(shared->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    connection->close();
    return fail("RTCError { type: InternalError, message: \"конвейер не запустился\" }");
  }
  return std::shared_ptr<PeerConnection>(std::move(connection));
}

WebrtcPeerConnection::~WebrtcPeerConnection() {
  close();
  gst_object_unref(m_shared->pipeline);
}

void WebrtcPeerConnection::close() { close_shared(*m_shared); }

// ------------------------------------------------------------ negotiation

boost::asio::awaitable<result<SessionDescription>> WebrtcPeerConnection::create_offer() {
  return create_description(SdpType::Offer);
}

boost::asio::awaitable<result<SessionDescription>> WebrtcPeerConnection::create_answer() {
  return create_description(SdpType::Answer);
}

boost::asio::awaitable<result<SessionDescription>> WebrtcPeerConnection::create_description(SdpType type) {
  auto slot = std::make_shared<runtime::Oneshot<result<SessionDescription>>>();
  const char* field = type == SdpType::Offer ? "offer" : "answer";
  GstPromise* promise = promise_into<SessionDescription>(
      slot, [type, field, shared = m_shared](GstPromise* p) -> result<SessionDescription> {
    if (auto error = promise_error(p)) return fail(*error);
    GstWebRTCSessionDescription* description = nullptr;
    const GstStructure* reply = gst_promise_get_reply(p);
    if (!reply || !gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr) ||
        !description) {
      return fail("RTCError { type: OperationError, message: \"нет описания в ответе\" }");
    }
    SessionDescription out{type, description_text(description)};
    gst_webrtc_session_description_free(description);
    if (type == SdpType::Answer) {
      std::lock_guard lock(shared->mutex);
      out.sdp = with_direction(out.sdp, shared->held_inactive, "a=recvonly", "a=inactive");
    }
    return out;
  });
  g_signal_emit_by_name(m_shared->webrtc, type == SdpType::Offer ? "create-offer" : "create-answer", nullptr, promise);
  gst_promise_unref(promise);
  auto reply = co_await slot->receive();
  if (!reply) co_return fail("RTCError { type: OperationError, message: \"прервано\" }");
  co_return std::move(*reply);
}

boost::asio::awaitable<result<void>> WebrtcPeerConnection::set_local_description(SessionDescription description) {
  return set_description(std::move(description), true);
}

boost::asio::awaitable<result<void>> WebrtcPeerConnection::set_remote_description(SessionDescription description) {
  return set_description(std::move(description), false);
}

boost::asio::awaitable<result<void>> WebrtcPeerConnection::set_description(SessionDescription description,
                                                                           bool local) {
  GstSDPMessage* message = nullptr;
  if (gst_sdp_message_new_from_text(description.sdp.c_str(), &message) != GST_SDP_OK || !message) {
    if (message) gst_sdp_message_free(message);
    co_return fail("RTCError { type: InvalidParameter, message: \"описание не разобрано\" }");
  }
  {
    // The mids and the stream ids are read from the text exactly as set.
    std::lock_guard lock(m_shared->mutex);
    if (!m_shared->alive) {
      gst_sdp_message_free(message);
      co_return fail("RTCError { type: InvalidState, message: \"соединение закрыто\" }");
    }
    if (local) {
      m_shared->local_mids = media_mids(description.sdp);
    } else {
      m_shared->remote_sdp = description.sdp;
    }
    // webrtcbin gives every bundled section one receiving state, set from
    // the direction of the section it applies last: a section the server
    // made inactive (a camera switched off) would stop every other track of
    // the bundle. It is therefore kept receiving inside webrtcbin; the
    // server, which sends nothing on it, is answered "inactive" all the same.
    if (!local && description.type == SdpType::Offer) m_shared->held_inactive = inactive_mids(description.sdp);
    const auto& held = m_shared->held_inactive;
    if (!held.empty()) {
      const std::string seen = with_direction(description.sdp, held, "a=inactive", local ? "a=recvonly" : "a=sendonly");
      gst_sdp_message_free(message);
      message = nullptr;
      if (gst_sdp_message_new_from_text(seen.c_str(), &message) != GST_SDP_OK || !message) {
        if (message) gst_sdp_message_free(message);
        co_return fail("RTCError { type: InvalidParameter, message: \"описание не разобрано\" }");
      }
    }
  }
  auto* gst_description = gst_webrtc_session_description_new(
      description.type == SdpType::Offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, message);
  auto slot = std::make_shared<runtime::Oneshot<result<void>>>();
  GstPromise* promise = promise_into<void>(slot, [](GstPromise* p) -> result<void> {
    if (auto error = promise_error(p)) return fail(*error);
    return ok();
  });
  g_signal_emit_by_name(m_shared->webrtc, local ? "set-local-description" : "set-remote-description", gst_description,
                        promise);
  gst_promise_unref(promise);
  gst_webrtc_session_description_free(gst_description);
  auto reply = co_await slot->receive();
  if (!reply) co_return fail("RTCError { type: OperationError, message: \"прервано\" }");
  co_return std::move(*reply);
}

result<void> WebrtcPeerConnection::add_ice_candidate(const IceCandidate& candidate) {
  GstWebRTCSessionDescription* remote = nullptr;
  g_object_get(m_shared->webrtc, "remote-description", &remote, nullptr);
  if (!remote) return fail("RTCError { type: InvalidState, message: \"нет удалённого описания\" }");
  const guint sections = gst_sdp_message_medias_len(remote->sdp);
  gst_webrtc_session_description_free(remote);
  // The mid names the section; the index serves when there is no mid, or
  // when the mid is not one of the description's.
  int index = -1;
  if (!candidate.mid.empty()) {
    std::lock_guard lock(m_shared->mutex);
    auto mids = media_mids(m_shared->remote_sdp);
    auto found = std::find(mids.begin(), mids.end(), candidate.mid);
    if (found != mids.end()) index = static_cast<int>(found - mids.begin());
  }
  if (index < 0) index = candidate.mline_index;
  if (index < 0 || static_cast<guint>(index) >= sections) {
    return fail("RTCError { type: InvalidParameter, message: \"нет секции для кандидата\" }");
  }
  if (candidate.candidate.rfind("candidate:", 0) != 0) {
    return fail("RTCError { type: InvalidParameter, message: \"кандидат не разобран\" }");
  }
  g_signal_emit_by_name(m_shared->webrtc, "add-ice-candidate", static_cast<guint>(index), candidate.candidate.c_str());
  return ok();
}

// A description property of webrtcbin ("local-description", …) as text.
std::optional<SessionDescription> WebrtcPeerConnection::description(const char* property) const {
  GstWebRTCSessionDescription* value = nullptr;
  g_object_get(m_shared->webrtc, property, &value, nullptr);
  if (!value) return std::nullopt;
  SessionDescription out{value->type == GST_WEBRTC_SDP_TYPE_OFFER ? SdpType::Offer : SdpType::Answer,
                         description_text(value)};
  gst_webrtc_session_description_free(value);
  return out;
}

std::optional<SessionDescription> WebrtcPeerConnection::current_remote_description() const {
  return description("current-remote-description");
}

std::optional<SessionDescription> WebrtcPeerConnection::local_description() const {
  return description("local-description");
}

bool WebrtcPeerConnection::ice_gathering_complete() const {
  GstWebRTCICEGatheringState state;
  g_object_get(m_shared->webrtc, "ice-gathering-state", &state, nullptr);
  return state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE;
}

PeerConnectionState WebrtcPeerConnection::connection_state() const {
  GstWebRTCPeerConnectionState state;
  g_object_get(m_shared->webrtc, "connection-state", &state, nullptr);
  return convert(state);
}

result<void> WebrtcPeerConnection::set_configuration(const RtcConfiguration& configuration) {
  bool stun_set = false;
  for (const auto& server : configuration.ice_servers) {
    for (const auto& url : server.urls) {
      auto converted = server_url(url, server);
      if (!converted) continue;
      if (converted->rfind("stun", 0) == 0) {
        if (!stun_set) g_object_set(m_shared->webrtc, "stun-server", converted->c_str(), nullptr);
        stun_set = true;
      } else {
        gboolean added = FALSE;
        g_signal_emit_by_name(m_shared->webrtc, "add-turn-server", converted->c_str(), &added);
      }
    }
  }
  g_object_set(m_shared->webrtc, "ice-transport-policy",
               configuration.relay_only ? GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY : GST_WEBRTC_ICE_TRANSPORT_POLICY_ALL,
               nullptr);
  return ok();
}

boost::asio::awaitable<std::optional<std::vector<StatsEntry>>> WebrtcPeerConnection::get_stats() {
  using Entries = std::vector<StatsEntry>;
  auto slot = std::make_shared<runtime::Oneshot<result<Entries>>>();
  GstPromise* promise = promise_into<Entries>(slot, [](GstPromise* p) -> result<Entries> {
    if (auto error = promise_error(p)) return fail(*error);
    const GstStructure* reply = gst_promise_get_reply(p);
    Entries entries;
    if (!reply) return entries;
    const gint fields = gst_structure_n_fields(reply);
    for (gint i = 0; i < fields; ++i) {
      const GValue* value = gst_structure_get_value(reply, gst_structure_nth_field_name(reply, i));
      if (!value || !GST_VALUE_HOLDS_STRUCTURE(value)) continue;
      const GstStructure* entry = gst_value_get_structure(value);
      StatsEntry out;
      out.kind = stats_type(entry);
      out.text = out.kind + " {";
      const gint count = gst_structure_n_fields(entry);
      for (gint f = 0; f < count; ++f) {
        const gchar* name = gst_structure_nth_field_name(entry, f);
        gchar* serialized = gst_value_serialize(gst_structure_get_value(entry, name));
        out.text += std::string(f == 0 ? " " : ", ") + name + ": " + (serialized ? serialized : "?");
        g_free(serialized);
      }
      out.text += " }";
      entries.push_back(std::move(out));
    }
    return entries;
  });
  g_signal_emit_by_name(m_shared->webrtc, "get-stats", nullptr, promise);
  gst_promise_unref(promise);
  auto reply = co_await slot->receive();
  if (!reply || !*reply) co_return std::nullopt;
  co_return std::move(reply->value());
}

// ------------------------------------------------------------ sending

result<std::shared_ptr<RtpTransceiver>> WebrtcPeerConnection::add_transceiver(std::shared_ptr<MediaTrack> track,
                                                                              Direction direction,
                                                                              std::vector<std::string> stream_ids) {
  auto branch = std::make_shared<SendBranch>();
  branch->sender = std::make_shared<LocalSender>(track);
  std::vector<GstElement*> chain;
  GstCaps* rtp_caps = nullptr;
  auto* audio = dynamic_cast<LocalAudioTrack*>(track.get());
  auto* video = dynamic_cast<LocalVideoTrack*>(track.get());
  std::lock_guard lock(m_shared->mutex);
  if (!m_shared->alive) return fail("RTCError { type: InvalidState, message: \"соединение закрыто\" }");

  if (audio) {
    // Microphone → Opus at 48 kHz → RTP.
    branch->payload = 111;
    branch->mic = audio->devices()->make_mic(audio->enabled_flag());
    GstElement* filter = make("capsfilter");
    GstCaps* raw = gst_caps_new_simple("audio/x-raw", "rate", G_TYPE_INT, 48000, "channels", G_TYPE_INT, 1, nullptr);
    if (filter) g_object_set(filter, "caps", raw, nullptr);
    gst_caps_unref(raw);
    GstElement* encoder = make("opusenc");
    GstElement* payloader = make("rtpopuspay");
    // A fixed SSRC lets the offer name the stream ("a=ssrc:… msid:") before
    // the first packet has been sent.
    const guint ssrc = g_random_int();
    if (payloader) g_object_set(payloader, "pt", 111u, "ssrc", ssrc, nullptr);
    rtp_caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name", G_TYPE_STRING,
                                   "OPUS", "clock-rate", G_TYPE_INT, 48000, "payload", G_TYPE_INT, 111, "ssrc",
                                   G_TYPE_UINT, ssrc, nullptr);
    chain = {branch->mic->bin.get(), make("audioconvert"), make("audioresample"), filter, branch->mic->volume.get(),
             encoder, payloader, make("queue")};
  } else if (video) {
    if (m_shared->engine->h264_encoder.empty()) {
      return fail("RTCError { type: UnsupportedOperation, message: \"нет кодировщика H.264\" }");
    }
    // Pictures from the source → I420 → H.264 → RTP.
    branch->video = true;
    branch->payload = m_shared->next_payload;
    m_shared->next_payload += 2;
    branch->source = video->source();
    GstElement* appsrc = make("appsrc");
    if (appsrc) {
      g_object_set(appsrc, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "max-buffers",
                   guint64{3}, "block", FALSE, nullptr);
    }
    branch->appsrc = appsrc;
    GstElement* filter = make("capsfilter");
    GstCaps* raw = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", nullptr);
    if (filter) g_object_set(filter, "caps", raw, nullptr);
    gst_caps_unref(raw);
    GstElement* encoder = make(m_shared->engine->h264_encoder.c_str());
    const bool screen = branch->source->is_screencast();
    if (encoder && m_shared->engine->h264_encoder == "x264enc") {
      gst_util_set_object_arg(G_OBJECT(encoder), "tune", "zerolatency");
      gst_util_set_object_arg(G_OBJECT(encoder), "speed-preset", "ultrafast");
      g_object_set(encoder, "bitrate", screen ? 3000u : 1500u, "key-int-max", 60u, "bframes", 0u, nullptr);
    } else if (encoder) {
      g_object_set(encoder, "bitrate", screen ? 3000000u : 1500000u, nullptr);
    }
    GstElement* profile = make("capsfilter");
    GstCaps* h264 = gst_caps_new_simple("video/x-h264", "profile", G_TYPE_STRING, "constrained-baseline", nullptr);
    if (profile) g_object_set(profile, "caps", h264, nullptr);
    gst_caps_unref(h264);
    GstElement* payloader = make("rtph264pay");
    const guint ssrc = g_random_int();
    if (payloader) {
      g_object_set(payloader, "pt", static_cast<guint>(branch->payload), "config-interval", -1, "ssrc", ssrc, nullptr);
      gst_util_set_object_arg(G_OBJECT(payloader), "aggregate-mode", "zero-latency");
    }
    // The stream is signalled as constrained baseline level 3.1 whatever
    // level the encoder picks for the picture size, as browsers do; the
    // decoders read the real level from the stream.
    GstElement* signalled = make("capssetter");
    if (signalled) {
      GstCaps* fixed = gst_caps_new_simple("application/x-rtp", "profile-level-id", G_TYPE_STRING, "42e01f", nullptr);
      g_object_set(signalled, "caps", fixed, nullptr);
      gst_caps_unref(fixed);
    }
    rtp_caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING,
                                   "H264", "clock-rate", G_TYPE_INT, 90000, "payload", G_TYPE_INT, branch->payload,
                                   "packetization-mode", G_TYPE_STRING, "1", "profile-level-id", G_TYPE_STRING, "42e01f",
                                   "level-asymmetry-allowed", G_TYPE_STRING, "1", "ssrc", G_TYPE_UINT, ssrc, nullptr);
    branch->ssrc = ssrc;
    chain = {appsrc,  make("videoconvert"), make("videoscale"), filter, encoder, profile, payloader,
             signalled, make("queue")};
  } else {
    return fail("RTCError { type: InvalidParameter, message: \"дорожка не этого движка\" }");
  }

  // The branch starts only once it is linked to webrtcbin: a source that
  // ran into an unlinked pad would stop with an error.
  if (!add_chain(m_shared->pipeline, chain, false)) {
    gst_caps_unref(rtp_caps);
    return fail("RTCError { type: InternalError, message: \"ветвь отправки не собралась\" }");
  }
  branch->elements = chain;

  GstPad* pad = gst_element_request_pad_simple(m_shared->webrtc, "sink_%u");
  if (!pad) {
    gst_caps_unref(rtp_caps);
    return fail("RTCError { type: InternalError, message: \"webrtcbin не дал входа\" }");
  }
  branch->webrtc_pad = pad;
  if (!stream_ids.empty()) g_object_set(pad, "msid", stream_ids.front().c_str(), nullptr);
  g_object_get(pad, "transceiver", &branch->transceiver, nullptr);
  GstWebRTCRTPTransceiverDirection gst_direction = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY;
  switch (direction) {
    case Direction::SendOnly: gst_direction = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY; break;
    case Direction::RecvOnly: gst_direction = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY; break;
    case Direction::SendRecv: gst_direction = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV; break;
    case Direction::Inactive: gst_direction = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE; break;
  }
  if (branch->transceiver) {
    g_object_set(branch->transceiver, "direction", gst_direction, "codec-preferences", rtp_caps, nullptr);
  }
  GstPad* out = gst_element_get_static_pad(chain.back(), "src");
  const bool linked = out && gst_pad_link(out, pad) == GST_PAD_LINK_OK;
  if (out) gst_object_unref(out);
  gst_caps_unref(rtp_caps);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) gst_element_sync_state_with_parent(*it);
  if (!linked || !branch->transceiver) {
    return fail("RTCError { type: InternalError, message: \"ветвь отправки не подключилась\" }");
  }
  if (branch->source) branch->source->attach(branch->appsrc, video->enabled_flag());
  if (branch->mic) m_shared->mics.push_back(branch->mic);
  m_shared->sends.push_back(branch);
  return std::shared_ptr<RtpTransceiver>(std::make_shared<WebrtcTransceiver>(branch));
}

result<void> WebrtcPeerConnection::remove_track(const std::shared_ptr<RtpSender>& sender) {
  std::shared_ptr<SendBranch> branch;
  {
    std::lock_guard lock(m_shared->mutex);
    auto found = std::find_if(m_shared->sends.begin(), m_shared->sends.end(),
                              [&](const auto& b) { return b->sender == sender; });
    if (found == m_shared->sends.end()) {
      return fail("RTCError { type: InvalidParameter, message: \"отправитель не этого соединения\" }");
    }
    branch = *found;
    m_shared->sends.erase(found);
    if (branch->mic) std::erase(m_shared->mics, branch->mic);
  }
  // The media section stays and is offered as inactive; the branch stops.
  g_object_set(branch->transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE, nullptr);
  if (branch->source && branch->appsrc) branch->source->detach(branch->appsrc);
  GstPad* out = gst_element_get_static_pad(branch->elements.back(), "src");
  if (out) {
    gst_pad_unlink(out, branch->webrtc_pad);
    gst_object_unref(out);
  }
  for (GstElement* element : branch->elements) {
    gst_element_set_state(element, GST_STATE_NULL);
    gst_bin_remove(GST_BIN(m_shared->pipeline), element);
  }
  branch->elements.clear();
  return ok();
}

}  // namespace zelt::media::gst
