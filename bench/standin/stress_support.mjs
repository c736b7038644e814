// What the stand-in's stress benchmarks share: the stand-in on the configuration the process
// tests make, the libdatachannel clients of tests/standin, a short H.264 video for the publisher to
// send, and the readers the control API lists.
import { spawn, spawnSync } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const repository = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const testsDir = path.join(repository, "tests/standin");

// The configuration the stand-in's process tests use: our template as the panel edits it.
export function configuration(ports, output) {
  const script = [
    "import sys",
    `sys.path.insert(0, ${JSON.stringify(testsDir)})`,
    "from standin_support import generated_config",
    `print(generated_config(${ports.api}, ${ports.playback}, ${ports.webrtc}, ${JSON.stringify(output)}))`,
  ].join("\n");
  const result = spawnSync("python3", ["-c", script], {
    encoding: "utf8",
    env: { ...process.env, STANDIN_TEMPLATE: path.join(repository, "resources/mediamtx.yml") },
  });
  if (result.status !== 0) throw new Error(`no configuration: ${result.stderr}`);
  return result.stdout;
}

// Runs the stand-in on that configuration in `workdir`, its recordings in `output`: the
// child, the lines it printed so far, whether it still runs, and its WHIP or WHEP address
// ("whip" or "whep") for `streamPath`.
export function startStandin(binary, workdir, ports, output, streamPath) {
  const configPath = path.join(workdir, "mediamtx.yml");
  fs.writeFileSync(configPath, configuration(ports, output));
  const child = spawn(binary, [configPath], { cwd: workdir, stdio: ["ignore", "pipe", "pipe"] });
  const log = [];
  for (const stream of [child.stdout, child.stderr]) {
    stream.setEncoding("utf8");
    stream.on("data", (chunk) => log.push(...chunk.split("\n").filter(Boolean)));
  }
  return {
    child,
    log,
    alive: () => child.exitCode === null && child.signalCode === null,
    endpoint: (kind) => `http://127.0.0.1:${ports.webrtc}/${streamPath}/${kind}`,
  };
}

// A libdatachannel client of tests/standin; `done` resolves with the JSON lines it printed.
export function runClient(script, args) {
  const child = spawn(process.execPath, [path.join(testsDir, script), ...args], {
    cwd: testsDir,
    stdio: ["ignore", "pipe", "pipe"],
  });
  let out = "";
  child.stdout.on("data", (chunk) => (out += chunk));
  child.stderr.on("data", (chunk) => process.stderr.write(chunk));
  const done = once(child, "exit").then(() =>
    out
      .split("\n")
      .filter((line) => line.startsWith("{"))
      .map((line) => JSON.parse(line)),
  );
  return { child, done };
}

// Two seconds of H.264 (Annex B, access unit delimiters) for ndc_publish.mjs to loop.
export function annexBVideo(file) {
  const result = spawnSync(
    "ffmpeg",
    ["-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=30:duration=2", "-g", "30", "-pix_fmt", "yuv420p",
     "-c:v", "libx264", "-profile:v", "baseline", "-bsf:v", "h264_metadata=aud=insert", "-f", "h264", file],
    { encoding: "utf8", timeout: 120_000 },
  );
  if (result.status !== 0) throw new Error(`ffmpeg failed: ${result.stderr}`);
  return file;
}

// How many readers the control API lists on `streamPath`, or -1 when it lists no such path.
export async function readersListed(apiPort, streamPath) {
  const response = await fetch(`http://127.0.0.1:${apiPort}/v3/paths/get/${streamPath}`, {
    headers: { Authorization: `Basic ${Buffer.from("web:web-password").toString("base64")}` },
  });
  if (response.status !== 200) return -1;
  return (await response.json()).readers?.length ?? -1;
}

