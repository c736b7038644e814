// Reading and publishing a path of this server over WebRTC from a web page, served as both
// reader.js and publisher.js on the WebRTC port so that a website can load either:
//   new MediaMTXWebRTCReader({url, user, pass, token, onError, onTrack, onDataChannel})
//   new MediaMTXWebRTCPublisher({url, user, pass, token, stream, videoCodec, videoBitrate,
//                                audioCodec, audioBitrate, audioVoice, onError, onConnected})
// each with close(). Our own pages also pass onUnauthorized: on a 401 it is called instead of
// onError and the client stops, so that the page can ask for credentials. `url` is the path's WHEP (reader) or WHIP (publisher) endpoint. Both send
// their offer at once and their ICE candidates after it (PATCH with
// application/trickle-ice-sdpfrag to the session's URL, without credentials: the URL's secret
// authorises it), and after any error close, end the session and start again 2 s later.
// Requests omit the browser's own credentials: a 401 would otherwise make it ask for them in a
// dialog of its own, where the pages ask in theirs.
// A classic script rather than a module: websites load it with a plain <script src>.
(() => {
  "use strict";

  const retryPause = 2000;

  // A string in base64 as HTTP Basic credentials need it, UTF-8 first.
  const base64 = (text) => btoa(String.fromCharCode(...new TextEncoder().encode(text)));

  const authorizationOf = (conf) => {
    if (conf.token) return {Authorization: `Bearer ${conf.token}`};
    if (conf.user) return {Authorization: `Basic ${base64(`${conf.user}:${conf.pass ?? ""}`)}`};
    return {};
  };

  // The ICE servers of the Link headers of an answer (rel="ice-server"), as
  // RTCPeerConnection takes them.
  const iceServersOf = (response) => {
    const links = response.headers.get("Link");
    if (!links) return [];
    const servers = [];
    for (const link of links.split(/,\s*(?=<)/)) {
      const url = /^<([^>]*)>/.exec(link);
      if (!url || !/;\s*rel="?ice-server"?/i.test(link)) continue;
      const parameter = (name) => {
        const found = new RegExp(`;\\s*${name}="((?:[^"\\\\]|\\\\.)*)"`, "i").exec(link);
        return found ? found[1].replace(/\\(.)/g, "$1") : undefined;
      };
      const server = {urls: [url[1]]};
      const username = parameter("username");
      if (username !== undefined) {
        server.username = username;
        server.credential = parameter("credential") ?? "";
      }
      servers.push(server);
    }
    return servers;
  };

  // The sentence an error answer carries, else its status.
  const refusalOf = async (response) => {
    try {
      const body = await response.json();
      if (body && typeof body.error === "string" && body.error) return body.error;
    } catch {}
    return `the server answered ${response.status}`;
  };

  // Candidates as an application/trickle-ice-sdpfrag body: the offer's ICE credentials,
  // then each candidate under the media section it was gathered for.
  const candidateFragment = (offer, candidates) => {
    const lines = offer.split("\r\n");
    const sections = [];
    for (const line of lines) {
      if (line.startsWith("m=")) sections.push({media: line, mid: null});
      else if (line.startsWith("a=mid:") && sections.length > 0) sections.at(-1).mid = line.slice(6);
    }
    let fragment = "";
    for (const prefix of ["a=ice-ufrag:", "a=ice-pwd:"]) {
      const line = lines.find((candidate) => candidate.startsWith(prefix));
      if (line) fragment += `${line}\r\n`;
    }
    sections.forEach((section, index) => {
      const own = candidates.filter((candidate) =>
        candidate.sdpMid != null ? candidate.sdpMid === section.mid : candidate.sdpMLineIndex === index);
      if (own.length === 0) return;
      fragment += `${section.media}\r\na=mid:${section.mid}\r\n`;
      for (const candidate of own) fragment += `a=${candidate.candidate}\r\n`;
    });
    return fragment;
  };

  // One client's life: attempts that each make a peer connection, offer, trickle and end,
  // one after another until close().
  class WebRtcClient {
    constructor(conf) {
      this.conf = conf;
      this.closed = false;
      this.attempt = null;
      this.timer = null;
      this.start();
    }

    close() {
      this.closed = true;
      clearTimeout(this.timer);
      this.end(this.attempt);
      this.attempt = null;
    }

    // Sets up the peer connection before the offer; subclasses add their media.
    prepare() {}

    // Adjusts the offer before it is applied and sent.
    adjustOffer(sdp) {
      return sdp;
    }

    // After the answer is applied.
    answered() {}

    connected() {}

    start() {
      const attempt = {pc: null, offer: null, session: null, etag: null, queued: [], patching: false};
      this.attempt = attempt;
      this.run(attempt).catch((error) => this.fail(attempt, error));
    }

    live(attempt) {
      return !this.closed && this.attempt === attempt;
    }

    async run(attempt) {
      const iceServers = await this.requestIceServers();
      if (!this.live(attempt)) return;
      const pc = new RTCPeerConnection({iceServers});
      attempt.pc = pc;
      pc.addEventListener("icecandidate", (event) => {
        if (!event.candidate || !event.candidate.candidate) return;
        attempt.queued.push(event.candidate);
        this.sendCandidates(attempt);
      });
      pc.addEventListener("connectionstatechange", () => {
        if (!this.live(attempt)) return;
        if (pc.connectionState === "connected") this.connected();
        if (pc.connectionState === "failed") this.fail(attempt, "the connection failed");
      });
      this.prepare(pc);
      const offer = await pc.createOffer();
      offer.sdp = this.adjustOffer(offer.sdp);
      await pc.setLocalDescription(offer);
      attempt.offer = offer.sdp;
      const response = await fetch(this.conf.url, {
        method: "POST",
        credentials: "omit",
        headers: {...authorizationOf(this.conf), "Content-Type": "application/sdp"},
        body: offer.sdp,
      });
      if (response.status === 201) {
        attempt.session = new URL(response.headers.get("Location"), this.conf.url).href;
        attempt.etag = response.headers.get("ETag");
      }
      if (!this.live(attempt)) {
        this.end(attempt);
        return;
      }
      if (response.status !== 201) {
        const error = new Error(await refusalOf(response));
        error.status = response.status;
        throw error;
      }
      await pc.setRemoteDescription({type: "answer", sdp: await response.text()});
      if (!this.live(attempt)) return;
      await this.answered(pc);
      this.sendCandidates(attempt);
    }

    async requestIceServers() {
      const response = await fetch(this.conf.url, {
        method: "OPTIONS",
        credentials: "omit",
        headers: authorizationOf(this.conf),
      });
      // An older server answers OPTIONS without ICE servers, or not at all.
      return response.ok ? iceServersOf(response) : [];
    }

    // Sends the candidates gathered so far, one PATCH at a time, once the session's URL is
    // known.
    async sendCandidates(attempt) {
      if (attempt.patching || !attempt.session) return;
      attempt.patching = true;
      try {
        while (attempt.queued.length > 0 && this.live(attempt)) {
          const candidates = attempt.queued.splice(0);
          const response = await fetch(attempt.session, {
            method: "PATCH",
            credentials: "omit",
            headers: {"Content-Type": "application/trickle-ice-sdpfrag", "If-Match": attempt.etag ?? "*"},
            body: candidateFragment(attempt.offer, candidates),
          });
          if (response.status !== 204) throw new Error(await refusalOf(response));
        }
      } catch (error) {
        this.fail(attempt, error);
      } finally {
        attempt.patching = false;
      }
    }

    end(attempt) {
      if (!attempt) return;
      attempt.pc?.close();
      attempt.pc = null;
      if (attempt.session) fetch(attempt.session, {method: "DELETE", credentials: "omit"}).catch(() => {});
      attempt.session = null;
    }

    // Ends the attempt after an error (an Error, or the sentence saying what went wrong).
    fail(attempt, error) {
      if (!this.live(attempt)) return;
      this.end(attempt);
      this.attempt = null;
      if (error?.status === 401 && this.conf.onUnauthorized) {
        this.closed = true;
        this.conf.onUnauthorized();
        return;
      }
      this.conf.onError?.(error?.message ?? String(error));
      this.timer = setTimeout(() => {
        if (!this.closed) this.start();
      }, retryPause);
    }
  }

  class MediaMTXWebRTCReader extends WebRtcClient {
    prepare(pc) {
      pc.addTransceiver("video", {direction: "recvonly"});
      pc.addTransceiver("audio", {direction: "recvonly"});
      // Offered so that the server may open channels of its own.
      pc.createDataChannel("");
      pc.addEventListener("track", (event) => this.conf.onTrack?.(event));
      pc.addEventListener("datachannel", (event) => this.conf.onDataChannel?.(event));
    }
  }

  // The media subtype of a codec as the publisher's options name it: "h264", "H264" and
  // "h264/90000" alike.
  const subtypeOf = (codec) => String(codec).split("/")[0].toLowerCase();

  class MediaMTXWebRTCPublisher extends WebRtcClient {
    prepare(pc) {
      for (const track of this.conf.stream.getTracks()) {
        const transceiver = pc.addTransceiver(track, {direction: "sendonly", streams: [this.conf.stream]});
        const wanted = track.kind === "video" ? this.conf.videoCodec : this.conf.audioCodec;
        if (!wanted) continue;
        const capabilities = RTCRtpSender.getCapabilities(track.kind)?.codecs ?? [];
        const chosen = capabilities.filter((codec) => codec.mimeType.toLowerCase() === `${track.kind}/${subtypeOf(wanted)}`);
        if (chosen.length > 0 && transceiver.setCodecPreferences) transceiver.setCodecPreferences(chosen);
      }
      for (const track of this.conf.stream.getAudioTracks()) {
        // A voice is cleaned of echo and noise; music is left as it is.
        const voice = Boolean(this.conf.audioVoice);
        track.applyConstraints({echoCancellation: voice, noiseSuppression: voice, autoGainControl: voice}).catch(() => {});
      }
    }

    adjustOffer(sdp) {
      if (this.conf.audioVoice) return sdp;
      // Music in stereo.
      const opus = /a=rtpmap:(\d+) opus\/48000/i.exec(sdp);
      if (!opus) return sdp;
      return sdp.replace(new RegExp(`(a=fmtp:${opus[1]} [^\\r\\n]*)`), "$1;stereo=1;sprop-stereo=1");
    }

    async answered(pc) {
      const kbps = {video: this.conf.videoBitrate, audio: this.conf.audioBitrate};
      for (const sender of pc.getSenders()) {
        const rate = Number(kbps[sender.track?.kind]);
        if (!sender.track || !(rate > 0)) continue;
        const parameters = sender.getParameters();
        if (!parameters.encodings || parameters.encodings.length === 0) parameters.encodings = [{}];
        parameters.encodings[0].maxBitrate = rate * 1000;
        await sender.setParameters(parameters).catch(() => {});
      }
    }

    connected() {
      this.conf.onConnected?.();
    }
  }

  window.MediaMTXWebRTCReader = MediaMTXWebRTCReader;
  window.MediaMTXWebRTCPublisher = MediaMTXWebRTCPublisher;
})();
