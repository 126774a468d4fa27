#include "host/init_script.hpp"

namespace host {

// Request bodies built from a Blob or FormData must never reach WebKit's scheme body reader: the script turns
// every body sent to vyr: or ipc: into bytes and marks the request; the host reads marked bodies only.
std::string_view init_script() {
    static constexpr std::string_view kScript = R"JS((function () {
  'use strict';
  if (window.__QM__) return;
  const MARK = 'X-QM-Body';
  const nativeFetch = window.fetch.bind(window);
  const ours = (u) => {
    try { const p = new URL(String(u), location.href).protocol; return p === 'vyr:' || p === 'ipc:'; }
    catch (e) { return false; }
  };
  const plain = (b) => typeof b === 'string' || b instanceof ArrayBuffer || ArrayBuffer.isView(b) ||
    b instanceof URLSearchParams;

  window.fetch = async function (input, init) {
    const isReq = input instanceof Request;
    const url = isReq ? input.url : String(input);
    if (!ours(url)) return nativeFetch(input, init);
    init = init || {};
    const method = String(init.method || (isReq ? input.method : 'GET')).toUpperCase();
    const headers = new Headers(init.headers || (isReq ? input.headers : undefined));
    headers.delete(MARK);
    let body = null;
    if (method !== 'GET' && method !== 'HEAD') {
      let src = init.body !== undefined ? init.body : (isReq ? await input.clone().arrayBuffer() : null);
      if (src != null) {
        if (!plain(src)) {
          const r = new Response(src);
          const ct = r.headers.get('content-type');
          if (ct && !headers.has('content-type')) headers.set('content-type', ct);
          src = await r.arrayBuffer();
        }
        body = src;
        headers.set(MARK, 'bytes');
      }
    }
    return nativeFetch(url, { method, headers, body, signal: init.signal });
  };

  const XP = XMLHttpRequest.prototype;
  const xOpen = XP.open, xSend = XP.send, xHeader = XP.setRequestHeader;
  XP.open = function (m, u, ...rest) {
    this.__qmOurs = ours(u);
    this.__qmAsync = rest.length ? rest[0] !== false : true;
    return xOpen.call(this, m, u, ...rest);
  };
  XP.setRequestHeader = function (n, v) {
    if (String(n).toLowerCase() === MARK.toLowerCase()) return;
    return xHeader.call(this, n, v);
  };
  XP.send = function (b) {
    if (!this.__qmOurs || b == null) return xSend.call(this, b);
    if (plain(b)) { xHeader.call(this, MARK, 'bytes'); return xSend.call(this, b); }
    if (this.__qmAsync) {
      const r = new Response(b);
      const ct = r.headers.get('content-type');
      r.arrayBuffer().then((buf) => {
        xHeader.call(this, MARK, 'bytes');
        if (ct) xHeader.call(this, 'Content-Type', ct);
        xSend.call(this, buf);
      });
      return;
    }
    // A synchronous request cannot wait for the conversion: it goes out without a body.
    return xSend.call(this, null);
  };

  const channels = new Map();
  const listeners = new Map();
  let nextId = 1;

  class Channel {
    constructor(onmessage) {
      this.id = nextId++;
      this.onmessage = onmessage || (() => {});
      channels.set(this.id, this);
    }
    toJSON() { return '__CHANNEL__:' + this.id; }
  }

  async function invoke(cmd, args, options) {
    args = args === undefined ? {} : args;
    const headers = new Headers((options && options.headers) || {});
    headers.delete(MARK);
    let body;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      headers.set('Content-Type', 'application/octet-stream');
      body = args;
    } else {
      headers.set('Content-Type', 'application/json');
      body = JSON.stringify(args);
    }
    headers.set(MARK, 'bytes');
    const r = await nativeFetch('ipc://localhost/' + encodeURIComponent(cmd), { method: 'POST', headers, body });
    const text = await r.text();
    let value = null;
    if (text.length) { try { value = JSON.parse(text); } catch (e) { value = text; } }
    if (r.ok) return value;
    throw value;
  }

  async function listen(event, handler) {
    const id = nextId++;
    await invoke('plugin:event|listen', { event: String(event), handler: id });
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return () => unlisten(event, id);
  }

  async function unlisten(event, id) {
    const m = listeners.get(event);
    if (m) m.delete(id);
    await invoke('plugin:event|unlisten', { event: String(event), eventId: id });
  }

  function emit(event, payload) { return invoke('plugin:event|emit', { event: String(event), payload }); }

  function convertFileSrc(path, protocol) {
    return (protocol || 'asset') + '://localhost/' + encodeURIComponent(String(path));
  }

  const api = { invoke, Channel, listen, unlisten, emit, convertFileSrc };
  Object.defineProperty(api, '_event', { value: (event, payload) => {
    const m = listeners.get(event);
    if (!m) return;
    for (const [id, h] of m) { try { h({ event, id, payload }); } catch (e) { console.error(e); } }
  } });
  Object.defineProperty(api, '_channel', { value: (id, message) => {
    const c = channels.get(id);
    if (c) { try { c.onmessage(message); } catch (e) { console.error(e); } }
  } });
  Object.freeze(api);
  Object.defineProperty(window, '__QM__', { value: api, writable: false, configurable: false });

  // Links meant for a new window (target _blank, or Ctrl/Shift held) to web, mail and phone addresses open
  // in the desktop's default handler; every other click is left to the page.
  window.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const a = e.composedPath().find((n) => n instanceof HTMLAnchorElement);
    if (!a || !a.getAttribute('href')) return;
    if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    let u;
    try { u = new URL(a.href); } catch (err) { return; }
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(u.protocol)) return;
    e.preventDefault();
    invoke('__qm_open_link', { url: u.href }).catch((err) => console.error(err));
  });

  // alert and confirm become the host's message boxes.
  window.alert = (message) => { invoke('plugin:dialog|message', { message: String(message), kind: 'ok' }).catch(() => {}); };
  window.confirm = (message) => invoke('plugin:dialog|message', { message: String(message), kind: 'ok-cancel' });
})();
)JS";
    return kScript;
}

}  // namespace host
