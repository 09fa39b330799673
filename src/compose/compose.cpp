/*
 * Turns a draft into a finished outgoing message. compose_message checks the sender and parses the
 * three recipient fields, stopping at the first failure before random bytes are drawn or any MIME
 * is built. It then fills an OutgoingMessage, gives it a fresh Message-ID from new_message_id and
 * hands it to build_message. A build failure comes back through message_build_error as an
 * AppError. Nothing is kept between calls.
 */
#include "compose/compose.hpp"

#include <array>
#include <climits>
#include <optional>

#include <openssl/rand.h>
#include <unistd.h>

#include "core/text.hpp"

namespace qm::compose {
namespace {

constexpr std::string_view kAlphanumerics = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Appends `count` random letters and digits; false when the system's random source fails.
bool append_random_alphanumerics(std::string& out, std::size_t count)
{
    // From here `count` is the target length of the whole string, so text already in `out` is
    // kept.
    count += out.size();
    // Bytes of 248 and above are drawn again, so that each of the 62 characters is equally likely.
    constexpr unsigned kAccept = 256 / kAlphanumerics.size() * kAlphanumerics.size();
    // On average 62 of 64 bytes are accepted (248 values of 256), so one draw nearly always covers
    // the 36 characters of a Message-ID; otherwise the loop draws again.
    std::array<unsigned char, 64> pool {};
    while (out.size() < count) {
        if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1)
            return false;
        for (unsigned char byte : pool)
            if (byte < kAccept && out.size() < count)
                out += kAlphanumerics[byte % kAlphanumerics.size()];
    }
    return true;
}

bool is_dot_atom_text(std::string_view text)
{
    // With the ends and ".." ruled out here, the loop may accept a dot wherever it meets one:
    // "mail.example" passes, "mail..example" does not.
    if (text.empty() || text.front() == '.' || text.back() == '.' || text.find("..") != std::string_view::npos)
        return false;
    for (char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.'
            || std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
        if (!ok)
            return false;
    }
    return true;
}

} // namespace

std::vector<std::string> format_reference_ids(const std::vector<std::string>& ids)
{
    std::vector<std::string> out;
    out.reserve(ids.size());
    for (const auto& id : ids)
        out.push_back("<" + id + ">");
    return out;
}

AppError message_build_error(const BuildError& error) { return AppError::other("Could not build message: " + error.description); }

std::string message_id_host(std::string_view host_name) { return is_dot_atom_text(host_name) ? std::string(host_name) : "localhost"; }

std::optional<std::string> new_message_id()
{
    // Zeroed, and one byte larger than the length given to gethostname, so a truncated name still
    // ends in NUL.
    char host[HOST_NAME_MAX + 1] = {};
    // Stays empty when gethostname fails; message_id_host then gives "localhost", so a missing
    // host name does not stop the message.
    std::string_view name;
    if (::gethostname(host, sizeof host - 1) == 0)
        name = host;
    std::string id;
    if (!append_random_alphanumerics(id, 36))
        return std::nullopt;
    id += '@';
    id += message_id_host(name);
    return id;
}

Result<ComposedMessage> compose_message(const settings::AccountConfig& account, const Draft& draft,
    const std::vector<attachments::Attachment>& attachments, std::chrono::system_clock::time_point now)
{
    if (!is_valid_address(account.email))
        return std::unexpected(AppError::other("Your own address is invalid: " + account.email));
    OutgoingMessage message;
    message.from.address = account.email;
    if (auto name = trim_white_space(account.display_name); !name.empty())
        message.from.name = std::string(name);
    QM_TRY(message.to, parse_recipients(draft.to));
    QM_TRY(message.cc, parse_recipients(draft.cc));
    QM_TRY(message.bcc, parse_recipients(draft.bcc));
    // A field of blanks and separators, such as " , ; ", parses without error to an empty list and
    // is caught here.
    if (message.to.empty() && message.cc.empty() && message.bcc.empty())
        return std::unexpected(AppError::other("Add at least one recipient."));
    message.subject = std::string(trim_white_space(draft.subject));
    message.date = now;
    auto message_id = new_message_id();
    if (!message_id)
        return std::unexpected(message_build_error({"the system gave no random bytes for the Message-ID"}));
    message.message_id = std::move(*message_id);
    message.in_reply_to = draft.in_reply_to;
    // build_message drops references without angle brackets, so they are added here; it wraps
    // in_reply_to itself, which is therefore passed bare.
    message.references = format_reference_ids(draft.references);
    message.body = draft.body;
    message.attachments = attachments;

    auto built = build_message(message);
    if (!built)
        return std::unexpected(message_build_error(built.error()));
    return std::move(*built);
}

} // namespace qm::compose
