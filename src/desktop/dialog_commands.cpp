/*
 * Builds a chooser request from a command's arguments and answers the call from the chooser's
 * callback. The open, save and folder commands end there, with the picked path as text. Reading a
 * file and staging an image go on from the path to the blocking pool, and the call is answered
 * from that task. What the later steps need travels in the lambda captures, and the captured
 * shared pointer keeps the call alive until then.
 */
#include "desktop/dialog_commands.hpp"

#include <exception>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "bridge/calls/desktop_reads.hpp"
#include "common/text.hpp"
#include "desktop/dialog_filters.hpp"
#include "desktop/image_staging.hpp"
#include "host/file_chooser.hpp"
#include "roots/roots.hpp"

namespace desktop {
namespace {

using Call = std::shared_ptr<host::CommandCall>;
using PathFn = std::function<void(const Call&, std::string path)>;

constexpr const char* kLostUnexpectedly = "dialog cancelled unexpectedly";
constexpr const char* kLost = "dialog cancelled";

// Opens the chooser; a cancel resolves with "", a lost answer rejects with `lost_text`, a path goes on.
void choose(const Call& c, host::ChooserRequest request, const char* lost_text, PathFn on_path) {
    // `on_path` runs only for a chosen path, so the continuations need no check for a cancelled or
    // lost answer.
    host::open_chooser(c->app, std::move(request), [c, lost_text, on_path = std::move(on_path)](host::ChooserAnswer a) {
        switch (a.end) {
            case host::ChooserEnd::chosen: on_path(c, std::move(a.path)); break;
            case host::ChooserEnd::cancelled: c->resolve(""); break;
            case host::ChooserEnd::lost: c->reject(lost_text); break;
        }
    });
}

// Bytes that are not valid UTF-8 are replaced in the reply, so such a path no longer names the
// file exactly. The commands that go on to use the file therefore pass the raw path along.
void resolve_path(const Call& c, std::string path) { c->resolve(common::lossy_utf8(path)); }

host::ChooserRequest file_request(const Call& c, host::ChooserKind kind) {
    host::ChooserRequest r;
    r.kind = kind;
    r.title = c->text("title");
    const std::string& path = c->text("path");
    r.folder = default_dialog_dir(path);
    // Only a save chooser proposes a name; for an open chooser `path` merely sets the starting
    // folder.
    if (kind == host::ChooserKind::save_file) r.file_name = save_file_name(path);
    add_dialog_filters(r, c->text("filter"));
    return r;
}

}  // namespace

void cmd_dialog_open_file(const Call& c) {
    choose(c, file_request(c, host::ChooserKind::open_file), kLostUnexpectedly, resolve_path);
}

void cmd_dialog_save_file(const Call& c) {
    choose(c, file_request(c, host::ChooserKind::save_file), kLostUnexpectedly, resolve_path);
}

void cmd_dialog_select_folder(const Call& c) {
    host::ChooserRequest r;
    r.kind = host::ChooserKind::select_folder;
    r.title = c->text("title");
    choose(c, std::move(r), kLostUnexpectedly, resolve_path);
}

void cmd_dialog_read_any_file(const Call& c) {
    host::ChooserRequest r;
    r.kind = host::ChooserKind::open_file;
    r.title = "Open file";
    add_dialog_filters(r, read_any_file_filter_text(c->text("ext")));
    choose(c, std::move(r), kLost, [](const Call& call, std::string path) {
        // The chooser answers on the main thread; the read goes to the blocking pool.
        call->app.runtime().spawn_blocking([call, path = std::move(path)] {
            auto text = bridge::readAnyFile(path);
            if (text) call->resolve(std::move(*text));
            else call->reject(std::move(text.error()));
        });
    });
}

void cmd_dialog_select_image(const Call& c) {
    // The dispatcher runs this command only once the roots are managed.
    auto roots = c->app.try_state<roots::Roots>();
    if (!roots) {
        c->reject("dialog_select_image: roots not managed");
        return;
    }
    // Copied out as a string, so that neither the callback nor the pool task has to reach back
    // into the roots.
    const std::string project = roots->instance + "/project";
    choose(c, image_chooser_request(), kLost, [project](const Call& call, std::string path) {
        call->app.runtime().spawn_blocking([call, path = std::move(path), project] {
            // Staging reports its expected errors through the returned value, which answer()
            // takes; a thrown exception is turned into a rejection here so that the page still
            // gets a reply.
            try {
                call->answer(stage_background_image(path, project));
            } catch (const std::exception& e) {
                call->reject(fmt::format("selectImage: {}", e.what()));
            }
        });
    });
}

}  // namespace desktop
