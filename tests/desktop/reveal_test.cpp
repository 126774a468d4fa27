/*
 * Asks for a file to be shown in its folder over a private message bus, first with a fake file
 * manager, then with just the portal, then with neither. Each fake lives for one block, so the
 * next step starts without it.
 */
#include <gtest/gtest.h>

#include <condition_variable>

#include "desktop/browser.hpp"
#include "desktop_fixture.hpp"
#include "fakes/dbus_file_manager.hpp"
#include "support/files.hpp"

using namespace desktop_test;

TEST(Reveal, FileManagerThenPortalThenTheBusError) {
    auto dir = scratch("bus");
    fakes::PrivateBus bus(dir / "bus");
    if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon";
    // The session bus connection is made once per process; this is the only test that uses it.
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    test_support::put(dir / "a b.txt", "x");
    std::string file = (dir / "a b.txt").string();
    {
        fakes::FakeDesktopServices fm(bus.address(), true, true);
        EXPECT_TRUE(desktop::show_in_file_manager(file));
        // The file manager takes a URI, so the space becomes %20; the portal call below records
        // the plain path.
        EXPECT_EQ(fm.calls(), std::vector<std::string>{"ShowItems file://" + dir.string() + "/a%20b.txt"});
    }
    {
        fakes::FakeDesktopServices portal(bus.address(), false, true);
        EXPECT_TRUE(desktop::show_in_file_manager(file));
        EXPECT_EQ(portal.calls(), std::vector<std::string>{"OpenDirectory " + file});
    }
    auto none = desktop::show_in_file_manager(file);
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().find("org.freedesktop.portal.Desktop"), std::string::npos) << none.error();
    fs::remove_all(dir);
}
