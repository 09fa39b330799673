// ...and another's, with the same name and a different layout.
#include <string>

namespace qm {
struct Settings {
    std::string host;
    std::string client_id;
    std::string client_secret;
};
const Settings& settings();
std::size_t secret_length() { return settings().client_secret.size(); }
} // namespace qm
