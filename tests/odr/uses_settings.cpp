/*
 * Calls settings() with Settings left incomplete, needing only its address.
 */
namespace qm {
struct Settings;
const Settings& settings();
} // namespace qm

int main() { return &qm::settings() != nullptr ? 0 : 1; }
