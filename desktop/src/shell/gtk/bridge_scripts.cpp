/*
 * Provides three pieces of JavaScript that carry calls and events between the page and the native
 * side through window custom events. The page script defines a frozen window.__NORVANE__ whose
 * invoke sends [id, command, argsText] as a call event and settles the promise when the matching
 * reply event arrives. The relay script forwards each call to the "norvane" WebKit message handler
 * and turns its text answer into that reply. The event body is used to dispatch events to
 * registered listeners. Both scripts do nothing outside the top window.
 */
#include "bridge_scripts.hpp"

namespace norvane::shell::gtk {

std::string_view page_bridge_script() {
  // Calls are numbered from a counter, and null or undefined arguments become {}. When the
  // arguments cannot be serialised, the promise is rejected before an id is used. A reply is [id,
  // ok, text], and its text is parsed as JSON only on success. An event is [event, payload,
  // listenerIds], and a handler runs only when its registered event matches. listen resolves to an
  // unsubscribe function that acts once. The bridge property cannot be rewritten or redefined.
  static constexpr std::string_view script = R"JS((() => {
  "use strict";
  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, "__NORVANE__")) return;
  const CALL = "norvane-bridge:call", REPLY = "norvane-bridge:reply", EVENT = "norvane-bridge:event";
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;
  const send = (command, args) => new Promise((resolve, reject) => {
    let argsText;
    try {
      argsText = JSON.stringify(args === undefined || args === null ? {} : args);
    } catch (e) {
      reject(String(e && e.message ? e.message : e));
      return;
    }
    const id = nextId++;
    pending.set(id, { resolve, reject });
    window.dispatchEvent(new CustomEvent(CALL, { detail: JSON.stringify([id, String(command), argsText]) }));
  });
  window.addEventListener(REPLY, (e) => {
    if (typeof e.detail !== "string") return;
    let m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    const p = pending.get(m[0]);
    if (!p) return;
    pending.delete(m[0]);
    if (!m[1]) { p.reject(m[2]); return; }
    let value;
    try { value = JSON.parse(m[2]); } catch (_) { p.reject("invalid answer"); return; }
    p.resolve(value);
  });
  window.addEventListener(EVENT, (e) => {
    if (typeof e.detail !== "string") return;
    let m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    for (const id of m[2]) {
      const l = listeners.get(id);
      if (!l || l.event !== m[0]) continue;
      try { l.handler(m[1]); } catch (err) { console.error(err); }
    }
  });
  const listen = (event, handler) => {
    const name = String(event);
    return send("plugin:event|listen", { event: name }).then((id) => {
      listeners.set(id, { event: name, handler });
      let active = true;
      return () => {
        if (!active) return;
        active = false;
        listeners.delete(id);
        send("plugin:event|unlisten", { event: name, id }).catch(() => {});
      };
    });
  };
  const bridge = Object.freeze({ invoke: (command, args) => send(command, args), listen });
  Object.defineProperty(window, "__NORVANE__", { value: bridge, enumerable: false, configurable: false, writable: false });
})();
)JS";
  return script;
}

std::string_view relay_bridge_script() {
  // An answer whose first character is "1" succeeds with the remaining text, so "1{}" becomes [id,
  // true, "{}"]. A rejected post is prefixed "0". A call whose id is not a number is dropped, and
  // its promise stays pending.
  static constexpr std::string_view script = R"JS((() => {
  "use strict";
  if (window.top !== window) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const native = handlers && handlers.norvane;
  if (!native) return;
  const answer = (id, text) => {
    const s = String(text);
    window.dispatchEvent(new CustomEvent("norvane-bridge:reply", {
      detail: JSON.stringify([id, s.charAt(0) === "1", s.slice(1)]),
    }));
  };
  window.addEventListener("norvane-bridge:call", (e) => {
    if (typeof e.detail !== "string") return;
    let id;
    try { id = JSON.parse(e.detail)[0]; } catch (_) { return; }
    if (typeof id !== "number") return;
    native.postMessage(e.detail).then(
      (r) => answer(id, r),
      (err) => answer(id, "0" + String(err && err.message ? err.message : err)));
  });
})();
)JS";
  return script;
}

// The body reads a variable named detail and dispatches it as text. The page script then parses
// that text as [event, payload, listenerIds].
std::string_view deliver_event_function_body() {
  static constexpr std::string_view body =
      R"JS(window.dispatchEvent(new CustomEvent("norvane-bridge:event", { detail: String(detail) })); return true;)JS";
  return body;
}

}  // namespace norvane::shell::gtk
