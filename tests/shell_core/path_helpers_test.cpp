/*
 * Checks path rules that work on text: the folders named here, such as /d, are never created. The
 * functions tidy a path, place a requested path under the html folder while keeping it inside the
 * data root, move working files into the folder of a numbered instance, and turn a path under html
 * into a bundle key. Most tests take their Roots from one helper, so slot 0 or a higher slot
 * decides whether redirection applies.
 */
#include <gtest/gtest.h>

#include "roots/roots.hpp"

using roots::Roots;

namespace {

// Slot 0 works in the data root itself and slot 3 of /d in /d/instances/3. The fields not set here
// keep their defaults, so a function that starts to use another one needs it filled in here.
roots::Roots roots_for(std::string data, uint32_t slot) {
    roots::Roots r;
    r.data = data;
    r.html = data + "/html";
    r.instance = slot == 0 ? data : data + "/instances/" + std::to_string(slot);
    r.instance_index = slot;
    return r;
}

struct Case {
    const char* in;
    const char* out;
};

}  // namespace

TEST(NormalizeLexically, Table) {
    // A ".." with nothing left to remove is dropped, so "../a" gives "a" and "/.." stays "/". A
    // backslash is an ordinary character, not a separator.
    const Case cases[] = {
        {"", ""},           {".", ""},          {"a/./b/../c", "a/c"}, {"../a", "a"},       {"/a/b/..", "/a"},
        {"/..", "/"},       {"a//b/", "a/b"},   {"a\\..\\b", "a\\..\\b"}, {"/srv/x/../y/", "/srv/y"},
        {"/", "/"},         {"//a", "/a"},
    };
    for (const auto& c : cases) EXPECT_EQ(roots::normalize_lexically(c.in), c.out) << c.in;
}

TEST(ResolveHtmlPath, ConfinedToDataRoot) {
    auto r = roots_for("/d", 0);
    // Paths start at /d/html, so ".." lands on /d, which is still allowed, while "../../x" lands
    // on /x and is refused with both forms in the error.
    const Case ok[] = {
        {"", "/d/html"}, {"///index.html", "/d/html/index.html"}, {"..", "/d"}, {"..\\x", "/d/html/..\\x"},
        {"../project/x", "/d/project/x"},
    };
    for (const auto& c : ok) {
        auto got = roots::resolve_html_path(r, c.in);
        ASSERT_TRUE(got.has_value()) << c.in;
        EXPECT_EQ(*got, c.out) << c.in;
    }
    auto bad = roots::resolve_html_path(r, "../../x");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "path escapes data root: ../../x -> /x");
}

TEST(ResolveHtmlPath, RedirectsIntoInstance) {
    auto r = roots_for("/d", 3);
    EXPECT_EQ(*roots::resolve_html_path(r, "../project/a.png"), "/d/instances/3/project/a.png");
    EXPECT_EQ(*roots::resolve_html_path(r, "js/a.js"), "/d/html/js/a.js");
}

TEST(RedirectToInstance, Table) {
    auto r = roots_for("/d", 2);
    // Whole names are compared, with case: "project" is redirected, "projects" and "Project" are
    // not. A redirected path comes out tidied ("./project//b" ends in "project/b"), but one that
    // is not redirected is returned exactly as given, as "/d/html/../x" shows.
    const Case cases[] = {
        {"/d/project/a.png", "/d/instances/2/project/a.png"},
        {"/d/project", "/d/instances/2/project"},
        {"/d/temp_upload.vyr", "/d/instances/2/temp_upload.vyr"},
        {"/d/last_download.vyr/x", "/d/instances/2/last_download.vyr/x"},
        {"/d/./project//b", "/d/instances/2/project/b"},
        {"/d/Project/x", "/d/Project/x"},
        {"/d/projects/x", "/d/projects/x"},
        {"/d/html/x", "/d/html/x"},
        {"/d/html/../x", "/d/html/../x"},
        {"d/project/x", "d/project/x"},
        {"/d", "/d"},
    };
    for (const auto& c : cases) EXPECT_EQ(roots::redirect_to_instance(r, c.in), c.out) << c.in;

    auto r0 = roots_for("/d", 0);
    EXPECT_EQ(roots::redirect_to_instance(r0, "/d/./project"), "/d/./project");
}

TEST(BundleKey, Table) {
    auto r = roots_for("/d", 0);
    EXPECT_EQ(roots::bundle_key(r, "/d/html/js/app.js"), "js/app.js");
    EXPECT_EQ(roots::bundle_key(r, "/d/html"), "");
    EXPECT_EQ(roots::bundle_key(r, "/d/html/img\\a.png"), "img/a.png");
    // The folder /d/html2 begins with the text "/d/html" but is not inside it, so a plain prefix
    // comparison would give a wrong key here.
    EXPECT_EQ(roots::bundle_key(r, "/d/html2/x"), std::nullopt);
    EXPECT_EQ(roots::bundle_key(r, "/d/project/x"), std::nullopt);
    EXPECT_EQ(roots::bundle_key(r, std::string("/d/html/a\xff.js")), "a\xEF\xBF\xBD.js");
}

TEST(ResolveHtmlPath, EmptyDataRootIsRelative) {
    auto r = roots_for("", 0);
    r.html = "html";
    EXPECT_EQ(*roots::resolve_html_path(r, ""), "html");
    EXPECT_EQ(*roots::resolve_html_path(r, "../x"), "x");
}
