// A full garbage collection of the page before a memory reading, so that a benchmark's
// figures show memory still held rather than garbage not yet collected. The application is
// started with the environment below (see dollar_vm_preload.c for why it needs a preload);
// the page then offers $vm.gc(). Diagnosis only: the application never runs so.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));

export function fullCollectionEnvironment() {
  const output = path.join(fs.mkdtempSync(path.join(os.tmpdir(), "xelvo-bench-")), "dollar_vm_preload.so");
  const build = spawnSync("cc", ["-O2", "-shared", "-fPIC", "-o", output, path.join(here, "dollar_vm_preload.c"), "-ldl"], {
    encoding: "utf8",
  });
  if (build.status !== 0) throw new Error(`could not build the garbage collection preload: ${build.stderr}`);
  return { JSC_useDollarVM: "1", LD_PRELOAD: output };
}

// Answers false when the page offers no collection, so that the caller can say so.
export const collectGarbage = `if (typeof $vm === "undefined") return false; $vm.gc(); return true;`;
