// A peer connection of the media engine: one GStreamer pipeline around a
// webrtcbin, with a sending branch per local track and a receiving branch
// per remote track.
#pragma once

#include "media/gst/engine_state.hpp"
#include "media/webrtc.hpp"

#include <memory>

namespace zelt::media::gst {

class WebrtcPeerConnection final : public PeerConnection {
 public:
  static result<std::shared_ptr<PeerConnection>> create(std::shared_ptr<EngineState> engine,
                                                        const RtcConfiguration& configuration,
                                                        PeerConnectionCallbacks callbacks);
  ~WebrtcPeerConnection() override;

  boost::asio::awaitable<result<SessionDescription>> create_offer() override;
  boost::asio::awaitable<result<SessionDescription>> create_answer() override;
  boost::asio::awaitable<result<void>> set_local_description(SessionDescription description) override;
  boost::asio::awaitable<result<void>> set_remote_description(SessionDescription description) override;
  result<void> add_ice_candidate(const IceCandidate& candidate) override;
  std::optional<SessionDescription> current_remote_description() const override;
  std::optional<SessionDescription> local_description() const override;
  bool ice_gathering_complete() const override;
  result<std::shared_ptr<RtpTransceiver>> add_transceiver(std::shared_ptr<MediaTrack> track, Direction direction,
                                                          std::vector<std::string> stream_ids) override;
  result<void> remove_track(const std::shared_ptr<RtpSender>& sender) override;
  result<void> set_configuration(const RtcConfiguration& configuration) override;
  boost::asio::awaitable<std::optional<std::vector<StatsEntry>>> get_stats() override;
  PeerConnectionState connection_state() const override;
  void close() override;

  struct Shared;

 private:
  explicit WebrtcPeerConnection(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}
  boost::asio::awaitable<result<SessionDescription>> create_description(SdpType type);
  boost::asio::awaitable<result<void>> set_description(SessionDescription description, bool local);
  std::optional<SessionDescription> description(const char* property) const;

  std::shared_ptr<Shared> m_shared;
};

// Stops the pipeline of every connection that still runs (the process's
// exit, for calls that did not end in time); answers how many there were.
size_t close_live_connections();

}  // namespace zelt::media::gst
