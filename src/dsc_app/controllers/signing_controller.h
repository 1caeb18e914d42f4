#pragma once

// The signing controller: card 5's flow, from choosing the invoice to the signed file, with no
// widget of its own. The window hands it what the card holds when Sign is pressed (a Request)
// and paints what its signals say; tests drive it directly.
//
// The signature runs on a worker (workers.h); the signer writes a temporary file beside the
// target and renames it over the target only when complete, so a failed or abandoned signature
// never damages an existing file. Signing is allowed while the token controller is logged in.
//
// The output name follows the input (derived_output_name) until the user chooses or types one
// of their own, which then stays. An existing file is only replaced with the user's say: the
// Save dialog asks for the file it chose, and for any other name Sign asks first through the
// dialog seam. Either answer covers one signature. An output that is the invoice itself is
// always asked about at Sign, by a question that says so.
//
// A certificate that has expired or is not yet valid makes a signature every reader shows as
// invalid: Sign, and Sign several once per batch, first ask whether to sign anyway, before any
// file is written; the default answer cancels. So do they when the visible stamp cannot show
// some characters of the holder's name or the reason (no font has them, they would appear as
// "?"); that is found on a worker (it reads the stamp's font files), and Sign stays off meanwhile.
//
// "Sign several..." signs a batch (signing_batch.cpp): the invoices chosen together, their
// signed copies planned first (batch_plan.h), one question when some already exist (replace,
// skip, cancel), then one worker that signs them one after another with the same login and the
// same stamp, reason and location. Cancel stops after the invoice being signed. An invoice that
// fails is listed and the next one goes on; a login that ends (token pulled, session gone)
// stops the batch, and every copy signed before it stays. The results go to the dialog seam.
//
// Each signature carries its long-term validation data (DSCManager::sign_pdf), gathered on the
// worker: the result line says in one more sentence what was left out and why, a revoked
// certificate fails with its message (a batch stops there), and the chain found goes to card 4
// (TokenController::chain_found). The signatures of one login share what does not change (the
// chain, the CA statuses); each new single signature asks again what failed before, and a batch
// keeps its failures for the batch. Cancel also ends a batch's wait for a status server.
//
// A key that asks for its PIN for each signature (CKA_ALWAYS_AUTHENTICATE) gets it from a
// masked question through the dialog seam, opened on the window's thread while the worker
// waits (pin_desk.h); in a batch once per invoice, which the progress line says. Cancel ends
// that signature with a message and no file, and a batch with it. The controller's end (the
// window closing) answers a waiting question with Cancel.

#include "batch_plan.h"
#include "dialogs.h"
#include "dsc_core/manager.h"
#include "dsc_core/stamp_text.h"
#include "inbox.h"
#include "pin_desk.h"
#include "token_controller.h"
#include "workers.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace dsc::app {

// Whether anything, even a dangling link, already has this name.
bool name_taken(const QString& path);

class SigningController : public QObject {
    Q_OBJECT

public:
    enum class State {
        idle, // no signature runs
        // a signature's worker runs (or the check of its stamp's text before it, see
        // _check_stamp_then); Sign is off until it reports
        signing,
        batch, // a batch's worker runs; both Sign buttons are off until it has ended
    };

    // What card 5 holds when Sign is pressed, as typed (the controller trims the paths).
    struct Request {
        QString in_path;
        QString out_path;
        bool visible = true;
        QString reason;
        QString location;
        dsc::StampPosition position = dsc::StampPosition::first_bottom_left;
    };

    // `workers`, `dialogs` and `token` must outlive the controller.
    SigningController(std::shared_ptr<dsc::DSCManager> manager, Workers& workers, Dialogs& dialogs,
                      TokenController& token, QObject* parent = nullptr);
    // A worker still waiting for a PIN gets Cancel.
    ~SigningController() override;
    SigningController(const SigningController&) = delete;
    SigningController& operator=(const SigningController&) = delete;

    // Asks for the invoice. `current_out`: what the output field shows now; the derived name
    // replaces it only while it follows the input.
    void _choose_in(const QString& current_out);
    // Asks where the signed copy goes; the chosen file's replacement is confirmed by the dialog.
    void _choose_out();
    // Checks the request, asks before replacing a file, and starts the signature on a worker.
    void _do_sign(const Request& request);

    // "Sign several...": asks for the invoices and where their copies go, plans the batch,
    // asks before replacing any file, and starts the batch's worker. `request` gives the stamp,
    // reason and location (its paths are not used).
    void _sign_several(const Request& request);
    // Stops the running batch after the invoice being signed; nothing when none runs.
    void _cancel_batch();
    // The last single signature's copy: opened in the system's viewer, or shown in its folder.
    void _open_signed();
    void _show_signed_in_folder();

    // The last single signature's copy, empty when there is none.
    [[nodiscard]] const QString& signed_path() const { return signed_out_; }

