// The reference for the event rate of bench/session_window.sh: the host emits the same "vyr://parameter"
// payloads as the session (20,000 values, built by parameter_event) straight from a task, with no socket and
// no actor, to one page in one window, which counts them as the session page does. Prints one line and exits.
// Run it under a display (the script runs it under its private Xvfb).
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "host/app.hpp"
#include "session/core/events.hpp"

namespace {

constexpr int kCount = 20000;

constexpr const char kPage[] = R"(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body>native
<script>
'use strict';
const QM = window.__QM__;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (a) => { const s = [...a].sort((x, y) => x - y); return s[s.length >> 1]; };
(async () => {
  let got = null;
  await QM.listen('vyr://parameter', (e) => { if (got && e.payload.ParameterID === '4242') got.push(e.payload.value); });
  const N = 20000, rates = [];
  let intact = true;
  for (let round = 0; round < 3; round++) {
    got = [];
    const t0 = performance.now();
    await QM.invoke('emit_native', {});
    for (let t = 0; t < 20000 && got.length < N; t += 5) await sleep(5);
    intact = intact && got.length === N && got.every((v, k) => v === String(k));
    rates.push(N / ((performance.now() - t0) / 1000));
    got = null;
  }
  await QM.invoke('report', { rate: median(rates), intact });
})();
</script></body></html>)";

class OnePage final : public host::FileSource {
public:
    std::optional<std::string> get(std::string_view key) const override {
        if (key == "/index.html") return std::string(kPage);
        return std::nullopt;
    }
    void iter(const std::function<void(std::string_view, std::string_view)>&) const override {}
};

}  // namespace

int main() {
    host::AppConfig cfg;
    cfg.product_name = "native emission";
    cfg.identifier = "bench.native.emission";
    cfg.assets = std::make_shared<OnePage>();
    cfg.windows.push_back(host::WindowConfig{.label = "main", .url = "index.html", .title = "native"});
    host::App app(std::move(cfg));
    app.on_command([&app](host::Invocation&& inv) {
        if (inv.command == "emit_native") {
            auto responder = inv.responder;
            app.runtime().spawn([&app, responder] {
                for (int i = 0; i < kCount; ++i) {
                    auto f = kelvo::Frame::make(kelvo::Scope::Write);
                    f.set_param_id(4242);
                    auto frame = std::move(f).with_value(kelvo::Value::Int{i});
                    app.emit(session::kEventParameter, session::parameter_event(frame));
                }
                responder.resolve(nullptr);
            });
            return true;
        }
        if (inv.command == "report") {
            std::printf("native emission: %.0f events per second (%s)\n", inv.payload.value("rate", 0.0),
                        inv.payload.value("intact", false) ? "all and in order" : "lost or reordered");
            std::fflush(stdout);
            inv.responder.resolve(nullptr);
            app.exit(0);
            return true;
        }
        return false;
    });
    auto r = app.run();
    return r ? *r : 1;
}
