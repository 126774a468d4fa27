// Script access to the clipboard, for windows with the app interface. WebKit grants it per web view, not per
// frame, so it is on only while the window holds nothing but our pages: from the moment a frame or the main
// frame is let go to a page of another origin until the main frame next commits a page of ours. Main thread
// only.
#pragma once

namespace host {

struct Window;

// The window lets a navigation (of its main frame or of a frame) to `uri` go ahead.
void note_navigation(Window& window, const char* uri);
// The window's main frame has committed a load.
void note_main_commit(Window& window);

}  // namespace host
