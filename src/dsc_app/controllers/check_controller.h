#pragma once

// The checking controller: "Check a signed PDF..." (and "Check" after a signature), with no
// widget of its own. It asks for the file through the dialog seam, reads and checks it on a
// worker (workers.h) and hands the report to whoever paints it; "Check online" checks the same
// file again on a worker with the issuers asked (a bounded HTTP client: time-outs and size caps),
// and Cancel ends the wait at once: the cancelled worker's late answer is dropped. Neither needs
// a token or a login.
//
// The computer's trusted roots are read on the first check's worker and kept; tests give their
// own roots and clock.

#include "dialogs.h"
#include "dsc_core/verify.h"
#include "inbox.h"
#include "workers.h"

#include <QObject>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace dsc::app {

class CheckController : public QObject {
    Q_OBJECT

public:
    enum class State {
        idle,            // no check runs
        checking,        // a file is read and checked
        checking_online, // the same, with the issuers asked
    };

    // Where the trusted roots come from (called on a worker), and the clock.
    using TrustSource = std::function<std::vector<dsc::Bytes>()>;
    using Clock = std::function<dsc::UtcTime()>;

    // `workers` and `dialogs` must outlive the controller. Empty sources give the computer's
    // roots and the system clock.
    CheckController(Workers& workers, Dialogs& dialogs, TrustSource trust = {}, Clock clock = {},
                    QObject* parent = nullptr);
    // A worker still waiting for an answer from the network is told to stop.
    ~CheckController() override;
    CheckController(const CheckController&) = delete;
    CheckController& operator=(const CheckController&) = delete;

    // "Check a signed PDF...": asks for the file, then checks it.
    void _choose_and_check();
    // Checks `path` (the signed copy just made, or a chosen file) from the PDF's own data.
    void _check_file(const QString& path);
    // Checks the file of the last report again, asking the issuers; nothing when there is none
    // or a check runs.
    void _check_online();
    // Stops waiting for Check online: the last report stays.
    void _cancel();

    [[nodiscard]] State state() const { return state_; }
    // The file of the last check, and its report once one arrived.
    [[nodiscard]] const QString& path() const { return path_; }
    [[nodiscard]] const std::optional<dsc::verify::Report>& report() const { return report_; }

    // For tests: other roots and clock (from the next check on), and the HTTP client's bounds.
    void set_sources(TrustSource trust, Clock clock);
    void set_online_limits(int timeout_seconds, size_t max_bytes) {
        timeout_seconds_ = timeout_seconds;
        max_bytes_ = max_bytes;
    }

signals:
    // A check of `path` started (online: Check online).
    void check_started(const QString& path, bool online);
    // Its report.
    void report_ready(const QString& path);
    // The file could not be read at all (`message` says why).
    void check_failed(const QString& path, const QString& message);
    // Check online was cancelled; the last report stays.
    void cancelled(const QString& path);
    void state_changed(State state);

private:
    void _start(const QString& path, bool online);
    void _set_state(State state);

    Workers& workers_;
    Dialogs& dialogs_;
    TrustSource trust_;
    Clock clock_;
    // The roots once read; shared with the workers, which fill it.
    std::shared_ptr<std::optional<std::vector<dsc::Bytes>>> roots_;
    State state_ = State::idle;
    QString path_;
    std::optional<dsc::verify::Report> report_;
    // Counts the checks started; a worker's answer counts only while it is the newest.
    unsigned generation_ = 0;
    std::shared_ptr<std::atomic<bool>> cancel_;
    int timeout_seconds_ = 10;
    size_t max_bytes_ = size_t{16} << 20;
    Inbox inbox_;
};

} // namespace dsc::app
