#include "app/description.hpp"

// Defined by the generated table of the page's files.
namespace qm::app {
AssetTable embedded_assets();

AppDescription generate_context() { return describe_app(embedded_assets()); }
} // namespace qm::app
