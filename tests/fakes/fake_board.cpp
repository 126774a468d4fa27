// A stand-in for a Vyr server board for the end-to-end run: a fake server that runs every shell command it
// is sent with /bin/sh, and the board's web server on loopback with a small configurator page.
// Usage: fake_board <html dir> <report file>
// Writes <html dir>/fake_board.js with both ports, then serves until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "support/fake_board_shell.hpp"

namespace {

// The link is fixed over the whole window, so a click anywhere on the page lands on it and asks
// for a new window.
const char* const kIndex = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Board</title><link rel="stylesheet" href="style.css"></head>
<body><h1 id="h">Board configurator</h1><img id="logo" src="logo.gif">
<a id="out" target="_blank" href="http://example.test/board-link"
   style="position:fixed;left:0;top:0;right:0;bottom:0;display:block;opacity:0.5;background:#cde">manual</a>
<script src="app.js"></script></body></html>
)";
// The script reads this colour back from the heading, so "rgb(1, 2, 3)" in the report shows that
// the stylesheet was loaded and applied.
const char* const kStyle = "h1 { color: rgb(1, 2, 3); }\n";
// Collects each finding in `q` and sends them all in one /report request at the end, so a missing
// report means the script did not finish. Clipboard promises race a 1500 ms timer, because one
// that is never settled would otherwise hold up the report; it is reported as "pending". The timed
// waits near the end give the navigations a chance to happen before location.protocol is read,
// which shows whether the page is still on its own origin's scheme.
const char* const kScript = R"(window.addEventListener('load', async () => {
  const q = new URLSearchParams();
  q.set('port', location.port);
  q.set('css', getComputedStyle(document.getElementById('h')).color);
  q.set('img', String(document.getElementById('logo').naturalWidth));
  try { const r = await fetch('big.bin'); q.set('big', String((await r.arrayBuffer()).byteLength)); }
  catch (e) { q.set('big', 'error ' + e); }
  q.set('cookie', document.cookie === '' ? 'hidden' : 'visible');
  // What a hostile page tries, all by script: the clipboard, the program's own schemes, outside programs.
  const within = (p) => Promise.race([p, new Promise((r) => setTimeout(() => r('pending'), 1500))]);
  const t = document.body.appendChild(document.createElement('textarea'));
  t.focus();
  q.set('paste', document.execCommand('paste') + ':' + t.value);
  try { q.set('read', String(await within(navigator.clipboard.readText()))); } catch (e) { q.set('read', 'rejected'); }
  try { q.set('write', String(await within(navigator.clipboard.writeText('FROM-BOARD').then(() => 'written')))); }
  catch (e) { q.set('write', 'rejected'); }
  t.value = 'FROM-BOARD';
  t.select();
  q.set('copy', String(document.execCommand('copy')));
  t.remove();
  q.set('ourscript', await new Promise((res) => {
    const s = document.createElement('script');
    s.src = 'app://localhost/lib.js';
    s.onload = () => res('loaded ' + typeof window.record);
    s.onerror = () => res('error');
    document.head.appendChild(s);
  }));
  const frames = ['app://localhost/index.html', 'ipc://localhost/plugin:app|version', 'asset://localhost/k/etc/hostname',
    'vyr://localhost/call'].map((u) => {
    const f = document.createElement('iframe');
    f.src = u;
    document.body.appendChild(f);
    return f;
  });
  for (let i = 0; i < 10; i++) setTimeout(() => { location.href = 'http://example.test/scripted-' + i; }, 50 * i);
  window.open('http://example.test/scripted-open');
  await new Promise((r) => setTimeout(r, 1500));
  // A frame WebKit refused to make has no window at all; one it cannot read from here shows another origin.
  q.set('frames', frames.map((f) => {
    if (!f.contentWindow) return 'none';
    try { return f.contentWindow.location.href; } catch (e) { return 'ours'; }
  }).join(' '));
  setTimeout(() => { location.href = 'app://localhost/index.html'; });
  await new Promise((r) => setTimeout(r, 1000));
  q.set('stayed', location.protocol);
  await fetch('/report?' + q.toString());
});
)";
// The data has zero bytes in it, so it is served with its sizeof; taken as a C string it would end
// at the first of them.
const unsigned char kGif[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0x00,
                              0x00, 0x00, 0xff, 0xff, 0xff, 0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2c,
                              0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x01, 0x44, 0x00, 0x3b};

// The fixed seed gives the same bytes in each run. The cast keeps the low 8 bits of each number,
// so any byte value can occur, zero included.
std::string noise(size_t n) {
    std::mt19937 gen(11);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: fake_board <html dir> <report file>\n");
        return 2;
    }
    const std::string html = argv[1], report = argv[2];
    // A browser may drop a connection while a response is being written. With the signal ignored
    // the write fails with an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts, so only sigwait sees them
    // The script's 'big' finding should equal the 200000 bytes served here. The callback holds its
    // own copy of the report path.
    test_support::LoopbackWeb web(
        {{"/", kIndex},
         {"/index.html", kIndex},
         {"/style.css", kStyle},
         {"/app.js", kScript},
         {"/logo.gif", std::string(reinterpret_cast<const char*>(kGif), sizeof kGif)},
         {"/big.bin", noise(200'000)}},
        [report](const std::string& path) {
            // The path arrives with its query. For "/report?port=8080&css=x" the 8 characters of
            // "/report?" are cut and "port=8080&css=x" is written, still URL-encoded.
            if (!path.starts_with("/report?")) return;
            // Written under another name and then renamed, so whoever waits for the report file
            // never reads half of it. The temporary stream is closed before the rename.
            std::ofstream(report + ".tmp") << path.substr(8) << "\n";
            std::rename((report + ".tmp").c_str(), report.c_str());
        });
    kelvo_fake::FakeServer server;
    test_support::answer_shell_with_sh(server);
    {
        // The inner block closes the stream, so the content is complete before the rename below.
        // Both servers exist by now, so the appearance of fake_board.js also tells that the ports
        // in it are valid.
        std::ofstream js(html + "/fake_board.js.tmp");
        js << "const FAKE_BOARD = { vyrPort: " << server.port() << ", webPort: " << web.port() << ", report: '" << report
           << "' };\n";
    }
    std::rename((html + "/fake_board.js.tmp").c_str(), (html + "/fake_board.js").c_str());
    int sig = 0;
    // A signal that came during startup is still pending, as it is blocked, and makes this return
    // at once. Returning from main then destroys both servers.
    sigwait(&stop, &sig);
    return 0;
}
