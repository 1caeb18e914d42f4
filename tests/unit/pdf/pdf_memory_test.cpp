// Compressed-stream bombs (a few megabytes of input that inflate to gigabytes) and a 300 MB
// invoice bundle. Each is signed from its file in a child process as the program signs it
// (mapped, signed, written beside it; pdf_memory_child.h), and the child's peak memory is read
// back: it must stay within the input's size plus 64 MiB, refusing an object stream too large to
// be sane and never inflating a stream it does not change. Every bomb is made here with zlib,
// small on disk.
#include "pdf_memory_child.h"
#include "pdf_test_support.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <zlib.h>

using namespace pdftest;
using namespace pdfmemory;

namespace {

namespace fs = std::filesystem;

// A zlib stream of `prefix` followed by `zeros` NUL bytes (a multiple of 1 MiB), made without
// ever holding the zeros: one compressed block of a MiB of zeros is repeated, which is valid
// because a full flush leaves no reference across it.
std::string zlib_with_zeros(const std::string& prefix, size_t zeros) {
    z_stream z{};
    EXPECT_EQ(deflateInit(&z, Z_BEST_COMPRESSION), Z_OK);
    std::string out;
    auto pump = [&](const unsigned char* data, size_t size, int flush) {
        std::string chunk;
        z.next_in = const_cast<unsigned char*>(data);
        z.avail_in = static_cast<uInt>(size);
        do {
            unsigned char buf[65536];
            z.next_out = buf;
            z.avail_out = sizeof buf;
            deflate(&z, flush);
            chunk.append(reinterpret_cast<char*>(buf), sizeof buf - z.avail_out);
        } while (z.avail_out == 0 || z.avail_in > 0);
        return chunk;
    };
    const std::string zero_mib(mib, '\0');
    const auto* zero_data = reinterpret_cast<const unsigned char*>(zero_mib.data());
    out += pump(reinterpret_cast<const unsigned char*>(prefix.data()), prefix.size(), Z_FULL_FLUSH);
    const std::string block = pump(zero_data, mib, Z_FULL_FLUSH);
    for (size_t i = 0; i < zeros / mib; ++i) {
        out += block;
    }
    out += pump(nullptr, 0, Z_FINISH);
    deflateEnd(&z);
    // The trailer holds the Adler-32 of what zlib saw; put in the one of the whole data.
    uLong adler = adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(prefix.data()),
                          static_cast<uInt>(prefix.size()));
    const uLong zero_adler = adler32(adler32(0, nullptr, 0), zero_data, static_cast<uInt>(mib));
    for (size_t i = 0; i < zeros / mib; ++i) {
        adler = adler32_combine(adler, zero_adler, static_cast<z_off_t>(mib));
    }
    for (int b = 0; b < 4; ++b) {
        out[out.size() - 4 + static_cast<size_t>(b)] =
            static_cast<char>((adler >> (8 * (3 - b))) & 0xff);
    }
    return out;
}

// One row of a cross-reference stream with /W [1 4 2].
void xref_row(std::string& rows, int type, size_t field2, size_t field3) {
    rows += static_cast<char>(type);
    for (int b = 3; b >= 0; --b) {
        rows += static_cast<char>((field2 >> (8 * b)) & 0xff);
    }
    rows += static_cast<char>((field3 >> 8) & 0xff);
    rows += static_cast<char>(field3 & 0xff);
}

