/*
 * Looks up a domain's mail exchangers by a DNS query over HTTPS and returns their host names, best
 * first. The JSON answer is decoded strictly into records, which are then filtered leniently into
 * MX entries and sorted. A failed request or status is reported as a network error, whereas an
 * answer that cannot be decoded gives an empty list. Callers thus cannot tell an unreadable answer
 * from a domain without exchangers.
 */
#include "autoconfig/mx.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "autoconfig/domain.hpp"
#include "core/json/decode.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "http/form.hpp"
#include "http/status.hpp"

namespace qm::autoconfig {
namespace {

// The DNS record type number of MX.
constexpr std::uint16_t kMxType = 15;
// The highest 16-bit value, so an entry with an unreadable preference is kept but sorts behind
// lower ones.
constexpr std::uint16_t kUnreadablePreference = 65535;
// Far above any DNS message in JSON; a larger body is not read at all.
constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;

struct Record {
    std::string data;
    std::uint16_t type = 0;
};

struct MxEntry {
    std::uint16_t preference;
    std::string host;
};

json::Decoded<Record> decode_record(const json::Value& value)
{
    Record record;
    // The flags tell an absent field from one that holds an empty string or 0, which the record's
    // defaults could not.
    bool has_data = false;
    bool has_type = false;
    auto visited = json::visit_fields(value, "struct Record", {"data", "type"},
        [&](std::size_t field, const json::Value& member) -> json::Decoded<void> {
            // The index follows the order of the name list above: 0 is "data", 1 is "type". The
            // two must be changed together.
            if (field == 0) {
                has_data = true;
                return json::assign(json::as_string(member), record.data);
            }
            has_type = true;
            return json::assign(json::as_u16(member), record.type);
        });
    if (!visited)
        return std::unexpected(std::move(visited).error());
    if (!has_data)
        return std::unexpected(json::missing_field("data", value));
    if (!has_type)
        return std::unexpected(json::missing_field("type", value));
    return record;
}

json::Decoded<std::vector<Record>> decode_response(std::string_view text)
{
    auto parsed = json::parse(text);
    if (!parsed)
        return std::unexpected(std::move(parsed).error());
    std::vector<Record> records;
    auto visited = json::visit_fields(*parsed, "struct Response", {"Answer"},
        [&](std::size_t, const json::Value& answer) -> json::Decoded<void> {
            if (!answer.is_array())
                return std::unexpected(json::invalid_type(answer, "a sequence"));
            // One malformed record fails the whole answer, including the records already read.
            for (const auto& item : answer.items) {
                auto record = decode_record(item);
                if (!record)
                    return std::unexpected(std::move(record).error());
                records.push_back(std::move(*record));
            }
            return {};
        });
    // No check that "Answer" was present, unlike the fields of a record: without it no records are
    // collected.
    if (!visited)
        return std::unexpected(std::move(visited).error());
    return records;
}

std::optional<MxEntry> mx_entry(const Record& record)
{
    // An answer can also carry other record types, such as the CNAME records that led to the
    // result; they are skipped.
    if (record.type != kMxType)
        return std::nullopt;
    // The data holds the preference, a blank and the host: "10 MX1.Example.com." gives preference
    // 10 and host "mx1.example.com". Data without a blank is skipped.
    std::size_t blank = record.data.find(' ');
    if (blank == std::string::npos)
        return std::nullopt;
    std::string_view host = trim_white_space(std::string_view(record.data).substr(blank + 1));
    while (!host.empty() && host.back() == '.')
        host.remove_suffix(1);
    // "0 .", the standard way to say that a domain takes no mail, ends here because nothing is
    // left once the dot is removed.
    if (host.empty())
        return std::nullopt;
    auto preference = read_u16_decimal(std::string_view(record.data).substr(0, blank));
    return MxEntry {preference.value_or(kUnreadablePreference), ascii_lower(host)};
}

} // namespace

std::vector<std::string> read_mx_answer(std::string_view text)
{
    auto records = decode_response(text);
    if (!records)
        return {};
    std::vector<MxEntry> entries;
    for (const auto& record : *records) {
        if (auto entry = mx_entry(record))
            entries.push_back(std::move(*entry));
    }
    // A lower preference comes first and equal ones are ordered by host name, so the result does
    // not depend on the order of the answer. Entries "20 b", "10 z" and "10 a" give a, z, b.
    // Duplicates are kept.
    std::ranges::stable_sort(entries, [](const MxEntry& a, const MxEntry& b) {
        if (a.preference != b.preference)
            return a.preference < b.preference;
        return a.host < b.host;
    });
    std::vector<std::string> hosts;
    hosts.reserve(entries.size());
    for (auto& entry : entries)
        hosts.push_back(std::move(entry.host));
    return hosts;
}

async::Awaitable<Result<std::vector<std::string>>> lookup_mx(DiscoveryHttp& discovery, std::string domain_argument)
{
    // The domain is checked before a client is built, so bad input fails without any request.
    QM_CO_TRY(auto domain, normalize_domain(domain_argument));
    QM_CO_TRY(auto client, discovery.discovery_http_client());
    http::Request request {
        .url = discovery.endpoints().doh_url + "?" + http::form_urlencode({{"name", domain}, {"type", "MX"}}),
        .headers = {{"Accept", "application/dns-json"}},
        .max_body_bytes = kMaxAnswerBytes,
    };
    auto response = co_await client.send(std::move(request));
    if (!response)
        co_return std::unexpected(AppError::network(response.error().text));
    if (response->status < 200 || response->status > 299)
        co_return std::unexpected(AppError::network("DNS lookup failed: " + http::status_text(response->status)));
    // Ill-formed bytes are replaced before parsing, so the JSON parser gets valid UTF-8.
    co_return read_mx_answer(repair_utf8(response->body));
}

} // namespace qm::autoconfig
