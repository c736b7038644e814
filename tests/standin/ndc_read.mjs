// A WHEP reader built on libdatachannel (node-datachannel), the way web readers ask: a data
// channel beside receive-only H.264 video and Opus audio, the offer sent at once and its ICE
// candidates after it with PATCH (application/trickle-ice-sdpfrag, If-Match, no
// credentials). It reads for <seconds>, then ends with DELETE ("delete") or vanishes without
// a word ("vanish"), as a closed tab or a dropped network does.
// Usage: node ndc_read.mjs <WHEP url> <user:password> <seconds> <delete|vanish>
// Prints one JSON line per event: answered, refused, connected, patched, media, deleted, error.
import nodeDataChannel from "node-datachannel";

const [url, credentials, seconds, ending] = process.argv.slice(2);
const say = (what, data = {}) => console.log(JSON.stringify({what, ...data}));
const basic = `Basic ${Buffer.from(credentials).toString("base64")}`;

const pc = new nodeDataChannel.PeerConnection("reader", {iceServers: []});
const video = new nodeDataChannel.Video("0", "RecvOnly");
video.addH264Codec(96);
const audio = new nodeDataChannel.Audio("1", "RecvOnly");
audio.addOpusCodec(111);
const tracks = [pc.addTrack(video), pc.addTrack(audio)];
pc.createDataChannel("");

let packets = 0;
let bytes = 0;
for (const track of tracks) {
  track.onMessage((message) => {
    packets += 1;
    bytes += message.length;
  });
}
pc.onStateChange((state) => {
  if (state === "connected") say("connected");
});

let session = null;
let etag = "*";
const queued = [];
let patching = false;
// One PATCH at a time, the candidates gathered so far in each.
async function sendCandidates() {
  if (patching || !session) return;
  patching = true;
  while (queued.length > 0) {
    const candidates = queued.splice(0);
    const offer = pc.localDescription().sdp;
    const line = (prefix) => offer.split("\r\n").find((each) => each.startsWith(prefix));
    let fragment = `${line("a=ice-ufrag:")}\r\n${line("a=ice-pwd:")}\r\n`;
    fragment += `${line("m=")}\r\na=mid:${candidates[0].mid}\r\n`;
    for (const candidate of candidates) fragment += `${candidate.candidate.startsWith("a=") ? "" : "a="}${candidate.candidate}\r\n`;
    const answer = await fetch(session, {
      method: "PATCH",
      headers: {"Content-Type": "application/trickle-ice-sdpfrag", "If-Match": etag},
      body: fragment,
    });
    say("patched", {status: answer.status});
  }
  patching = false;
}
pc.onLocalCandidate((candidate, mid) => {
  queued.push({candidate, mid});
  sendCandidates().catch((error) => say("error", {message: String(error)}));
});

pc.setLocalDescription();
const offer = pc.localDescription().sdp;
const answer = await fetch(url, {
  method: "POST",
  headers: {"Content-Type": "application/sdp", "Authorization": basic},
  body: offer,
}).catch((error) => {
  say("error", {message: String(error)});
  process.exit(0);
});
const text = await answer.text();
if (answer.status !== 201) {
  say("refused", {status: answer.status, body: text});
  process.exit(0);
}
session = new URL(answer.headers.get("Location"), url).href;
etag = answer.headers.get("ETag") ?? "*";
say("answered", {status: answer.status});
pc.setRemoteDescription(text, "answer");
await sendCandidates();

setTimeout(async () => {
  say("media", {packets, bytes});
  if (ending === "delete") {
    try {
      const ended = await fetch(session, {method: "DELETE"});
      say("deleted", {status: ended.status});
    } catch (error) {
      say("error", {message: String(error)});
    }
  }
  // Left to the process's end: the library's own clean-up crashes once a data channel that
  // the answer rejected exists.
  process.exit(0);
}, Number(seconds) * 1000);
