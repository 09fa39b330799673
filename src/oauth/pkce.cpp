/*
 * Makes the random and hashed strings that a PKCE sign-in sends. Random bytes from the kernel and
 * the SHA-256 digest of a verifier both end in the same encoder, so callers get plain ASCII that
 * needs no escaping in a URL. The functions share no state; the one order to keep is that a
 * verifier must exist before its challenge can be computed.
 */
#include "oauth/pkce.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include <openssl/evp.h>

#include "core/async/runtime.hpp"

namespace qm::oauth {

std::string base64url_encode(std::string_view bytes)
{
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // The exact unpadded length, rounded up: 16 bytes give (64 + 2) / 3 = 22 characters, 32 bytes
    // give 43.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The cast to unsigned char comes first: a negative char would be sign-extended and
        // overwrite the bits of its neighbours.
        const auto n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16
            | static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8
            | static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[n >> 18 & 63];
        out += kAlphabet[n >> 12 & 63];
        out += kAlphabet[n >> 6 & 63];
        out += kAlphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One leftover byte becomes two characters and two become three, with the missing low bits
        // zero. The single byte 0xFF gives indexes 63 and 48, so "_w".
        std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2)
            n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out += kAlphabet[n >> 18 & 63];
        out += kAlphabet[n >> 12 & 63];
        if (rest == 2)
            out += kAlphabet[n >> 6 & 63];
    }
    return out;
}

Result<std::string> random_token(std::size_t count)
{
    std::string bytes(count, '\0');
    std::size_t filled = 0;
    while (filled < count) {
        // getrandom(2) may return fewer bytes than asked when a signal interrupts it.
        ssize_t n = ::getrandom(bytes.data() + filled, count - filled, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(AppError::other(std::string("random: ") + std::strerror(errno)));
        }
        filled += static_cast<std::size_t>(n);
    }
    return base64url_encode(bytes);
}

std::string code_challenge(std::string_view verifier)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // SHA-256 over memory only fails when the library itself is broken.
    if (EVP_Digest(verifier.data(), verifier.size(), digest, &size, EVP_sha256(), nullptr) != 1)
        async::fail_fast(std::make_exception_ptr(std::runtime_error("SHA-256 failed")), "code_challenge");
    // Only the `size` bytes the digest filled are encoded, 32 for SHA-256, which makes a challenge
    // of 43 characters.
    return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

} // namespace qm::oauth
