// The server session's named commands. vyr_is_connected runs on the main thread; every other one starts a
// coroutine on the runtime and answers when it is done.
#pragma once

#include <memory>

#include "host/command.hpp"

namespace session {

using CallPtr = std::shared_ptr<host::CommandCall>;

// Connection
void vyr_connect(const CallPtr& c);
void vyr_disconnect(const CallPtr& c);
void vyr_is_connected(const CallPtr& c);
// Identity, parameters, messages
void vyr_serial(const CallPtr& c);
void vyr_license_id(const CallPtr& c);
void vyr_database_md5(const CallPtr& c);
void vyr_server_version(const CallPtr& c);
void vyr_query_parameters_uid(const CallPtr& c);
void vyr_query_parameter_value(const CallPtr& c);
void vyr_send_parameter_value(const CallPtr& c);
void vyr_message_send(const CallPtr& c);
void vyr_quantum_command(const CallPtr& c);
void vyr_enable_bus_debug(const CallPtr& c);
// Shell, supervisor, gateway, server files
void vyr_execute(const CallPtr& c);
void vyr_console(const CallPtr& c);
void vyr_guardian(const CallPtr& c);
void vyr_start_knx_gateway(const CallPtr& c);
void vyr_stop_knx_gateway(const CallPtr& c);
void vyr_delete_file(const CallPtr& c);
void vyr_delete_folder(const CallPtr& c);
void vyr_create_folder(const CallPtr& c);

}  // namespace session