// A one-page PDF with an xref stream: 1 catalog (in object stream 5), 2 page tree, 3 page,
// 4 content stream, 5 the object stream, 6 the xref stream. The catalog's object stream is
// followed by `objstm_zeros` NULs once inflated, the content stream by `content_zeros`; the
// object stream holds `extra_objects` more objects ("[0]"), and when `xref_zeros` is not 0 the
// xref stream is compressed with that many NULs after its rows (or without any, when
// `compress_xref`).
Bytes bomb_pdf(size_t objstm_zeros, size_t content_zeros, int extra_objects = 0,
               size_t xref_zeros = 0, bool compress_xref = false) {
    std::string out = "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n";
    size_t offsets[7] = {};
    auto object = [&](int num, const std::string& body) {
        offsets[num] = out.size();
        out += std::to_string(num) + " 0 obj\n" + body + "\nendobj\n";
    };
    auto flate_stream = [](const std::string& dict, const std::string& data) {
        return "<< " + dict + " /Filter /FlateDecode /Length " + std::to_string(data.size()) +
               " >>\nstream\n" + data + "\nendstream";
    };
    object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 595 842] >>");
    object(3, "<< /Type /Page /Parent 2 0 R /Contents 4 0 R >>");
    object(4, flate_stream("", zlib_with_zeros("BT ET\n", content_zeros)));
    std::string header = "1 0\n";
    std::string objects = "<< /Type /Catalog /Pages 2 0 R >>\n";
    for (int i = 0; i < extra_objects; ++i) {
        header += std::to_string(7 + i) + " " + std::to_string(objects.size()) + "\n";
        objects += "[0]\n";
    }
    object(5, flate_stream("/Type /ObjStm /N " + std::to_string(1 + extra_objects) + " /First " +
                               std::to_string(header.size()),
                           zlib_with_zeros(header + objects, objstm_zeros)));
    offsets[6] = out.size();
    std::string entries;
    auto entry = [&entries](int type, size_t field2, int field3) {
        xref_row(entries, type, field2, static_cast<size_t>(field3));
    };
    entry(0, 0, 65535);
    entry(2, 5, 0);
    for (int n = 2; n <= 6; ++n) {
        entry(1, offsets[n], 0);
    }
    for (int i = 0; i < extra_objects; ++i) {
        entry(2, 5, 1 + i);
    }
    std::string filter;
    if (compress_xref || xref_zeros > 0) {
        entries = zlib_with_zeros(entries, xref_zeros);
        filter = " /Filter /FlateDecode";
    }
    out += "6 0 obj\n<< /Type /XRef" + filter + " /Size " + std::to_string(7 + extra_objects) +
           " /W [1 4 2] /Root 1 0 R /ID [<00112233445566778899AABB"
           "CCDDEEFF> <00112233445566778899AABBCCDDEEFF>] /Length " +
           std::to_string(entries.size()) + " >>\nstream\n" + entries +
           "\nendstream\nendobj\nstartxref\n" + std::to_string(offsets[6]) + "\n%%EOF\n";
    return Bytes(out.begin(), out.end());
}

// `data` deflated.
std::string deflated(const std::string& data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    EXPECT_EQ(compress(reinterpret_cast<Bytef*>(out.data()), &size,
                       reinterpret_cast<const Bytef*>(data.data()),
                       static_cast<uLong>(data.size())),
              Z_OK);
    out.resize(size);
    return out;
}

// A one-page PDF whose catalog, page tree and page sit among `objects` small dictionaries in
// object streams of `per_stream` objects each, with an xref stream (the file a producer writes
// for a document of many objects): 1 catalog, 2 page tree, 3 page, then the dictionaries, each
// stream after the objects it holds, then the content stream and the xref stream.
Bytes many_objects_pdf(int objects, int per_stream) {
    std::string out = "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n";
    const int total = 3 + objects;
    const int streams = (total + per_stream - 1) / per_stream;
    const int first_stream = total + 1;
    const int content = first_stream + streams;
    const int xref = content + 1;
    std::vector<size_t> offsets(static_cast<size_t>(xref) + 1, 0);
    auto body = [&](int num) -> std::string {
        if (num == 1) {
            return "<< /Type /Catalog /Pages 2 0 R >>";
        }
        if (num == 2) {
            return "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 595 842] >>";
        }
        if (num == 3) {
            return "<< /Type /Page /Parent 2 0 R /Contents " + std::to_string(content) + " 0 R >>";
        }
        return "<< /N " + std::to_string(num) + " >>";
    };
    for (int s = 0; s < streams; ++s) {
        std::string header;
        std::string data;
        const int first = 1 + s * per_stream;
        const int last = std::min(total, first + per_stream - 1);
        for (int num = first; num <= last; ++num) {
            header += std::to_string(num) + " " + std::to_string(data.size()) + " ";
            data += body(num) + "\n";
        }
        const std::string z = deflated(header + data);
        offsets[static_cast<size_t>(first_stream + s)] = out.size();
        out += std::to_string(first_stream + s) + " 0 obj\n<< /Type /ObjStm /N " +
               std::to_string(last - first + 1) + " /First " + std::to_string(header.size()) +
               " /Filter /FlateDecode /Length " + std::to_string(z.size()) + " >>\nstream\n" + z +
               "\nendstream\nendobj\n";
    }
    offsets[static_cast<size_t>(content)] = out.size();
    out += std::to_string(content) + " 0 obj\n<< /Length 5 >>\nstream\nBT ET\nendstream\nendobj\n";
    offsets[static_cast<size_t>(xref)] = out.size();
    std::string rows;
    auto row = [&rows](int type, size_t field2, size_t field3) {
        xref_row(rows, type, field2, field3);
    };
    row(0, 0, 65535);
    for (int num = 1; num <= total; ++num) {
        row(2, static_cast<size_t>(first_stream + (num - 1) / per_stream),
            static_cast<size_t>((num - 1) % per_stream));
    }
    for (int num = first_stream; num <= xref; ++num) {
        row(1, offsets[static_cast<size_t>(num)], 0);
    }
    const std::string z = deflated(rows);
    out += std::to_string(xref) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(xref + 1) +
           " /W [1 4 2] /Root 1 0 R /ID [<00112233445566778899AABBCCDDEEFF> "
           "<00112233445566778899AABBCCDDEEFF>] /Filter /FlateDecode /Length " +
           std::to_string(z.size()) + " >>\nstream\n" + z + "\nendstream\nendobj\nstartxref\n" +
           std::to_string(offsets[static_cast<size_t>(xref)]) + "\n%%EOF\n";
    return Bytes(out.begin(), out.end());
}

