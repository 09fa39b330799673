/*
 * Builds the endpoint values once, on the first call, from a macro that the build must define.
 */
#include "core/build_settings.hpp"

#ifndef QM_DEFAULT_SMTP_HOST
#error "QM_DEFAULT_SMTP_HOST must be defined by the build"
#endif

namespace qm {

const Endpoints& build_endpoints()
{
    static const Endpoints endpoints {
        .default_smtp_host = QM_DEFAULT_SMTP_HOST,
    };
    return endpoints;
}

} // namespace qm
