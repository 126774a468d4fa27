// The script injected at document start into every frame of the application's own origin.
#pragma once

#include <string_view>

namespace host {

// Defines window.__QM__ (invoke, Channel, listen/unlisten, emit, convertFileSrc), the message-box forms of
// alert/confirm, and the body marking of requests to our schemes.
std::string_view init_script();

// Name of the header the script sets on requests whose body it has turned into plain bytes.
inline constexpr std::string_view kBodyMarker = "x-qm-body";

}  // namespace host
