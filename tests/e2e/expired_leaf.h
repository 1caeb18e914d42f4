#pragma once

// A certificate outside its validity made with the openssl command line, for the SoftHSM2
// tests: OpenSSL 3.0's `x509` and `req` take only -days, while `openssl ca` takes -startdate and
// -enddate, so a small CA of its own issues the leaf. POSIX only (a shell runs the tool).
#include "pdf_test_support.h"
#include "test_pki.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

namespace e2e {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// Runs an openssl command in `dir`; fails the test with its output when it fails.
inline void openssl(const fs::path& dir, const std::string& args) {
    const auto result = pdftest::run("cd '" + dir.string() + "' && openssl " + args);
    ASSERT_EQ(result.status, 0) << "openssl " << args << "\n" << result.output;
}

// A CA ("Old Issuing CA", CA:TRUE) and a leaf for `cn` it issued, valid from 2020-01-01
// 00:00:00 to 2021-12-31 23:59:59 UTC with digitalSignature and nonRepudiation, made in `dir`
// (which must exist). Answers the leaf (certificate and PKCS #8 key, DER) and the CA
// certificate in DER; fails the test (call it under ASSERT_NO_FATAL_FAILURE) when openssl
// fails.
inline void make_expired_leaf(const fs::path& dir, const std::string& cn, testsupport::Leaf& leaf,
                              Bytes& ca_der) {
    std::ofstream(dir / "ca.cnf") << "[ca]\n"
                                     "default_ca = old_ca\n"
                                     "[old_ca]\n"
                                     "database = index.txt\n"
                                     "new_certs_dir = .\n"
                                     "serial = serial\n"
                                     "default_md = sha256\n"
                                     "policy = any\n"
                                     "unique_subject = no\n"
                                     "x509_extensions = leaf\n"
                                     "[any]\n"
                                     "commonName = supplied\n"
                                     "[leaf]\n"
                                     "basicConstraints = CA:FALSE\n"
                                     "keyUsage = critical, digitalSignature, nonRepudiation\n"
                                     "[v3_ca]\n"
                                     "basicConstraints = critical, CA:TRUE\n"
                                     "keyUsage = critical, keyCertSign, cRLSign\n";
    std::ofstream(dir / "index.txt");
    std::ofstream(dir / "serial") << "1000\n";
    openssl(dir, "req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 "
                 "-subj '/CN=Old Issuing CA' -config ca.cnf -extensions v3_ca");
    openssl(dir, "req -new -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj '/CN=" +
                     cn + "' -config ca.cnf");
    openssl(dir, "ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in leaf.csr -out "
                 "leaf.pem -notext -startdate 20200101000000Z -enddate 20211231235959Z");
    openssl(dir, "x509 -in leaf.pem -outform DER -out leaf.der");
    openssl(dir, "x509 -in ca.pem -outform DER -out ca.der");
    openssl(dir, "pkcs8 -topk8 -nocrypt -in leaf.key -outform DER -out leaf.p8");
    leaf.cert_der = testsupport::read_file(dir / "leaf.der");
    leaf.key_der = testsupport::read_file(dir / "leaf.p8");
    ca_der = testsupport::read_file(dir / "ca.der");
}

} // namespace e2e
