#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imap/command.hpp"
#include "imap/fetch_merge.hpp"
#include "imap/framer.hpp"
#include "imap/response.hpp"
#include "net/transport.hpp"

namespace qm::imap {

using async::Awaitable;
using net::Duration;

// What SELECT reports: the message count of the last EXISTS and the UIDVALIDITY, UIDNEXT and
// HIGHESTMODSEQ codes (0 when absent).
struct MailboxStatus {
    std::uint32_t exists = 0;
    std::uint32_t uid_validity = 0;
    std::uint32_t uid_next = 0;
    std::uint64_t highest_modseq = 0;
    bool operator==(const MailboxStatus&) const = default;
};

enum class IdleEvent { NewData, TimedOut, Interrupted };

// Ends an IDLE wait from any thread or task. Interrupting before the wait starts makes the wait
// end at once; the handle is cheap to copy and every copy interrupts the same wait.
class IdleInterrupt {
public:
    IdleInterrupt();
    void interrupt() const;

private:
    friend class Session;
    struct State;
    std::shared_ptr<State> m_state;
};

// A line receives every command and response as it crosses the wire, with LOGIN and
// AUTHENTICATE arguments replaced by "<redacted>"; 'C' for the client, 'S' for the server.
using Trace = std::function<void(char direction, std::string_view text)>;

// One IMAP connection. Owned by one task; operations on it never overlap. Every operation reads up
// to its tagged completion; untagged data it has no use for is dropped. Non-copyable.
class Session {
public:
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();

    // Connects (implicit TLS) and reads the greeting, whatever it says. The connection phase's
    // failures are application errors with their own texts.
    static Awaitable<Result<std::unique_ptr<Session>>> open(std::string host, std::uint16_t port, net::ConnectOptions options = {});

    const Response& greeting() const { return m_greeting; }
    void set_trace(Trace trace) { m_trace = std::move(trace); }

    // Sends one command and reads to its completion; returns the untagged responses. A NO or BAD
    // completion is the error.
    Awaitable<ClientResult<std::vector<Response>>> run(const Command& command);

    Awaitable<ClientResult<void>> login(std::string_view user, std::string_view password);
    // `respond` gets the decoded text of each continuation and its number (from 0) and returns the
    // answer, which is sent Base64-encoded.
    using Responder = std::function<ClientResult<std::string>(std::size_t round, std::string_view challenge)>;
    Awaitable<ClientResult<void>> authenticate(std::string_view mechanism, Responder respond);

    Awaitable<ClientResult<MailboxStatus>> select(std::string_view mailbox);
    Awaitable<ClientResult<std::vector<FetchData>>> fetch(std::string_view set, std::string_view items, bool by_uid);
    // `fetch` with each reply handed to `keep` as it is read, for callers that keep less of it.
    Awaitable<ClientResult<void>> fetch_each(
        std::string_view set, std::string_view items, bool by_uid, const std::function<void(FetchData&&)>& keep);
    // FETCH `set` (UID FLAGS), each message's reply handed to `keep` as it is read.
    Awaitable<ClientResult<void>> fetch_flags(
        std::string_view set, bool by_uid, const std::function<void(const FlagReply&)>& keep);
    // UID STORE with a change such as "+FLAGS.SILENT (\Seen)".
    Awaitable<ClientResult<void>> uid_store(std::string_view set, std::string_view change);
    Awaitable<ClientResult<std::vector<std::string>>> capability();
    Awaitable<ClientResult<void>> expunge();
    Awaitable<ClientResult<void>> uid_expunge(std::string_view set);
    Awaitable<ClientResult<void>> uid_move(std::string_view set, std::string_view mailbox);
    Awaitable<ClientResult<void>> uid_copy(std::string_view set, std::string_view mailbox);
    Awaitable<ClientResult<std::vector<ListData>>> list(std::string_view reference, std::string_view pattern);
    // NAMESPACE (RFC 2342); a server that answers without the untagged data has no namespaces.
    Awaitable<ClientResult<NamespaceData>> namespaces();
    Awaitable<ClientResult<void>> logout();

    // ENABLE CONDSTORE (RFC 7162) when the capabilities the server gave with its login completion
    // or the last CAPABILITY answer name it, so that SELECT reports HIGHESTMODSEQ; nothing is sent
    // otherwise, or when it was enabled already. A refusal is no error: the session goes on
    // without mod-sequences. True when enabled.
    Awaitable<ClientResult<bool>> enable_mod_sequences();

    // The mailbox the last SELECT selected; "" when none is.
    const std::string& selected() const { return m_selected; }

