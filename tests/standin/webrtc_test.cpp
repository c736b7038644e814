/*
 * Checks the WebRTC signalling as plain functions from text to values, with no server or socket.
 * Request targets go through route_webrtc_request, and the answer to a new session is looked at
 * header by header. The SDP tests put an offer together from a session header, an audio section, a
 * video section and a direction line, read it with read_offer and hand the result to the functions
 * that choose a codec or payload type. Directions are the offering side's: sendonly is a
 * publisher, recvonly a reader, sendrecv both.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "standin/sdp_offer.hpp"
#include "standin/webrtc_server.hpp"

namespace standin {
namespace {

TEST(WebRtcRouteTest, TellsSessionsFromEndpoints) {
  struct Case {
    const char* target;
    bool routed;
    // In rows that are not routed, the kind and the path are fillers; the loop leaves before
    // comparing them.
    WebRtcRoute::Kind kind;
    const char* path;
    // Null means that the target names the endpoint itself and no session.
    const char* session;
  };
  using enum WebRtcRoute::Kind;
  // The last segment, or the one before a session id, has to be whip or whep; what stands in front
  // is the path, which may hold slashes as in "a/b". Refused are an empty path ("/whip"), an empty
  // session id ("/dozuzuz/whip/") and a target without its leading slash.
  const Case cases[] = {
      {"/dozuzuz/whip", true, whip, "dozuzuz", nullptr},
      {"/dozuzuz/whep", true, whep, "dozuzuz", nullptr},
      {"/a/b/whip", true, whip, "a/b", nullptr},
      {"/dozuzuz/whip/1234-ab", true, whip, "dozuzuz", "1234-ab"},
      {"/dozuzuz/whep/x", true, whep, "dozuzuz", "x"},
      {"/whip", false, whip, "", nullptr},
      {"/dozuzuz", false, whip, "", nullptr},
      {"/dozuzuz/whip/", false, whip, "", nullptr},
      {"/dozuzuz/other/x", false, whip, "", nullptr},
      {"dozuzuz/whip", false, whip, "", nullptr},
      {"/", false, whip, "", nullptr},
  };
  for (const auto& c : cases) {
    const auto route = route_webrtc_request(c.target);
    ASSERT_EQ(route.has_value(), c.routed) << c.target;
    // An unrouted target was expected here, and there is no route to look into.
    if (!route) continue;
    EXPECT_EQ(route->kind, c.kind) << c.target;
    EXPECT_EQ(route->path, c.path) << c.target;
    EXPECT_EQ(route->session.has_value(), c.session != nullptr) << c.target;
    if (c.session) {
      EXPECT_EQ(*route->session, c.session) << c.target;
    }
  }
}

TEST(WebRtcAnswerTest, ACreatedSessionNamesItsPlaceAndTheIceServers) {
  // Gathers each value of a header, since Link may come several times. Comparing with a list of
  // one therefore also shows that the header is not repeated.
  const auto header_values = [](const HttpAnswer& answer, const std::string& name) {
    std::vector<std::string> values;
    for (const auto& [key, value] : answer.headers) {
      if (key == name) values.push_back(value);
    }
    return values;
  };
  HttpAnswer answer = session_created("v=0\r\n", "/dozuzuz/whip/ab-12", "ab-12", {});
  EXPECT_EQ(answer.status, 201);
  EXPECT_EQ(answer.content_type, "application/sdp");
  EXPECT_EQ(answer.body, "v=0\r\n");
  EXPECT_EQ(header_values(answer, "Location"), std::vector<std::string>{"/dozuzuz/whip/ab-12"});
  // The quotes belong to the value: an entity tag is the session id as a quoted string.
  EXPECT_EQ(header_values(answer, "ETag"), std::vector<std::string>{"\"ab-12\""});
  EXPECT_EQ(header_values(answer, "Accept-Patch"),
            std::vector<std::string>{"application/trickle-ice-sdpfrag"});
  EXPECT_TRUE(header_values(answer, "Link").empty());

  // The first server has neither name nor password, so its link carries no credential parameters.
  // The second has a quote and a backslash in them, each of which needs a backslash in front
  // inside a quoted string: us"er is written us\"er, and pa\ss is written pa\\ss.
  answer = session_created("v=0\r\n", "/x/whep/1", "1",
                           {{"stun:stun.example.org:3478", "", ""},
                            {"turn:turn.example.org:3478?transport=udp", "us\"er", "pa\\ss"}});
  EXPECT_EQ(header_values(answer, "Link"),
            (std::vector<std::string>{
                "<stun:stun.example.org:3478>; rel=\"ice-server\"",
                "<turn:turn.example.org:3478?transport=udp>; rel=\"ice-server\"; "
                "username=\"us\\\"er\"; credential=\"pa\\\\ss\"; credential-type=\"password\""}));
}

// The direction is added last and so belongs to the video section. `video_codecs` must therefore
// start with its m= line and end with a line break. The audio section is fixed: Opus, sendrecv.
std::string offer(const std::string& video_direction, const std::string& video_codecs) {
  return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
         "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\na=rtpmap:111 opus/48000/2\r\n"
         "a=sendrecv\r\n" +
         video_codecs + "a=" + video_direction + "\r\n";
}

// Codec lists as a browser offers them: payload types, rtpmap and fmtp lines.
const std::string kBrowserVideo =
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103 108 109\r\na=mid:1\r\n"
    "a=rtpmap:96 VP8/90000\r\na=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n"
    "a=rtpmap:102 H264/90000\r\n"
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
    "a=rtpmap:103 H264/90000\r\n"
    "a=fmtp:103 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f\r\n"
    "a=rtpmap:108 h264/90000\r\n"
    "a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtpmap:109 H264/90000\r\n"
    "a=fmtp:109 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f\r\n";
const std::string kVp8Only =
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:1\r\na=rtpmap:96 VP8/90000\r\n";
// The right profile but packetization mode 0, so a refusal can come from the mode alone.
const std::string kH264ModeZeroOnly =
    "m=video 9 UDP/TLS/RTP/SAVPF 103\r\na=mid:1\r\na=rtpmap:103 H264/90000\r\n"
    "a=fmtp:103 packetization-mode=0;profile-level-id=42e01f\r\n";
const std::string kAv1Only =
    "m=video 9 UDP/TLS/RTP/SAVPF 45\r\na=mid:1\r\na=rtpmap:45 AV1/90000\r\n";

TEST(SdpOfferTest, ReadsMediaSectionsAndCodecs) {
  const auto read = read_offer(offer("sendonly", kBrowserVideo));
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->media.size(), 2u);
  EXPECT_EQ(read->media[0].kind, "audio");
  EXPECT_EQ(read->media[1].kind, "video");
  EXPECT_EQ(read->media[1].direction, "sendonly");
  // One codec for each payload type of the m= line, the rtx entry included.
  ASSERT_EQ(read->media[1].codecs.size(), 6u);
  // The offer spells this one "h264"; the reader gives encodings in capitals, so later comparisons
  // need not care.
  EXPECT_EQ(read->media[1].codecs[4].encoding, "H264");
  EXPECT_EQ(read->media[1].codecs[4].payload, 108);
  EXPECT_NE(read->media[1].codecs[4].fmtp.find("profile-level-id=42e01f"), std::string::npos);
  // Empty text, text that is no SDP, and a session header without a media section.
  for (const char* bad : {"", "hello", "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"}) {
    EXPECT_FALSE(read_offer(bad)) << bad;
  }
}

TEST(SdpOfferTest, ChoosesWhatToReceiveFromAPublisher) {
  struct Case {
    const char* what;
    std::string sdp;
    std::optional<VideoCodec> codec;
  };
  // Browsers list VP8 first (96), yet H.264 is chosen when both are there; the order of the offer
  // does not decide. A direction in which the browser sends nothing leaves nothing to receive,
  // whatever the codecs.
  const Case cases[] = {
      {"H.264 among others", offer("sendonly", kBrowserVideo), VideoCodec::h264},
      {"VP8 only", offer("sendonly", kVp8Only), VideoCodec::vp8},
      {"sendrecv", offer("sendrecv", kBrowserVideo), VideoCodec::h264},
      {"AV1 only", offer("sendonly", kAv1Only), std::nullopt},
      {"receive only", offer("recvonly", kBrowserVideo), std::nullopt},
      {"inactive", offer("inactive", kBrowserVideo), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto read = read_offer(c.sdp);
    ASSERT_TRUE(read) << c.what;
    EXPECT_EQ(choose_publish_codec(*read), c.codec) << c.what;
  }
}

TEST(SdpOfferTest, ChoosesThePayloadTypeToSendAReader) {
  struct Case {
    const char* what;
    std::string sdp;
    std::optional<int> payload;
  };
  // In the browser's list just 108 has both mode 1 and profile 42e01f: 102 has mode 1 with 42001f,
  // 103 has 42e01f with mode 0, and 109 is 4d001f. So 108 wins although 102 stands before it.
  const Case cases[] = {
      {"constrained baseline in mode 1 preferred", offer("recvonly", kBrowserVideo), 108},
      {"only mode 0", offer("recvonly", kH264ModeZeroOnly), std::nullopt},
      {"no H.264", offer("recvonly", kVp8Only), std::nullopt},
      {"send only", offer("sendonly", kBrowserVideo), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto read = read_offer(c.sdp);
    ASSERT_TRUE(read) << c.what;
    EXPECT_EQ(choose_read_payload(*read), c.payload) << c.what;
  }
}

// An offer with the given audio section (empty for none) and H.264 video.
std::string offer_with_audio(const std::string& audio, const std::string& video_direction) {
  return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n" + audio + kBrowserVideo +
         "a=" + video_direction + "\r\n";
}

// `codecs` holds names with one space between them. "PCMU/8000 G722/8000" gives the payload types
// 111 and 112, each with its rtpmap line.
std::string audio_section(const std::string& codecs, const std::string& direction) {
  std::string payloads;
  std::string maps;
  int payload = 110;
  for (std::size_t at = 0; at < codecs.size();) {
    // After the last name find returns npos, which is cut to the text's length. Without that, end
    // + 1 would wrap round to 0 and the loop would start again. For "PCMU/8000 OPUS/48000/2" the
    // ends are 9 and 22, and the loop stops at 23.
    const auto end = std::min(codecs.find(' ', at), codecs.size());
    payloads += " " + std::to_string(++payload);
    maps += "a=rtpmap:" + std::to_string(payload) + " " + codecs.substr(at, end - at) + "\r\n";
    at = end + 1;
  }
  return "m=audio 9 UDP/TLS/RTP/SAVPF" + payloads + "\r\na=mid:0\r\n" + maps + "a=" + direction +
         "\r\n";
}

TEST(SdpOfferTest, TakesOpusAudioFromPublishersAndSendsItToReaders) {
  struct Case {
    const char* what;
    std::string audio;
    bool published;
    // The payload type for sending Opus to this client; none if it does not receive or does not
    // offer Opus.
    std::optional<int> read_payload;
  };
  // Payload types count from 111 in the order the codecs are listed.
  const Case cases[] = {
      {"a microphone, as browsers send it", audio_section("opus/48000/2", "sendonly"), true,
       std::nullopt},
      {"send and receive", audio_section("opus/48000/2", "sendrecv"), true, 111},
      {"Opus after other codecs", audio_section("PCMU/8000 OPUS/48000/2", "sendrecv"), true, 112},
      {"a reader", audio_section("red/48000/2 opus/48000/2", "recvonly"), false, 112},
      {"no Opus", audio_section("PCMU/8000 G722/8000", "sendrecv"), false, std::nullopt},
      {"inactive", audio_section("opus/48000/2", "inactive"), false, std::nullopt},
      {"no audio", "", false, std::nullopt},
  };
  for (const auto& c : cases) {
    // The video section stays the same in each case, so the last check shows that the audio, or
    // its absence, does not disturb the choice of video codec.
    const auto read = read_offer(offer_with_audio(c.audio, "sendrecv"));
    ASSERT_TRUE(read) << c.what;
    EXPECT_EQ(publishes_opus(*read), c.published) << c.what;
    EXPECT_EQ(choose_read_audio_payload(*read), c.read_payload) << c.what;
    EXPECT_EQ(choose_publish_codec(*read), VideoCodec::h264) << c.what;
  }
}

}  // namespace
}  // namespace standin
