/*
 * Builds the script that gives the page its end of the bridge, window.__QM__, with this launch's
 * token filled in. invoke posts a call and settles by whichever of "e", "b" or "v" the reply
 * holds, while the shell calls deliver with batches that go to channels by id and to listeners by
 * event name. An exception in one handler is logged and the rest of the batch still runs. Where
 * WebKit's "qm" handler is absent the script defines nothing.
 */
#include "bridge_script.h"

namespace qm::desktop {
namespace {

// Messages to the core: one JSON text {token, cmd, args}; the answer is one
// JSON text {"v": value} | {"b": base64 bytes} | {"e": error value}.
// Deliveries from the core: batches of [kind, target, payload], kind 0 a
// channel message, 1 channel bytes (base64), 2 an event.
constexpr std::string_view kScript = R"JS((() => {
  "use strict";
  const token = "@TOKEN@";
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qm;
  if (!handler) return;
  const channels = new Map();
  const listeners = new Map();
  let nextChannel = 1;
  const decodeBytes = (b64) => {
    const text = atob(b64);
    const bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
    return bytes;
  };
  class Channel {
    constructor(onmessage) {
      this.id = nextChannel++;
      this.onmessage = onmessage || (() => {});
      channels.set(this.id, this);
    }
    close() { channels.delete(this.id); }
    toJSON() { return { __qmChannel: this.id }; }
  }
  const invoke = async (cmd, args) => {
    const text = await handler.postMessage(JSON.stringify({ token, cmd, args: args === undefined ? {} : args }));
    const reply = JSON.parse(text);
    if (Object.prototype.hasOwnProperty.call(reply, "e")) throw reply.e;
    if (Object.prototype.hasOwnProperty.call(reply, "b")) return decodeBytes(reply.b).buffer;
    return reply.v;
  };
  const listen = (event, fn) => {
    let set = listeners.get(event);
    if (!set) { set = new Set(); listeners.set(event, set); }
    set.add(fn);
    return () => { set.delete(fn); };
  };
  const deliver = (batch) => {
    for (const [kind, target, payload] of batch) {
      try {
        if (kind === 0 || kind === 1) {
          const ch = channels.get(target);
          if (ch) ch.onmessage(kind === 0 ? payload : decodeBytes(payload).buffer);
        } else if (kind === 2) {
          const set = listeners.get(target);
          if (set) for (const fn of Array.from(set)) fn(payload);
        }
      } catch (e) {
        console.error(e);
      }
    }
  };
  Object.defineProperty(window, "__QM__", {
    value: Object.freeze({ invoke, listen, Channel, deliver }),
    writable: false, enumerable: false, configurable: false,
  });
})();)JS";

}  // namespace

// The token lands unescaped inside a JavaScript string literal, so it must hold no quote,
// backslash or line break; abc gives const token = "abc".
std::string bridge_script(std::string_view token) {
  std::string s(kScript);
  const std::string_view marker = "@TOKEN@";
  // Replaces the first marker alone. The marker must stay in kScript: without it find returns npos
  // and replace throws std::out_of_range.
  s.replace(s.find(marker), marker.size(), token);
  return s;
}

}  // namespace qm::desktop
