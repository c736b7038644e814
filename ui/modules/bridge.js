// The page's only way to the backend: the bridge that the desktop shell injects before any
// page script runs, window.xelvo.invoke(command, args) and window.xelvo.listen(event, handler).

const bridge = window.xelvo;

// Calls a backend command; the promise resolves with its JSON result or rejects with its
// failure sentence.
export function invoke(command, args) {
  return bridge.invoke(command, args);
}

// Calls handler with the payload of every backend event of that name.
export function listen(event, handler) {
  return bridge.listen(event, handler);
}

// The text to show for a failed call: the backend's sentence as it came.
export function errorText(failure) {
  if (typeof failure === "string") return failure;
  if (failure instanceof Error) return failure.message;
  return JSON.stringify(failure);
}