// 4 MiB of input, 4 GiB once inflated: the catalog's object stream. The signer must read the
// catalog, so it refuses the file instead of inflating all of it.
TEST(PdfMemory, ObjectStreamBombIsRefusedWithinBound) {
    const Bytes in = bomb_pdf(4096 * mib, 0);
    ASSERT_LT(in.size(), 8 * mib);
    const ChildResult r = sign_in_child(in);
    EXPECT_EQ(r.outcome, Outcome::refused) << r.message;
    EXPECT_NE(r.message.find("too large"), std::string::npos) << r.message;
    expect_bounded(r, in);
}

// The same amount in the page's content stream, which the update leaves alone: it signs, and
// the stream is never inflated.
TEST(PdfMemory, ContentStreamBombSignsWithinBound) {
    const Bytes in = bomb_pdf(0, 4096 * mib);
    const ChildResult r = sign_in_child(in, false);
    EXPECT_EQ(r.outcome, Outcome::signed_ok) << r.message;
    expect_bounded(r, in);
}

// Many small objects in one object stream: qpdf parses all of them to read the catalog, about
// 1 KB of memory each (32,000 are a document of thousands of pages), and holds the stream's
// inflated bytes about twice over while it does. One stream that takes at most 56 MB so signs
// within the bound; one that would take more is refused before any object is parsed, whether by
// its objects or its bytes.
TEST(PdfMemory, ObjectsInStreamsUpToTheLimitSignWithinBound) {
    const Bytes in = bomb_pdf(0, 0, 31999);
    const ChildResult r = sign_in_child(in);
    EXPECT_EQ(r.outcome, Outcome::signed_ok) << r.message;
    expect_bounded(r, in);
}

// Both limits reached in one object stream.
TEST(PdfMemory, ObjectsAndStreamBytesAtTheirLimitsSignWithinBound) {
    const Bytes in = bomb_pdf(11 * mib, 0, 31999);
    const ChildResult r = sign_in_child(in);
    EXPECT_EQ(r.outcome, Outcome::signed_ok) << r.message;
    expect_bounded(r, in);
}

TEST(PdfMemory, ObjectsInStreamsPastTheLimitAreRefused) {
    for (const auto& [zeros, objects] : {std::pair{size_t{11} * mib, 40000}, {size_t{0}, 60000}}) {
        SCOPED_TRACE(objects);
        const Bytes in = bomb_pdf(zeros, 0, objects);
        const ChildResult r = sign_in_child(in);
        EXPECT_EQ(r.outcome, Outcome::refused) << r.message;
        EXPECT_NE(r.message.find("too large"), std::string::npos) << r.message;
        expect_bounded(r, in);
    }
}

