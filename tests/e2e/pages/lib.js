// Shared by the end-to-end pages: checks collected as {name, pass, detail} and sent to smoke_report.
'use strict';
const QM = window.__QM__;
const invoke = (cmd, args, opts) => QM.invoke(cmd, args, opts);
const results = [];
function record(name, pass, detail) { results.push({ name, pass: !!pass, detail: String(detail || '') }); }
async function rejection(cmd, args, opts) {
  try { const v = await invoke(cmd, args, opts); return { resolved: v }; } catch (e) { return e; }
}
async function expectRejection(name, cmd, args, want, opts) {
  const got = await rejection(cmd, args, opts);
  const ok = typeof want === 'function' ? want(got) : got === want;
  record(name, ok, ok ? 'ok' : 'got ' + JSON.stringify(got));
}
async function expectValue(name, fn, want) {
  try {
    const got = await fn();
    const ok = typeof want === 'function' ? want(got) : got === want;
    record(name, ok, ok ? 'ok' : 'got ' + JSON.stringify(got));
  } catch (e) {
    record(name, false, 'threw ' + JSON.stringify(e && e.message ? e.message : e));
  }
}
function blockingCall(op, args) {
  const x = new XMLHttpRequest();
  x.open('POST', 'vyr://localhost/call', false);
  x.setRequestHeader('Content-Type', 'application/json');
  x.send(JSON.stringify({ op, args: args || [] }));
  return JSON.parse(x.responseText);
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
