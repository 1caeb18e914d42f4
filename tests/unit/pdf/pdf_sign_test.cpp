#include "pdf_test_support.h"

#include <gtest/gtest.h>

using namespace pdftest;

TEST(PdfSign, Classic) {
    const Bytes in = make_pdf({});
    const Bytes out = sign_once(in);
    temp_file("keep.pdf", out);
    expect_valid_signed(in, out, 1);
}
