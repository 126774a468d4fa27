// The script that windows showing outside pages run in their main frame: a click on a link meant for a new
// window (target "_blank", or Ctrl or Shift held) becomes window.open, so the window's new-window handler
// decides where it goes. Only http and https links; every other click is left alone.
#pragma once

#include <string>

namespace host {

const std::string& link_open_script();

}  // namespace host
