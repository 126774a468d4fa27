// The script injected at document start into every frame of the application's own origin.
#pragma once

#include <string>
#include <string_view>

namespace host {

// Defines window.__QM__ (invoke, Channel, listen/unlisten, emit, convertFileSrc), the message-box forms of
// alert/confirm, and the body marking of requests to our schemes. `file_key` goes into the local-file
// addresses convertFileSrc makes; `body_key` marks bodies the script has turned into plain bytes and stays
// inside the script's closure.
std::string init_script(std::string_view file_key, std::string_view body_key);

// Name of the header whose value is the body key on requests whose body the script has turned into bytes.
inline constexpr std::string_view kBodyMarker = "x-qm-body";

}  // namespace host
