// Three minutes of a day's use through the real application: the soak run of bench/standin
// at a twentieth of its length (publisher leaving and coming back, the stand-in killed and
// restarted by the panel, viewers joining and leaving, the window hidden in the tray,
// retention over a full recordings folder), failing when any of its checks fails. It runs inside a
// loopback-only network namespace and fails where namespaces are not permitted.
import assert from "node:assert/strict";
import { fileURLToPath } from "node:url";
import { describe, test } from "node:test";

import {
  insideLoopbackNamespace,
  namespacesPermitted,
  onlyLoopback,
  runInLoopbackNamespace,
} from "./standin_browser.mjs";
import { runSoak } from "../../bench/standin/soak_run.mjs";

const minutes = 3;
// The publisher sends sound: every finished segment must play its audio to the end too.
const requireAudio = true;

if (!insideLoopbackNamespace()) {
  test("three minutes of use, inside a loopback-only network namespace", async () => {
    assert.ok(namespacesPermitted(), "network namespaces are not permitted here (unshare -n failed)");
    // Within CTest's time for the file.
    const inner = await runInLoopbackNamespace(fileURLToPath(import.meta.url), 560_000);
    assert.equal(inner.code, 0, `the test inside the namespace failed (status ${inner.code}, signal ${inner.signal})`);
    assert.match(inner.output, /^# pass [1-9]/m);
    assert.match(inner.output, /^# skipped 0/m);
  });
} else {
  describe("the soak run", () => {
    test(`${minutes} minutes: recordings whole, retention oldest first, storage_status never failing`, async () => {
      assert.ok(onlyLoopback(), "refusing to run: this network namespace has more than loopback");
      const { failures } = await runSoak({ minutes, requireAudio, print: (line) => process.stderr.write(`${line}\n`) });
      assert.deepEqual(failures, []);
    });
  });
}
