#pragma once

// The checks every signed PDF that a QtTest test makes must pass, by the independent tools: the
// invoice's bytes are an exact prefix of the signed file, qpdf --check finds nothing to warn of,
// and poppler (pdfsig) and MuPDF (mutool sign -v) each find `signatures` signatures, the newest
// valid and over the whole file. (The GoogleTest tests use pdftest::expect_valid_signed.) Linux
// only, where the tools are.
#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>
#include <array>
#include <cstdio>
#include <sys/wait.h>

namespace dsc::app::test {

struct ToolRun {
    int status = -1;
    QString output;
};

// Runs `program` with `args` and answers its exit status and its output (stdout and stderr).
// Through popen, not QProcess: the ThreadSanitizer stage runs these tests too, and there a
// QProcess child dies ("starting new threads after multi-threaded fork").
inline ToolRun run_tool(const QString& program, const QStringList& args) {
    QString command = program;
    for (QString arg : args) {
        command += QStringLiteral(" '") + arg.replace(QLatin1Char('\''), QStringLiteral("'\\''")) +
                   QLatin1Char('\'');
    }
    command += QStringLiteral(" 2>&1");
    FILE* pipe = popen(command.toLocal8Bit().constData(), "r");
    if (pipe == nullptr) {
        return {-1, QStringLiteral("cannot run ") + program};
    }
    QByteArray output;
    std::array<char, 4096> chunk{};
    for (std::size_t got; (got = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0;) {
        output.append(chunk.data(), static_cast<qsizetype>(got));
    }
    const int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, QString::fromUtf8(output)};
}

// Empty when `path` passes every check; otherwise what failed, with the tool's output.
inline QString signed_pdf_problems(const QByteArray& input, const QString& path,
                                   int signatures = 1) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return QStringLiteral("cannot read ") + path;
    }
    const QByteArray output = file.readAll();
    if (output.size() <= input.size() || !output.startsWith(input)) {
        return QStringLiteral("the invoice is not an exact prefix of the signed file");
    }
    const ToolRun check = run_tool(QStringLiteral("qpdf"), {QStringLiteral("--check"), path});
    if (check.status != 0 || check.output.contains(QStringLiteral("WARNING"))) {
        return QStringLiteral("qpdf --check:\n") + check.output;
    }
    const ToolRun sig = run_tool(QStringLiteral("pdfsig"), {QStringLiteral("-nocert"), path});
    const QString newest = QStringLiteral("Signature #%1").arg(signatures);
    const qsizetype at = sig.output.indexOf(newest);
    if (sig.status != 0 || at < 0 ||
        sig.output.contains(QStringLiteral("Signature #%1").arg(signatures + 1)) ||
        !sig.output.mid(at).contains(QStringLiteral("Signature Validation: Signature is Valid.")) ||
        !sig.output.mid(at).contains(QStringLiteral("Total document signed"))) {
        return QStringLiteral("pdfsig:\n") + sig.output;
    }
    const ToolRun mu =
        run_tool(QStringLiteral("mutool"), {QStringLiteral("sign"), QStringLiteral("-v"), path});
    if (mu.status != 0 || mu.output.count(QStringLiteral("Verifying signature")) != signatures ||
        mu.output.contains(QStringLiteral("Digest error")) ||
        !mu.output.contains(QStringLiteral("The document is unchanged since signing."))) {
        return QStringLiteral("mutool sign -v:\n") + mu.output;
    }
    return {};
}

} // namespace dsc::app::test
