// Negotiation helpers: descriptions read as text, the configuration from the
// server's ICE servers, the H.264-first order, stream ids, device lists, and
// the publisher's offer on a real peer connection.
#include "media/engine.hpp"
#include "runtime/runtime.hpp"
#include "support/run_sync.hpp"
#include "zelt/call/devices.hpp"
#include "zelt/call/negotiation.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using zelt::testing::run_sync;
using json = nlohmann::json;
using zelt::media::VideoCodec;

// Line endings vary on purpose across these inputs: CRLF, bare LF and a mix of both must read
// alike.
TEST(Negotiation, DescriptionsReadAsText) {
  // Blanks around a mid are trimmed on both sides: "1 " before the CRLF and " 2" after the colon
  // come out as "1" and "2". The mids keep the order of their lines.
  EXPECT_EQ(zelt::call::sdp_mids("v=0\na=mid:0\na=mid:1 \r\na=mid: 2\n"), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(zelt::call::sdp_mids("v=0\r\na=mid:0\r\na=mid:1\r\n"), (std::vector<std::string>{"0", "1"}));
  // A description with a media line but no a=mid gives an empty list, not an error.
  EXPECT_TRUE(zelt::call::sdp_mids("v=0\r\nm=audio 9 x\r\n").empty());

  const std::string offer =
      "v=0\r\na=ice-lite\r\nm=audio 9 UDP 111\r\na=candidate:1 1 udp 1 10.0.0.1 5 typ host\r\na=mid:0\r\n"
      "m=video 9 UDP 96\r\na=candidate:2 1 udp 1 10.0.0.1 6 typ host\r\n";
  // Of the offer's lines the summary keeps a=ice-lite, the m= lines and the candidates, in their
  // order and joined by " | "; v= and a=mid are left out.
  EXPECT_EQ(zelt::call::offer_summary(offer),
            "a=ice-lite | m=audio 9 UDP 111 | a=candidate:1 1 udp 1 10.0.0.1 5 typ host | m=video 9 UDP 96 | "
            "a=candidate:2 1 udp 1 10.0.0.1 6 typ host");

  // The audio codec comes first here, so the result shows that the line is picked by codec and not
  // by position.
  EXPECT_EQ(zelt::call::video_codec_line("a=rtpmap:111 opus/48000/2\r\na=rtpmap:96 H264/90000\r\n"),
            std::optional<std::string>("a=rtpmap:96 H264/90000"));
  // Opus, red, rtx and ulpfec don't count as video codecs, even though rtx and ulpfec carry the
  // 90000 clock usual for video. With nothing else listed there is no line to return.
  EXPECT_EQ(zelt::call::video_codec_line(
                "a=rtpmap:111 opus/48000/2\na=rtpmap:63 red/48000/2\na=rtpmap:97 rtx/90000\na=rtpmap:9 ulpfec/90000\n"),
            std::nullopt);
}

// Bundled m-lines with transports of their own take the group's first
// transport; everything else stays as it was.
TEST(Negotiation, BundledMediaTakeTheGroupsFirstTransport) {
  // One media section: its mid, port and transport lines.
  auto section = [](std::string kind, std::string mid, std::string port, std::string ufrag) {
    return "m=" + kind + " " + port + " UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 10.0.0." + mid + "\r\na=mid:" + mid +
           "\r\na=sendonly\r\na=ice-ufrag:" + ufrag + "\r\na=ice-pwd:pw-" + ufrag +
           "\r\na=fingerprint:sha-256 F" + ufrag + "\r\na=setup:actpass\r\na=candidate:1 1 udp 1 10.0.0." + mid +
           " " + port + " typ host\r\na=end-of-candidates\r\na=rtpmap:96 X-" + mid + "/90000\r\n";
  };
  const std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  // Section 1 as it reads with section 0's transport.
  const std::string taken =
      "m=video 5000 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 10.0.0.0\r\na=mid:1\r\na=sendonly\r\na=ice-ufrag:aa\r\n"
      "a=ice-pwd:pw-aa\r\na=fingerprint:sha-256 Faa\r\na=setup:actpass\r\na=candidate:1 1 udp 1 10.0.0.0 5000 typ host\r\n"
      "a=end-of-candidates\r\na=rtpmap:96 X-1/90000\r\n";
  // An empty expected text stands for "the offer comes back unchanged", which spares repeating the
  // whole offer.
  struct Case {
    const char* name;
    std::string offer;
    std::string expected;
  };
  // Only the first case changes: the video section goes from port 5002 and ufrag bb to 5000 and
  // aa, keeping its own mid, direction and codec. A shared port and ufrag count as one transport
  // even though the section addresses differ. Port 0 marks a rejected m-line and must stay 0. When
  // the group's first mid, 7, has no section, there is no transport to copy, so mid 1 keeps its
  // own.
  const std::vector<Case> cases = {
      {"separate transports", head + "a=group:BUNDLE 0 1\r\n" + section("audio", "0", "5000", "aa") +
                                  section("video", "1", "5002", "bb"),
       head + "a=group:BUNDLE 0 1\r\n" + section("audio", "0", "5000", "aa") + taken},
      {"one transport already",
       head + "a=group:BUNDLE 0 1\r\n" + section("audio", "0", "5000", "aa") + section("video", "1", "5000", "aa"), ""},
      {"no group", head + section("audio", "0", "5000", "aa") + section("video", "1", "5002", "bb"), ""},
      {"outside the group", head + "a=group:BUNDLE 0\r\n" + section("audio", "0", "5000", "aa") +
                                section("video", "1", "5002", "bb"),
       ""},
      {"rejected m-line",
       head + "a=group:BUNDLE 0 1\r\n" + section("audio", "0", "5000", "aa") + section("video", "1", "0", "bb"), ""},
      {"group naming an unknown mid",
       head + "a=group:BUNDLE 7 1\r\n" + section("audio", "0", "5000", "aa") + section("video", "1", "5002", "bb"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zelt::call::bundle_transports(c.offer), c.expected.empty() ? c.offer : c.expected);
  }

  // The group's first mid names the transport wherever its section stands;
  // line feeds without carriage returns stay as they are.
  auto lf = [](std::string text) {
    std::string out;
    for (char ch : text) {
      if (ch != '\r') out += ch;
    }
    return out;
  };
  // The group lists mid 1 first while its section stands second, so audio takes over port 5002 and
  // ufrag bb. The sections don't change places, and audio keeps its codec X-0; the checks below
  // follow each of these.
  const std::string reordered = zelt::call::bundle_transports(
      lf(head + "a=group:BUNDLE 1 0\r\n" + section("audio", "0", "5000", "aa") + section("video", "1", "5002", "bb")));
  EXPECT_EQ(reordered.find('\r'), std::string::npos);
  EXPECT_EQ(zelt::call::sdp_mids(reordered), (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(reordered.find("a=ice-ufrag:aa"), std::string::npos) << reordered;
  EXPECT_NE(reordered.find("m=audio 5002 "), std::string::npos) << reordered;
  EXPECT_NE(reordered.find("a=rtpmap:96 X-0/90000"), std::string::npos) << reordered;

  // A section without transport lines of its own gets them at its end.
  const std::string bare = head + "a=group:BUNDLE 0 1\r\n" + section("audio", "0", "5000", "aa") +
                           "m=video 5002 UDP/TLS/RTP/SAVPF 96\r\na=mid:1\r\n";
  // The port in the m= line is replaced too, 5002 by 5000. No c= line is added, as the section had
  // none to replace.
  EXPECT_EQ(zelt::call::bundle_transports(bare),
            head + "a=group:BUNDLE 0 1\r\n" + section("audio", "0", "5000", "aa") +
                "m=video 5000 UDP/TLS/RTP/SAVPF 96\r\na=mid:1\r\na=ice-ufrag:aa\r\na=ice-pwd:pw-aa\r\n"
                "a=fingerprint:sha-256 Faa\r\na=setup:actpass\r\na=candidate:1 1 udp 1 10.0.0.0 5000 typ host\r\n"
                "a=end-of-candidates\r\n");
}

TEST(Negotiation, ConfigurationFromTheServersIceServers) {
  // The two entries cover both forms of "urls", a single string and an array. The number 5 within
  // the array is skipped without losing its neighbours.
  auto config = zelt::call::rtc_configuration(json::parse(R"({"iceServers": [
      {"urls": "turn:t.example:3478", "username": "u", "credential": "p"},
      {"urls": ["stun:a.example", 5, "stun:b.example"]}]})"));
  ASSERT_EQ(config.ice_servers.size(), 2u);
  EXPECT_EQ(config.ice_servers[0].urls, (std::vector<std::string>{"turn:t.example:3478"}));
  EXPECT_EQ(config.ice_servers[0].username, "u");
  EXPECT_EQ(config.ice_servers[0].credential, "p");
  EXPECT_EQ(config.ice_servers[1].urls, (std::vector<std::string>{"stun:a.example", "stun:b.example"}));
  // Credentials are optional: a server without a username gets an empty one.
  EXPECT_EQ(config.ice_servers[1].username, "");
  EXPECT_TRUE(config.continual_gathering);
  EXPECT_FALSE(config.relay_only);
  // An object in place of the iceServers array gives no servers rather than a failure, the same as
  // no configuration at all.
  EXPECT_TRUE(zelt::call::rtc_configuration(json::parse(R"({"iceServers": {"urls": "x"}})")).ice_servers.empty());
  EXPECT_TRUE(zelt::call::rtc_configuration(std::nullopt).ice_servers.empty());

  // Masking reaches into nested arrays and objects and replaces just the value, so the key still
  // shows. The username and the number stay readable. The keys come out sorted because
  // nlohmann::json keeps objects in key order by default.
  EXPECT_EQ(zelt::call::masked(json::parse(R"({"iceServers": [{"credential": "p", "urls": "turn:x",
      "Username": "u"}], "accessToken": "t", "n": 1})")),
            R"({"accessToken":"***","iceServers":[{"Username":"u","credential":"***","urls":"turn:x"}],"n":1})");
}

TEST(Negotiation, H264FirstInAStableOrder) {
  // Type and parameters are joined without a separator, so "video/H2641" below means video/H264
  // with parameters "1".
  auto names = [](const std::vector<VideoCodec>& codecs) {
    std::vector<std::string> out;
    for (const auto& c : codecs) out.push_back(c.mime_type + c.parameters);
    return out;
  };
  // The type is matched regardless of case: H264 "1" and h264 "2" move to the front in their
  // original order, and the other three keep theirs.
  EXPECT_EQ(names(zelt::call::h264_first({{"video/VP8", 90000, ""}, {"video/H264", 90000, "1"}, {"video/rtx", 90000, ""},
                                          {"video/h264", 90000, "2"}, {"video/VP9", 90000, ""}})),
            (std::vector<std::string>{"video/H2641", "video/h2642", "video/VP8", "video/rtx", "video/VP9"}));
  EXPECT_EQ(names(zelt::call::h264_first({{"video/VP8", 90000, ""}, {"video/AV1", 90000, ""}})),
            (std::vector<std::string>{"video/VP8", "video/AV1"}));
}

TEST(Negotiation, StreamIdsSplitAtTheFirstBar) {
  EXPECT_EQ(zelt::call::split_stream_id("a|b|c"), std::make_optional(std::make_pair(std::string("a"), std::string("b|c"))));
  // An empty part before the bar is still a valid split; only an id with no bar at all gives
  // nothing.
  EXPECT_EQ(zelt::call::split_stream_id("|x"), std::make_optional(std::make_pair(std::string(), std::string("x"))));
  EXPECT_EQ(zelt::call::split_stream_id("abc"), std::nullopt);
}

// A device module with a fixed list of two microphones and no playout devices. The remaining
// overrides return constants, so the helpers under test depend on the lists alone.
class ListedDevices : public zelt::media::AudioDeviceModule {
 public:
  std::vector<zelt::media::AudioDevice> mics{{"m1", "Встроенный"}, {"m2", "USB"}};
  std::vector<zelt::media::AudioDevice> recording_devices() override { return mics; }
  std::vector<zelt::media::AudioDevice> playout_devices() override { return {}; }
  bool select_recording_device(const std::string&) override { return true; }
  bool select_recording_device(size_t) override { return true; }
  bool select_playout_device(const std::string&) override { return true; }
  bool select_playout_device(size_t) override { return true; }
  bool recording_initialized() const override { return false; }
  bool init_recording() override { return true; }
  bool start_recording() override { return true; }
  bool stop_recording() override { return true; }
  bool playout_initialized() const override { return false; }
  bool init_playout() override { return true; }
  bool start_playout() override { return true; }
  bool stop_playout() override { return true; }
};

TEST(Devices, ListsNamesAndTheOwnVoiceName) {
  ListedDevices devices;
  // With no chosen id the first device is marked as selected.
  EXPECT_EQ(zelt::call::adm_devices(devices, true, std::nullopt),
            json::parse(R"([{"id":"m1","name":"Встроенный","selected":true},{"id":"m2","name":"USB","selected":false}])"));
  EXPECT_EQ(zelt::call::adm_devices(devices, true, "m2")[1]["selected"], true);
  // A chosen id that isn't listed doesn't fall back to the first device.
  EXPECT_EQ(zelt::call::adm_devices(devices, true, "gone")[0]["selected"], false);
  EXPECT_EQ(zelt::call::adm_devices(devices, false, std::nullopt), json::array());
  EXPECT_EQ(zelt::call::device_name(devices, true, "m2"), "USB");
  // An unknown id stands in for its own name, so the caller still has something to show.
  EXPECT_EQ(zelt::call::device_name(devices, true, "m9"), "m9");
  EXPECT_EQ(zelt::call::device_names(devices, true), R"(["Встроенный", "USB"])");

  EXPECT_EQ(zelt::call::core_audio_name(""), std::nullopt);
  // The word "default" gives no name only when a parenthesis follows it; the bare "default " below
  // passes through whole, trailing space included.
  EXPECT_EQ(zelt::call::core_audio_name("default (Встроенный)"), std::nullopt);
  EXPECT_EQ(zelt::call::core_audio_name("default "), std::optional<std::string>("default "));
  EXPECT_EQ(zelt::call::core_audio_name("USB"), std::optional<std::string>("USB"));
}

TEST(Negotiation, ThePublishersOfferIsSentWithItsMids) {
  // A silent test source and a sink that discards its input let the factory work without sound
  // hardware. The engine is installed before the factory is made.
  zelt::media::install_engine({"audiotestsrc is-live=true wave=silence", "fakesink"});
  auto factory = zelt::media::make_factory().value();
  auto pc = factory->create_peer_connection({}, {}).value();
  auto mic = factory->create_device_audio_track("cid-1");
  // This one transceiver gives the offer its single media section, hence the single mid expected
  // below.
  ASSERT_TRUE(pc->add_transceiver(mic, zelt::media::Direction::SendOnly, {"cid-1"}).has_value());

  std::vector<json> sent;
  // The coroutine uses its capture through the closure, so both the closure held in send and the
  // vector must outlive the run; run_sync returns the result before either goes out of scope.
  zelt::call::MediaSend send = [&](json message) -> asio::awaitable<zelt::result<void>> {
    sent.push_back(std::move(message));
    co_return zelt::ok();
  };
  auto mids = run_sync(zelt::call::negotiate(*pc, send));
  ASSERT_TRUE(mids.has_value()) << mids.error();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"], "rtc:offer");
  EXPECT_EQ(sent[0]["description"]["type"], "offer");
  // The mids are compared with those in the description actually sent, since the peer connection
  // picks their values itself.
  EXPECT_EQ(mids.value(), zelt::call::sdp_mids(sent[0]["description"]["sdp"].get<std::string>()));
  EXPECT_EQ(mids.value().size(), 1u);

  zelt::call::MediaSend broken = [](json) -> asio::awaitable<zelt::result<void>> { co_return zelt::fail("сокет закрыт"); };
  // The same connection is negotiated a second time, with no answer applied in between. The
  // sender's error must come back word for word.
  auto failed = run_sync(zelt::call::negotiate(*pc, broken));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "сокет закрыт");
  pc->close();
}

}  // namespace