// 500,000 objects in streams of 100, as a producer writes a large document: qpdf parses only
// the streams whose objects the update reads, so the count alone is no reason to refuse. It
// signs within the bound and verifies everywhere. Most of the memory is qpdf's own
// cross-reference table, 80 bytes an entry (38.5 MiB here), which the reader never copies, and
// which is all the signer keeps for each entry and each of the 5,001 object streams.
TEST(PdfMemory, HalfAMillionObjectsInSmallStreamsSign) {
    const Bytes in = many_objects_pdf(500000, 100);
    const ChildResult r = sign_in_child(in);
    EXPECT_EQ(r.outcome, Outcome::signed_ok) << r.message;
    expect_bounded(r, in);
}

// The cross-reference stream itself: qpdf inflates it whole while opening the file.
TEST(PdfMemory, XrefStreamBombIsRefusedWithinBound) {
    const Bytes in = bomb_pdf(0, 0, 0, 4096 * mib);
    const ChildResult r = sign_in_child(in);
    EXPECT_EQ(r.outcome, Outcome::refused) << r.message;
    EXPECT_NE(r.message.find("cross-reference streams are too large"), std::string::npos)
        << r.message;
    expect_bounded(r, in);
}

// An object stream that is large but sane (11 MiB of padding) and a compressed
// cross-reference stream still sign, and the result verifies everywhere.
TEST(PdfMemory, LargeSaneObjectStreamSigns) {
    const Bytes in = bomb_pdf(11 * mib, 0, 0, 0, true);
    const ChildResult r = sign_in_child(in);
    EXPECT_EQ(r.outcome, Outcome::signed_ok) << r.message;
    expect_bounded(r, in);
}

// A year-end bundle of 300 MB, written to disk in pieces so that the test never holds it: the
// signer maps it, so its own memory stays small whatever the file's size.
TEST(PdfMemory, InvoiceBundleOf300MBSignsWithinBound) {
#ifdef INKVALE_SANITIZED
    GTEST_SKIP() << "peak memory is not comparable under a sanitizer";
#endif
    const Folder folder;
    const fs::path in = folder.path() / "bundle.pdf";
    constexpr size_t image_bytes = 300 * 1000 * 1000;
    {
        std::ofstream out(in, std::ios::binary);
        std::string head = "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n";
        size_t offsets[6] = {};
        auto object = [&](int num, const std::string& body) {
            offsets[num] = head.size();
            head += std::to_string(num) + " 0 obj\n" + body + "\nendobj\n";
        };
        object(1, "<< /Type /Catalog /Pages 2 0 R >>");
        object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 595 842] >>");
        object(3, "<< /Type /Page /Parent 2 0 R /Contents 4 0 R /Resources << /XObject << /Im0 5 0 "
                  "R >> >> >>");
        const std::string content = "q 400 0 0 400 97 300 cm /Im0 Do Q";
        object(4, "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                      "\nendstream");
        offsets[5] = head.size();
        head += "5 0 obj\n<< /Type /XObject /Subtype /Image /Width 10000 /Height 30000 /ColorSpace "
                "/DeviceGray /BitsPerComponent 8 /Length " +
                std::to_string(image_bytes) + " >>\nstream\n";
        out << head;
        std::string piece(mib, '\0');
        for (size_t i = 0; i < piece.size(); ++i) {
            piece[i] = static_cast<char>(i * 131 % 251);
        }
        for (size_t done = 0; done < image_bytes; done += piece.size()) {
            out.write(piece.data(),
                      static_cast<std::streamsize>(std::min(piece.size(), image_bytes - done)));
        }
        const size_t xref = head.size() + image_bytes + std::string("\nendstream\nendobj\n").size();
        out << "\nendstream\nendobj\n";
        out << "xref\n0 6\n0000000000 65535 f\r\n";
        for (int i = 1; i <= 5; ++i) {
            char row[24];
            std::snprintf(row, sizeof row, "%010zu 00000 n\r\n", offsets[i]);
            out << row;
        }
        out << "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" << xref << "\n%%EOF\n";
    }
    const ChildResult r = sign_in_child(in, folder.path() / "signed.pdf");
    EXPECT_EQ(r.outcome, Outcome::signed_ok) << r.message;
    expect_bounded(r, static_cast<size_t>(fs::file_size(in)));
    expect_valid_signed(read_whole(in), read_whole(folder.path() / "signed.pdf"), 1);
}

} // namespace
