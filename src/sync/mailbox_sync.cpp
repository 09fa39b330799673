#include "sync/mailbox_sync.hpp"

#include <algorithm>
#include <limits>

#include "core/text.hpp"
#include "db/pending_changes.hpp"
#include "db/queries.hpp"
#include "imap/client_error.hpp"
#include "imap/commands.hpp"
#include "imap/fetch_merge.hpp"

namespace qm::sync {
namespace {

std::optional<std::string_view> view(const std::optional<std::string>& text)
{
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

Result<std::optional<std::uint32_t>> stored_uid_validity(db::Connection& connection, const std::string& account, const std::string& folder)
{
    QM_TRY(auto statement, connection.prepare("SELECT uid_validity FROM mailbox WHERE account = ? AND name = ?"));
    return statement.query_one<std::uint32_t>([](const db::Row& row) { return row.get<std::uint32_t>(0); }, account, folder);
}

Result<void> reset_mailbox(db::Connection& connection, const std::string& account, const std::string& folder, std::uint32_t uid_validity)
{
    QM_TRY(auto transaction, db::Transaction::begin(connection));
    QM_TRY_VOID(db::delete_message_rows(connection, account, folder));
    {
        QM_TRY(auto drop, connection.prepare("DELETE FROM mailbox WHERE account = ? AND name = ?"));
        QM_TRY_VOID(drop.execute(account, folder));
    }
    {
        QM_TRY(auto insert, connection.prepare("INSERT INTO mailbox (account, name, uid_validity) VALUES (?, ?, ?)"));
        QM_TRY_VOID(insert.execute(account, folder, uid_validity));
    }
    return transaction.commit();
}

} // namespace

Result<void> insert_summaries(
    db::Connection& connection, const std::string& account, const std::string& folder, const std::vector<imap::FetchedHeader>& headers)
{
    QM_TRY(auto transaction, db::Transaction::begin(connection));
    QM_TRY(auto upsert, connection.prepare(
                            "INSERT INTO message (account, mailbox, uid, from_name, from_address, to_display, subject, date, "
                            "size, unread, search_head, message_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                            "ON CONFLICT (account, mailbox, uid) DO UPDATE SET unread = excluded.unread, "
                            "message_id = COALESCE(message.message_id, excluded.message_id)"));
    for (const auto& header : headers) {
        const auto& m = header.summary;
        const std::string search_head = search_text({view(m.subject), view(m.from_name), view(m.from_address), view(m.to_display)});
        upsert.reset();
        QM_TRY_VOID(upsert.execute(account, folder, m.uid, m.from_name, m.from_address, m.to_display, m.subject, m.date,
            header.size, m.unread ? 1 : 0, search_head, m.message_id.value_or(std::string())));
    }
    upsert.reset();
    // A read state the user changed and the server does not have yet stays as the user left it.
    QM_TRY_VOID(db::apply_pending_seen(connection, account, folder));
    return transaction.commit();
}

async::Awaitable<Result<void>> insert_summaries(
    db::Pool pool, std::string account, std::string folder, std::vector<imap::FetchedHeader> headers)
{
    if (headers.empty())
        co_return Result<void> {};
    auto job = [&](db::Connection& c) { return insert_summaries(c, account, folder, headers); };
    co_return co_await pool.run(std::move(job));
}

std::vector<imap::FetchedHeader> keep_newer_than(std::vector<imap::FetchedHeader> headers, std::uint32_t uid)
{
    std::erase_if(headers, [uid](const imap::FetchedHeader& h) { return h.summary.uid <= uid; });
    return headers;
}

Result<void> apply_flag_refresh(db::Connection& connection, const std::string& account, const std::string& folder,
    std::uint32_t lowest, std::uint32_t highest, const std::vector<FlagPair>& pairs, const std::vector<std::uint32_t>& reported)
{
    QM_TRY(auto transaction, db::Transaction::begin(connection));
    // The cached read states of the range, in UID order (the primary key's).
    std::vector<std::pair<std::uint32_t, bool>> cached;
    {
        QM_TRY(auto read, connection.prepare("SELECT uid, unread FROM message WHERE account = ? AND mailbox = ? "
                                             "AND uid BETWEEN ? AND ? ORDER BY uid"));
        QM_TRY(cached, read.query<std::pair<std::uint32_t, bool>>(
                           [](const db::Row& row) -> Result<std::pair<std::uint32_t, bool>> {
                               QM_TRY(auto uid, row.get<std::uint32_t>(0));
                               QM_TRY(auto unread, row.get<bool>(1));
                               return std::pair {uid, unread};
                           },
                           account, folder, lowest, highest));
    }
    // Read states with a queued change are the user's, newer than what the server reported.
    QM_TRY(const auto pending, db::pending_seen(connection, account, folder));
    const auto cached_entry = [&cached](std::uint32_t uid) {
        auto at = std::ranges::lower_bound(cached, uid, {}, &std::pair<std::uint32_t, bool>::first);
        return at != cached.end() && at->first == uid ? at : cached.end();
    };
    {
        // Only the rows whose flag changed are written: the same result as updating every
        // reported message, with a fraction of the writes. Replies in UID order (the usual case)
        // are matched by one walk along the cached list.
        QM_TRY(auto update, connection.prepare("UPDATE message SET unread = ? WHERE account = ? AND mailbox = ? AND uid = ?"));
        const bool in_order = std::ranges::is_sorted(pairs, {}, &FlagPair::uid);
        auto next = cached.begin();
        for (const auto& pair : pairs) {
            auto found = cached.end();
            if (in_order) {
                while (next != cached.end() && next->first < pair.uid)
                    ++next;
                if (next != cached.end() && next->first == pair.uid)
                    found = next;
            } else {
                found = cached_entry(pair.uid);
            }
            if (found == cached.end() || found->second == pair.unread || pending.covers(pair.uid))
                continue;
            found->second = pair.unread;
            update.reset();
            QM_TRY_VOID(update.execute(pair.unread ? 1 : 0, account, folder, pair.uid));
        }
        update.reset();
    }
    {
        // The cached messages the server did not report, found by walking both sorted lists.
        std::vector<std::uint32_t> sorted;
        const std::vector<std::uint32_t>* present = &reported;
        if (!std::ranges::is_sorted(reported)) {
            sorted = reported;
            std::ranges::sort(sorted);
            present = &sorted;
        }
        QM_TRY(auto drop, connection.prepare("DELETE FROM message WHERE account = ? AND mailbox = ? AND uid = ?"));
        std::vector<std::uint32_t> gone;
        auto next = present->begin();
        for (const auto& [uid, unread] : cached) {
            while (next != present->end() && *next < uid)
                ++next;
            if (next != present->end() && *next == uid)
                continue;
            drop.reset();
            QM_TRY_VOID(drop.execute(account, folder, uid));
            gone.push_back(uid);
        }
        drop.reset();
        // A message deleted or moved away on the server takes its queued changes with it.
        if (!pending.uids.empty()) {
            for (auto uid : gone)
                if (std::ranges::binary_search(pending.uids, uid))
                    QM_TRY_VOID(db::drop_message_changes(connection, account, folder, uid));
        }
    }
    return transaction.commit();
}

async::Awaitable<Result<void>> sync_mailbox(
    imap::Session& session, db::Pool pool, std::string account, std::string folder, SharedRefresh shared)
{
    if (auto enabled = co_await session.enable_mod_sequences(); !enabled)
        co_return std::unexpected(imap::imap_error(std::move(enabled).error()));
    QM_CO_TRY(auto status, co_await imap::select_folder(session, folder));
    const FolderServerState server {status.uid_validity, status.exists, status.uid_next, status.highest_modseq};
    // The cache is brought up to what this SELECT reports; only changes the server reports from
    // now on call for another pass.
    session.clear_mailbox_changed(folder);

    auto check = [&](db::Connection& c) -> Result<void> {
        QM_TRY(auto stored, stored_uid_validity(c, account, folder));
        if (stored && *stored == status.uid_validity)
            return {};
        return reset_mailbox(c, account, folder, status.uid_validity);
    };
    QM_CO_TRY_VOID(co_await pool.run(std::move(check)));

    QM_CO_TRY(auto range, co_await db::folder_uid_range(pool, account, folder));
    if (!range) {
        if (status.exists == 0)
            co_return Result<void> {};
        const std::uint32_t start = status.exists > kFirstFillWindow - 1 ? status.exists - (kFirstFillWindow - 1) : 1;
        const std::string set = std::to_string(start) + ":" + std::to_string(status.exists);
        QM_CO_TRY(auto headers, co_await imap::fetch_headers(session, folder, set, false));
        co_return co_await insert_summaries(pool, account, folder, std::move(headers));
    }

    // Nothing on the server changed since a synchronisation that just brought the cache in line:
    // neither new mail (UIDNEXT) nor a flag or an expunge (HIGHESTMODSEQ).
    if (shared.refreshes && shared.reuse_within > std::chrono::steady_clock::duration::zero()
        && shared.refreshes->fresh(account, folder, server, shared.reuse_within))
        co_return Result<void> {};

    // No UID lies above the largest one, and the set after it would not be valid IMAP.
    if (range->highest < std::numeric_limits<std::uint32_t>::max()) {
        const std::string set = std::to_string(static_cast<std::uint64_t>(range->highest) + 1) + ":*";
        QM_CO_TRY(auto fetched, co_await imap::fetch_headers(session, folder, set, true));
        QM_CO_TRY_VOID(
            co_await insert_summaries(pool, account, folder, keep_newer_than(std::move(fetched), range->highest)));
    }

    const std::string cached_set = std::to_string(range->lowest) + ":" + std::to_string(range->highest);
    std::vector<imap::FlagReply> replies;
    const std::function<void(const imap::FlagReply&)> keep = [&replies](const imap::FlagReply& reply) {
        replies.push_back(reply);
    };
    if (auto fetched = co_await session.fetch_flags(cached_set, true, keep); !fetched)
        co_return std::unexpected(imap::imap_error(std::move(fetched).error()));

    std::vector<FlagPair> pairs;
    std::vector<std::uint32_t> reported;
    pairs.reserve(replies.size());
    reported.reserve(replies.size());
    for (const auto& reply : imap::merge_flag_replies(std::move(replies))) {
        if (!reply.uid)
            continue;
        reported.push_back(*reply.uid);
        // A reply that carries no flags (an unsolicited one) says nothing about the read state.
        if (reply.seen)
            pairs.push_back({*reply.uid, !*reply.seen});
    }
    auto apply = [&](db::Connection& c) {
        return apply_flag_refresh(c, account, folder, range->lowest, range->highest, pairs, reported);
    };
    QM_CO_TRY_VOID(co_await pool.run(std::move(apply)));
    // The cache now holds at least what this SELECT reported; a change after it shows in a later
    // SELECT's state, which then matches none noted.
    if (shared.refreshes)
        shared.refreshes->note(account, folder, server);
    co_return Result<void> {};
}

} // namespace qm::sync
