#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/log.hpp"
#include "host/x_errors.hpp"

namespace {

// A private X server for one test (-displayfd writes the display number once it accepts clients).
class PrivateX {
public:
    PrivateX() {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp", "-noreset",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        char buf[32] = {};
        ssize_t n = read(fds[0], buf, sizeof buf - 1);
        close(fds[0]);
        if (n > 0) display_ = ":" + std::string(buf, static_cast<size_t>(n - (buf[n - 1] == '\n' ? 1 : 0)));
    }
    ~PrivateX() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace

// GDK ends the process on an X error that no trap expects; with the handler the error is logged and the
// program goes on, and GDK's own traps still see the errors they expect.
TEST(XErrors, UnexpectedErrorIsLoggedNotFatal) {
    PrivateX x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    EXPECT_EXIT(
        {
            setenv("DISPLAY", x.display().c_str(), 1);
            setenv("GDK_BACKEND", "x11", 1);
            common::log::init_with("warn", false);
            if (!gtk_init_check(nullptr, nullptr)) std::_Exit(3);
            host::survive_x_errors();
            GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
            gtk_widget_realize(w);
            // Bigger than any request the server accepts: BadLength.
            std::string huge(16u << 20, 'x');
            gtk_window_set_title(GTK_WINDOW(w), huge.c_str());
            GdkDisplay* display = gdk_display_get_default();
            gdk_display_sync(display);
            Display* xd = GDK_DISPLAY_XDISPLAY(display);
            gdk_x11_display_error_trap_push(display);
            XMapWindow(xd, 0x7ffffff0);  // no such window
            if (gdk_x11_display_error_trap_pop(display) != BadWindow) std::_Exit(4);
            gtk_window_set_title(GTK_WINDOW(w), "still here");
            gdk_display_sync(display);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "X protocol error ignored: BadLength");
}
