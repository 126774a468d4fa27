/*
 * Checks how the host tells its own pages' requests from others, using plain strings and header
 * lists with no window open. One test draws random keys and compares strings with same_key. The
 * other two run tables through local_file_path, which yields a decoded path or nullopt, and
 * from_own_origin, which yields a bool. The tests share no state.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "host/core/request_keys.hpp"

TEST(RequestKeys, FreshHexKeys) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        std::string k = host::random_key();
        ASSERT_EQ(k.size(), 32u);
        EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos) << k;
        seen.insert(k);
    }
    // A set drops duplicates, so a single repeated key would leave 49.
    EXPECT_EQ(seen.size(), 50u);
    EXPECT_TRUE(host::same_key("abc", "abc"));
    EXPECT_FALSE(host::same_key("abc", "abd"));
    EXPECT_FALSE(host::same_key("abc", "abcd"));
    EXPECT_FALSE(host::same_key("", "a"));
}

// Local-file addresses name a file only with the process's key in front of the path.
TEST(RequestKeys, LocalFilePath) {
    const std::string key = "0123456789abcdef0123456789abcdef";
    struct Case {
        std::string uri_path;
        std::optional<std::string> want;
    };
    // The slash after the key stays in the result and the escapes behind it are decoded:
    // "/%2Fetc%2Fhosts" becomes "//etc/hosts".
    const Case cases[] = {
        {"/" + key + "/%2Fetc%2Fhosts", "//etc/hosts"},
        {"/" + key + "/%2Ftmp%2Fa%20b.png", "//tmp/a b.png"},
        {"/" + key + "/", "/"},
        {"/%2Fetc%2Fhosts", std::nullopt},                        // no key: what a foreign frame would ask
        {"/" + key + "%2Fetc%2Fhosts", std::nullopt},             // key not followed by "/"
        {"/" + key.substr(0, 31) + "/%2Fetc%2Fhosts", std::nullopt},
        {"/" + key.substr(0, 31) + "0/%2Fetc%2Fhosts", std::nullopt},
        {"/" + key, std::nullopt},
        {"", std::nullopt},
        {"/" + key + "/%2Fetc%00%2Fhosts", std::nullopt},        // a NUL escape names no file
    };
    for (const auto& c : cases) EXPECT_EQ(host::local_file_path(c.uri_path, key), c.want) << c.uri_path;
    // With an empty key this address would fit the pattern slash, key, slash, so an empty key has
    // to be refused outright.
    EXPECT_EQ(host::local_file_path("//%2Fetc", ""), std::nullopt);
}

TEST(RequestKeys, FromOwnOrigin) {
    struct Case {
        host::Headers headers;
        bool want;
    };
    const Case cases[] = {
        {{}, true},
        {{{"origin", "app://localhost"}}, true},
        {{{"referer", "app://localhost/"}}, true},
        {{{"referer", "app://localhost/index.html?x#y"}}, true},
        {{{"referer", "app://localhost"}}, true},
        {{{"origin", "app://localhost"}, {"referer", "app://localhost/index.html"}}, true},
        {{{"origin", "null"}}, false},                                    // sandboxed and data: frames
        {{{"origin", "http://127.0.0.1:8080"}}, false},
        {{{"referer", "http://127.0.0.1:8080/f.html"}}, false},
        {{{"referer", "app://localhost.example/"}}, false},
        {{{"referer", "app://localhost:1/"}}, false},
        {{{"referer", "asset://localhost/k/%2Fx.html"}}, false},          // a local document asking for more
        {{{"origin", "app://localhost"}, {"referer", "http://127.0.0.1/"}}, false},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& [k, v] : c.headers) shown += k + "=" + v + " ";
        EXPECT_EQ(host::from_own_origin(c.headers), c.want) << shown;
    }
}
