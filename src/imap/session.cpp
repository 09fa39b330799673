/*
 * Runs one IMAP connection as coroutines: a command gets a fresh tag, is encoded and sent, and its
 * untagged replies go to a sink until the completion with that tag arrives. Ordinary commands pass
 * through `run_into` and `finish`; AUTHENTICATE and IDLE drive their own exchange because they
 * take several turns. As responses pass, `note_change` weighs them against what the running
 * command was expected to cause and marks the selected mailbox when something else altered it. The
 * mark is kept per mailbox across selections, and while it is set `idle_wait` returns at once.
 * IDLE goes `idle_start`, `idle_wait`, `idle_done`, and `idle_done` must come before the next
 * command.
 */
#include "imap/session.hpp"

#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/base64.hpp"
#include "imap/fetch_merge.hpp"

namespace qm::imap {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Shared between the handle and the waiting coroutine through a shared_ptr, so it outlives
// whichever of them goes first. The mutex guards the other three members, since the interrupt may
// come from another thread than the wait.
struct IdleInterrupt::State {
    std::mutex mutex;
    // Latched: nothing here clears it, so an interrupt raised before a wait begins is not lost,
    // and a later wait with the same handle ends at once.
    bool fired = false;
    asio::steady_timer* timer = nullptr; // the waiting timer, while a wait runs
    // Set together with `timer` under the lock; meaningful only while `timer` is not null.
    async::Executor executor;
};

IdleInterrupt::IdleInterrupt()
    : m_state(std::make_shared<State>())
{
}

// Sets the flag first, then wakes a wait that is already registered. With no timer registered the
// flag alone is enough, because `wait_for_interrupt` tests it under the same mutex before it
// registers.
void IdleInterrupt::interrupt() const
{
    std::lock_guard lock(m_state->mutex);
    m_state->fired = true;
    if (m_state->timer) {
        // The timer belongs to the waiting task's strand; cancel it there.
        asio::post(m_state->executor, [state = m_state] {
            // The wait may have ended between the post and this call, leaving `timer` null, so the
            // pointer is read again under the lock.
            std::lock_guard inner(state->mutex);
            if (state->timer)
                state->timer->cancel();
        });
    }
}

namespace {

// Name and arguments joined by one space: name "UIDNEXT" with args "51" gives "UIDNEXT 51", and a
// code without arguments gives no trailing space.
std::string code_text(const ResponseCode& code) { return code.args.empty() ? code.name : code.name + " " + code.args; }

std::string status_name(Status status)
{
    switch (status) {
    case Status::Ok:
        return "OK";
    case Status::No:
        return "NO";
    case Status::Bad:
        return "BAD";
    case Status::Preauth:
        return "PREAUTH";
    case Status::Bye:
        return "BYE";
    }
    return "?";
}

// A tagged completion as a result: OK passes, NO and BAD carry "code: {}, info: {}", and a status
// that cannot complete a command is an I/O failure.
ClientResult<void> completion_result(const StatusResponse& done)
{
    std::optional<std::string> code;
    if (done.code)
        code = code_text(*done.code);
    std::optional<std::string> info;
    if (!done.text.empty())
        info = done.text;
    switch (done.status) {
    case Status::Ok:
        return {};
    case Status::No:
    case Status::Bad:
        // The bare code name travels beside the text so that a caller can test for a particular
        // code without parsing the message.
        return std::unexpected(ClientError {done.status == Status::No ? ClientError::Kind::No : ClientError::Kind::Bad,
            completion_text(code, info), done.code ? std::optional(done.code->name) : std::nullopt});
    case Status::Preauth:
    case Status::Bye:
        break;
    }
    auto text = completion_text(code, info);
    // "code: ..., info: ..." becomes "code: ..., information: ..." in this form.
    auto comma = text.find(", info: ");
    // The 8 is the length of ", info: ", so the second `substr` starts at the first character of
    // the server's text.
    return std::unexpected(ClientError::io("status: " + status_name(done.status) + ", " + text.substr(0, comma)
        + ", information: " + text.substr(comma + 8)));
}

Awaitable<void> sleep_for_limit(Duration limit)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

} // namespace

// Compares whole names without regard to case; a prefix such as "AUTH=" does not match
// "AUTH=PLAIN".
bool has_capability(const std::vector<std::string>& capabilities, std::string_view name)
{
    for (const auto& c : capabilities)
        if (equals_ignore_case(c, name))
            return true;
    return false;
}

// The greeting is a placeholder until `open` has read the real one.
Session::Session(std::unique_ptr<net::Transport> transport)
    : m_transport(std::move(transport))
    , m_greeting(OtherData {})
{
}

Session::~Session() = default;

// Connects and then reads the greeting, which the server sends unasked; it must be taken off the
// stream before the first command, or that command would read it as one of its own replies. If the
// read fails, the unique_ptr destroys the session and its transport.
Awaitable<Result<std::unique_ptr<Session>>> Session::open(std::string host, std::uint16_t port, net::ConnectOptions options)
{
    QM_CO_TRY(auto transport, co_await net::Transport::connect(std::move(host), port, options));
    std::unique_ptr<Session> session(new Session(std::move(transport)));
    auto greeting = co_await session->read();
    if (!greeting) {
        if (greeting.error().kind == ClientError::Kind::ConnectionLost)
            co_return std::unexpected(AppError::network("server closed the connection"));
        co_return std::unexpected(imap_error(std::move(greeting).error()));
    }
    session->m_greeting = std::move(*greeting);
    co_return session;
}

// Tags count upwards and are not reused within a session ("A7", then "A8"), which is what lets a
// completion be matched to its command.
std::string Session::next_tag() { return "A" + std::to_string(m_next_tag++); }

// `trace` is what the trace callback sees in place of `bytes`, so callers can keep credentials and
// literals out of it. It is reported before the write, so a command whose write fails still
// appears.
Awaitable<ClientResult<void>> Session::send(std::string_view bytes, std::string_view trace)
{
    if (m_trace)
        m_trace('C', trace);
    auto written = co_await m_transport->write(bytes);
    if (!written)
        co_return std::unexpected(ClientError::transport(std::move(written).error()));
    co_return ClientResult<void> {};
}

// Takes one complete response out of the bytes already received, or nullopt when more are needed;
// it does not suspend. The result is a view: `read_framed_within` copies it before returning, and
// `finish` is done with it before reading again.
ClientResult<std::optional<std::string_view>> Session::take_framed()
{
    QM_TRY(auto framed, m_framer.next_view());
    if (framed && m_trace)
        m_trace('S', *framed);
    return framed;
}

// Waits for one complete response; an empty optional means the time ran out, while a transport or
// framing failure is an error. Buffered data is tried before the deadline, so a response already
// received is delivered even with a zero limit. With `restart_on_data` the limit counts silence;
// without it, the total time.
Awaitable<ClientResult<std::optional<std::string>>> Session::read_framed_within(Duration limit, bool restart_on_data)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        QM_CO_TRY(auto framed, take_framed());
        if (framed)
            co_return std::optional<std::string>(*framed);
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= Duration::zero())
            co_return std::optional<std::string> {};
        std::string bytes;
        auto received = co_await m_transport->read_some(bytes, left);
        if (!received)
            co_return std::unexpected(ClientError::transport(std::move(received).error()));
        auto got = *received;
        if (!got)
            co_return std::optional<std::string> {};
        m_framer.feed(bytes);
        // An inactivity limit: a large response may take long as long as bytes keep coming.
        if (restart_on_data && *got > 0)
            deadline = std::chrono::steady_clock::now() + limit;
    }
}

