// Arbitrary bytes as an autoconfiguration document and as a DNS-over-HTTPS answer. Whatever they
// hold, proposed settings have readable host names and answered MX hosts are non-empty.

#include "autoconfig/document.hpp"
#include "autoconfig/mx.hpp"
#include "core/utf8.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view bytes = qm::fuzz::bytes_of(data, size);

    if (auto settings = qm::autoconfig::read_autoconfig_document(bytes, "example.com")) {
        qm::fuzz::check(!settings->imap_host.empty() && !settings->smtp_host.empty(), "settings name their hosts");
        qm::fuzz::check(settings->imap_host.find('%') == std::string::npos
                && settings->smtp_host.find('%') == std::string::npos,
            "no placeholder left in a host");
        qm::fuzz::check(qm::is_valid_utf8(settings->imap_host) && qm::is_valid_utf8(settings->smtp_host), "hosts are UTF-8");
        (void)qm::autoconfig::server_settings_json(settings).dump();
    }

    for (const auto& host : qm::autoconfig::read_mx_answer(bytes)) {
        qm::fuzz::check(!host.empty() && host.back() != '.', "MX hosts are non-empty, without a final dot");
    }
    return 0;
}
