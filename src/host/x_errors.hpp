// X protocol errors are logged, never fatal.
#pragma once

namespace host {

// GDK ends the program on an X protocol error that none of its error traps expects (an over-long title, a
// window gone in the server before the request arrived). Installed after the toolkit has opened its display,
// this handler logs such an error instead. GDK's traps keep working: a pushed trap puts GDK's own handler in
// place and popping it restores this one. Does nothing when the display is not an X11 one.
void survive_x_errors();

}  // namespace host
