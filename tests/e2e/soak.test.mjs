// Three minutes of a day's use through the real application: the soak run of bench/standin
// at a twentieth of its length (publisher leaving and coming back, the stand-in killed and
// restarted by the panel, viewers joining and leaving, the window hidden in the tray,
// retention over a full recordings folder), failing when any of its checks fails. It runs inside a
// loopback-only network namespace and fails where namespaces are not permitted.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { insideLoopbackNamespace, onlyLoopback, testInsideLoopbackNamespace } from "./standin_browser.mjs";
import { runSoak } from "../../bench/standin/soak_run.mjs";

const minutes = 3;
// The publisher sends sound: every finished segment must play its audio to the end too.
const requireAudio = true;

if (!insideLoopbackNamespace()) {
  // Within CTest's time for the file.
  testInsideLoopbackNamespace("three minutes of use, inside a loopback-only network namespace", import.meta.url, 560_000);
} else {
  describe("the soak run", () => {
    test(`${minutes} minutes: recordings whole, retention oldest first, storage_status never failing`, async () => {
      assert.ok(onlyLoopback(), "refusing to run: this network namespace has more than loopback");
      const { failures } = await runSoak({ minutes, requireAudio, print: (line) => process.stderr.write(`${line}\n`) });
      assert.deepEqual(failures, []);
    });
  });
}
