// The wallet commands of the web application: read, store and delete named values, open the wallet
// manager. Each runs whole as one job on the blocking pool.
#pragma once

#include <memory>
#include <string>

#include "host/command.hpp"

namespace desktop {

// The wallet's service name: the skin's application title, else "Quorvel Manager"; read on every use.
std::string wallet_service_name();

void cmd_secret_get(const std::shared_ptr<host::CommandCall>& c);
void cmd_secret_set(const std::shared_ptr<host::CommandCall>& c);
void cmd_secret_open_app(const std::shared_ptr<host::CommandCall>& c);

}  // namespace desktop
