// Downloads that pages start (a download link, an attachment, a data: or blob: address). A window without the
// app interface starts none; a window with it saves into the user's downloads folder under a name not yet
// taken, so no download ever replaces a file the user has. Main thread only.
#pragma once

#include <string>

typedef struct _WebKitWebContext WebKitWebContext;

namespace host {

class WindowTable;

// Decides every download of the context's views. `folder`: where saved downloads go (empty: the desktop's
// downloads folder, else the home folder). Both must outlive the context.
void guard_downloads(WebKitWebContext* context, const WindowTable& windows, const std::string& folder);

}  // namespace host
