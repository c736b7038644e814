// The page state that several parts of the page read and change, and the element lookup
// they all use.

export const byId = (id) => document.getElementById(id);

export const pageState = {
  // Whether MediaMTX runs, as the backend last reported it.
  serverRunning: false,
  // The settings the running server was started with, or null.
  activeSettings: null,
  // The web and extension authorization keys in use.
  authKeys: null,
  // The address shown in the connection details until the backend names this computer's.
  connectionHost: "127.0.0.1",
};
