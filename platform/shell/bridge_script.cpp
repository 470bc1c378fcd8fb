// The page's side of the bridge: `window.__SHELL__`, installed before the
// page's own scripts. Calls travel as JSON text through the "shell" message
// handler and come back as {"ok": ..., "value" | "error": ...}.

#include "platform/shell/detail/core.hpp"

namespace shell::detail {

namespace {
constexpr std::string_view kBridge = R"JS((function () {
  "use strict";
  if (window.__SHELL__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.shell;
  var listeners = new Map();

  function post(message) {
    if (!channel) return Promise.reject("the shell bridge is not available on this page");
    return channel.postMessage(JSON.stringify(message)).then(function (reply) {
      var answer = JSON.parse(reply);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  }

  function toBase64(bytes) {
    var s = "";
    for (var i = 0; i < bytes.length; i += 0x8000)
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  }

  // invoke("greet", {name: "x"}); invoke("plugin:store|get", {...}); raw bytes
  // go as an ArrayBuffer or a typed array.
  function invoke(cmd, args) {
    if (args instanceof ArrayBuffer) return post({ cmd: cmd, bytes: toBase64(new Uint8Array(args)) });
    if (ArrayBuffer.isView(args))
      return post({ cmd: cmd, bytes: toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength)) });
    return post({ cmd: cmd, payload: args === undefined || args === null ? {} : args });
  }

  function listen(event, handler) {
    return invoke("plugin:event|listen", { event: event }).then(function (id) {
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
      return function () { return unlisten(event, id); };
    });
  }

  function once(event, handler) {
    var stop = null, fired = false;
    return listen(event, function (e) {
      if (fired) return;
      fired = true;
      if (stop) stop();
      handler(e);
    }).then(function (un) { stop = un; return un; });
  }

  function unlisten(event, id) {
    var m = listeners.get(event);
    if (m) m.delete(id);
    return invoke("plugin:event|unlisten", { event: event, eventId: id }).catch(function () {});
  }

  function dispatch(event, payloadText) {
    var m = listeners.get(event);
    if (!m) return;
    var payload = JSON.parse(payloadText);
    Array.from(m).forEach(function (entry) {
      try { entry[1]({ event: event, id: entry[0], payload: payload }); } catch (e) { console.error(e); }
    });
  }

  function plugin(name, op, args) { return invoke("plugin:" + name + "|" + op, args); }

  function storeHandle(path) {
    function call(op, args) { args = args || {}; args.path = path; return plugin("store", op, args); }
    return {
      path: path,
      get: function (key) { return call("get", { key: key }).then(function (r) { return r[1] ? r[0] : undefined; }); },
      set: function (key, value) { return call("set", { key: key, value: value }); },
      has: function (key) { return call("has", { key: key }); },
      delete: function (key) { return call("delete", { key: key }); },
      clear: function () { return call("clear"); },
      reset: function () { return call("reset"); },
      keys: function () { return call("keys"); },
      values: function () { return call("values"); },
      entries: function () { return call("entries"); },
      length: function () { return call("length"); },
      reload: function () { return call("reload"); },
      save: function () { return call("save"); }
    };
  }

  function logAt(level) {
    return function (message, options) {
      options = options || {};
      return plugin("log", "log", { level: level, message: String(message), location: options.location,
                                    file: options.file, line: options.line });
    };
  }

  var api = {
    invoke: invoke,
    event: {
      listen: listen,
      once: once,
      emit: function (event, payload) { return plugin("event", "emit", { event: event, payload: payload }); },
      emitTo: function (target, event, payload) {
        return plugin("event", "emit_to", { target: target, event: event, payload: payload });
      }
    },
    convertFileSrc: function (path) {
      return "@ASSET_SCHEME@://localhost/" + encodeURIComponent(path);
    },
    app: {
      getName: function () { return plugin("app", "name"); },
      getVersion: function () { return plugin("app", "version"); },
      getIdentifier: function () { return plugin("app", "identifier"); },
      getShellVersion: function () { return plugin("app", "shell_version"); }
    },
    window: {
      title: function () { return plugin("window", "title"); },
      innerSize: function () { return plugin("window", "inner_size"); },
      isMaximized: function () { return plugin("window", "is_maximized"); },
      toggleMaximize: function () { return plugin("window", "toggle_maximize"); },
      scaleFactor: function () { return plugin("window", "scale_factor"); }
    },
    store: {
      load: function (path) { return plugin("store", "load", { path: path }).then(function () { return storeHandle(path); }); },
      getStore: function (path) {
        return plugin("store", "get_store", { path: path }).then(function (p) { return p === null ? null : storeHandle(path); });
      }
    },
    log: { trace: logAt(1), debug: logAt(2), info: logAt(3), warn: logAt(4), error: logAt(5) },
    opener: {
      openUrl: function (url) { return plugin("opener", "open_url", { url: url }); },
      openPath: function (path) { return plugin("opener", "open_path", { path: path }); },
      revealItemInDir: function (path) { return plugin("opener", "reveal_item_in_dir", { path: path }); }
    },
    clipboard: {
      writeText: function (text) { return plugin("clipboard-manager", "write_text", { text: text }); },
      readText: function () { return plugin("clipboard-manager", "read_text"); },
      writeHtml: function (html, altText) { return plugin("clipboard-manager", "write_html", { html: html, altText: altText }); },
      clear: function () { return plugin("clipboard-manager", "clear"); }
    },
    os: {
      platform: function () { return plugin("os", "platform"); },
      version: function () { return plugin("os", "version"); },
      type: function () { return plugin("os", "os_type"); },
      family: function () { return plugin("os", "family"); },
      arch: function () { return plugin("os", "arch"); },
      locale: function () { return plugin("os", "locale"); },
      hostname: function () { return plugin("os", "hostname"); },
      exeExtension: function () { return plugin("os", "exe_extension"); }
    },
    haptics: {
      vibrate: function (duration) { return plugin("haptics", "vibrate", { duration: duration }); },
      impactFeedback: function (style) { return plugin("haptics", "impact_feedback", { style: style }); },
      notificationFeedback: function (type) { return plugin("haptics", "notification_feedback", { type: type }); },
      selectionFeedback: function () { return plugin("haptics", "selection_feedback"); }
    },
    deepLink: {
      getCurrent: function () { return plugin("deep-link", "get_current"); },
      onOpenUrl: function (handler) { return listen("deep-link://new-url", function (e) { handler(e.payload); }); }
    },
    oauth: {
      start: function (options) { return plugin("oauth", "start", options || {}); },
      cancel: function (port) { return plugin("oauth", "cancel", { port: port }); },
      onUrl: function (handler) { return listen("oauth://url", function (e) { handler(e.payload); }); }
    }
  };

  Object.defineProperty(window, "__SHELL__", { value: Object.freeze(api), writable: false, configurable: false });
  Object.defineProperty(window, "__SHELL_INTERNALS__", {
    value: Object.freeze({ dispatch: dispatch }), writable: false, configurable: false
  });
})();
)JS";
}  // namespace

std::string bridge_script(const Context& context) {
    std::string script(kBridge);
    const std::string marker = "@ASSET_SCHEME@";
    script.replace(script.find(marker), marker.size(), context.asset_scheme);
    return script;
}

}  // namespace shell::detail
