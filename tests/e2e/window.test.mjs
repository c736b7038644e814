// The window, the page under its own origin, the command bridge and the link opener.
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import { once } from "node:events";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { Session, makeHome, startDisplay, waitFor, xWindow } from "./harness.mjs";

// A desktop whose default handler for web, mail and phone addresses writes them to a file.
function installFakeDesktopHandler(home) {
  const opened = path.join(home.root, "opened-links.txt");
  const applications = path.join(home.env.XDG_DATA_HOME, "applications");
  fs.mkdirSync(applications, { recursive: true });
  const handler = path.join(home.root, "fake-browser.sh");
  fs.writeFileSync(handler, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
  fs.writeFileSync(
    path.join(applications, "xelvo-test-browser.desktop"),
    "[Desktop Entry]\nType=Application\nName=Test browser\nNoDisplay=true\n" +
      `Exec=${handler} %u\n` +
      "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;x-scheme-handler/tel;\n",
  );
  const defaults = ["http", "https", "mailto", "tel"]
    .map((scheme) => `x-scheme-handler/${scheme}=xelvo-test-browser.desktop`)
    .join("\n");
  fs.writeFileSync(path.join(home.env.XDG_CONFIG_HOME, "mimeapps.list"), `[Default Applications]\n${defaults}\n`);
  return () => (fs.existsSync(opened) ? fs.readFileSync(opened, "utf8").split("\n").filter(Boolean) : []);
}

// A loopback server that counts the requests it gets: the page must never reach it.
async function startWitness() {
  const requests = [];
  const server = http.createServer((request, response) => {
    requests.push(request.url);
    response.end("<html><title>elsewhere</title></html>");
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return { url: `http://127.0.0.1:${server.address().port}`, requests, close: () => server.close() };
}

describe("the main window", () => {
  let display;
  let home;
  let session;
  let openedLinks;
  let witness;

  before(async () => {
    display = await startDisplay();
    home = makeHome("window");
    openedLinks = installFakeDesktopHandler(home);
    witness = await startWitness();
    session = await Session.start({ display: display.display, home });
    await session.waitForPage();
  });

  after(async () => {
    await session?.stop();
    witness?.close();
    await display?.stop();
  });

  test('shows the page in the window "xelvo-media-server" at 800 by 600', async () => {
    assert.match(await session.url(), /^xelvo:\/\/app\//);
    const windows = await waitFor("the shown main window", () => {
      const shown = xWindow(display.display, "xelvo-media-server").filter((window) => window.viewable);
      return shown.length > 0 && shown;
    });
    assert.equal(windows.length, 1);
    assert.deepEqual([windows[0].width, windows[0].height], [800, 600]);
    // The page itself came from the executable: its asset names carry their content hash.
    const assets = await session.execute(
      `return [...document.querySelectorAll("link[rel=stylesheet], script[src]")].map((e) => e.href || e.src);`,
    );
    assert.ok(assets.length >= 2);
    for (const asset of assets) assert.match(asset, /^xelvo:\/\/app\/assets\/app\.[0-9a-f]{16}\.(css|js)$/);
    assert.equal(await session.execute(`return getComputedStyle(document.body).backgroundColor !== "rgba(0, 0, 0, 0)";`), true);
  });

  test("invoke answers the value, an unknown name and invalid arguments", async () => {
    const cases = [
      { command: "set_minimize_to_tray", args: { enabled: false }, expect: { ok: true, value: null } },
      { command: "no_such_command", args: {}, expect: { ok: false, error: "Command no_such_command not found" } },
      { command: "Set_Minimize_To_Tray", args: { enabled: true }, expect: { ok: false, error: "Command Set_Minimize_To_Tray not found" } },
      {
        command: "set_minimize_to_tray",
        args: {},
        expect: {
          ok: false,
          error: "invalid args `enabled` for command `set_minimize_to_tray`: command set_minimize_to_tray missing required key enabled",
        },
      },
    ];
    for (const { command, args, expect } of cases) {
      assert.deepEqual(await session.invoke(command, args), expect, `${command} ${JSON.stringify(args)}`);
    }
    const wrongType = await session.invoke("set_minimize_to_tray", { enabled: "true" });
    assert.equal(wrongType.ok, false);
    assert.equal(typeof wrongType.error, "string");
    assert.ok(wrongType.error.startsWith("invalid args `enabled` for command `set_minimize_to_tray`: "), wrongType.error);
  });

  test("the command channel listens to the injected bridge only", async () => {
    // A script posting to the channel by itself lacks the bridge's per-run secret.
    const reply = await session.execute(
      `return await window.webkit.messageHandlers.xelvo.postMessage(
         { token: "guessed", command: "set_minimize_to_tray", args: '{"enabled":true}' });`,
    );
    assert.deepEqual(JSON.parse(reply), {
      ok: false,
      error: "The application refused a message that did not come from its own page",
    });
    assert.deepEqual(
      await session.execute(`return Object.isFrozen(window.xelvo) && Object.keys(window.xelvo);`),
      ["invoke", "listen"],
    );
  });

  test("storage_status and media_status, answered off the GUI thread, keep their answers", async () => {
    const outputDirectory = path.join(home.root, "recordings");
    const answers = await session.execute(
      `const settings = { outputDirectory: arguments[0], retentionGigabytes: "10" };
       const settle = (promise) => promise.then(
         (value) => ({ ok: true, value, keys: value && typeof value === "object" ? Object.keys(value) : null }),
         (error) => ({ ok: false, error }));
       // Several at once, as the page does at load: each is answered exactly once.
       return await Promise.all([
         settle(xelvo.invoke("storage_status", { settings })),
         settle(xelvo.invoke("media_status", { authorization: "Basic dmlld2VyOnNlY3JldA==" })),
         settle(xelvo.invoke("set_minimize_to_tray", { enabled: false })),
         settle(xelvo.invoke("storage_status", { settings: { ...settings, retentionGigabytes: 10 } })),
         settle(xelvo.invoke("storage_status", { settings })),
       ]);`,
      outputDirectory,
    );
    const [storage, media, flag, wrongType, again] = answers;
    assert.equal(storage.ok, true, JSON.stringify(storage));
    assert.deepEqual(storage.keys, ["usedBytes", "limitBytes", "recordedSeconds", "freeBytes", "diskBytes"]);
    assert.equal(storage.value.usedBytes, 0);
    assert.equal(storage.value.limitBytes, 10_000_000_000);
    assert.ok(storage.value.freeBytes <= storage.value.diskBytes && storage.value.diskBytes > 0, JSON.stringify(storage));
    // Others write to the same disk meanwhile: its free bytes may differ between two answers.
    assert.deepEqual({ ...again, value: { ...again.value, freeBytes: storage.value.freeBytes } }, storage);
    assert.equal(media.ok, true, JSON.stringify(media));
    assert.deepEqual(media.keys, ["available", "receiving", "liveViewerCount"]);
    assert.deepEqual(flag, { ok: true, value: null, keys: null });
    assert.equal(wrongType.ok, false);
    assert.ok(wrongType.error.startsWith("invalid args `settings` for command `storage_status`: "), wrongType.error);
  });

  test("the page runs under a policy that allows only its own origin", async () => {
    const outcome = await session.execute(
      `const inline = document.createElement("script");
       inline.textContent = "window.inlineRan = true;";
       document.head.append(inline);
       let fetched;
       try { await fetch(arguments[0] + "/from-page"); fetched = "reached"; } catch { fetched = "refused"; }
       return { inlineRan: window.inlineRan === true, fetched };`,
      witness.url,
    );
    assert.deepEqual(outcome, { inlineRan: false, fetched: "refused" });
    assert.deepEqual(witness.requests, []);
  });

  test("navigation away from the page is refused", async () => {
    const before = await session.url();
    await session.execute(`location.href = arguments[0] + "/assigned";`, witness.url);
    // A same-origin navigation afterwards proves the page still lives in our origin.
    await session.execute(`location.href = "xelvo://app/index.html?again";`);
    await waitFor("the same-origin navigation", async () => (await session.url()).endsWith("?again"));
    await session.waitForPage();
    assert.match(before, /^xelvo:\/\/app\//);
    assert.deepEqual(witness.requests, []);
  });

  test("outside links open on the desktop, and only those", async () => {
    const shownBefore = await session.url();
    // Clicks the link opener must leave alone: wrong button or modifier, no new window,
    // schemes the desktop must not get.
    const ignored = [
      { href: "https://ignored.invalid/alt", target: "_blank", init: { altKey: true } },
      { href: "https://ignored.invalid/meta", target: "_blank", init: { metaKey: true } },
      { href: "https://ignored.invalid/middle", target: "_blank", init: { button: 1 } },
      { href: "file:///etc/passwd", target: "_blank", init: {} },
      { href: "javascript:void(0)", target: "_blank", init: {} },
    ];
    const opened = [
      { href: "https://example.invalid/ctrl", target: "", init: { ctrlKey: true } },
      { href: "mailto:someone@example.invalid", target: "_blank", init: {} },
      { href: "tel:+100200300", target: "_blank", init: { shiftKey: true } },
    ];
    for (const { href, target, init } of [...ignored, ...opened]) {
      await session.execute(
        `const link = document.createElement("a");
         link.href = arguments[0]; if (arguments[1]) link.target = arguments[1];
         link.textContent = "synthetic"; document.body.append(link);
         link.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, ...arguments[2] }));
         link.remove();`,
        href,
        target,
        init,
      );
    }
    // Last, a real click on one of the page's own outside links.
    const pageLink = await session.findCss('a[target="_blank"][href^="http"]');
    const pageHref = await session.execute(`return document.querySelector('a[target="_blank"][href^="http"]').href;`);
    await session.click(pageLink);

    const expected = [...opened.map((entry) => entry.href), pageHref];
    const links = await waitFor("the desktop handler", () => {
      const seen = openedLinks();
      return expected.every((href) => seen.includes(href)) && seen;
    });
    for (const { href } of ignored) assert.ok(!links.includes(href), `${href} must not reach the desktop`);
    assert.equal(await session.url(), shownBefore);
  });
});
