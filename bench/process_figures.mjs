// Readings of a running process from /proc for the benchmarks: CPU seconds, memory as RSS and
// PSS, open descriptors and threads, and the process tree below a process.
import { spawnSync } from "node:child_process";
import fs from "node:fs";

import { childrenOf } from "../tests/e2e/harness.mjs";

export const ticksPerSecond = Number(spawnSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).stdout) || 100;

export function stat(pid) {
  const text = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = text.slice(text.lastIndexOf(")") + 2).split(" ");
  // Fields after the command name, counted from 3 ("state") in proc(5).
  return { utime: Number(fields[11]), stime: Number(fields[12]), starttime: Number(fields[19]) };
}

// Megabytes of resident (RSS) and proportional (PSS: a page shared by several processes
// counts once, split among them) memory, and of the resident anonymous part (the heap and
// the threads' stacks, where a leak shows).
export function memoryOf(pid) {
  const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, "m").exec(rollup)?.[1] || 0) / 1024;
  return { rss: field("Rss"), pss: field("Pss"), anonymous: field("Anonymous") };
}

// The kernel's own peak of resident memory, in megabytes.
export function peakResident(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
  return Number(/^VmHWM:\s+(\d+) kB/m.exec(status)?.[1] || 0) / 1024;
}

export function threadsOf(pid) {
  return Number(/^Threads:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"))?.[1] || 0);
}

export function descriptorsOf(pid) {
  return fs.readdirSync(`/proc/${pid}/fd`).length;
}

export function processTree(pid) {
  const all = [pid];
  for (let index = 0; index < all.length; index++) all.push(...childrenOf(all[index]));
  return all.filter((each) => fs.existsSync(`/proc/${each}`));
}

export function cpuSeconds(pids) {
  let ticks = 0;
  for (const pid of pids) {
    try {
      const { utime, stime } = stat(pid);
      ticks += utime + stime;
    } catch {}
  }
  return ticks / ticksPerSecond;
}

// Least-squares slope of `values` against `times` (same units as the times), 0 for fewer
// than two points.
export function slope(times, values) {
  const count = times.length;
  if (count < 2) return 0;
  const meanTime = times.reduce((sum, time) => sum + time, 0) / count;
  const meanValue = values.reduce((sum, value) => sum + value, 0) / count;
  let covariance = 0;
  let variance = 0;
  for (let index = 0; index < count; index++) {
    covariance += (times[index] - meanTime) * (values[index] - meanValue);
    variance += (times[index] - meanTime) ** 2;
  }
  return variance === 0 ? 0 : covariance / variance;
}
