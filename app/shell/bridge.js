// The page's whole backend API, injected at document start into the top frame only:
//   xelvo.invoke(command, args) -> Promise of the command's JSON result; rejects with its
//                                  failure sentence (a string)
//   xelvo.listen(event, handler) calls handler(payload) for every backend event of that name
// The shell replaces XELVO_BRIDGE_TOKEN with a secret of this run, so that only this script,
// living in our own top frame, is listened to.
(() => {
  "use strict";
  const token = "XELVO_BRIDGE_TOKEN";
  const channel = window.webkit.messageHandlers.xelvo;
  const listeners = new Map();

  const transportError = (error) =>
    typeof error === "string" ? error : String((error && error.message) || error);

  // Commands that run in the background answer at once with a number, and later with
  // their answer as an event of the shell's own (which the page's listeners never see).
  const answerEvent = "xelvo-command-answer";
  const awaited = new Map();
  const early = new Map();

  const settle = (answer) => {
    if (answer.ok) return answer.value;
    throw answer.error;
  };

  function invoke(command, args) {
    let argsText;
    try {
      argsText = JSON.stringify(args === undefined ? {} : args);
    } catch (error) {
      return Promise.reject(transportError(error));
    }
    return channel.postMessage({ token, command: String(command), args: argsText }).then(
      (reply) => {
        const answer = JSON.parse(reply);
        if (answer.pending === undefined) return settle(answer);
        if (early.has(answer.pending)) {
          const later = early.get(answer.pending);
          early.delete(answer.pending);
          return settle(later);
        }
        return new Promise((resolve, reject) => awaited.set(answer.pending, { resolve, reject }));
      },
      (error) => {
        throw transportError(error);
      },
    );
  }

  function takeAnswer({ id, answer }) {
    const waiting = awaited.get(id);
    if (!waiting) {
      early.set(id, answer);
      return;
    }
    awaited.delete(id);
    if (answer.ok) waiting.resolve(answer.value);
    else waiting.reject(answer.error);
  }

  function listen(event, handler) {
    if (typeof handler !== "function") throw new TypeError("listen needs a handler function");
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, []);
    listeners.get(name).push(handler);
    return () => {
      const handlers = listeners.get(name);
      const index = handlers.indexOf(handler);
      if (index >= 0) handlers.splice(index, 1);
    };
  }

  // Called by the shell for each event. A failing listener must not keep the others from
  // seeing the event; its error is reported asynchronously instead.
  function deliver(event, payload) {
    for (const handler of [...(listeners.get(event) || [])]) {
      try {
        handler(payload);
      } catch (error) {
        queueMicrotask(() => {
          throw error;
        });
      }
    }
  }

  Object.defineProperty(window, "xelvo", {
    value: Object.freeze({ invoke, listen }),
    enumerable: true,
  });
  // The shell hands over its events in batches of [event, payload] pairs, oldest first,
  // with the count of older log lines it dropped while the page was too busy to take them;
  // those come before the batch, as a "mediamtx-log-dropped" event with the count.
  function deliverAll(batch, droppedLogLines) {
    if (droppedLogLines > 0) deliver("mediamtx-log-dropped", droppedLogLines);
    for (const [event, payload] of batch) {
      if (event === answerEvent) takeAnswer(payload);
      else deliver(event, payload);
    }
  }

  Object.defineProperty(window, "__xelvoDeliverAll", { value: deliverAll });
})();
