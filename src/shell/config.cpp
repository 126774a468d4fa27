/*
 * Assembles the configuration that the host starts from, together with the window icon it carries.
 * The icon lives in a static array, so default_icon() can return a reference that stays valid for
 * the whole run, while build_config() copies the pixels. The embedded files travel beside the host
 * configuration in the result, and the caller connects the two.
 */
#include "shell/config.hpp"

#include <string>

#include "host/core/embedded_table.hpp"
#include "roots/app_identity.hpp"
#include "shell/setup.hpp"

namespace shell {
namespace {

// A dark tile with a ring, drawn once at compile time.
constexpr std::array<uint8_t, 32 * 32 * 4> make_icon() {
    std::array<uint8_t, 32 * 32 * 4> px{};
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            // Doubling keeps the centre, which lies between pixels 15 and 16, in whole numbers. In
            // row 15 (dy = -1) x = 24 gives 290, inside the ring's 289 to 625, and x = 28 gives
            // 626, just outside.
            int dx = 2 * x - 31, dy = 2 * y - 31;
            int d2 = dx * dx + dy * dy;          // distance squared, in half pixels
            auto* p = &px[static_cast<size_t>((y * 32 + x) * 4)];
            bool inside = (x >= 1 && x <= 30 && y >= 1 && y <= 30);
            bool ring = d2 >= 17 * 17 && d2 <= 25 * 25;
            // The last test lets x and y differ by at most 1, which makes a diagonal three pixels
            // wide.
            bool tail = x >= 19 && x <= 26 && y >= 19 && y <= 26 && (x - y) * (x - y) <= 2;
            if (!inside) {
                p[0] = p[1] = p[2] = p[3] = 0;
            } else if (ring || tail) {
                p[0] = 0x3d, p[1] = 0xae, p[2] = 0xe9, p[3] = 255;
            } else {
                p[0] = p[1] = p[2] = 32, p[3] = 255;
            }
        }
    }
    return px;
}

constexpr auto kIcon = make_icon();

}  // namespace

const std::array<uint8_t, 32 * 32 * 4>& default_icon() { return kIcon; }

BuiltConfig build_config() {
    BuiltConfig built;
    built.embedded = std::make_unique<host::EmbeddedTable>(host::embedded::web_app());
    host::AppConfig& c = built.app;
    c.product_name = kProductName;
    c.version = kVersion;
    c.identifier = roots::kAppIdentifier;
    host::WindowConfig main;
    main.label = "main";
    main.url = "index.html";
    main.title = "Loading...";
    main.width = 1343;
    main.height = 972;
    main.min_width = 520;
    main.background = {32, 32, 32, 255};
    c.windows.push_back(std::move(main));
    // The self-test runs every command on the user's data: no page may reach it outside self-test mode.
    if (!smoke_test_requested()) c.withheld_pages = {"/" + std::string(kSelfTestPage)};
    c.default_icon_rgba.assign(kIcon.begin(), kIcon.end());
    c.icon_size = 32;
    return built;
}

}  // namespace shell
