/*
 * Runs one project upload from its claim to its final tick. upload_task lets the preflight decide
 * whether anything must be sent, notes which logic processes run, stops them, stages and commits
 * the file, and then tries to bring the logic back. The outcome travels as a Result whose error
 * text ends up in the final tick, with the logic's state reported beside it. Cancellation is a
 * flag in the shared transfer guard that the coroutine looks at between steps.
 */
#include "session/transfers/upload.hpp"

#include <optional>

#include <fmt/format.h>

#include "common/log.hpp"
#include "kelvo/text.hpp"
#include "session/core/server_shell_ops.hpp"
#include "session/transfers/transfer_guard.hpp"
#include "session/transfers/upload_stage.hpp"

namespace session {
namespace {

// upload_stage returns this same text when it sees a cancel, and upload_task tells a cancel from a
// failure by comparing the texts, so the two must stay identical.
constexpr std::string_view kCanceled = "Upload canceled";

std::string debug_text(const std::optional<LogicProcs>& p) { return p ? "Some(" + p->debug_text() + ")" : "None"; }

// What ran before must run again, and extra processes do no harm: if only sorvan ran before,
// sorvan alone is enough. When the earlier state is unknown, either process counts.
bool logic_back(const std::optional<LogicProcs>& before, const LogicProcs& latest) {
    if (!before) return latest.sorvan || latest.mono;
    return (latest.sorvan || !before->sorvan) && (latest.mono || !before->mono);
}

asio::awaitable<LogicState> bring_logic_back(const TransferEnv& env, const std::optional<LogicProcs>& before,
                                             const UploadOptions& opt) {
    if (before && !before->sorvan && !before->mono) {
        common::log::info(kCommandsLog, "VYRUpload: no logic was running before the upload - starting it, not waiting for it");
        auto r = co_await run_guardian(env.state, "-start mono");
        if (!r) common::log::warn(kCommandsLog, "VYRUpload: -start mono failed ({})", r.error());
        co_return LogicState::off;
    }
    LogicState last = LogicState::unknown;
    for (int i = 1; i <= 2; ++i) {
        const auto limit = opt.start_limits[i - 1];
        auto r = co_await run_guardian(env.state, "-start mono");
        if (!r) common::log::warn(kCommandsLog, "VYRUpload: -start mono failed ({}), attempt {}", r.error(), i);
        // Taken after the start command has returned, so the time that command needs does not
        // shorten the wait.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        LogicState seen = LogicState::unknown;
        while (true) {
            auto latest = co_await logic_check(env.state, opt.check_timeout_secs);
            if (latest && logic_back(before, *latest)) {
                common::log::info(kCommandsLog, "VYRUpload: logic running again");
                co_return LogicState::up;
            }
            // A check without an answer leaves seen as it was, which keeps "down" (a check
            // answered) apart from "unknown" (none did).
            if (latest) seen = LogicState::down;
            // Gives up as soon as another pause would pass the deadline: with a 15 s limit and 2 s
            // polls, no new pause starts after 13 s.
            if (std::chrono::steady_clock::now() + opt.poll_interval > deadline) break;
            co_await pause_for(opt.poll_interval);
        }
        if (seen == LogicState::down) last = LogicState::down;
        common::log::warn(kCommandsLog,
                          "VYRUpload: logic not back {} after -start mono (attempt {}, wanted {}, last check: {})",
                          kelvo::duration_text(limit), i, debug_text(before), logic_state_text(last));
    }
    common::log::warn(kCommandsLog, "VYRUpload: the logic did NOT come back after the upload ({})", logic_state_text(last));
    co_return last;
}


}  // namespace

UploadOptions UploadOptions::from(const SessionTimings& t) {
    UploadOptions o;
    o.check_timeout_secs = t.logic_check_secs;
    o.poll_interval = t.logic_poll;
    o.start_limits[0] = t.logic_start_limits[0];
    o.start_limits[1] = t.logic_start_limits[1];
    return o;
}

asio::awaitable<TransferTick> upload_task(const TransferEnv& env, const LocalPath& path, TickChannel& ch,
                                          const UploadOptions& opt) {
    auto pre = co_await upload_preflight(env, path);
    if (!pre) {
        common::log::warn(kCommandsLog, "VYRUpload failed: {}", pre.error());
        co_return tick_error(pre.error());
    }
    if (!pre->needed) {
        auto t = tick_done("Same, upload not necessary");
        // tick_done fills in 100, but nothing was transferred here.
        t.GetPercentage = "0";
        co_return t;
    }
    // Last exit before the server is touched; the logic still runs, so this tick carries no logic
    // field.
    if (transfer_guard().upload_cancel_requested()) co_return tick_canceled();

    // Being a local of the coroutine, the hold lasts through staging, commit and the wait for the
    // logic.
    std::optional<KeepaliveHold> hold = env.state.hold_keepalive(env.timings().upload_keepalive);
    // Must come before the stop, because bring_logic_back compares against this state.
    const std::optional<LogicProcs> before = co_await logic_check(env.state, opt.check_timeout_secs);
    common::log::info(kCommandsLog, "VYRUpload: logic before the upload: {}", debug_text(before));
    auto stop = co_await run_guardian(env.state, "-stop mono | kill $(pidof mono)");
    if (!stop) common::log::warn(kCommandsLog, "VYRUpload: stopping the logic failed ({}) - uploading anyway", stop.error());

    Result<void> outcome = co_await upload_stage(env, path, pre->md5, ch);
    // Catches a cancel that came after the last chunk's check. Once the commit has begun, the flag
    // is no longer looked at.
    if (outcome && transfer_guard().upload_cancel_requested()) {
        outcome = std::unexpected(std::string(kCanceled));
    } else if (outcome) {
        outcome = co_await upload_commit(env, pre->md5);
        if (outcome) common::log::info(kCommandsLog, "VYRUpload: committed {}", pre->md5);
    }

    // Runs after a failure or a cancel too, since the logic was stopped before staging.
    const LogicState logic = co_await bring_logic_back(env, before, opt);
    TransferTick tick;
    if (outcome) {
        tick = tick_done("ok");
    } else if (outcome.error() == kCanceled) {
        common::log::info(kCommandsLog, "VYRUpload: canceled by the user, nothing committed");
        tick = tick_canceled();
    } else {
        common::log::warn(kCommandsLog, "VYRUpload failed: {}", outcome.error());
        tick = tick_error(outcome.error());
    }
    tick.logic = std::string(logic_state_text(logic));
    co_return tick;
}

asio::awaitable<void> run_upload(TransferEnv env, LocalPath path, ProgressSink sink) {
    // Declared before the channel and the tick, so it is released after the final tick has been
    // sent.
    auto claim = transfer_guard().claim_upload();
    if (!claim) {
        common::log::warn(kCommandsLog, "VYRUpload: refused, an upload is already running");
        co_return;
    }
    TickChannel ch(std::move(sink));
    const UploadOptions opt = UploadOptions::from(env.timings());
    TransferTick last = co_await upload_task(env, path, ch, opt);
    send_tick(ch, last);
}

bool request_upload_cancel() {
    const bool running = transfer_guard().request_upload_cancel();
    common::log::info(kCommandsLog, "VYRUpload: cancel requested (upload running: {})", running);
    return running;
}

}  // namespace session
