/*
 * Turns a handler's result into the page's answer and reads its arguments by key; a key that is
 * missing from the arguments throws instead of giving a default.
 */
#include "host/command.hpp"

namespace host {

void CommandCall::answer(std::expected<nlohmann::json, std::string> result) const {
    if (result) resolve(std::move(*result));
    else reject(std::move(result.error()));
}

const std::string& CommandCall::text(std::string_view key) const {
    return args.at(std::string(key)).get_ref<const std::string&>();
}

Channel CommandCall::channel(std::string_view key) const {
    return Channel(inv.webview_label, args.at(std::string(key)).get<uint64_t>(), inv.page, inv.page_seen);
}

}  // namespace host
