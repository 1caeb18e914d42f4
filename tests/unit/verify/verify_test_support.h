#pragma once

// What the checker's tests share: the moment they check at, the tests' PKI and signer, a one-page
// invoice, a signature's report as text, and checked(), which checks a PDF and, where the readers
// run, compares each signature's integrity with what pdfsig and mutool say of the same file.
#include "dsc_core/verify.h"
#include "verify_fixtures.h"

#include <string>
#include <vector>

namespace verifytest {

inline const UtcTime kNow = utc(2026, 6, 1);

const Pki& pki();

// "Asha Rao" of "Rao Traders", a leaf of the tests' CA.
const Cert& signer();

Bytes invoice();

// Every line of `s`'s report, one a line.
std::string all_text(const dsc::verify::SignatureReport& s);

// Checks `pdf` at kNow with `anchors` and, where the readers run and `cross_check` is set, that
// they agree on every signature's integrity (a disagreement fails the test).
dsc::verify::Report checked(const Bytes& pdf,
                            const std::vector<Bytes>& anchors = {Pki::get().root.der},
                            bool cross_check = true);

} // namespace verifytest
