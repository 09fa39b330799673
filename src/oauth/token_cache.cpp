/*
 * Maps each account's e-mail to a token and an expiry fixed at insertion. Lookups compare that
 * expiry with the clock and filter out stale entries without erasing them; one mutex guards the
 * map.
 */
#include "oauth/token_cache.hpp"

#include <algorithm>

namespace qm::oauth {

void TokenCache::put(std::string email, std::string token, std::uint64_t expires_in)
{
    // The cut happens while the value is unsigned; cast first, 2^64 - 1 would turn into -1 second.
    auto lifetime = std::chrono::seconds(
        static_cast<std::int64_t>(std::min<std::uint64_t>(expires_in, std::chrono::seconds(kMaxLifetime).count())));
    Entry entry {std::move(token), m_now() + lifetime};
    std::lock_guard lock(m_mutex);
    m_entries.insert_or_assign(std::move(email), std::move(entry));
}

std::optional<std::string> TokenCache::usable(const std::string& email) const
{
    std::lock_guard lock(m_mutex);
    auto now = m_now();
    auto it = m_entries.find(email);
    // A token stored with 3600 seconds is handed out for just under 3540; one stored with 60 or
    // fewer is refused at once.
    if (it == m_entries.end() || !(now + kMargin < it->second.expiry))
        return std::nullopt;
    return it->second.token;
}

bool TokenCache::contains(const std::string& email) const
{
    std::lock_guard lock(m_mutex);
    return m_entries.contains(email);
}

void TokenCache::remove(const std::string& email)
{
    std::lock_guard lock(m_mutex);
    m_entries.erase(email);
}

TokenCache& token_cache()
{
    // Allocated and not destroyed, so the reference stays valid even during static destruction.
    static auto* cache = new TokenCache;
    return *cache;
}

void cache_access_token(std::string email, std::string token, std::uint64_t expires_in, TokenCache& cache)
{
    cache.put(std::move(email), std::move(token), expires_in);
}

} // namespace qm::oauth
