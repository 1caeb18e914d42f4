// test_pki_server DIR: the tests' PKI (test_ca.h) on 127.0.0.1 for a benchmark of the long-term
// validation data. Writes the signer's certificate (DIR/signer.der) and key (DIR/signer.pk8,
// PKCS #8) for a token, prints the server's base URL on one line, serves until its standard
// input ends, then prints one JSON line with the requests it answered.
#include "test_ca.h"
#include "test_pki.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: test_pki_server DIR\n");
        return 2;
    }
    try {
        const std::filesystem::path dir = argv[1];
        std::filesystem::create_directories(dir);
        testsupport::TestCa ca;
        ca.add_standard_chain();
        testsupport::write_file(dir / "signer.der", ca.der("signer"));
        testsupport::write_file(dir / "signer.pk8", ca.key_der("signer"));
        std::printf("%s\n", ca.url("").c_str());
        std::fflush(stdout);
        for (std::string line; std::getline(std::cin, line);) {
        }
        std::printf("{\"requests\":%d,\"certs\":%d,\"ocsp\":%d,\"crl\":%d}\n",
                    ca.server().total_requests(), ca.server().requests("/certs/"),
                    ca.server().requests("/ocsp/"), ca.server().requests("/crl/"));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "test_pki_server: %s\n", e.what());
        return 1;
    }
    return 0;
}
