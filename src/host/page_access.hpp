// Who our page scheme serves. Main thread only.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "host/core/file_source.hpp"

namespace host {

struct Window;

// The window may show the page of our page scheme at `uri`, in the window itself or in its frames. A window
// made for outside pages may not: a page of ours there would run with our origin beside the outside page. The
// one exception is the page the program itself loads into such a window (an application window's frame page).
bool may_show_own_pages(const Window& window, const char* uri);

// The application's files as the page scheme serves them: the files under `withheld` ("/__x.html") are not
// there for it, so a request for one gets what any unknown name gets.
std::shared_ptr<const FileSource> withhold_files(std::shared_ptr<const FileSource> files, std::set<std::string> withheld);

}  // namespace host
