// window_bench [--profile NAME] [--scale X] [--invoices N] [--idle-seconds S]
//
// How responsive the window stays against a slow token: the real App (Qt's offscreen platform
// unless QT_QPA_PLATFORM says otherwise) on the token simulator (the fault module with one of
// its profiles, "slow" by default, at full latency unless --scale says otherwise), driven as a
// user would: the poll finds the token, the PIN is typed and "Connect / Login" clicked, then
// "Sign several..." signs N one-page invoices (10 by default) with one login, and the window
// idles S seconds (5) with the poll running. Meanwhile a 5 ms timer on the window's thread
// measures how late each of its turns comes: the longest, the 99th percentile and the mean
// lateness are the time the event loop was blocked. Prints one JSON line; the goal is a longest
// block under 50 ms. Exit status 1 when the flow does not complete.
#include "app.h"
#include "dialogs.h"
#include "fake_token.h"
#include "test_pki.h"
#include "token_fixture.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using dsc::app::App;
using dsc::app::Dialogs;
using dsc::app::FileFilter;

constexpr int kTickMs = 5;

// The dialogs of a user who picks the invoices, lets each copy go beside its invoice and waits
// for the results.
class BenchDialogs : public Dialogs {
public:
    QStringList invoices;
    bool results_shown = false;
    QString summary;

    std::optional<QString> open_file(const QString&, const QList<FileFilter>&) override {
        return std::nullopt;
    }
    std::optional<QString> save_file(const QString&, const QString&,
                                     const QList<FileFilter>&) override {
        return std::nullopt;
    }
    QStringList open_files(const QString&, const QList<FileFilter>&) override { return invoices; }
    std::optional<QString> choose_folder(const QString&) override { return std::nullopt; }
    int choice(const QString&, const QString&, const QStringList&, int) override { return 0; }
    bool question(const QString&, const QString&) override { return true; }
    std::optional<QString> pin(const QString&, const QString&) override { return std::nullopt; }
    void warning(const QString&, const QString&) override {}
    void error(const QString&, const QString&) override {}
    void batch_results(const QString& line, const QStringList&, const QString&,
                       const QString&) override {
        summary = line;
        results_shown = true;
    }
    void open_path(const QString&) override {}
    void show_in_folder(const QString&) override {}
};

// How late each turn of a repeating timer comes, on the thread that runs it.
class LatenessProbe : public QObject {
public:
    LatenessProbe() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(kTickMs);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] {
            const qint64 now = clock_.nsecsElapsed();
            const double late = static_cast<double>(now - last_) / 1e6 - kTickMs;
            lateness_.push_back(std::max(0.0, late));
            last_ = now;
        });
        clock_.start();
        last_ = clock_.nsecsElapsed();
        timer_.start();
    }

    void stop() { timer_.stop(); }
    [[nodiscard]] double max_ms() const {
        return lateness_.empty() ? 0 : *std::max_element(lateness_.begin(), lateness_.end());
    }
    [[nodiscard]] double percentile_ms(double p) const {
        if (lateness_.empty()) {
            return 0;
        }
        std::vector<double> sorted = lateness_;
        std::sort(sorted.begin(), sorted.end());
        return sorted[static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1))];
    }
    [[nodiscard]] double mean_ms() const {
        double sum = 0;
        for (double v : lateness_) {
            sum += v;
        }
        return lateness_.empty() ? 0 : sum / static_cast<double>(lateness_.size());
    }
    [[nodiscard]] std::size_t ticks() const { return lateness_.size(); }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    std::vector<double> lateness_;
};

struct Args {
    std::string profile = "slow";
    double scale = 1.0;
    int invoices = 10;
    int idle_seconds = 5;
};

Args parse(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        const std::string k = argv[i];
        if (i + 1 >= argc) {
            std::fprintf(stderr, "usage: window_bench [--profile NAME] [--scale X] [--invoices N] "
                                 "[--idle-seconds S]\n");
            std::exit(2);
        }
        const std::string v = argv[++i];
        if (k == "--profile") {
            a.profile = v;
        } else if (k == "--scale") {
            a.scale = std::stod(v);
        } else if (k == "--invoices") {
            a.invoices = std::max(1, std::stoi(v));
        } else if (k == "--idle-seconds") {
            a.idle_seconds = std::max(0, std::stoi(v));
        } else {
            std::fprintf(stderr, "window_bench: unknown option %s\n", k.c_str());
            std::exit(2);
        }
    }
    return a;
}

