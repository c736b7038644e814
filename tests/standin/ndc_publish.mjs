// A WHIP publisher built on libdatachannel (node-datachannel), the WebRTC library of desktop
// streaming software's WHIP output: it offers once ICE gathering completes, authenticates
// with "Bearer user:password", and sends an Annex B video file (its access units split at
// access unit delimiters) at 30 frames a second, with Opus audio beside it.
// Usage: node ndc_publish.mjs <WHIP url> <user:password> <h264|h265|av1> <video file> <seconds>
//        [data-channel] [no-audio]
// Prints one JSON line per event: answered (with the answer's candidates), connected, refused,
// deleted, error.
import nodeDataChannel from "node-datachannel";

const [url, credentials, codec, file, seconds, ...flags] = process.argv.slice(2);
const say = (what, data = {}) => console.log(JSON.stringify({what, ...data}));
const fs = await import("node:fs");

// Access units of an Annex B stream, each starting at an access unit delimiter.
function accessUnits(bytes, isDelimiter) {
  const starts = [];
  for (let i = 0; i + 4 < bytes.length; ++i) {
    if (bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 0 && bytes[i + 3] === 1 &&
        isDelimiter(bytes[i + 4])) {
      starts.push(i);
    }
  }
  return starts.map((start, n) => bytes.subarray(start, starts[n + 1] ?? bytes.length));
}

const video = new nodeDataChannel.Video("0", "SendOnly");
const videoSsrc = 1111;
const audioSsrc = 2222;
if (codec === "h264") video.addH264Codec(96);
else if (codec === "h265") video.addH265Codec(96);
else video.addAV1Codec(96);
video.addSSRC(videoSsrc, "video", "stream", "video");
const pc = new nodeDataChannel.PeerConnection("publisher", {iceServers: []});
const videoTrack = pc.addTrack(video);
const videoConfig = new nodeDataChannel.RtpPacketizationConfig(videoSsrc, "video", 96, 90000);
const packetizer = codec === "h264"
    ? new nodeDataChannel.H264RtpPacketizer("StartSequence", videoConfig)
    : codec === "h265" ? new nodeDataChannel.H265RtpPacketizer("StartSequence", videoConfig)
                       : new nodeDataChannel.AV1RtpPacketizer("TemporalUnit", videoConfig);
packetizer.addToChain(new nodeDataChannel.RtcpSrReporter(videoConfig));
packetizer.addToChain(new nodeDataChannel.RtcpNackResponder());
videoTrack.setMediaHandler(packetizer);

let audioTrack = null;
let audioConfig = null;
if (!flags.includes("no-audio")) {
  const audio = new nodeDataChannel.Audio("1", "SendOnly");
  audio.addOpusCodec(111);
  audio.addSSRC(audioSsrc, "audio", "stream", "audio");
  audioTrack = pc.addTrack(audio);
  audioConfig = new nodeDataChannel.RtpPacketizationConfig(audioSsrc, "audio", 111, 48000);
  const audioPacketizer = new nodeDataChannel.RtpPacketizer(audioConfig);
  audioPacketizer.addToChain(new nodeDataChannel.RtcpSrReporter(audioConfig));
  audioTrack.setMediaHandler(audioPacketizer);
}
if (flags.includes("data-channel")) pc.createDataChannel("events");

pc.onStateChange((state) => {
  if (state === "connected") say("connected");
});
const gathered = new Promise((resolve) => {
  pc.onGatheringStateChange((state) => {
    if (state === "complete") resolve();
  });
});
pc.setLocalDescription();
// With loopback alone libdatachannel at times never reports gathering complete; its host
// candidates are there within a second.
await Promise.race([gathered, new Promise((resolve) => setTimeout(resolve, 3000))]);
const offer = pc.localDescription().sdp;
const answer = await fetch(url, {
  method: "POST",
  headers: {"Content-Type": "application/sdp", "Authorization": `Bearer ${credentials}`},
  body: offer,
});
const text = await answer.text();
if (answer.status !== 201) {
  say("refused", {status: answer.status, body: text});
  pc.close();
  nodeDataChannel.cleanup();
  process.exit(0);
}
const session = new URL(answer.headers.get("Location"), url);
say("answered", {status: answer.status, location: session.href,
                 candidates: text.split(/\r?\n/).filter((line) => line.startsWith("a=candidate:"))});
pc.setRemoteDescription(text, "answer");

const isDelimiter = codec === "h264" ? (byte) => (byte & 0x1f) === 9
                                      : (byte) => ((byte >> 1) & 0x3f) === 35;
const units = accessUnits(fs.readFileSync(file), isDelimiter);
// An Opus frame of 20 ms of silence.
const silence = Buffer.from([0xf8, 0xff, 0xfe]);
let frame = 0;
let audioFrame = 0;
const started = Date.now();
const sender = setInterval(() => {
  if (!videoTrack.isOpen()) return;
  const elapsed = Date.now() - started;
  while (frame * 1000 / 30 <= elapsed) {
    videoConfig.timestamp = (frame * 3000) >>> 0;
    videoTrack.sendMessageBinary(Buffer.from(units[frame % units.length]));
    ++frame;
  }
  while (audioTrack && audioFrame * 20 <= elapsed) {
    audioConfig.timestamp = (audioFrame * 960) >>> 0;
    audioTrack.sendMessageBinary(silence);
    ++audioFrame;
  }
}, 10);

setTimeout(async () => {
  clearInterval(sender);
  const ended = await fetch(session, {method: "DELETE",
                                      headers: {"Authorization": `Bearer ${credentials}`}});
  say("deleted", {status: ended.status, frames: frame});
  // Left to the process's end: the library's own clean-up crashes once a data channel that
  // the answer rejected exists.
  process.exit(0);
}, Number(seconds) * 1000);
