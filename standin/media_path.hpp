// The media of one published path: the publisher's webrtcbin, its video made into H.264
// access units and its Opus audio depayloaded, each split by a tee to the recorder and to one
// webrtcbin per reader, all in one pipeline. Lives on the main context; GStreamer's threads hand
// their news over to it.
#pragma once

#include <gst/gst.h>

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "standin/config.hpp"
#include "standin/path_registry.hpp"
#include "standin/recorder.hpp"
#include "standin/sdp_offer.hpp"

namespace standin {

// The SDP answer, or a sentence saying why there is none.
using AnswerCallback = std::function<void(std::expected<std::string, std::string>)>;

struct IceSettings {
  // Addresses given to ICE besides those of the network interfaces.
  std::vector<std::string> additional_hosts;
};

class MediaPath : public std::enable_shared_from_this<MediaPath> {
 public:
  struct Peer;
  struct Branch;

  static std::shared_ptr<MediaPath> create(std::string name, PathSettings settings,
                                           PathRegistry& registry, IceSettings ice);
  ~MediaPath();
  MediaPath(const MediaPath&) = delete;
  MediaPath& operator=(const MediaPath&) = delete;

  // Answers the publisher's offer; media then flows into the path. With `opus` its Opus
  // audio is received along with the video.
  void publish(const std::string& session_id, const std::string& remote_address,
               const std::string& offer_sdp, VideoCodec codec, bool opus, AnswerCallback answer);

  // Answers a reader's offer with the path's video in payload type `payload` and, when the
  // path has audio and the reader takes it, its audio in payload type `audio_payload`.
  void add_reader(const std::string& session_id, const std::string& remote_address,
                  const std::string& offer_sdp, int payload, std::optional<int> audio_payload,
                  AnswerCallback answer);

  // Adds ICE candidates ("a=candidate:..." lines) that a client sends after its offer.
  void add_remote_candidates(const std::string& session_id, const std::string& fragment);

  void remove_reader(const std::string& session_id);

  // Whether video has arrived from the publisher, so that readers can be served.
  bool ready() const { return tee_ != nullptr; }
  // Closing or closed: it takes no new sessions.
  bool closed() const { return closing_; }
  // Its pipeline is gone and its recording complete.
  bool finished() const { return closed_; }
  const std::string& name() const { return name_; }
  const std::string& publisher_id() const { return publisher_id_; }
  bool has_reader(const std::string& session_id) const;
  // Readers connected or still negotiating.
  std::size_t reader_count() const { return readers_.size(); }

  // Ends the publisher and every reader, closes the recording and calls `done` once the
  // pipeline is gone. Safe to call more than once.
  void close(std::function<void()> done = nullptr);

  // Called on the main context once the path has closed itself or been closed.
  std::function<void(MediaPath&)> on_closed;
  // Called on the main context when the publisher's media first arrives, before the path
  // registers as online.
  std::function<void(MediaPath&)> on_online;

  // The recorder, while recording; for tests and logs.
  std::shared_ptr<Recorder> recorder() const { return recorder_; }

  // Internal, called by GStreamer callbacks through the main context.
  void on_publisher_pad(GstPad* pad);
  void on_peer_state(const std::string& session_id, int ice_state);
  void on_peer_gathered(const std::string& session_id);
  void on_peer_secured(const std::string& session_id);
  void on_peer_left(const std::string& session_id, const char* why);

 private:
  MediaPath(std::string name, PathSettings settings, PathRegistry& registry, IceSettings ice);
  std::shared_ptr<Peer> make_peer(const std::string& session_id, const std::string& remote,
                                  bool publisher, AnswerCallback& answer);
  void negotiate(const std::shared_ptr<Peer>& peer, const std::string& offer_sdp);
  void finish_answer(const std::shared_ptr<Peer>& peer, bool timed_out);
  bool add_branch(Peer& reader, GstElement* tee, GstElement* pay, GstCaps* codec);
  void drop_reader(std::shared_ptr<Peer> reader);
  void request_keyframe();
  void on_media_ready(GstElement* tee, GstElement* depay);
  void watch_packets(Peer& peer);
  void check_silence();
  void watch_bus();
  void on_bus_message(GstMessage* message);
  void start_recorder();
  void restart_recorder();

  std::string name_;
  PathSettings settings_;
  PathRegistry& registry_;
  IceSettings ice_;
  GstElement* pipeline_ = nullptr;
  GstElement* tee_ = nullptr;
  // The publisher's video depayloader when its video is transcoded: keyframe requests for
  // the publisher go there, since our encoder keeps those sent through it.
  GstElement* video_depay_ = nullptr;
  // Set up when the publisher's offer sends Opus audio, before its media arrives.
  GstElement* audio_depay_ = nullptr;
  GstElement* audio_tee_ = nullptr;
  std::string publisher_id_;
  std::shared_ptr<Peer> publisher_;
  std::map<std::string, std::shared_ptr<Peer>> readers_;
  std::shared_ptr<Recorder> recorder_;
  unsigned watchdog_ = 0;
  unsigned keyframe_timer_ = 0;
  bool closing_ = false;
  bool closed_ = false;
  std::vector<std::function<void()>> close_waiters_;
};

}  // namespace standin
