#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "imap/header_summary.hpp"
#include "imap/session.hpp"

// The operations the program runs on a logged-in session. Each builds its exact command text,
// reads to the completion and reports failures through `imap_error`. Operations that address
// messages act on the folder selected last.
namespace qm::imap {

Awaitable<Result<MailboxStatus>> select_folder(Session& session, std::string_view folder);

// FETCH (or UID FETCH) `set` (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER]); replies without a UID are
// left out, the others keep their order.
Awaitable<Result<std::vector<FetchedHeader>>> fetch_headers(
    Session& session, std::string_view folder, std::string_view set, bool by_uid);

// UID FETCH of whole messages; a UID the server does not answer is missing from the result. An
// empty list sends nothing.
Awaitable<Result<std::vector<std::pair<std::uint32_t, std::string>>>> fetch_body(
    Session& session, const std::vector<std::uint32_t>& uids);

// The normalised Message-ID of each message's envelope, none when it has none.
Awaitable<Result<std::vector<std::pair<std::uint32_t, std::optional<std::string>>>>> fetch_envelope_ids(
    Session& session, const std::vector<std::uint32_t>& uids);

// UID STORE `set` +FLAGS.SILENT (`flags`).
Awaitable<Result<void>> store_flags(Session& session, std::string_view set, std::string_view flags);
Awaitable<Result<void>> store_flags_uid(Session& session, std::uint32_t uid, std::string_view flags);
// UID STORE `set` -FLAGS.SILENT (`flags`).
Awaitable<Result<void>> remove_flags(Session& session, std::string_view set, std::string_view flags);
Awaitable<Result<void>> remove_flags_uid(Session& session, std::uint32_t uid, std::string_view flags);

// \Deleted, then UID EXPUNGE of this UID when the server has UIDPLUS, else a plain EXPUNGE (which
// also removes every other message of the folder that carries \Deleted).
Awaitable<Result<void>> expunge_uid(Session& session, std::uint32_t uid);

Awaitable<Result<std::vector<std::string>>> capabilities(Session& session);
Awaitable<Result<void>> move_uid(Session& session, std::uint32_t uid, std::string_view destination);
Awaitable<Result<void>> copy_uid(Session& session, std::uint32_t uid, std::string_view destination);
// LIST "" *
Awaitable<Result<std::vector<ListData>>> list_all(Session& session);
// NAMESPACE
Awaitable<Result<NamespaceData>> namespaces(Session& session);
Awaitable<Result<void>> logout(Session& session);

Awaitable<Result<void>> idle_start(Session& session);
Awaitable<Result<IdleEvent>> idle_wait(Session& session, Duration limit, IdleInterrupt interrupt);
Awaitable<Result<void>> idle_done(Session& session);

std::vector<std::string> uids_to_strings(const std::vector<std::uint32_t>& uids);

} // namespace qm::imap