    // The running or last batch, with each invoice's outcome so far.
    [[nodiscard]] const std::vector<BatchItem>& batch_items() const { return batch_; }

    [[nodiscard]] State state() const { return state_; }
    // Whether Sign (and Sign several) may be pressed: logged in and no signature running.
    [[nodiscard]] bool sign_enabled() const;
    // Signature PIN questions a worker is waiting on.
    [[nodiscard]] std::size_t pin_questions_waiting() const { return pin_desk_->waiting(); }

signals:
    void input_chosen(const QString& path);
    // The output field's new text (chosen, or derived from the input).
    void output_changed(const QString& path);
    // Card 5's message line: ok true is green, false red, none the neutral grey.
    void message(const QString& text, std::optional<bool> ok);
    // Sign's state: `allowed` (logged in) sets its look, `allowed && !busy` whether it works.
    void sign_button_changed(bool allowed, bool busy);
    // The single signature's copy that Open and Show in folder act on; empty when there is none
    // (a new signature started, or it failed).
    void signed_file_changed(const QString& path);
    // A batch started (`running` true) or ended.
    void batch_running(bool running);
    // A batch's progress: `done` invoices of `total` finished, `line` for the progress line.
    void batch_progress(int done, int total, const QString& line);

private:
    // What a single signature's worker hands back: the copy, the sentence on what its
    // long-term validation data lacks ("" for nothing), and the chain found.
    struct SignedCopy {
        QString path;
        QString note;
        QStringList chain;
        bool chain_complete = false;
    };

    // Where a batch is: `item` indexes the batch's planned list, `step` counts the invoices to
    // be signed from 1 to `total`.
    struct BatchStep {
        int item = 0;
        int step = 0;
        int total = 0;
    };

    [[nodiscard]] bool _output_follows_input(const QString& out) const;
    // A certificate outside its validity makes signatures that readers reject: asks whether to
    // sign anyway (default: cancel). True to go on; on cancel the message line says why not.
    bool _confirm_certificate();
    // For a visible stamp whose holder's name or reason it cannot show whole: asks once whether
    // to sign anyway (default: cancel), after finding that out on a worker when the texts need
    // font files (Sign is off meanwhile: the state is signing). `go` then runs on this thread;
    // on cancel the message line says why not and the state is idle. Texts Helvetica shows
    // whole, and an invisible stamp, go at once.
    void _check_stamp_then(const Request& request, std::function<void()> go);
    // The single signature's worker, once every question is answered (the state is signing).
    void _start_signature(const Request& request, const QString& in_path, const QString& out_path);
    void _set_state(State state);
    void _emit_button();
    void _sign_done(const Outcome<SignedCopy>& outcome, const dsc::Bytes& signer);
    // The cache the single signatures of this login share, made on first use.
    std::shared_ptr<dsc::ValidationCache> _validation_cache();
    // What a signing worker hands the manager for a key that asks for its PIN each time, for
    // the invoice at a given path: the question goes through `reply` and is answered on this
    // thread. Made here; called on the worker's thread.
    using PinPrompts = std::function<dsc::SignaturePin(const QString& in_path)>;
    [[nodiscard]] PinPrompts _pin_prompts(const Inbox::Handle& reply);
    // A worker's question for the signature PIN: asked now, answered to the waiting worker.
    void _answer_pin(const PinQuestion& question);
    // Where the batch's copies go: empty for each invoice's own folder; none for cancel.
    std::optional<QString> _ask_destination();
    void _start_batch(const Request& request);
    // The batch's worker reports, in order: an invoice about to be signed (`in_path`; whether
    // the key asks for its PIN for it), its signed copy, or its failure.
    void _batch_started(const BatchStep& step, const QString& in_path, bool asks_pin);
    void _batch_signed(const BatchStep& step, const SignedCopy& copy);
    void _batch_failed(const BatchStep& step, const QString& message);
    void _finish_batch(const QString& stop_reason);

    std::shared_ptr<dsc::DSCManager> mgr_;
    Workers& workers_;
    Dialogs& dialogs_;
    TokenController& token_;
    State state_ = State::idle;
    QString derived_out_;   // the output name derived last, empty when none
    QString confirmed_out_; // the Save dialog's choice, whose replacement the user confirmed
    QString signed_out_;    // the last single signature's copy, empty when none

    // Dropped when the login ends.
    std::shared_ptr<dsc::ValidationCache> validation_cache_;

    std::vector<BatchItem> batch_;
    dsc::Bytes batch_signer_; // the certificate the batch signs with
    QString batch_folder_; // the folder chosen for the batch, empty for the invoices' own
    int batch_total_ = 0;  // invoices the batch's worker was given
    int batch_done_ = 0;   // ... and how many of them have ended
    // Set by Cancel, read by the batch's worker between invoices.
    std::shared_ptr<std::atomic<bool>> batch_cancel_;
    std::shared_ptr<PinDesk> pin_desk_ = std::make_shared<PinDesk>();
    Inbox inbox_;
};

} // namespace dsc::app