// Keeps the timeout apart from failure: an empty optional passes through unparsed, and a malformed
// response becomes an error.
Awaitable<ClientResult<std::optional<Response>>> Session::read_within(Duration limit, bool restart_on_data)
{
    QM_CO_TRY(auto framed, co_await read_framed_within(limit, restart_on_data));
    if (!framed)
        co_return std::optional<Response> {};
    QM_CO_TRY(auto response, parse_response(*framed));
    co_return std::optional<Response>(std::move(response));
}

// Here a timeout is an error, unlike in `read_framed_within`, because a command is waiting for its
// answer. The message drops fractions of a second: 1500 ms reads as "1 s".
Awaitable<ClientResult<std::string>> Session::read_framed()
{
    auto timeout = m_transport->options().read_timeout;
    QM_CO_TRY(auto framed, co_await read_framed_within(timeout, true));
    if (!framed)
        co_return std::unexpected(ClientError::io("no answer from the server within "
            + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + " s"));
    co_return std::move(*framed);
}

Awaitable<ClientResult<Response>> Session::read()
{
    QM_CO_TRY(auto framed, co_await read_framed());
    co_return parse_response(framed);
}

// Reads up to the completion tagged `tag`. A line that `quick` accepts is consumed there and skips
// parsing, `note_change` and `keep`, so `quick` may accept only replies the command itself asked
// for. Any other tag is a protocol error, as one command runs at a time.
Awaitable<ClientResult<void>> Session::finish(std::string tag, const Sink& keep, const QuickSink* quick)
{
    for (;;) {
        // Responses already received are taken without suspending: a large answer is mostly
        // many responses per read, and each suspension costs more than parsing one of them.
        QM_CO_TRY(auto framed, take_framed());
        // Owns the text when a read was needed. It is declared outside the branch because `framed`
        // then points into it for the rest of the pass.
        std::string waited;
        if (!framed) {
            QM_CO_TRY(auto got, co_await read_framed());
            waited = std::move(got);
            framed = waited;
        }
        if (quick && (*quick)(*framed))
            continue;
        QM_CO_TRY(auto response, parse_response(*framed));
        if (auto* status = std::get_if<StatusResponse>(&response); status && status->tag) {
            if (*status->tag != tag)
                co_return std::unexpected(ClientError::parse("completion for unknown tag " + *status->tag));
            note_completion(*status);
            co_return completion_result(*status);
        }
        // Comes before `keep`, which receives the response as an rvalue and may move its contents
        // away.
        note_change(response);
        keep(std::move(response));
    }
}

