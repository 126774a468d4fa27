// A private D-Bus session bus (dbus-daemon with no service folders, so nothing is ever activated) and a
// stand-in file manager and portal on it that record the calls they get.
#pragma once

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fakes {

// Runs one dbus-daemon child for the life of the object. The constructor returns once the daemon
// has printed its address, so a client can connect right away.
class PrivateBus {
public:
    explicit PrivateBus(const std::filesystem::path& dir) {
        std::filesystem::create_directories(dir);
        auto conf = dir / "bus.conf";
        // The temporary stream is closed at the end of this statement, so the whole file is on
        // disk before the daemon is started and reads it.
        std::ofstream(conf) << "<busconfig><type>session</type><listen>unix:dir=" << dir.string()
                            << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
                               "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        int fds[2];
        // On failure pid_ stays -1 and address_ stays empty, and the destructor then has nothing
        // to stop.
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            // The daemon prints its address on stdout, which from here on is the pipe the parent
            // reads.
            dup2(fds[1], 1);
            close(fds[0]);
            execlp("dbus-daemon", "dbus-daemon", ("--config-file=" + conf.string()).c_str(), "--nofork", "--print-address=1",
                   static_cast<char*>(nullptr));
            // Reached only if exec failed. _exit skips the exit handlers and stdio buffers copied
            // from the parent, which must not run or be flushed twice.
            _exit(127);
        }
        // The parent must drop its write end: if the child dies without printing, read then sees
        // the end of the pipe instead of blocking forever.
        close(fds[1]);
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') address_.push_back(c);
        close(fds[0]);
    }
    ~PrivateBus() {
        // The check matters because kill with -1 would signal every process this user may signal.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
};

// Serves org.freedesktop.FileManager1.ShowItems and/or org.freedesktop.portal.OpenURI.OpenDirectory.
class FakeDesktopServices {
public:
    // Returns after the thread has tried to connect and to claim the names, so a test can call the
    // services at once. A failed connection also sets `up`, so the constructor does not hang; no
    // calls are recorded then.
    FakeDesktopServices(const std::string& address, bool file_manager, bool portal) {
        ctx_ = g_main_context_new();
        loop_ = g_main_loop_new(ctx_, FALSE);
        std::mutex m;
        std::unique_lock lock(m);
        std::condition_variable ready;
        bool up = false;
        thread_ = std::thread([&, file_manager, portal] {
            // GDBus delivers method calls to the context that is the thread default when the
            // object is registered, so this must come before serve() for on_call to run in this
            // thread's loop.
            g_main_context_push_thread_default(ctx_);
            conn_ = g_dbus_connection_new_for_address_sync(
                address.c_str(),
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
            if (conn_ && file_manager)
                serve("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                      "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'><arg type='as' "
                      "direction='in'/><arg type='s' direction='in'/></method></interface></node>");
            if (conn_ && portal)
                serve("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                      "<node><interface name='org.freedesktop.portal.OpenURI'><method name='OpenDirectory'><arg type='s' "
                      "direction='in'/><arg type='h' direction='in'/><arg type='a{sv}' direction='in'/><arg type='o' "
                      "direction='out'/></method></interface></node>");
            {
                std::lock_guard l(m);
                up = true;
            }
            ready.notify_one();
            g_main_loop_run(loop_);
            if (conn_) g_object_unref(conn_);
            g_main_context_pop_thread_default(ctx_);
        });
        ready.wait(lock, [&] { return up; });
    }
    ~FakeDesktopServices() {
        // Called from another thread, this queues the quit as a source on ctx_, so it takes effect
        // inside the loop. A direct g_main_loop_quit just before g_main_loop_run began would be
        // lost.
        g_main_context_invoke(ctx_, [](gpointer l) -> gboolean { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; }, loop_);
        // The thread still uses the loop and the context until it ends, so both are released only
        // after the join.
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(ctx_);
    }
    // "ShowItems <uri>" or "OpenDirectory <path of the descriptor>".
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    void serve(const char* name, const char* path, const char* xml) {
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
        static const GDBusInterfaceVTable vtable = {&FakeDesktopServices::on_call, nullptr, nullptr, {}};
        // Registered before the name is requested, so a client that sees the name on the bus also
        // finds the object behind it. Each XML text declares a single interface, hence index 0.
        g_dbus_connection_register_object(conn_, path, info->interfaces[0], &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(info);
        GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (r) g_variant_unref(r);
    }
    // Runs on the loop thread. GDBus turns away methods and argument types the XML does not
    // declare, so whatever is not ShowItems here is OpenDirectory.
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                        GDBusMethodInvocation* inv, gpointer self) {
        auto* me = static_cast<FakeDesktopServices*>(self);
        std::string rec = method;
        if (std::string(method) == "ShowItems") {
            GVariant* uris = g_variant_get_child_value(params, 0);
            gsize n = 0;
            // Only the array is allocated; the strings belong to `uris`, so they are copied into
            // `rec` before it is released.
            const gchar** list = g_variant_get_strv(uris, &n);
            for (gsize i = 0; i < n; ++i) rec += std::string(" ") + list[i];
            g_free(list);
            g_variant_unref(uris);
            me->record(std::move(rec));
            g_dbus_method_invocation_return_value(inv, nullptr);
        } else {
            GUnixFDList* fds = g_dbus_message_get_unix_fd_list(g_dbus_method_invocation_get_message(inv));
            // g_unix_fd_list_get returns a duplicate, which this function owns and closes below.
            // Without a descriptor list fd is -1 and the record reads "OpenDirectory ?".
            int fd = fds ? g_unix_fd_list_get(fds, 0, nullptr) : -1;
            char buf[4096] = {};
            std::string link = "/proc/self/fd/" + std::to_string(fd);
            // readlink adds no terminating NUL; the zeroed buffer and the byte held back supply
            // it. A descriptor opened on /tmp/a is recorded as "OpenDirectory /tmp/a".
            ssize_t k = fd >= 0 ? readlink(link.c_str(), buf, sizeof buf - 1) : -1;
            rec += " " + std::string(k > 0 ? buf : "?");
            if (fd >= 0) close(fd);
            me->record(std::move(rec));
            g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", "/org/freedesktop/portal/desktop/request/1"));
        }
    }
    // Before the reply goes out: the caller looks at the calls as soon as it has its answer.
    void record(std::string rec) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(rec));
    }

    GMainContext* ctx_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* conn_ = nullptr;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

}  // namespace fakes
