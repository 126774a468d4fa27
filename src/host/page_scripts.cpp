/*
 * Looks scripts up by key in the table embedded in the program; the link script is kept after its
 * first lookup.
 */
#include "host/page_scripts.hpp"

#include <stdexcept>

#include "host/core/embedded_table.hpp"
#include "host/link_open_script.hpp"

namespace host {

std::string page_script(std::string_view key) {
    auto script = EmbeddedTable(embedded::page_scripts()).get(key);
    if (!script) throw std::logic_error("page script not built into the program: " + std::string(key));
    return std::move(*script);
}

const std::string& link_open_script() {
    // If the lookup throws, the static stays unset and the next call tries again.
    static const std::string script = page_script("/link_open.js");
    return script;
}

}  // namespace host