// Collects the untagged responses in arrival order. If the command fails they are dropped and only
// the error is returned.
Awaitable<ClientResult<std::vector<Response>>> Session::run(const Command& command)
{
    std::vector<Response> untagged;
    const Sink keep = [&untagged](Response&& response) { untagged.push_back(std::move(response)); };
    QM_CO_TRY_VOID(co_await run_into(command, keep));
    co_return untagged;
}

// Sends a command chunk by chunk, then hands over to `finish`. A command without literals is a
// single chunk; with one literal there are two, and the second waits for the server's "+".
// Untagged responses arriving during that wait are noted and kept like later ones.
Awaitable<ClientResult<void>> Session::run_into(const Command& command, const Sink& keep, const QuickSink* quick)
{
    // Set for the whole command, also when it fails or its task is aborted.
    struct Running {
        OwnData& own;
        ~Running() { own = OwnData::None; }
    } running {m_own};
    // Set before anything is sent, so that `note_change` judges even the first reply against this
    // command.
    m_own = own_data(command);
    auto tag = next_tag();
    // Encoding refuses CR/LF before a byte is sent.
    QM_CO_TRY(auto encoded, encode_command(tag, command));
    for (std::size_t i = 0; i < encoded.chunks.size(); ++i) {
        // Only the first chunk has a readable trace; later ones carry literal data and are traced
        // as a fixed word.
        QM_CO_TRY_VOID(co_await send(encoded.chunks[i], i == 0 ? encoded.trace : std::string_view("<literal>")));
        if (i + 1 == encoded.chunks.size())
            break;
        // A literal goes out only after the server's continuation request.
        for (;;) {
            QM_CO_TRY(auto response, co_await read());
            if (std::holds_alternative<Continuation>(response))
                break;
            // A NO or BAD here is the server refusing the literal and is returned as that error.
            // An OK makes no sense while data is still owed, so it becomes a parse error.
            if (auto* status = std::get_if<StatusResponse>(&response); status && status->tag == tag) {
                QM_CO_TRY_VOID(completion_result(*status));
                co_return std::unexpected(ClientError::parse("command completed before its literal was sent"));
            }
            note_change(response);
            keep(std::move(response));
        }
    }
    // Awaited here rather than returned as an awaitable, so `running` stays alive and `m_own`
    // keeps its value until the completion has been read.
    co_return co_await finish(std::move(tag), keep, quick);
}

// The replies are discarded, but a CAPABILITY code on the tagged OK is still picked up by
// `note_completion` on the way.
Awaitable<ClientResult<void>> Session::login(std::string_view user, std::string_view password)
{
    Command command {{Atom {"LOGIN"}, Secret {std::string(user)}, Secret {std::string(password)}}};

    QM_CO_TRY_VOID(co_await run(command));
    co_return ClientResult<void> {};
}

