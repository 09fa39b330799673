// A second definition of a function that small.cpp defines too.
#include <string>

namespace qm {
struct Settings {
    std::string host;
};
const Settings& settings() { static const Settings s {"twice"}; return s; }
} // namespace qm
