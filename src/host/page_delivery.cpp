// One turn of delivery to the pages: the page queue's next batch becomes one script per window, run in
// order. Batches the pages have not yet run are bounded (the queue's window), so the pages' own calls (and
// their answers) are never queued behind more than that.
#include <memory>
#include <string>
#include <vector>

#include "host/app.hpp"

namespace host {
namespace {

// Kept by every evaluation of one batch; when the last page has run its script the queue may go on.
struct BatchOut {
    std::shared_ptr<PageQueue> queue;
    PageBatch batch;
    ~BatchOut() {
        batch.charge.release();
        if (queue) queue->batch_done(batch.bytes);
    }
};

}  // namespace

void App::deliver_pages() {
    auto out = std::make_shared<BatchOut>();
    out->queue = pages_;
    out->batch = pages_->take();
    if (out->batch.scripts.empty()) {
        // Nothing ready (or the window is full): nothing was counted out by this turn.
        out->queue = nullptr;
        return;
    }
    auto& scripts = out->batch.scripts;
    for (const auto& label : window_labels()) {
        const std::string* only = nullptr;
        std::size_t count = 0, bytes = 0;
        for (std::size_t i = 0; i < scripts.size(); ++i) {
            if (!scripts[i].label.empty() && scripts[i].label != label) continue;
            only = &scripts[i].script;
            ++count;
            bytes += scripts[i].script.size() + 1;
        }
        if (count == 0) continue;
        if (count == 1) {
            evaluate(label, *only, out);
            continue;
        }
        std::string joined;
        joined.reserve(bytes);
        for (std::size_t i = 0; i < scripts.size(); ++i) {
            if (!scripts[i].label.empty() && scripts[i].label != label) continue;
            if (!joined.empty()) joined += ';';
            joined += scripts[i].script;
        }
        evaluate(label, joined, out);
    }
    // WebKit has its copies now; the charge stays until the pages have run them.
    for (auto& s : scripts) std::string().swap(s.script);
}

}  // namespace host