// Exchanges Base64 lines until the tagged completion. `respond` gets the round number, starting at
// 0, and the decoded challenge, and returns the raw answer to encode. It may be called several
// times or not at all, as the server decides.
Awaitable<ClientResult<void>> Session::authenticate(std::string_view mechanism, Responder respond)
{
    auto tag = next_tag();
    QM_CO_TRY(auto encoded, encode_command(tag, Command {{Atom {"AUTHENTICATE"}, Atom {std::string(mechanism)}}}));
    QM_CO_TRY_VOID(co_await send(encoded.chunks.front(), encoded.trace));
    std::size_t round = 0;
    for (;;) {
        QM_CO_TRY(auto response, co_await read());
        if (auto* status = std::get_if<StatusResponse>(&response); status && status->tag) {
            if (*status->tag != tag)
                co_return std::unexpected(ClientError::parse("completion for unknown tag " + *status->tag));
            note_completion(*status);
            co_return completion_result(*status);
        }
        auto* challenge = std::get_if<Continuation>(&response);
        // Untagged data between challenges does not count as a round.
        if (!challenge)
            continue;
        auto decoded = base64_decode(challenge->text);
        if (!decoded)
            co_return std::unexpected(ClientError::parse("continuation is not valid Base64: \"" + challenge->text + "\""));
        QM_CO_TRY(auto answer, respond(round++, *decoded));
        // The answer may hold credentials, so the trace gets a fixed word.
        QM_CO_TRY_VOID(co_await send(base64_encode(answer) + "\r\n", "<redacted>"));
    }
}

// Selects a mailbox and compares its state with the one stored at the previous selection, to
// detect changes made while it was not selected. The stored state is replaced only after the
// command succeeds.
Awaitable<ClientResult<MailboxStatus>> Session::select(std::string_view mailbox)
{
    Command command {{Atom {"SELECT"}, Quoted {std::string(mailbox)}}};

    // Must be taken before `m_selected` is cleared below. It is also true after a failed SELECT,
    // which leaves the name empty.
    const bool reselected_after_other = m_selected != mailbox;
    // A SELECT that fails leaves no mailbox selected (RFC 3501 6.3.1).
    m_selected.clear();
    QM_CO_TRY(auto responses, co_await run(command));
    MailboxStatus status;
    MailboxSeen now;
    for (const auto& response : responses) {
        if (auto* exists = std::get_if<ExistsData>(&response)) {
            status.exists = exists->count;
        } else if (auto* untagged = std::get_if<StatusResponse>(&response); untagged && untagged->code) {
            const auto& name = untagged->code->name;
            const auto& args = untagged->code->args;
            std::uint64_t value = 0;
            auto [end, ec] = std::from_chars(args.data(), args.data() + args.size(), value);
            // Only codes whose arguments are one whole number are of interest: "51" passes, while
            // "51 x" or a flag list is skipped.
            if (ec != std::errc() || end != args.data() + args.size())
                continue;
            if (name == "UIDVALIDITY" && value <= UINT32_MAX)
                status.uid_validity = static_cast<std::uint32_t>(value);
            else if (name == "UIDNEXT" && value <= UINT32_MAX)
                now.uid_next = static_cast<std::uint32_t>(value);
            else if (name == "HIGHESTMODSEQ")
                now.highest_modseq = value;
        }
    }
    now.exists = status.exists;
    now.uid_validity = status.uid_validity;
    status.uid_next = now.uid_next;
    status.highest_modseq = now.highest_modseq;
    now.selected_once = true;
    // Flag changes made while another mailbox was selected show only in the HIGHESTMODSEQ of a
    // server that reports one; without it, coming back from another mailbox may hide one.
    auto& seen = m_mailboxes[std::string(mailbox)];
    const bool unseen_flags = reselected_after_other && now.highest_modseq == 0;
    // Equal counts do not prove equality: with 10 messages and UIDNEXT 50, one removal and one
    // arrival give 10 and 51, and UIDNEXT shows the change. Without HIGHESTMODSEQ, selecting A, B,
    // A marks A even if all numbers match, while A, A does not.
    const bool differs = seen.exists != now.exists || seen.uid_next != now.uid_next || seen.uid_validity != now.uid_validity
        || seen.highest_modseq != now.highest_modseq || unseen_flags;
    // An earlier mark survives reselection until `clear_mailbox_changed` removes it. The first
    // selection has nothing to compare with, so it sets no mark by itself.
    now.changed = seen.changed || (seen.selected_once && differs);
    seen = now;
    m_selected = std::string(mailbox);
    co_return status;
}

// A mailbox not yet known counts as unchanged, and asking does not create an entry.
bool Session::mailbox_changed(std::string_view mailbox) const
{
    auto found = m_mailboxes.find(mailbox);
    return found != m_mailboxes.end() && found->second.changed;
}

