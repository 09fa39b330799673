#pragma once

#include <string>
#include <vector>

namespace qm::test {

// A certificate authority made for one test run and a server certificate it signed.
struct TestPki {
    std::string ca_file; // PEM file of the CA certificate, for SSL_CERT_FILE
    std::string cert_pem; // server certificate
    std::string key_pem; // server private key
};

// Writes the CA file into `dir`. The server certificate names `dns_names` as subjectAltName;
// names that are IPv4 or IPv6 addresses become IP entries.
TestPki make_test_pki(const std::string& dir, const std::vector<std::string>& dns_names);

} // namespace qm::test
