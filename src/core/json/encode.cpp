/*
 * Both functions serialise through nlohmann's dump and differ only in the indent argument, where
 * -1 puts everything on one line.
 */
#include "core/json/encode.hpp"

#include <nlohmann/json.hpp>

namespace qm::json {

std::string dump_pretty(const nlohmann::ordered_json& value)
{
    return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string dump_compact(const nlohmann::ordered_json& value)
{
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace qm::json