// To be called once the caller has caught up with the mailbox; until then `idle_wait` keeps
// returning NewData for it.
void Session::clear_mailbox_changed(std::string_view mailbox)
{
    if (auto found = m_mailboxes.find(mailbox); found != m_mailboxes.end())
        found->second.changed = false;
}

// Creates the entry if there is none; with no mailbox selected the mark lands under the empty
// name.
bool& Session::selected_mark() { return m_mailboxes[m_selected].changed; }

// Takes the capability list that a server may attach to a tagged OK, for instance after login, and
// replaces the stored one. This spares a separate CAPABILITY command. Without such a code the
// stored list stays as it is.
void Session::note_completion(const StatusResponse& done)
{
    if (done.status != Status::Ok || !done.code || !equals_ignore_case(done.code->name, "CAPABILITY"))
        return;
    std::vector<std::string> names;
    std::string_view rest = done.code->args;
    while (!rest.empty()) {
        const auto space = rest.find(' ');
        // Position 0 means a doubled or leading space, which would give an empty name. With no
        // space left, `substr` takes the rest as the last name.
        if (space != 0)
            names.emplace_back(rest.substr(0, space));
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    }
    m_capabilities = std::move(names);
}

namespace {

// Whether a FETCH item list asks for FLAGS, itself or through a macro; names inside a section
// ("BODY[HEADER.FIELDS (FLAGS)]") are header names, not items.
bool asks_for_flags(std::string_view items)
{
    int depth = 0;
    std::size_t start = 0;
    // Runs one step past the end with an imagined space, so that a last word without a delimiter
    // is tested too: for "FLAGS" the match comes at i = 5.
    for (std::size_t i = 0; i <= items.size(); ++i) {
        const char c = i < items.size() ? items[i] : ' ';
        if (c == '[' || c == ']') {
            depth += c == '[' ? 1 : -1;
            // Drops the word before the bracket: in "BODY[TEXT]" neither part is compared.
            start = i + 1;
            continue;
        }
        if (c != ' ' && c != '(' && c != ')')
            continue;
        const auto word = items.substr(start, i - start);
        start = i + 1;
        if (depth == 0
            && (equals_ignore_case(word, "FLAGS") || equals_ignore_case(word, "ALL") || equals_ignore_case(word, "FAST")
                || equals_ignore_case(word, "FULL")))
            return true;
    }
    return false;
}

} // namespace

// Tells which untagged data the command will cause by itself, so that `note_change` does not take
// it for someone else's change. Commands not listed here expect none.
Session::OwnData Session::own_data(const Command& command)
{
    // Gives an empty word for a missing argument or one that is not an Atom. A FETCH item list
    // must therefore be passed as one Atom to be recognised.
    const auto word = [&command](std::size_t i) -> std::string_view {
        if (i >= command.args.size())
            return {};
        auto* atom = std::get_if<Atom>(&command.args[i]);
        return atom ? std::string_view(atom->text) : std::string_view();
    };
    // "UID" shifts everything by one: the items are argument 2 in FETCH set items, and argument 3
    // in UID FETCH set items.
    const std::size_t verb = equals_ignore_case(word(0), "UID") ? 1 : 0;
    const auto name = word(verb);
    if (equals_ignore_case(name, "SELECT") || equals_ignore_case(name, "EXAMINE"))
        return OwnData::Selection;
    if (equals_ignore_case(name, "FETCH"))
        return asks_for_flags(word(verb + 2)) ? OwnData::FetchReplies : OwnData::FetchItems;
    // The server answers STORE with FETCH responses carrying the new flags.
    if (equals_ignore_case(name, "STORE"))
        return OwnData::FetchReplies;
    if (equals_ignore_case(name, "EXPUNGE") || equals_ignore_case(name, "MOVE"))
        return OwnData::Expunges;
    return OwnData::None;
}

