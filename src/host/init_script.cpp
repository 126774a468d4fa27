/*
 * Builds the injected script by filling the named slots of a page script with the two keys and the
 * origin.
 */
#include "host/init_script.hpp"

#include <string>

#include "host/core/types.hpp"
#include "host/page_scripts.hpp"

namespace host {

std::string init_script(std::string_view file_key, std::string_view body_key) {
    std::string script = page_script("/app_interface.js");
    auto put = [&script](std::string_view slot, std::string_view value) {
        // The search resumes after the inserted value, so a value containing its own slot cannot
        // loop forever.
        for (auto at = script.find(slot); at != std::string::npos; at = script.find(slot, at + value.size()))
            script.replace(at, slot.size(), value);
    };
    put("@BODY_KEY@", body_key);
    put("@FILE_KEY@", file_key);
    put("@APP_ORIGIN@", kAppOrigin);
    return script;
}

}  // namespace host
