/*
 * Wraps one OpenSSL digest context that the constructor sets up, update feeds in order and hex
 * finalises, while sha256_hex runs these steps in one call for bytes already in memory.
 */
#include "tasks/sha256.hpp"

#include <stdexcept>

#include <openssl/evp.h>

namespace qm::tasks {

struct Sha256::Context {
    EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256()
    : m_context(std::make_unique<Context>())
{
    m_context->ctx = EVP_MD_CTX_new();
    if (!m_context->ctx || EVP_DigestInit_ex(m_context->ctx, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available");
}

Sha256::~Sha256() { EVP_MD_CTX_free(m_context->ctx); }

void Sha256::update(std::string_view bytes)
{
    if (!bytes.empty())
        EVP_DigestUpdate(m_context->ctx, bytes.data(), bytes.size());
}

std::string Sha256::hex()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(m_context->ctx, digest, &length);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // The high half of the byte comes first: 0x3a gives '3' (0x3a >> 4 is 3), then 'a' (0x3a &
        // 15 is 10).
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

std::string sha256_hex(std::string_view bytes)
{
    Sha256 digest;
    digest.update(bytes);
    return digest.hex();
}

} // namespace qm::tasks