// Decides whether a response reports a change the running command did not cause, and marks the
// selected mailbox if so. Outside `run_into`, as during IDLE, `m_own` is None, so EXISTS, EXPUNGE,
// FETCH, RECENT and VANISHED all count. The result matters to `idle_wait`; the other callers rely
// on the mark.
bool Session::note_change(const Response& response)
{
    bool change = false;
    if (std::holds_alternative<ExistsData>(response)) {
        // Counts under any command except a SELECT or EXAMINE, which is handled below.
        change = true;
    } else if (std::holds_alternative<ExpungeData>(response)) {
        change = m_own != OwnData::Expunges;
    } else if (auto* fetch = std::get_if<FetchData>(&response)) {
        // A FETCH that did not ask for FLAGS gets them only because they changed.
        change = m_own == OwnData::FetchItems ? fetch->flags.has_value() : m_own != OwnData::FetchReplies;
    } else if (auto* other = std::get_if<OtherData>(&response)) {
        change = other->keyword == "RECENT" || (other->keyword == "VANISHED" && m_own != OwnData::Expunges);
    }
    // A SELECT's data is the new state of the mailbox, compared as a whole in `select`.
    if (m_own == OwnData::Selection)
        change = false;
    if (change)
        selected_mark() = true;
    return change;
}

// Convenience over `fetch_each` that holds all replies in memory; on failure the partial result is
// dropped.
Awaitable<ClientResult<std::vector<FetchData>>> Session::fetch(std::string_view set, std::string_view items, bool by_uid)
{
    std::vector<FetchData> out;
    const std::function<void(FetchData&&)> keep = [&out](FetchData&& data) { out.push_back(std::move(data)); };
    QM_CO_TRY_VOID(co_await fetch_each(set, items, by_uid, keep));
    co_return out;
}

// Passes each FETCH reply to `keep` as it arrives, so `keep` may already have seen some when the
// command fails. Other responses are ignored here, after `note_change` has seen them.
Awaitable<ClientResult<void>> Session::fetch_each(
    std::string_view set, std::string_view items, bool by_uid, const std::function<void(FetchData&&)>& keep)
{
    Command command;
    if (by_uid)
        command.args.push_back(Atom {"UID"});
    command.args.push_back(Atom {"FETCH"});
    command.args.push_back(Atom {std::string(set)});
    command.args.push_back(Atom {std::string(items)});
    // Replies are taken as they arrive: a large folder's would otherwise be held twice.
    const Sink sink = [&keep](Response&& response) {
        if (auto* data = std::get_if<FetchData>(&response))
            keep(std::move(*data));
    };
    co_return co_await run_into(command, sink);
}

// Reports the UID and flags of each message in `set`. Skipping `note_change` for quick lines loses
// nothing: the item list asks for FLAGS, so `own_data` gives FetchReplies and these replies would
// not set the mark.
Awaitable<ClientResult<void>> Session::fetch_flags(
    std::string_view set, bool by_uid, const std::function<void(const FlagReply&)>& keep)
{
    Command command;
    if (by_uid)
        command.args.push_back(Atom {"UID"});
    command.args.push_back(Atom {"FETCH"});
    command.args.push_back(Atom {std::string(set)});
    command.args.push_back(Atom {"(UID FLAGS)"});
    // The usual reply line is read straight into its FlagReply; any other goes through the full
    // parser, with the same result.
    const QuickSink quick = [&keep](std::string_view framed) {
        auto reply = quick_flag_reply(framed);
        if (reply)
            keep(*reply);
        // False sends the line on to the parser and then to `sink`, so each reply reaches `keep`
        // by one route only.
        return reply.has_value();
    };
    const Sink sink = [&keep](Response&& response) {
        if (auto* data = std::get_if<FetchData>(&response))
            keep(flag_reply(*data));
    };
    co_return co_await run_into(command, sink, &quick);
}

// `change` is sent as one argument holding both the action and the flags, for example "+FLAGS
// (\Seen)".
Awaitable<ClientResult<void>> Session::uid_store(std::string_view set, std::string_view change)
{
    Command command {{Atom {"UID"}, Atom {"STORE"}, Atom {std::string(set)}, Atom {std::string(change)}}};

    QM_CO_TRY_VOID(co_await run(command));
    co_return ClientResult<void> {};
}

// Asks the server and replaces the stored list, joining the names if several CAPABILITY lines
// arrive. With none, the stored list is empty, which differs from not yet known.
Awaitable<ClientResult<std::vector<std::string>>> Session::capability()
{
    Command command {{Atom {"CAPABILITY"}}};

    QM_CO_TRY(auto responses, co_await run(command));
    std::vector<std::string> out;
    for (auto& response : responses)
        if (auto* data = std::get_if<CapabilityData>(&response))
            out.insert(out.end(), data->capabilities.begin(), data->capabilities.end());
    m_capabilities = out;
    co_return out;
}

