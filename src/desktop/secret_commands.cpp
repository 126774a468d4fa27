/*
 * Answers the commands that read and write a named secret in the desktop's wallet and open the
 * wallet application. Each one wraps its work in a function that on_blocking_pool runs and whose
 * result or error becomes the reply. Reading and writing open a connection of their own per
 * command, so no wallet state is kept between calls.
 */
#include "desktop/secret_commands.hpp"

#include <exception>
#include <functional>

#include "desktop/wallet_app.hpp"
#include "desktop/wallet_format.hpp"
#include "desktop/wallet_service.hpp"
#include "desktop/wallet_value.hpp"
#include "roots/skin.hpp"

namespace desktop {
namespace {

using Call = std::shared_ptr<host::CommandCall>;
using Result = std::expected<nlohmann::json, std::string>;

// Runs `work` on the blocking pool and answers with its result; one connection and session serve the
// whole command and are closed before it answers.
void on_blocking_pool(const Call& c, std::function<Result()> work) {
    c->app.runtime().spawn_blocking([c, work = std::move(work)] {
        // An exception from the work becomes a rejection, so the page still gets an answer.
        try {
            c->answer(work());
        } catch (const std::exception& e) {
            c->reject(e.what());
        }
    });
}

}  // namespace

// Reading and writing both take the service name from here and must keep doing so, or a stored
// value would be sought under another name.
std::string wallet_service_name() {
    auto title = roots::skin_app_title();
    return title ? std::string(*title) : std::string(kDefaultServiceName);
}

void cmd_secret_get(const Call& c) {
    on_blocking_pool(c, [c]() -> Result {
        auto wallet = WalletConnection::open();
        if (!wallet) return std::unexpected(wallet.error());
        auto value = secret_read_value(**wallet, wallet_service_name(), c->text("name"));
        if (!value) return std::unexpected(value.error());
        // The outer layer of `value` carries the error, the inner one whether there is a value. An
        // absent secret thus resolves with null and is no rejection.
        return *value ? nlohmann::json(std::move(**value)) : nlohmann::json(nullptr);
    });
}

void cmd_secret_set(const Call& c) {
    on_blocking_pool(c, [c]() -> Result {
        auto wallet = WalletConnection::open();
        if (!wallet) return std::unexpected(wallet.error());
        auto done = secret_write_value(**wallet, wallet_service_name(), c->text("name"), c->text("value"));
        if (!done) return std::unexpected(done.error());
        return nullptr;
    });
}

void cmd_secret_open_app(const Call& c) {
    on_blocking_pool(c, []() -> Result {
        auto done = open_wallet_app();
        if (!done) return std::unexpected(done.error());
        return nullptr;
    });
}

}  // namespace desktop
