// One unit's idea of a type...
#include <string>

namespace qm {
struct Settings {
    std::string host;
};
const Settings& settings() { static const Settings s {"small"}; return s; }
} // namespace qm
