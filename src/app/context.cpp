#include "app/description.hpp"

// Defined by the generated table of the page's files.
namespace qm::app {
AssetTable embedded_assets();
std::vector<std::string> embedded_script_digests();

AppDescription generate_context() { return describe_app(embedded_assets(), embedded_script_digests()); }
} // namespace qm::app