    // Whether the server reported a change of `mailbox` on this session since the mark was last
    // cleared: untagged EXISTS, EXPUNGE, FETCH, RECENT or VANISHED while it was selected, other
    // than the data the running command answers for itself (the replies of a FETCH, the echoes of
    // a STORE or an expunge), or a SELECT of it whose EXISTS, UIDNEXT, UIDVALIDITY or
    // HIGHESTMODSEQ differ from the previous SELECT of it on this session, or that comes back to
    // it from another mailbox without a HIGHESTMODSEQ to show that no flag changed meanwhile.
    // The mark lasts until cleared.
    bool mailbox_changed(std::string_view mailbox) const;
    // For a caller that brings its copy of `mailbox` up to date from the SELECT it just made:
    // whatever came before that SELECT is in its answer, so only later changes set the mark again.
    void clear_mailbox_changed(std::string_view mailbox);

    // IDLE (RFC 2177): start waits for the server's continuation; wait ends on new data (EXISTS,
    // EXPUNGE, FETCH, RECENT, VANISHED), at once while the selected mailbox has a change mark, on
    // `limit`, or on the interrupt; done sends DONE and reads the completion. Between start and
    // done no other command may run.
    Awaitable<ClientResult<void>> idle_start();
    Awaitable<ClientResult<IdleEvent>> idle_wait(Duration limit, IdleInterrupt interrupt);
    Awaitable<ClientResult<void>> idle_done();

private:
    explicit Session(std::unique_ptr<net::Transport> transport);

    std::string next_tag();
    Awaitable<ClientResult<void>> send(std::string_view bytes, std::string_view trace);
    // The next response, or none when `limit` passed without one; with `restart_on_data` the
    // limit counts from the last byte received.
    Awaitable<ClientResult<std::optional<Response>>> read_within(Duration limit, bool restart_on_data);
    Awaitable<ClientResult<Response>> read();
    // The same, before parsing: each complete response as the framer delivered it.
    Awaitable<ClientResult<std::optional<std::string>>> read_framed_within(Duration limit, bool restart_on_data);
    Awaitable<ClientResult<std::string>> read_framed();
    // A response already received, without waiting or copying (valid until the framer is used
    // again); none when more bytes are needed.
    ClientResult<std::optional<std::string_view>> take_framed();
    // Receives each untagged response of a command as it is read.
    using Sink = std::function<void(Response&&)>;
    // Offered each response before it is parsed; true when it took the response itself.
    using QuickSink = std::function<bool(std::string_view framed)>;
    // `run` with the untagged responses handed to `keep` instead of collected.
    Awaitable<ClientResult<void>> run_into(const Command& command, const Sink& keep, const QuickSink* quick = nullptr);
    Awaitable<ClientResult<void>> finish(std::string tag, const Sink& keep, const QuickSink* quick = nullptr);
    Awaitable<IdleEvent> wait_for_interrupt(std::shared_ptr<IdleInterrupt::State> state);
    // Sets the selected mailbox's change mark when `response` reports a change that the running
    // command did not ask for; true when it does.
    bool note_change(const Response& response);
    bool& selected_mark();
    // Keeps the capabilities that a command's OK completion carries in its code.
    void note_completion(const StatusResponse& done);

    // What the running command answers for itself, so that its own data is no change.
    enum class OwnData {
        None,
        Selection, // SELECT, EXAMINE: all of it; the status is compared instead
        FetchItems, // a FETCH without FLAGS: replies that carry no FLAGS
        FetchReplies, // a FETCH of FLAGS (its caller keeps the last FLAGS of each message), a STORE
        Expunges, // EXPUNGE, UID EXPUNGE, MOVE: EXPUNGE and VANISHED
    };
    static OwnData own_data(const Command& command);

    // What this session last saw of a mailbox. The key "" stands for no mailbox selected.
    struct MailboxSeen {
        std::uint32_t exists = 0;
        std::uint32_t uid_next = 0;
        std::uint32_t uid_validity = 0;
        std::uint64_t highest_modseq = 0; // 0 when the server sends none
        bool selected_once = false;
        bool changed = false;
    };

    std::unique_ptr<net::Transport> m_transport;
    Framer m_framer;
    Response m_greeting;
    Trace m_trace;
    std::uint64_t m_next_tag = 1;
    std::optional<std::string> m_idle_tag;
    bool m_idle_ended_by_server = false;
    std::map<std::string, MailboxSeen, std::less<>> m_mailboxes;
    std::string m_selected; // "" while no mailbox is selected
    OwnData m_own = OwnData::None;
    std::optional<std::vector<std::string>> m_capabilities; // none until the server names them after login
    std::optional<bool> m_mod_sequences; // none until ENABLE was answered
};

// Whether a capability list holds `name`, ignoring ASCII letter case.
bool has_capability(const std::vector<std::string>& capabilities, std::string_view name);

} // namespace qm::imap
