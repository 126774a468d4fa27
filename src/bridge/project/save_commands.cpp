/*
 * Builds a save job from the call on the calling thread, then hands it to the runtime's blocking
 * pool, where it runs and answers the call. The two commands differ just in where the job's input
 * comes from: the raw body and headers, or named text arguments. A job that cannot be built is
 * rejected at once, without reaching the pool.
 */
#include "bridge/project/save_commands.hpp"

#include <exception>

#include "bridge/project/background_save.hpp"
#include "roots/roots.hpp"

namespace bridge {
namespace {

using json = nlohmann::json;

void run_job(const std::shared_ptr<host::CommandCall>& c, std::expected<SaveJob, std::string> job) {
    if (!job) return c->reject(job.error());
    // The lambda shares ownership of job and call, so both stay alive on the worker after this
    // function has returned.
    auto held = std::make_shared<SaveJob>(std::move(*job));
    c->app.runtime().spawn_blocking([held, c] {
        // A job that does not end normally still answers; its hold is released by the job itself.
        try {
            c->resolve(json(save_project_job(*held)));
        } catch (const std::exception& e) {
            c->reject(std::string("saveProject worker: ") + e.what());
        } catch (...) {
            c->reject("saveProject worker: unknown failure");
        }
    });
}

}  // namespace

void cmd_save_project_raw(const std::shared_ptr<host::CommandCall>& c) {
    auto roots = c->app.try_state<roots::Roots>();
    run_job(c, save_job_from_raw(*roots, c->inv.raw_body, c->inv.headers));
}

void cmd_save_project_async(const std::shared_ptr<host::CommandCall>& c) {
    auto roots = c->app.try_state<roots::Roots>();
    run_job(c, save_job_from_args(*roots, c->text("json"), c->text("projectPath")));
}

}  // namespace bridge
