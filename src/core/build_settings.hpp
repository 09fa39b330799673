#pragma once

#include <string>

namespace qm {

// Hosts and values fixed when the program is built (CMake cache variables); the shipped program
// has no run-time override. Tests that need other values construct their own.
struct Endpoints {
    // The SMTP host an account gets when its settings name none.
    std::string default_smtp_host;
};

// The values this build was configured with.
const Endpoints& build_endpoints();

} // namespace qm
