// The application's script interface, run at document start in every frame of our own origin: window.__QM__
// (invoke, Channel, listen/unlisten, emit, convertFileSrc), alert/confirm as the host's message boxes, and
// the link opener. Every request to vyr: or ipc: is marked with the body key: the host answers only marked
// requests, so only frames that passed the check below are served. Request bodies built from a Blob or
// FormData must never reach WebKit's scheme body reader: every body is turned into bytes here before it is
// marked. The host fills in the keys and our origin before it injects the script.
(function () {
  'use strict';
  if (window.__QM__) return;
  // Only a frame of our origin whose every ancestor is of our origin too gets the interface. A page of ours
  // below an outside frame would run with our origin beside content we do not control: it does not run at all.
  const ancestors = location.ancestorOrigins;
  if (location.origin !== '@APP_ORIGIN@' || !ancestors ||
      Array.prototype.some.call(ancestors, (o) => o !== '@APP_ORIGIN@')) {
    window.stop();
    return;
  }
  const MARK = 'X-QM-Body';
  // Known only to this closure: page scripts cannot read it, so a page cannot mark a body it built itself.
  const BODY_KEY = '@BODY_KEY@';
  const FILE_BASE = 'asset://localhost/@FILE_KEY@/';
  // Page scripts run after this one and may replace any built-in: everything the body key passes through is
  // taken now and called through Reflect.apply.
  const apply = Reflect.apply, toStr = String, stringify = JSON.stringify, isView = ArrayBuffer.isView;
  const NativeURL = URL, NativeHeaders = Headers, NativeResponse = Response, NativeRequest = Request;
  const protocolOf = Object.getOwnPropertyDescriptor(URL.prototype, 'protocol').get;
  const bufferLength = Object.getOwnPropertyDescriptor(ArrayBuffer.prototype, 'byteLength').get;
  const entries = Headers.prototype.entries, headerGet = Headers.prototype.get;
  const responseHeaders = Object.getOwnPropertyDescriptor(Response.prototype, 'headers').get;
  const toBuffer = Response.prototype.arrayBuffer, requestUrl = Object.getOwnPropertyDescriptor(Request.prototype, 'url').get;
  const mapGet = WeakMap.prototype.get, mapSet = WeakMap.prototype.set;
  const nativeFetch = window.fetch.bind(window);
  const ours = (u) => {
    try { const p = apply(protocolOf, new NativeURL(u, location.href), []); return p === 'vyr:' || p === 'ipc:'; }
    catch (e) { return false; }
  };
  const isBuffer = (b) => { try { apply(bufferLength, b, []); return true; } catch (e) { return false; } };
  // Checked by brand, not by prototype, right before a body is marked.
  const plain = (b) => typeof b === 'string' || isView(b) || isBuffer(b);
  // The page's headers as a plain record without a prototype (the fetch reads nothing a page can hook),
  // any marker of the page's own dropped.
  const headerRecord = (init) => {
    const out = { __proto__: null };
    for (const [k, v] of apply(entries, new NativeHeaders(init), [])) if (k !== 'x-qm-body') out[k] = v;
    return out;
  };
  // Any other body (Blob, File, FormData, URLSearchParams, streams) becomes bytes; its content type kept.
  const flatten = async (src, setType) => {
    const r = new NativeResponse(src);
    const ct = apply(headerGet, apply(responseHeaders, r, []), ['content-type']);
    if (ct) setType(ct);
    return apply(toBuffer, r, []);
  };

  window.fetch = async function (input, init) {
    const isReq = input instanceof NativeRequest;
    const url = isReq ? apply(requestUrl, input, []) : toStr(input);
    if (!ours(url)) return nativeFetch(input, init);
    init = init || {};
    const method = toStr(init.method || (isReq ? input.method : 'GET')).toUpperCase();
    const headers = headerRecord(init.headers || (isReq ? input.headers : undefined));
    let body = null;
    if (method !== 'GET' && method !== 'HEAD') {
      let src = init.body !== undefined ? init.body : (isReq ? await input.clone().arrayBuffer() : null);
      if (src != null) {
        if (!plain(src)) src = await flatten(src, (ct) => { if (!('content-type' in headers)) headers['content-type'] = ct; });
        if (!plain(src)) throw new TypeError('request body could not be turned into bytes');
        body = src;
      }
    }
    headers[MARK] = BODY_KEY;
    return nativeFetch(url, { __proto__: null, method, headers, body, signal: init.signal });
  };

  const XP = XMLHttpRequest.prototype;
  const xOpen = XP.open, xSend = XP.send, xHeader = XP.setRequestHeader;
  const xState = Object.getOwnPropertyDescriptor(XP, 'readyState').get;
  // request -> { ours, async, open: the arguments of the last open, headers: the page's headers since }.
  // Kept in records without a prototype: reading them back runs no page code.
  const xhrs = new WeakMap();
  XP.open = function (m, u, ...rest) {
    const o = { __proto__: null, m: toStr(m), u: toStr(u), a: rest.length ? !!rest[0] : true,
      user: rest.length > 1 && rest[1] != null ? toStr(rest[1]) : null,
      pw: rest.length > 2 && rest[2] != null ? toStr(rest[2]) : null };
    const r = apply(xOpen, this, [o.m, o.u, o.a, o.user, o.pw]);
    // Recorded once the open took effect: a refused open leaves the request where it was.
    apply(mapSet, xhrs, [this, { __proto__: null, ours: ours(o.u), async: o.a, open: o, headers: { __proto__: null, n: 0 } }]);
    return r;
  };
  XP.setRequestHeader = function (n, v) {
    const name = toStr(n), value = toStr(v);
    if (name.toLowerCase() === 'x-qm-body') return;
    const r = apply(xHeader, this, [name, value]);
    const st = apply(mapGet, xhrs, [this]);
    if (st) { const h = st.headers; h[h.n++] = name; h[h.n++] = value; }
    return r;
  };
  // Page code may have re-opened the request to another address with some other realm's open since: the
  // request is opened again at the address checked, with the page's headers, before the key goes on it.
  // Only an opened request is opened again: opening one in another state fires events, and so runs page code.
  const reopen = (x, st) => {
    const o = st.open, h = st.headers;
    if (apply(xState, x, []) !== 1) return false;
    apply(xOpen, x, [o.m, o.u, o.a, o.user, o.pw]);
    for (let i = 0; i < h.n; i += 2) apply(xHeader, x, [h[i], h[i + 1]]);
    return true;
  };
  XP.send = function (b) {
    const st = apply(mapGet, xhrs, [this]);
    if (!st || !st.ours) return apply(xSend, this, [b]);
    if (b == null || plain(b)) {
      if (reopen(this, st)) apply(xHeader, this, [MARK, BODY_KEY]);
      return apply(xSend, this, [b]);
    }
    if (st.async) {
      let type = null;
      flatten(b, (ct) => { type = ct; }).then((buf) => {
        // Re-opened meanwhile (perhaps to another address), or not bytes after all: not marked, not sent.
        if (apply(mapGet, xhrs, [this]) !== st || !plain(buf) || !reopen(this, st)) return;
        if (type !== null) apply(xHeader, this, ['Content-Type', type]);
        apply(xHeader, this, [MARK, BODY_KEY]);
        apply(xSend, this, [buf]);
      });
      return;
    }
    // A synchronous request cannot wait for the conversion: it goes out without a body.
    if (reopen(this, st)) apply(xHeader, this, [MARK, BODY_KEY]);
    return apply(xSend, this, [null]);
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
    const headers = headerRecord((options && options.headers) || undefined);
    let body;
    if (isView(args) || isBuffer(args)) {
      headers['content-type'] = 'application/octet-stream';
      body = args;
    } else {
      headers['content-type'] = 'application/json';
      body = stringify(args);
    }
    if (body !== undefined) headers[MARK] = BODY_KEY;
    const r = await nativeFetch('ipc://localhost/' + encodeURIComponent(cmd), { __proto__: null, method: 'POST', headers, body });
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
    if (protocol && protocol !== 'asset') return protocol + '://localhost/' + encodeURIComponent(String(path));
    return FILE_BASE + encodeURIComponent(String(path));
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
