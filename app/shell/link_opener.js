// Outside links go to the desktop instead of the web view: a primary-button click without
// Meta or Alt on a link that opens a new window (target "_blank", or Ctrl or Shift held),
// not already handled by the page, to an http, https, mailto or tel address.
(() => {
  "use strict";
  const token = "XELVO_BRIDGE_TOKEN";
  const channel = window.webkit.messageHandlers.xelvoOpenLink;
  const desktopSchemes = new Set(["http:", "https:", "mailto:", "tel:"]);

  window.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const origin = event.target instanceof Element ? event.target : event.target?.parentElement;
    const link = origin?.closest("a[href], area[href]");
    if (!link || typeof link.href !== "string") return;
    if (link.target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    let address;
    try {
      address = new URL(link.href);
    } catch {
      return;
    }
    if (!desktopSchemes.has(address.protocol)) return;
    event.preventDefault();
    channel.postMessage({ token, url: address.href });
  });
})();
