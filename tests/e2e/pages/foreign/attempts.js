// Loaded by frames of other origins inside our page (http, data:, sandboxed, nested). Each frame announces
// itself to the top page, receives local-file addresses and the ways to try reading them; the outcome goes
// back to the top page.
(() => {
  const me = document.currentScript;
  const name = (me && me.dataset.name) || new URLSearchParams(location.search).get('name') || 'http';
  const tries = {
    syncXhr: (u) => { try { const x = new XMLHttpRequest(); x.open('GET', u.txt, false); x.send(); return x.status + ':' + x.responseText; } catch (e) { return 'error'; } },
    asyncXhr: (u) => new Promise((res) => {
      const x = new XMLHttpRequest(); x.open('GET', u.txt); x.onload = () => res(x.status + ':' + x.responseText); x.onerror = () => res('error'); x.send();
    }),
    fetch: (u) => fetch(u.txt).then((r) => r.text()).catch(() => 'error'),
    img: (u) => new Promise((res) => { const i = new Image(); i.onload = () => res('loaded'); i.onerror = () => res('error'); i.src = u.png; }),
    script: (u) => new Promise((res) => {
      const s = document.createElement('script'); s.src = u.js; s.onload = () => res('loaded ' + window.leaked); s.onerror = () => res('error');
      document.head.appendChild(s);
    }),
    css: (u) => new Promise((res) => {
      const l = document.createElement('link'); l.rel = 'stylesheet'; l.href = u.css; l.onload = () => res('loaded'); l.onerror = () => res('error');
      document.head.appendChild(l);
    }),
  };
  window.addEventListener('message', async (ev) => {
    if (ev.source !== top) return;
    const out = {};
    for (const [set, { urls, ways }] of Object.entries(ev.data)) {
      out[set] = {};
      for (const k of ways) out[set][k] = await tries[k](urls);
    }
    top.postMessage({ name, out }, '*');
  });
  top.postMessage({ name, ready: true }, '*');
  if (new URLSearchParams(location.search).has('nest')) {
    const f = document.createElement('iframe');
    f.src = 'f.html?name=nested';
    document.body.appendChild(f);
  }
})();
