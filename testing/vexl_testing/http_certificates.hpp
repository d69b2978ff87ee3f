#pragma once
// A throwaway certificate authority and a server certificate signed by it,
// made in memory when a test needs TLS; nothing is read from or written to disk.

#include <string>
#include <vector>

namespace vexl_testing {

struct TestCertificates {
  std::string ca_pem = {};           // the authority's certificate, for the client to trust
  std::string certificate_pem = {};  // the server's certificate
  std::string private_key_pem = {};  // the server's key
};

// `hosts` become the certificate's subject alternative names: entries that
// parse as IP addresses as IP names, the rest as DNS names. Valid from an
// hour ago for one day; P-256 keys, SHA-256 signatures.
TestCertificates make_test_certificates(const std::vector<std::string>& hosts);

}  // namespace vexl_testing
