/*
 * Exits with the length returned by secret_length(), defined in large.cpp.
 */
#include <cstddef>

namespace qm {
std::size_t secret_length();
}

int main() { return static_cast<int>(qm::secret_length()); }
