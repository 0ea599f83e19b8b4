// The page's side of the shell: window.__TESSALY__.invoke(name, args) and
// window.__TESSALY__.listen(event, callback). Calls go to the native side
// through the "tessaly" script message handler; the native side answers by
// calling window.__TESSALY_IPC__.settle and delivers events through
// window.__TESSALY_IPC__.emit.
(() => {
  if (window.__TESSALY__) return;
  const channel = window.webkit?.messageHandlers?.tessaly;
  if (!channel) return;

  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;

  function invoke(cmd, args = {}) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      try {
        channel.postMessage(JSON.stringify({ id, cmd: String(cmd), args }));
      } catch (e) {
        pending.delete(id);
        reject(String(e));
      }
    });
  }

  async function listen(event, callback) {
    let callbacks = listeners.get(event);
    if (!callbacks) {
      callbacks = new Set();
      listeners.set(event, callbacks);
    }
    callbacks.add(callback);
    try {
      await invoke('plugin:event|listen', { event });
    } catch (e) {
      callbacks.delete(callback);
      throw e;
    }
  }

  function settle(id, ok, value) {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (ok) call.resolve(value);
    else call.reject(value);
  }

  function emit(event, payload) {
    for (const callback of listeners.get(event) ?? []) {
      try {
        callback({ event, payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  const hidden = (value) => ({ value: Object.freeze(value), enumerable: false, writable: false, configurable: false });
  Object.defineProperty(window, '__TESSALY_IPC__', hidden({ settle, emit }));
  Object.defineProperty(window, '__TESSALY__', hidden({ invoke, listen }));
})();
