/*
 * Fills in the Message-ID of cached messages whose message_id is still NULL, either from the raw
 * message stored in the same row or from the server's envelopes. Both ways select a bounded batch
 * of rows, find the IDs and write them through set_message_id. NULL means not looked up yet and
 * the empty text means looked up without a result, so a written row drops out of later selects.
 * The raw way repeats its rounds until one finds nothing, and runs at start-up as its own task;
 * the envelope way handles one folder on the caller's session.
 */
#include "sync/message_ids.hpp"

#include <algorithm>
#include <iostream>

#include "imap/commands.hpp"
#include "message/message_id.hpp"

namespace qm::sync {
namespace {

struct RawRow {
    std::string account;
    std::string mailbox;
    std::uint32_t uid = 0;
    db::Bytes raw;
};

Result<std::vector<std::uint32_t>> unknown_id_uids(
    db::Connection& connection, const std::string& account, const std::string& folder, std::uint32_t limit)
{
    QM_TRY(auto select, connection.prepare("SELECT uid FROM message WHERE account = ? AND mailbox = ? AND message_id IS NULL\n"
                                           "ORDER BY uid DESC LIMIT ?"));
    return select.query<std::uint32_t>([](const db::Row& row) { return row.get<std::uint32_t>(0); }, account, folder, limit);
}

} // namespace

Result<void> set_message_id(db::Connection& connection, const std::string& account, const std::string& folder,
    const std::vector<std::pair<std::uint32_t, std::optional<std::string>>>& pairs)
{
    QM_TRY(auto transaction, db::Transaction::begin(connection));
    {
        QM_TRY(auto update, connection.prepare("UPDATE message SET message_id = ? WHERE account = ? AND mailbox = ? AND uid = ?"));
        for (const auto& [uid, id] : pairs) {
            update.reset();
            // Writing NULL for a missing ID would leave the row selectable, and
            // backfill_message_ids would then never reach its empty round.
            QM_TRY_VOID(update.execute(id.value_or(std::string()), account, folder, uid));
        }
        update.reset();
    }
    return transaction.commit();
}

Result<std::uint64_t> backfill_message_ids_round(db::Connection& connection)
{
    // The rows are collected before the first update, so no select is still stepping through the
    // table while the column it filters on changes.
    std::vector<RawRow> rows;
    {
        QM_TRY(auto select, connection.prepare("SELECT account, mailbox, uid, raw FROM message "
                                               "WHERE message_id IS NULL AND raw IS NOT NULL LIMIT ?"));
        QM_TRY(auto read, select.query<RawRow>(
                              [](const db::Row& row) -> Result<RawRow> {
                                  QM_TRY(auto account, row.get<std::string>(0));
                                  QM_TRY(auto mailbox, row.get<std::string>(1));
                                  QM_TRY(auto uid, row.get<std::uint32_t>(2));
                                  QM_TRY(auto raw, row.get<db::Bytes>(3));
                                  return RawRow {std::move(account), std::move(mailbox), uid, std::move(raw)};
                              },
                              kBackfillRound));
        rows = std::move(read);
    }
    for (const auto& row : rows) {
        // The empty text for a message without one (or one that cannot be read), so the row is
        // never selected again.
        QM_TRY_VOID(set_message_id(connection, row.account, row.mailbox, {{row.uid, message::message_id_from_raw(row.raw)}}));
    }
    // Counts the rows selected, including those given the empty text, so 0 means that no candidate
    // was left.
    return static_cast<std::uint64_t>(rows.size());
}

async::Awaitable<Result<std::uint64_t>> backfill_message_ids(db::Pool pool)
{
    std::uint64_t count = 0;
    // With 450 candidates the rounds handle 200, 200, 50 and 0 rows, and the last one returns 450.
    for (;;) {
        auto round = [](db::Connection& c) { return backfill_message_ids_round(c); };
        QM_CO_TRY(auto handled, co_await pool.run(std::move(round)));
        if (handled == 0)
            co_return count;
        count += handled;
    }
}

async::Awaitable<Result<std::uint64_t>> backfill_envelope_ids(
    imap::Session& session, db::Pool pool, std::string account, std::string folder, std::uint32_t limit)
{
    // The captured references point to this coroutine's own parameters, which stay alive in its
    // frame while it awaits the job.
    auto select = [&](db::Connection& c) { return unknown_id_uids(c, account, folder, limit); };
    QM_CO_TRY(auto uids, co_await pool.run(std::move(select)));
    if (uids.empty())
        co_return std::uint64_t {0};

    QM_CO_TRY_VOID(co_await imap::select_folder(session, folder));
    std::uint64_t count = 0;
    // 450 UIDs give the index ranges 0 to 200, 200 to 400 and 400 to 450, each end exclusive.
    // Chunks stored before a failing one stay stored.
    for (std::size_t start = 0; start < uids.size(); start += kEnvelopeChunk) {
        const auto end = std::min(uids.size(), start + kEnvelopeChunk);
        const std::vector<std::uint32_t> chunk(
            uids.begin() + static_cast<std::ptrdiff_t>(start), uids.begin() + static_cast<std::ptrdiff_t>(end));
        QM_CO_TRY(auto pairs, co_await imap::fetch_envelope_ids(session, chunk));
        auto store = [&](db::Connection& c) { return set_message_id(c, account, folder, pairs); };
        QM_CO_TRY_VOID(co_await pool.run(std::move(store)));
        // The server may answer for fewer UIDs than were asked, so the pairs are counted and not
        // the chunk.
        count += pairs.size();
    }
    co_return count;
}

async::Awaitable<void> backfill_on_startup(AppHandle app)
{
    auto state = app->state();
    if (!state) {
        std::cerr << "Message-ID backfill failed: " << app_error_display(AppError::other("the application state is not registered"))
                  << '\n';
        co_return;
    }
    auto filled = co_await backfill_message_ids(state->pool);
    if (!filled) {
        std::cerr << "Message-ID backfill failed: " << app_error_display(filled.error()) << '\n';
        co_return;
    }
    if (*filled > 0)
        app->events().emit("mail-changed", "null");
}

// The handle moves into the coroutine's by-value parameter, so the task keeps its own after this
// function returns.
async::TaskHandle spawn_backfill(AppHandle app) { return async::spawn(backfill_on_startup(std::move(app))); }

} // namespace qm::sync
