#pragma once

#include <memory>
#include <string>
#include <string_view>

// SHA-256 over OpenSSL's EVP interface, fed piece by piece.
namespace qm::tasks {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    // 64 lower-case hexadecimal digits; the digest ends here.
    std::string hex();

private:
    struct Context;
    std::unique_ptr<Context> m_context;
};

std::string sha256_hex(std::string_view bytes);

} // namespace qm::tasks
