#pragma once

// The signing controller: card 5's flow, from choosing the invoice to the signed file, with no
// widget of its own. The window hands it what the card holds when Sign is pressed (a Request)
// and paints what its signals say; tests drive it directly.
//
// The signature runs on a worker (Workers); the signer writes a temporary file beside the
// target and renames it over the target only when complete, so a failed or abandoned signature
// never damages an existing file. Signing is allowed while the token controller is logged in.
//
// The output name follows the input (derived_output_name) until the user chooses or types one
// of their own, which then stays. An existing file is only replaced with the user's say: the
// Save dialog asks for the file it chose, and for any other name Sign asks first through the
// dialog seam. Either answer covers one signature.

#include "dialogs.h"
#include "dsc_core/manager.h"
#include "jobs.h"
#include "token_controller.h"

#include <QObject>
#include <QString>
#include <memory>
#include <optional>

namespace dsc::app {

class SigningController : public QObject {
    Q_OBJECT

public:
    enum class State {
        idle,    // no signature runs
        signing, // a signature's worker runs; Sign is off until it reports
    };

    // What card 5 holds when Sign is pressed, as typed (the controller trims the paths).
    struct Request {
        QString in_path;
        QString out_path;
        bool visible = true;
        QString reason;
        QString location;
    };

    // `workers`, `dialogs` and `token` must outlive the controller.
    SigningController(std::shared_ptr<dsc::DSCManager> manager, Workers& workers, Dialogs& dialogs,
                      TokenController& token, QObject* parent = nullptr);

    // Asks for the invoice. `current_out`: what the output field shows now; the derived name
    // replaces it only while it follows the input.
    void _choose_in(const QString& current_out);
    // Asks where the signed copy goes; the chosen file's replacement is confirmed by the dialog.
    void _choose_out();
    // Checks the request, asks before replacing a file, and starts the signature on a worker.
    void _do_sign(const Request& request);

    [[nodiscard]] State state() const { return state_; }
    // Whether Sign may be pressed: logged in and no signature running.
    [[nodiscard]] bool sign_enabled() const;

signals:
    void input_chosen(const QString& path);
    // The output field's new text (chosen, or derived from the input).
    void output_changed(const QString& path);
    // Card 5's message line: ok true is green, false red, none the neutral grey.
    void message(const QString& text, std::optional<bool> ok);
    // Sign's state: `allowed` (logged in) sets its look, `allowed && !busy` whether it works.
    void sign_button_changed(bool allowed, bool busy);

private:
    [[nodiscard]] bool _output_follows_input(const QString& out) const;
    void _set_state(State state);
    void _emit_button();
    void _on_message(const JobMessage& message);

    std::shared_ptr<dsc::DSCManager> mgr_;
    Workers& workers_;
    Dialogs& dialogs_;
    TokenController& token_;
    State state_ = State::idle;
    QString derived_out_;   // the output name derived last, empty when none
    QString confirmed_out_; // the Save dialog's choice, whose replacement the user confirmed
};

} // namespace dsc::app
