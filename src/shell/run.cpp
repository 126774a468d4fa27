/*
 * Starts the application and drives it until the process ends. run() builds the configuration,
 * attaches the asset source, and registers plugins, shared states and callbacks before app.run()
 * takes control; named commands then go through the dispatcher. The UI folder override is shared
 * by the asset source and the set-up hook, so both work on the same object. Either outcome of the
 * main loop leads to end_process.
 */
#include "shell/run.hpp"

#include <curl/curl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "bridge/calls/sync_scheme.hpp"
#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "common/process.hpp"
#include "host/app.hpp"
#include "host/core/disk_or_embedded.hpp"
#include "shell/close_prompt.hpp"
#include "shell/config.hpp"
#include "shell/dispatcher.hpp"
#include "shell/open_file.hpp"
#include "shell/setup.hpp"
#include "session/core/vyr_state.hpp"
#include "session/configurator/web_proxy.hpp"
#include "desktop/updater.hpp"
#include "shell/webview_adjust.hpp"


namespace shell {
namespace {

// An exception that left a thread's start function would end the process without this message, so
// the handlers stop it here and abort.
void* build_config_thread(void* out) {
    try {
        *static_cast<BuiltConfig*>(out) = build_config();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "building the application configuration failed: %s\n", e.what());
        std::abort();
    } catch (...) {
        std::abort();
    }
    return nullptr;
}

// The configuration is built on a thread with an 8 MiB stack.
BuiltConfig build_config_on_big_stack() {
    // The thread writes into this local through a pointer, so the join has to come before the
    // return: it keeps the object alive and the result complete.
    BuiltConfig built;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u << 20);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, build_config_thread, &built);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
        std::fflush(stderr);
        std::exit(101);
    }
    pthread_join(thread, nullptr);
    return built;
}

host::SchemeResponse vyr_scheme(const host::SchemeRequest& req) {
    return bridge::sync_scheme_protocol(req, call_context());
}

}  // namespace

// GTK and WebKit take these variables from the environment, so this has to run before they start.
// One existing path is enough for the first setting, and the final 1 replaces a value that is
// already set.
void fix_environment() {
    struct stat st;
    for (const char* p : {"/proc/driver/nvidia", "/sys/module/nvidia", "/dev/nvidia0"}) {
        if (stat(p, &st) == 0) {
            setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
            break;
        }
    }
    setenv("GDK_BACKEND", "x11", 1);
}

void run() {
    common::log::init();
    // The configurator proxy and discovery hold many sockets at once.
    if (auto limit = common::raise_descriptor_limit(); !limit)
        common::log::warn(common::log_target::kApp, "cannot raise the open file limit: {}", limit.error().message());
    // The process-wide TLS provider, installed once before any HTTP client exists.
    curl_global_init(CURL_GLOBAL_DEFAULT);

    BuiltConfig built = build_config_on_big_stack();
    auto ui_dir = std::make_shared<host::UiDirOverride>();
    built.app.assets = std::make_shared<host::DiskOrEmbeddedAssets>(std::move(built.embedded), ui_dir);

    host::App app(std::move(built.app));
    app.add_plugin({"dialog", {}, {}});
    app.add_plugin({"opener", {}, {}});
    app.add_plugin({"navigation-guard", block_file_navigation, {}});
    app.add_plugin({"browser-keys", {}, [](host::Window&) {}});

    app.manage(std::make_shared<session::VyrState>());
    app.manage(std::make_shared<session::WebProxyState>());
    {
        // An OpenFileState holds a mutex and cannot be moved, so only its path is carried over.
        // The managed object is a new one whose taken flag is still false, although take() was
        // called on the temporary.
        OpenFileState from_command_line = OpenFileState::from_process();
        app.manage(std::make_shared<OpenFileState>(from_command_line.take()));
    }
    app.manage(std::make_shared<desktop::UpdaterState>());

    app.on_window_event(on_main_close_requested);
    app.on_setup([ui_dir](host::App& a) { return setup_app(a, ui_dir); });
    app.register_sync_scheme("vyr", vyr_scheme);
    // The handler keeps a reference to app, which stays valid because app lives in this frame
    // while the loop runs.
    app.on_command([&app](host::Invocation&& inv) { return dispatch_command(app, std::move(inv)); });

    auto code = app.run();
    if (!code) {
        std::fprintf(stderr, "error while running Quorvel Manager: %s\n", code.error().c_str());
        common::end_process(101);
    }
    // Tasks still running end with the process; the temporary files of their writes go first.
    common::end_process(*code);
}

}  // namespace shell
