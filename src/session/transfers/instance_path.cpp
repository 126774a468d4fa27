/*
 * Redirects a page's path into this instance's folder and turns the result into valid UTF-8.
 */
#include "common/text.hpp"
#include "roots/roots.hpp"
#include "session/transfers/instance_path.hpp"

namespace session {

std::string instance_path_text(const roots::Roots& roots, std::string_view path) {
    return common::lossy_utf8(roots::redirect_to_instance(roots, path));
}

}  // namespace session
