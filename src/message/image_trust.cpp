/*
 * Loads, changes and saves the two trust lists as one JSON file. A change reads the file, edits
 * one set in memory and writes both back, so the caller gets the new lists after a successful
 * write and an error otherwise. Parsing and printing work on text alone and touch no file. The
 * functions share no state in memory; the file is what connects one call to the next.
 */
#include "message/image_trust.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/json/decode.hpp"
#include "core/json/encode.hpp"
#include "core/text.hpp"
#include "settings/accounts.hpp"

namespace qm::message {
namespace {

constexpr std::string_view kFileName = "image_trust.json";

nlohmann::ordered_json list_json(const std::set<std::string>& values)
{
    // Made an array explicitly, so that an empty set prints as "[]" and not as null.
    auto out = nlohmann::ordered_json::array();
    for (const auto& value : values)
        out.push_back(value);
    return out;
}

} // namespace

json::Decoded<ImageTrust> parse_image_trust(std::string_view text)
{
    auto value = json::parse(text);
    if (!value)
        return std::unexpected(value.error());
    ImageTrust trust;
    // `field` is the index in this list of names: 0 for senders, 1 for domains.
    auto walked = json::visit_fields(*value, "struct ImageTrust", {"senders", "domains"},
        [&](std::size_t field, const json::Value& member) -> json::Decoded<void> {
            return json::assign(json::as_string_set(member), field == 0 ? trust.senders : trust.domains);
        });
    if (!walked)
        return std::unexpected(walked.error());
    return trust;
}

nlohmann::ordered_json image_trust_json(const ImageTrust& trust)
{
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["senders"] = list_json(trust.senders);
    out["domains"] = list_json(trust.domains);
    return out;
}

std::string image_trust_file_text(const ImageTrust& trust) { return json::dump_pretty(image_trust_json(trust)); }

Result<ImageTrust> load_image_trust()
{
    QM_TRY(auto path, settings::app_config_file(kFileName));
    struct stat info {};
    // A failing stat counts as no file yet, so a first run starts with empty lists and no error.
    if (::stat(path.c_str(), &info) != 0)
        return ImageTrust {};
    QM_TRY(auto text, read_text_file(path));
    auto trust = parse_image_trust(text);
    if (!trust)
        return std::unexpected(AppError::other(path.string() + ": " + trust.error().text()));
    return std::move(*trust);
}

Result<ImageTrust> change_image_trust(std::string_view kind, std::string_view value, bool trusted)
{
    QM_TRY(auto trust, load_image_trust());
    if (kind != "sender" && kind != "domain")
        return std::unexpected(AppError::other("unknown trust kind: " + std::string(kind)));
    auto& set = kind == "sender" ? trust.senders : trust.domains;
    std::string normal = lower_case(trim_white_space(value));
    if (trusted)
        set.insert(std::move(normal));
    else
        set.erase(normal);
    QM_TRY(auto path, settings::app_config_file(kFileName));
    QM_TRY_VOID(qm::create_directories(path.parent_path()));
    // Replaced in one step: a torn file would block every later change until removed by hand.
    QM_TRY_VOID(write_file_atomic(path, image_trust_file_text(trust)));
    return trust;
}

} // namespace qm::message
