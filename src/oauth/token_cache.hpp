#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace qm::oauth {

// Access tokens of Google accounts by account e-mail, in memory only. A token is used while more
// than 60 seconds of its lifetime remain; an expired entry stays until it is replaced.
class TokenCache {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    static constexpr auto kMargin = std::chrono::seconds(60);
    // Longer lifetimes are cut to this, so the expiry always fits the clock.
    static constexpr auto kMaxLifetime = std::chrono::hours(24 * 365);

    explicit TokenCache(Now now = [] { return Clock::now(); })
        : m_now(std::move(now))
    {
    }

    // Stores the token with expiry = now + expires_in seconds, replacing any entry of `email`.
    void put(std::string email, std::string token, std::uint64_t expires_in);
    // A copy of the token when now + 60 s is strictly earlier than its expiry.
    std::optional<std::string> usable(const std::string& email) const;
    // Whether an entry exists at all, usable or not.
    bool contains(const std::string& email) const;
    void remove(const std::string& email);

private:
    struct Entry {
        std::string token;
        Clock::time_point expiry;
    };

    Now m_now;
    mutable std::mutex m_mutex;
    std::map<std::string, Entry, std::less<>> m_entries;
};

// TOKEN_CACHE: the process-wide cache on the monotonic clock; lives for the whole process.
TokenCache& token_cache();

// Stores an access token in `cache` (the process-wide one by default).
void cache_access_token(std::string email, std::string token, std::uint64_t expires_in, TokenCache& cache = token_cache());

} // namespace qm::oauth