// The EXPUNGE responses this causes are its own and do not mark the mailbox; an EXISTS arriving
// meanwhile does.
Awaitable<ClientResult<void>> Session::expunge()
{
    Command command {{Atom {"EXPUNGE"}}};

    QM_CO_TRY_VOID(co_await run(command));
    co_return ClientResult<void> {};
}

Awaitable<ClientResult<void>> Session::uid_expunge(std::string_view set)
{
    Command command {{Atom {"UID"}, Atom {"EXPUNGE"}, Atom {std::string(set)}}};

    QM_CO_TRY_VOID(co_await run(command));
    co_return ClientResult<void> {};
}

// MOVE takes the messages out of the selected mailbox, so its EXPUNGE or VANISHED responses count
// as expected.
Awaitable<ClientResult<void>> Session::uid_move(std::string_view set, std::string_view mailbox)
{
    Command command {{Atom {"UID"}, Atom {"MOVE"}, Atom {std::string(set)}, Quoted {std::string(mailbox)}}};

    QM_CO_TRY_VOID(co_await run(command));
    co_return ClientResult<void> {};
}

// COPY expects no data of its own: when the target is the selected mailbox, the resulting EXISTS
// marks it as changed.
Awaitable<ClientResult<void>> Session::uid_copy(std::string_view set, std::string_view mailbox)
{
    Command command {{Atom {"UID"}, Atom {"COPY"}, Atom {std::string(set)}, Quoted {std::string(mailbox)}}};

    QM_CO_TRY_VOID(co_await run(command));
    co_return ClientResult<void> {};
}

Awaitable<ClientResult<std::vector<ListData>>> Session::list(std::string_view reference, std::string_view pattern)
{
    Command command {{Atom {"LIST"}, Quoted {std::string(reference)}, Atom {std::string(pattern)}}};

    QM_CO_TRY(auto responses, co_await run(command));
    std::vector<ListData> out;
    for (auto& response : responses)
        if (auto* data = std::get_if<ListData>(&response))
            out.push_back(std::move(*data));
    co_return out;
}

// Returns a default NamespaceData if the server sends none; if it sends several, the last one
// wins.
Awaitable<ClientResult<NamespaceData>> Session::namespaces()
{
    Command command {{Atom {"NAMESPACE"}}};

    QM_CO_TRY(auto responses, co_await run(command));
    NamespaceData out;
    for (auto& response : responses)
        if (auto* data = std::get_if<NamespaceData>(&response))
            out = std::move(*data);
    co_return out;
}

// The untagged BYE that precedes the completion has no tag, so it is treated as ordinary data and
// the wait goes on to the tagged OK.
Awaitable<ClientResult<void>> Session::logout()
{
    Command command {{Atom {"LOGOUT"}}};

    QM_CO_TRY_VOID(co_await run(command));
    co_return ClientResult<void> {};
}

// Turns on CONDSTORE at most once per session and remembers the answer. `m_mod_sequences` is empty
// while undecided, then true or false.
Awaitable<ClientResult<bool>> Session::enable_mod_sequences()
{
    if (m_mod_sequences)
        co_return *m_mod_sequences;
    // Not remembered: the capabilities may simply not be known yet, and a later call can still
    // succeed.
    if (!m_capabilities || !has_capability(*m_capabilities, "CONDSTORE"))
        co_return false;
    Command command {{Atom {"ENABLE"}, Atom {"CONDSTORE"}}};
    auto enabled = co_await run(command);
    if (!enabled) {
        // A refusal is a lasting answer and is stored as false. Other failures say nothing about
        // support, so they are returned and the question stays open.
        if (enabled.error().kind == ClientError::Kind::No || enabled.error().kind == ClientError::Kind::Bad) {
            m_mod_sequences = false;
            co_return false;
        }
        co_return std::unexpected(std::move(enabled).error());
    }
    m_mod_sequences = true;
    co_return true;
}

// Returns once the server's continuation shows that IDLE is running. Only then is the tag stored,
// so after a failure `idle_wait` refuses to run.
Awaitable<ClientResult<void>> Session::idle_start()
{
    auto tag = next_tag();
    QM_CO_TRY(auto encoded, encode_command(tag, Command {{Atom {"IDLE"}}}));
    QM_CO_TRY_VOID(co_await send(encoded.chunks.front(), encoded.trace));
    // A change the server reports before its continuation sets the mark, which ends the wait that
    // follows at once.
    for (;;) {
        QM_CO_TRY(auto response, co_await read());
        if (std::holds_alternative<Continuation>(response)) {
            m_idle_tag = tag;
            m_idle_ended_by_server = false;
            co_return ClientResult<void> {};
        }
        note_change(response);
        if (auto* status = std::get_if<StatusResponse>(&response); status && status->tag) {
            QM_CO_TRY_VOID(completion_result(*status));
            co_return std::unexpected(ClientError::parse("IDLE completed before it started"));
        }
    }
}

