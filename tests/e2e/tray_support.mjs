// The tests' side of the tray: a StatusNotifierWatcher of their own on the private session
// bus, with which the application's indicator registers, and its menu read and clicked.
import { spawn, spawnSync } from "node:child_process";
import path from "node:path";
import readline from "node:readline";

import { here, waitFor } from "./harness.mjs";

const trayHostScript = path.join(here, "tray_host.py");

export function startTrayWatcher() {
  const watcher = spawn("/usr/bin/python3", [trayHostScript, "watch"], { stdio: ["ignore", "pipe", "inherit"] });
  const lines = [];
  readline.createInterface({ input: watcher.stdout }).on("line", (line) => lines.push(line));
  return {
    ready: () => waitFor("the StatusNotifierWatcher", () => lines.includes("ready")),
    item: () =>
      waitFor("the tray icon to register", () => {
        const line = lines.find((entry) => entry.startsWith("{"));
        return line && JSON.parse(line);
      }),
    stop: () => watcher.kill("SIGTERM"),
  };
}

// tray_host.py's "menu" and "click" commands; the answer is parsed when there is one.
export function trayHost(...args) {
  const result = spawnSync("/usr/bin/python3", [trayHostScript, ...args], { encoding: "utf8" });
  if (result.status !== 0) throw new Error(`tray_host.py ${args.join(" ")}: ${result.stderr}`);
  return result.stdout.trim() ? JSON.parse(result.stdout) : null;
}
