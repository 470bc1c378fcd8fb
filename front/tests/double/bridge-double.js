// A stand-in for the shell's bridge, injected before the page's scripts.
// window.__DOUBLE__ = { answers: { cmd: value | {error: value} | {sequence: [...]}}, store: {file: {key: value}} }
// is set first; calls are recorded in window.__calls, events sent with window.__emit.
(() => {
  const config = window.__DOUBLE__ || { answers: {}, store: {} };
  if (config.languages) {
    Object.defineProperty(navigator, "languages", { get: () => config.languages });
    Object.defineProperty(navigator, "language", { get: () => config.languages[0] });
  }
  for (const [k, v] of Object.entries(config.localStorage || {})) localStorage.setItem(k, v);
  const calls = (window.__calls = []);
  const listeners = new Map();
  let nextId = 1;

  function answer(cmd, args) {
    if (cmd === "plugin:store|load") return args.path;
    if (cmd === "plugin:store|get") {
      const file = (config.store || {})[args.path] || {};
      return args.key in file ? [file[args.key], true] : [null, false];
    }
    const a = (config.answers || {})[cmd];
    if (a === undefined) {
      if (cmd.startsWith("plugin:")) return null;
      throw `command ${cmd} not found`;
    }
    if (a && typeof a === "object" && "sequence" in a) {
      const next = a.sequence.length > 1 ? a.sequence.shift() : a.sequence[0];
      return unwrap(next);
    }
    return unwrap(a);
  }
  function unwrap(a) {
    if (a && typeof a === "object" && "error" in a && Object.keys(a).length === 1) throw a.error;
    return a && typeof a === "object" && "value" in a && Object.keys(a).length === 1 ? a.value : a;
  }

  window.__SHELL__ = {
    invoke(cmd, args) {
      calls.push({ cmd, args: args || {} });
      const delay = (config.delays || {})[cmd] || 0;
      return new Promise((resolve, reject) => {
        setTimeout(() => {
          try {
            resolve(structuredClone(answer(cmd, args || {})));
          } catch (e) {
            reject(e);
          }
        }, delay);
      });
    },
    event: {
      listen(event, handler) {
        const id = nextId++;
        if (!listeners.has(event)) listeners.set(event, new Map());
        listeners.get(event).set(id, (payload) => handler({ event, id, payload }));
        calls.push({ cmd: "plugin:event|listen", args: { event } });
        return Promise.resolve(() => {
          listeners.get(event)?.delete(id);
          calls.push({ cmd: "plugin:event|unlisten", args: { event, eventId: id } });
        });
      },
    },
    convertFileSrc(path) {
      return "/__file?path=" + encodeURIComponent(path);
    },
  };
  window.__emit = (event, payload) => {
    for (const h of listeners.get(event)?.values() || []) h(payload);
  };
  window.__listening = (event) => (listeners.get(event)?.size || 0) > 0;
})();
