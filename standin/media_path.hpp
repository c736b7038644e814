// The media of one published path: the publisher's video made into H.264 access units and its
// Opus audio depayloaded, each split by a tee to the recorder and to every reader's session,
// all in one pipeline. Lives on the main context; GStreamer's threads hand their news over to it.
#pragma once

#include <gst/gst.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "standin/config.hpp"
#include "standin/path_registry.hpp"
#include "standin/recorder.hpp"
#include "standin/sdp_offer.hpp"
#include "standin/webrtc_session.hpp"

namespace standin {

class MediaPath : public std::enable_shared_from_this<MediaPath> {
 public:
  static std::shared_ptr<MediaPath> create(std::string name, PathSettings settings,
                                           PathRegistry& registry, IceSettings ice);
  ~MediaPath();
  MediaPath(const MediaPath&) = delete;
  MediaPath& operator=(const MediaPath&) = delete;

  // Answers the publisher's offer; media then flows into the path. With `opus` its Opus
  // audio is received along with the video.
  void publish(const std::string& session_id, const std::string& remote_address,
               const std::string& offer_sdp, VideoCodec codec, bool opus, AnswerCallback answer);

  // Where a reader's offer takes the path's media: payload types, and the offer's sections
  // they are sent in.
  struct ReaderMedia {
    int payload = 0;
    std::size_t section = 0;
    // Set when the reader takes Opus audio.
    std::optional<int> audio_payload;
    std::size_t audio_section = 0;
  };

  // Answers a reader's offer with the path's video and, when the path has audio and the
  // reader takes it, its audio.
  void add_reader(const std::string& session_id, const std::string& remote_address,
                  const std::string& offer_sdp, const ReaderMedia& media, AnswerCallback answer);

  // Adds ICE candidates ("a=candidate:..." lines) that a client sends after its offer.
  void add_remote_candidates(const std::string& session_id, const std::string& fragment);

  void remove_reader(const std::string& session_id);

  // The codec readers and the recording get the video in: the publisher's, or H.264 for
  // transcoded VP8.
  bool sends_h265() const { return codec_ == VideoCodec::h265; }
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
  // Called on the main context when a reader's session ends, however it ends.
  std::function<void(MediaPath&, const std::string& session_id)> on_reader_ended;

  // The recorder, while recording; for tests and logs.
  std::shared_ptr<Recorder> recorder() const { return recorder_; }

 private:
  struct Branch;
  struct Reader;

  MediaPath(std::string name, PathSettings settings, PathRegistry& registry, IceSettings ice);
  WebRtcSession::Events session_events(const std::string& session_id, const std::string& remote,
                                       bool publisher);
  // The publisher's or a reader's session, or null.
  std::shared_ptr<WebRtcSession> session(const std::string& session_id) const;
  void on_session_left(const std::string& session_id, const char* why);
  void on_session_connected(const std::string& session_id);
  void on_reader_secured(const std::string& session_id);
  void check_silence();
  bool add_branch(Reader& reader, GstElement* tee, GstElement* pay, GstCaps* codec,
                  std::size_t section);
  void drop_reader(std::shared_ptr<Reader> reader);
  // How many elements the pipeline holds and how many branches leave its tees, for the log:
  // a reader taken down leaves both as they were before it came.
  std::string census() const;
  void request_keyframe();
  // Runs on a streaming thread of the publisher's webrtcbin.
  void on_publisher_pad(GstPad* pad);
  void count_received_bytes(GstPad* pad);
  void on_media_ready(GstElement* tee, GstElement* depay);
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
  VideoCodec codec_ = VideoCodec::h264;
  std::string publisher_id_;
  std::shared_ptr<WebRtcSession> publisher_;
  std::map<std::string, std::shared_ptr<Reader>> readers_;
  std::shared_ptr<Recorder> recorder_;
  unsigned watchdog_ = 0;
  unsigned keyframe_timer_ = 0;
  bool closing_ = false;
  bool closed_ = false;
  std::vector<std::function<void()>> close_waiters_;
};

}  // namespace standin