template <typename T> T* child(const App& app, const char* name) {
    T* found = app.findChild<T*>(QLatin1String(name));
    if (found == nullptr) {
        std::fprintf(stderr, "window_bench: the window has no %s\n", name);
        std::exit(1);
    }
    return found;
}

// Runs the event loop until `done` holds or `ms` have passed; answers `done()`. Unlike
// QTest::qWaitFor, which sleeps between its turns, this never blocks the loop itself.
bool run_until(const std::function<bool()>& done, int ms) {
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done()) {
            loop.quit();
        }
    });
    check.start(1);
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    if (!done()) {
        loop.exec();
    }
    return done();
}

bool wait_for(const std::function<bool()>& done, int seconds) {
    return run_until(done, seconds * 1000);
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    if (qEnvironmentVariableIsEmpty("INKVALE_BIN_DIR")) {
        qputenv("INKVALE_BIN_DIR", INKVALE_BIN_DIR);
    }
    const Args args = parse(argc, argv);
    QApplication qt(argc, argv);

    testsupport::FakeModule token;
    token.use_profile(args.profile, args.scale);
    const CK_SLOT_ID slot = token.add_slot("Inkvale Bench");
    token.set_pin(slot, "123456");
    const auto leaf = testsupport::make_leaf("Inkvale Bench Signer");
    token.add_certificate(slot, leaf.cert_der, testsupport::bytes("01"), "signer");
    token.add_private_key(slot, leaf.key_der, testsupport::bytes("01"), "signer");

    QTemporaryDir dir;
    auto dialogs = std::make_unique<BenchDialogs>();
    BenchDialogs* seam = dialogs.get();
    for (int i = 1; i <= args.invoices; ++i) {
        const QString path = dir.filePath(QStringLiteral("INV-%1.pdf").arg(1000 + i));
        dsc::app::test::write_invoice_pdf(path);
        seam->invoices << path;
    }
    const std::filesystem::path module = token.path();
    App app(std::move(dialogs), QString(), [module] {
        return std::vector<dsc::DriverEntry>{{"Simulator", module}};
    });
    app.show();

    LatenessProbe probe;
    QElapsedTimer total;
    total.start();
    const int limit = 60 + 5 * args.invoices;
    if (!wait_for([&] { return child<QLabel>(app, "statusLabel")->text().startsWith("Connected"); },
                  limit)) {
        std::fprintf(stderr, "window_bench: the poll never saw the token\n");
        return 1;
    }
    child<QLineEdit>(app, "pinEdit")->setText(QStringLiteral("123456"));
    QTest::mouseClick(child<QPushButton>(app, "loginButton"), Qt::LeftButton);
    if (!wait_for([&] { return child<QPushButton>(app, "signButton")->isEnabled(); }, limit)) {
        std::fprintf(stderr, "window_bench: the login did not succeed: %s\n",
                     qPrintable(child<QLabel>(app, "loginMsg")->text()));
        return 1;
    }
    const double login_s = static_cast<double>(total.elapsed()) / 1000.0;

    QElapsedTimer batch;
    batch.start();
    QTest::mouseClick(child<QPushButton>(app, "signSeveralButton"), Qt::LeftButton);
    if (!wait_for([&] { return seam->results_shown; }, limit)) {
        std::fprintf(stderr, "window_bench: the batch did not end\n");
        return 1;
    }
    const double batch_s = static_cast<double>(batch.elapsed()) / 1000.0;
    run_until([] { return false; }, args.idle_seconds * 1000);
    probe.stop();

    std::printf("{\"profile\":\"%s\",\"scale\":%.3f,\"invoices\":%d,\"summary\":\"%s\","
                "\"login_s\":%.2f,\"batch_s\":%.2f,\"idle_s\":%d,\"ticks\":%zu,"
                "\"max_blocked_ms\":%.1f,\"p99_blocked_ms\":%.1f,\"mean_blocked_ms\":%.2f}\n",
                args.profile.c_str(), args.scale, args.invoices, qPrintable(seam->summary), login_s,
                batch_s, args.idle_seconds, probe.ticks(), probe.max_ms(),
                probe.percentile_ms(0.99), probe.mean_ms());
    return seam->summary.startsWith(QString::number(args.invoices) + " signed") ? 0 : 1;
}