// Sleeps on a timer that never expires by itself; it ends when `interrupt` cancels it or when the
// read beside it in `idle_wait` finishes first.
Awaitable<IdleEvent> Session::wait_for_interrupt(std::shared_ptr<IdleInterrupt::State> state)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    {
        // Testing the flag and registering the timer under one lock leaves no gap in which an
        // interrupt could go unnoticed.
        std::lock_guard lock(state->mutex);
        if (state->fired)
            co_return IdleEvent::Interrupted;
        state->timer = &timer;
        state->executor = co_await asio::this_coro::executor;
    }
    // Declared after `timer` and so destroyed before it: the pointer is cleared, also on an
    // exception, while the timer still exists.
    struct Unregister {
        IdleInterrupt::State* state;
        ~Unregister()
        {
            std::lock_guard lock(state->mutex);
            state->timer = nullptr;
        }
    } unregister {state.get()};
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return IdleEvent::Interrupted;
}

// Waits for a change, an interrupt or the limit, whichever comes first. After a timeout, an
// interrupt or untagged data IDLE is still running, so the caller may wait again or call
// `idle_done`.
Awaitable<ClientResult<IdleEvent>> Session::idle_wait(Duration limit, IdleInterrupt interrupt)
{
    if (!m_idle_tag)
        co_return std::unexpected(ClientError::parse("IDLE is not running"));
    // A change seen earlier (by an earlier command or before the continuation) is not announced
    // again: waiting for another would leave it unsynchronised.
    if (selected_mark())
        co_return IdleEvent::NewData;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Keep-alive lines do not extend the limit: with 60 s and a line after 20 s, the next read
        // gets 40 s.
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= Duration::zero())
            co_return IdleEvent::TimedOut;
        // Runs both and cancels the loser; index 0 is the read, index 1 the interrupt.
        auto result = co_await (read_within(left, false) || wait_for_interrupt(interrupt.m_state));
        // Must come before the result is looked at: the timer wait swallows its error, so a
        // cancelled task would otherwise look like an interrupt.
        co_await net::throw_if_cancelled();
        if (result.index() == 1)
            co_return IdleEvent::Interrupted;
        QM_CO_TRY(auto response, std::move(std::get<0>(result)));
        if (!response)
            co_return IdleEvent::TimedOut;
        if (auto* status = std::get_if<StatusResponse>(&*response); status && status->tag) {
            // The server ended IDLE itself; DONE must not follow.
            if (*status->tag != *m_idle_tag)
                co_return std::unexpected(ClientError::parse("completion for unknown tag " + *status->tag));
            // Cleared before the status is examined, so that after a NO or BAD no DONE can be sent
            // either.
            m_idle_tag.reset();
            QM_CO_TRY_VOID(completion_result(*status));
            // Lets the caller's usual `idle_done` succeed without sending anything.
            m_idle_ended_by_server = true;
            co_return IdleEvent::NewData;
        }
        if (note_change(*response))
            co_return IdleEvent::NewData;
        // Keep-alive lines ("* OK Still here") and other data: go on waiting.
    }
}

// Ends IDLE and reads up to its completion, leaving the connection ready for the next command.
Awaitable<ClientResult<void>> Session::idle_done()
{
    if (m_idle_ended_by_server) {
        m_idle_ended_by_server = false;
        co_return ClientResult<void> {};
    }
    if (!m_idle_tag)
        co_return std::unexpected(ClientError::parse("IDLE is not running"));
    // The tag is taken out before sending, so IDLE counts as over even if the write fails.
    auto tag = *std::exchange(m_idle_tag, std::nullopt);
    QM_CO_TRY_VOID(co_await send("DONE\r\n", "DONE"));
    // Contents are dropped, but `finish` still passes each response to `note_change`: a change
    // that crosses with DONE sets the mark and ends the next wait at once.
    const Sink drop = [](Response&&) {};
    co_return co_await finish(std::move(tag), drop);
}

} // namespace qm::imap
