// The soak run of the whole product (see soak_run.mjs for what it does): an hour by default,
// shorter or longer with the minutes as an argument, inside a network namespace that has
// nothing but loopback. It prints a row of figures every minute, the slopes per hour after
// the first ten minutes, a row per ten minutes, and ends with status 1 when a check fails.
// Before every reading the page's memory is collected ($vm.gc() under JSC_useDollarVM=1), so
// a rise is memory held, not garbage waiting. --require-audio makes every segment without an
// audio track a failure.
// Run from the repository after a build, on a machine with the end-to-end test packages:
//   node bench/standin/soak.mjs build/app/shell/xelvo-media-server [minutes] [--require-audio]
import path from "node:path";
import { fileURLToPath } from "node:url";

const [appArgument, minutesArgument] = process.argv.slice(2).filter((arg) => !arg.startsWith("--"));
const requireAudio = process.argv.includes("--require-audio");
process.env.XELVO_APP ??= path.resolve(appArgument || "build/app/shell/xelvo-media-server");
process.env.XELVO_RESOURCES ??= path.join(path.dirname(process.env.XELVO_APP), "resources");
const minutes = Number(minutesArgument || 60);
// The harness reads the two variables above when it loads.
const browsers = await import("../../tests/e2e/standin_browser.mjs");

if (!browsers.insideLoopbackNamespace()) {
  if (!browsers.namespacesPermitted()) throw new Error("network namespaces are not permitted here (unshare -n failed)");
  const args = [process.env.XELVO_APP, String(minutes), ...(requireAudio ? ["--require-audio"] : [])];
  const inner = await browsers.runInLoopbackNamespace(fileURLToPath(import.meta.url), (minutes + 20) * 60_000, args);
  process.exit(inner.code ?? 1);
}
if (!browsers.onlyLoopback()) throw new Error("refusing to run: this network namespace has more than loopback");
const { runSoak } = await import("./soak_run.mjs");
const { failures } = await runSoak({ minutes, requireAudio, collectGarbage: true });
console.log(failures.length === 0 ? "soak: every check passed" : `soak: ${failures.length} check(s) failed`);
process.exit(failures.length === 0 ? 0 : 1);
