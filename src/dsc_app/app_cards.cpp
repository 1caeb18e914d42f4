// The window's widgets: the header, the scrolling body and the five cards, built once by the
// constructor (app.cpp), which then connects them to the controllers.
#include "app.h"
#include "controller_text.h"
#include "palette.h"
#include "widgets.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace dsc::app {

namespace {

constexpr int kMarkPx = 44;         // the mark's height in the header
constexpr int kPinChars = 22;       // the PIN entry's width in characters
constexpr int kPinMinChars = 12;    // ... and how far it gives way in a narrow window
constexpr int kMessageWrapPx = 600; // message lines and the certificate block
constexpr int kWarningWrapPx = 640; // the PIN warning under the cards

// Zeroes the grid's own margins and spacing, so the gaps inside a card come from the margins that
// each place() call passes. The grid is installed on `content`, which owns it, so this may be
// called only once for a given widget.
QGridLayout* content_grid(QWidget* content) {
    auto* grid = new QGridLayout(content);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    return grid;
}

// The object name goes through QLatin1String, so it must be plain ASCII. The field has no
// accessible name yet: a caller has to give it a caption with this field as its buddy, as the
// signing card does.
QLineEdit* entry(QWidget* parent, const char* object_name, const QString& text = {}) {
    auto* edit = new QLineEdit(text, parent);
    edit->setObjectName(QLatin1String(object_name));
    edit->setFont(ui_font(10));
    return edit;
}

// The box starts unchecked. A caller that wants another state sets it itself and should mind
// whether its toggled connection is already in place, because setChecked emits the signal on a
// change.
QCheckBox* check_box(QWidget* parent, const char* object_name, const QString& text) {
    auto* box = new QCheckBox(text, parent);
    box->setObjectName(QLatin1String(object_name));
    box->setFont(ui_font(10));
    set_text_colour(box, TEXT);
    return box;
}

// The line starts empty, visible and in the neutral colour. A caller with other needs changes that
// after the call, as the certificate's lines do with their colours and the driver's message does
// by hiding itself.
WrapLabel* message_line(QWidget* parent, const char* object_name, int points) {
    auto* line = new WrapLabel(parent, kMessageWrapPx);
    line->setObjectName(QLatin1String(object_name));
    line->setFont(ui_font(points));
    set_text_colour(line, NEUTRAL);
    return line;
}

} // namespace

// A file that is missing or can't be decoded makes read() return a null image, and the result is
// then a null pixmap. No error is raised, so the caller has to test isNull() before using the
// size.
QPixmap App::_asset_pixmap(const QString& name) const {
    QImageReader reader(QDir(asset_dir).filePath(name));
    return QPixmap::fromImage(reader.read());
}

QIcon App::_asset_icon(const QString& name) const {
    // An .ico holds one image per size; take them all so every place gets a sharp one.
    QImageReader reader(QDir(asset_dir).filePath(name));
    QIcon icon;
    // The reader already stands on the first image when it opens, so the read comes before the
    // jump; jumping first would skip one. A format with a single image, such as PNG, makes the
    // jump fail after one pass and gives an icon with one pixmap.
    do {
        const QImage image = reader.read();
        // A null image ends the loop but keeps what was gathered before it: if the second of three
        // images is unreadable, the icon holds just the first. With no file at all the icon stays
        // null.
        if (image.isNull()) {
            break;
        }
        icon.addPixmap(QPixmap::fromImage(image));
    } while (reader.jumpToNextImage());
    return icon;
}

// Reads the mark through asset_dir, which must therefore be set before this runs. The check button
// looks up `checker` when it is clicked, not while the header is being built.
QWidget* App::_build_header() {
    auto* header = new QWidget(this);
    header->setObjectName(QStringLiteral("header"));
    set_background(header, WHITE);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(12, 0, 12, 0);
    row->setSpacing(0);

    const QPixmap mark = _asset_pixmap(QStringLiteral("tallowmere_mark.png"));
    // Scaling a null pixmap would give an empty label that still takes up its margins. Without the
    // mark, the text lines move to the row's left margin.
    if (!mark.isNull()) {
        // Scaled once for the screen's pixel ratio, so the mark stays sharp at 150 % and 200 %.
        const qreal ratio = devicePixelRatioF();
        // The height is in device pixels: at a ratio of 1.5 it is 44 * 1.5 = 66, at 2 it is 88.
        // The ratio set on the pixmap next makes the layout count it as 44 again; without that
        // step the header would grow with the screen's scaling.
        QPixmap shown = mark.scaledToHeight(qRound(kMarkPx * ratio), Qt::SmoothTransformation);
        shown.setDevicePixelRatio(ratio);
        auto* mark_label = new QLabel(header);
        mark_label->setObjectName(QStringLiteral("markLabel"));
        mark_label->setPixmap(shown);
        mark_label->setContentsMargins(0, 5, 10, 5);
        row->addWidget(mark_label);
    }

    // Made without a parent; addLayout below hands it to the row, which then owns it.
    auto* lines = new QVBoxLayout;
    lines->setContentsMargins(0, 5, 0, 5);
    lines->setSpacing(0);
    auto* brand = new QLabel(QStringLiteral("Tallowmere"), header);
    brand->setObjectName(QStringLiteral("brandLabel"));
    brand->setFont(ui_font(17, true));
    set_text_colour(brand, BRAND_TEXT);
    auto* subtitle =
        new QLabel(QStringLiteral("Inkvale  \u00B7  Digital Signature for Invoices"), header);
    subtitle->setObjectName(QStringLiteral("subtitleLabel"));
    subtitle->setFont(ui_font(9));
    set_text_colour(subtitle, NEUTRAL);
    lines->addWidget(brand, 0, Qt::AlignLeft);
    lines->addWidget(subtitle, 0, Qt::AlignLeft);
    row->addLayout(lines);
    // Takes up the spare width, which keeps the brand at the left and pushes the check button and
    // the product line to the right edge.
    row->addStretch(1);

    // Works without a token and without a login.
    auto* check = _secondary(header, QStringLiteral("Check a signed PDF..."),
                             [this] { checker->_choose_and_check(); });
    check->setObjectName(QStringLiteral("checkPdfButton"));
    check->setAccessibleName(QStringLiteral("Check a signed PDF"));
    // Lets the button take the focus both by Tab and by a click.
    check->setFocusPolicy(Qt::StrongFocus);
    row->addWidget(check);
    row->addSpacing(12);

    auto* product = new QLabel(QStringLiteral("A Tallowmere Product"), header);
    product->setObjectName(QStringLiteral("productLabel"));
    product->setFont(ui_font(8));
    set_text_colour(product, PRODUCT_GREY);
    row->addWidget(product);
    return header;
}

// Builds the column from top to bottom and hands it to the scroll area last. The drivers and
// tokens controllers must exist by then, because the driver and certificate cards connect their
// combo boxes directly to those objects; a null receiver would leave the choice without effect.
QScrollArea* App::_build_body() {
    scroll_area = new QScrollArea(this);
    scroll_area->setObjectName(QStringLiteral("scrollArea"));
    scroll_area->setFrameShape(QFrame::NoFrame);
    // A scroll area accepts the focus by default, which would put an extra stop without any
    // control of its own into the tab order.
    scroll_area->setFocusPolicy(Qt::NoFocus);
    // Resizable: the column always takes the view's width, and its height decides whether
    // the scroll bar is needed.
    scroll_area->setWidgetResizable(true);
    // Without a horizontal bar, content wider than the view would be cut off with no way to reach
    // it. The cards' contents must therefore be able to shrink, hence the wrapping labels and the
    // combo boxes whose width doesn't follow their items.
    scroll_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_area->verticalScrollBar()->setSingleStep(SCROLL_UNIT_PX);
    set_background(scroll_area->viewport(), BG);

    auto* column = new QWidget(scroll_area);
    column->setObjectName(QStringLiteral("column"));
    set_background(column, BG);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // Qt's default tab order is the order in which widgets are created, so these calls also decide
    // how Tab moves from card to card. The same holds inside each builder: moving a field's
    // creation moves its place in the tab order.
    _build_driver_card(column);
    _build_status_card(column);
    _build_login_card(column);
    _build_cert_card(column);
    _build_sign_card(column);

    auto* warning = new WrapLabel(column, kWarningWrapPx);
    warning->setObjectName(QStringLiteral("warningLabel"));
    warning->setText(
        QStringLiteral("\u26A0  Wrong PIN 3-5 times can LOCK the token. Enter carefully."));
    warning->setFont(ui_font(9));
    set_text_colour(warning, ERR_RED);
    auto* warning_row = new QHBoxLayout;
    warning_row->setContentsMargins(18, 2, 18, 5);
    warning_row->addWidget(warning, 0, Qt::AlignLeft);
    layout->addLayout(warning_row);
    // In a window taller than the content, the spare height collects below the warning instead of
    // stretching the cards apart.
    layout->addStretch(1);

    // Comes after the column's layout is set and filled: QScrollArea expects the widget to have
    // its layout by the time it is handed over. The scroll area owns the column from here on.
    scroll_area->setWidget(column);
    return scroll_area;
}

// Creates the combo box empty; its items arrive later through _show_drivers. The choice is
// connected straight to the controller, while the two buttons go through lambdas that read
// `drivers` at the click.
void App::_build_driver_card(QWidget* column) {
    QWidget* content = _card(column, 1, QStringLiteral("DSC Driver"));
    auto* grid = content_grid(content);

    driver_combo = new QComboBox(content);
    driver_combo->setObjectName(QStringLiteral("driverCombo"));
    driver_combo->setEditable(false);
    driver_combo->setFont(ui_font(10));
    // Long DLL paths must not widen the window; the list itself shows them in full.
    driver_combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    // Together with the size policy this asks for room for about 16 characters, whatever the items
    // hold, so a path of 100 characters doesn't raise the card's minimum width.
    driver_combo->setMinimumContentsLength(16);
    // The card's title names it on screen; a screen reader needs a name of its own.
    driver_combo->setAccessibleName(QStringLiteral("DSC driver"));
    hold_long_choices(driver_combo);
    // activated, not currentIndexChanged: only the user's choice loads a driver.
    connect(driver_combo, &QComboBox::activated, drivers, &DriverController::_apply_driver);
    place(grid, driver_combo, 0, 0, {0, 2, 6, 2});

    auto* refresh =
        _secondary(content, QStringLiteral("Refresh"), [this] { drivers->_load_drivers(false); });
    refresh->setObjectName(QStringLiteral("refreshButton"));
    place(grid, refresh, 0, 1, {0, 2, 3, 2});
    auto* browse =
        _secondary(content, QStringLiteral("Browse..."), [this] { drivers->_browse_driver(); });
    browse->setObjectName(QStringLiteral("browseButton"));
    place(grid, browse, 0, 2, {0, 2, 0, 2});
    // All spare width goes to the combo box; Refresh and Browse keep their natural size.
    grid->setColumnStretch(0, 1);

    driver_msg = message_line(content, "driverMsg", 9);
    // A hidden widget takes no room in a Qt layout, so the card has no blank line while there is
    // nothing to report.
    driver_msg->hide();
    place(grid, driver_msg, 1, 0, {0, 3, 0, 0}, Qt::AlignLeft, 1, 3);
}

// Starts in the state for no known token, with the text taken from the same function that words
// the status and in red to match. Nothing here is interactive; later changes come through
// _show_status.
void App::_build_status_card(QWidget* column) {
    QWidget* content = _card(column, 2, QStringLiteral("DSC Token Status"));
    auto* grid = content_grid(content);
    status_label = new QLabel(token_status_text(std::nullopt), content);
    status_label->setObjectName(QStringLiteral("statusLabel"));
    status_label->setFont(ui_font(11, true));
    set_text_colour(status_label, ERR_RED);
    place(grid, status_label, 0, 0, {}, Qt::AlignLeft);
}

// Enter in the PIN field and the button both end in _do_login, so a change to how a login starts
// belongs there and not in either connection.
void App::_build_login_card(QWidget* column) {
    QWidget* content = _card(column, 3, QStringLiteral("Enter password (PIN) and connect"));
    auto* grid = content_grid(content);

    auto* caption = _label(content, QStringLiteral("Password / PIN:"));
    caption->setObjectName(QStringLiteral("pinCaption"));
    place(grid, caption, 0, 0, {0, 2, 0, 2}, Qt::AlignLeft);

    pin_edit = new CharsLineEdit(content, kPinChars, kPinMinChars);
    pin_edit->setObjectName(QStringLiteral("pinEdit"));
    pin_edit->setFont(ui_font(10));
    // Agrees with the Show box, which starts unchecked; a different start for one needs the same
    // change to the other. In this mode QLineEdit also refuses to copy or cut the text.
    pin_edit->setEchoMode(QLineEdit::Password);
    // The property takes a character's Unicode number; 42 is the asterisk. It affects only the
    // masked display, not the text the field returns.
    pin_edit->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));
    caption->setBuddy(pin_edit);
    connect(pin_edit, &QLineEdit::returnPressed, this, [this] { _do_login(); });
    place(grid, pin_edit, 0, 1, {8, 2, 8, 2}, Qt::AlignLeft);

    show_pin_check = check_box(content, "showPinCheck", QStringLiteral("Show"));
    show_pin_check->setAccessibleName(QStringLiteral("Show PIN"));
    connect(show_pin_check, &QCheckBox::toggled, this, [this] { _toggle_pin(); });
    place(grid, show_pin_check, 0, 2, {8, 2, 8, 2}, Qt::AlignLeft);

    login_button = _primary(
        content, QStringLiteral("Connect / Login"), [this] { _do_login(); }, {}, false);
    login_button->setObjectName(QStringLiteral("loginButton"));
    place(grid, login_button, 0, 3, {0, 2, 0, 2}, Qt::AlignRight);
    // The last column takes the spare width and the button is aligned right within it, so the
    // button sits at the card's edge while caption, entry and check box stay together at the left.
    grid->setColumnStretch(3, 1);

    // Unlike the driver's message, this line is never hidden here: it stays in the layout with an
    // empty text and spans all four columns of the row above.
    login_msg = message_line(content, "loginMsg", 9);
    place(grid, login_msg, 1, 0, {0, 3, 0, 0}, Qt::AlignLeft, 1, 4);
}

// Stacks three rows: the choice of certificate, the certificate's text and the red note. The first
// and last start hidden, so before a login only the dash shows.
void App::_build_cert_card(QWidget* column) {
    QWidget* content = _card(column, 4, QStringLiteral("Certificate (shown after connecting)"));
    auto* grid = content_grid(content);
    // Only for a token with several certificates that may sign.
    cert_combo = new QComboBox(content);
    cert_combo->setObjectName(QStringLiteral("certCombo"));
    cert_combo->setEditable(false);
    cert_combo->setFont(ui_font(10));
    cert_combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    cert_combo->setMinimumContentsLength(16);
    cert_combo->setAccessibleName(QStringLiteral("Certificate"));
    hold_long_choices(cert_combo);
    cert_combo->hide();
    connect(cert_combo, &QComboBox::activated, tokens, &TokenController::_choose_certificate);
    place(grid, cert_combo, 0, 0, {0, 0, 0, 6});
    cert_label = message_line(content, "certLabel", 10);
    cert_label->setText(QStringLiteral("-"));
    // Replaces the neutral colour from message_line, since this line carries the certificate
    // itself and not a passing message.
    set_text_colour(cert_label, TEXT);
    place(grid, cert_label, 1, 0, {}, Qt::AlignLeft);
    cert_note = message_line(content, "certNote", 10);
    set_text_colour(cert_note, ERR_RED);
    cert_note->hide();
    place(grid, cert_note, 2, 0, {0, 2, 0, 0}, Qt::AlignLeft);
}

// Lays out ten rows, 0 to 9, over three columns: caption, field and button. Rows 8 and 9 start
// hidden and are shown when they apply. The Sign button's icon is read here, so asset_dir must be
// set first.
void App::_build_sign_card(QWidget* column) {
    QWidget* content = _card(column, 5, QStringLiteral("Sign an invoice PDF"));
    auto* grid = content_grid(content);
    grid->setColumnStretch(1, 1);

    // A field's caption is its buddy: screen readers name the field by it.
    auto caption = [&](const QString& text, const char* object_name, int row, QMargins pad,
                       QWidget* field) {
        QLabel* label = _label(content, text);
        label->setObjectName(QLatin1String(object_name));
        label->setBuddy(field);
        place(grid, label, row, 0, pad, Qt::AlignRight);
    };

    // Each field is created before its caption, because the caption needs the field's pointer to
    // make it its buddy.
    in_path_edit = entry(content, "inPathEdit");
    caption(QStringLiteral("Invoice PDF:"), "inPathCaption", 0, {0, 3, 8, 3}, in_path_edit);
    place(grid, in_path_edit, 0, 1, {0, 3, 0, 3});
    // Goes through the window's own _choose_in, whereas the output's button below calls the
    // signing controller directly.
    choose_in_button = _secondary(content, QStringLiteral("Choose..."), [this] { _choose_in(); });
    choose_in_button->setObjectName(QStringLiteral("chooseInButton"));
    place(grid, choose_in_button, 0, 2, {6, 3, 0, 3});

    out_path_edit = entry(content, "outPathEdit");
    caption(QStringLiteral("Save signed as:"), "outPathCaption", 1, {0, 3, 8, 3}, out_path_edit);
    place(grid, out_path_edit, 1, 1, {0, 3, 0, 3});
    auto* choose_out =
        _secondary(content, QStringLiteral("Choose..."), [this] { signer->_choose_out(); });
    choose_out->setObjectName(QStringLiteral("chooseOutButton"));
    place(grid, choose_out, 1, 2, {6, 3, 0, 3});

    stamp_check = check_box(content, "stampCheck",
                            QStringLiteral("Show signature on the PDF (visible stamp)"));
    stamp_check->setChecked(true);
    // Left-aligned in column 1 but free to run under the empty end of column 2: its long text
    // must not set how narrow the window can be.
    place(grid, stamp_check, 2, 1, {0, 3, 0, 1}, Qt::AlignLeft, 1, 2);

    // Under the stamp check box and only in use with it: a choice the window keeps, like the
    // texts, until the program closes. The order is StampPosition's.
    stamp_position_combo = new QComboBox(content);
    caption(QStringLiteral("Stamp position:"), "stampPositionCaption", 3, {0, 2, 8, 2},
            stamp_position_combo);
    stamp_position_combo->setObjectName(QStringLiteral("stampPositionCombo"));
    stamp_position_combo->setEditable(false);
    stamp_position_combo->setFont(ui_font(10));
    // The position in this list is the index the combo box reports: 0 is the first page's bottom
    // left, 2 the last page's bottom left. Inserting or sorting entries shifts those numbers, so
    // the list and the enum must change together.
    stamp_position_combo->addItems(
        {QStringLiteral("First page, bottom left"), QStringLiteral("First page, bottom right"),
         QStringLiteral("Last page, bottom left"), QStringLiteral("Last page, bottom right")});
    // Only later changes pass through here. The box was checked before this connection was made,
    // but a new combo box is enabled anyway, so the two agree from the start. A box that began
    // unchecked would need the combo box disabled explicitly.
    connect(stamp_check, &QCheckBox::toggled, stamp_position_combo, &QWidget::setEnabled);
    place(grid, stamp_position_combo, 3, 1, {0, 2, 0, 2}, Qt::AlignLeft);

    // The text is only a starting value that the user can edit or clear.
    reason_edit = entry(content, "reasonEdit", QStringLiteral("Approved"));
    caption(QStringLiteral("Reason:"), "reasonCaption", 4, {0, 2, 8, 2}, reason_edit);
    place(grid, reason_edit, 4, 1, {0, 2, 0, 2});

    location_edit = entry(content, "locationEdit", QStringLiteral("India"));
    caption(QStringLiteral("Location:"), "locationCaption", 5, {0, 2, 8, 2}, location_edit);
    place(grid, location_edit, 5, 1, {0, 2, 0, 2});

    sign_button = _primary(
        content, QStringLiteral("   Sign & Save   "), [this] { _do_sign(); },
        _asset_icon(QStringLiteral("sign_icon.png")), true);
    sign_button->setObjectName(QStringLiteral("signButton"));
    place(grid, sign_button, 6, 1, {0, 6, 0, 1}, Qt::AlignLeft);
    several_button =
        _secondary(content, QStringLiteral("Sign several..."), [this] { _sign_several(); });
    several_button->setObjectName(QStringLiteral("signSeveralButton"));
    place(grid, several_button, 6, 2, {6, 6, 0, 1}, Qt::AlignLeft | Qt::AlignVCenter);

    sign_msg = message_line(content, "signMsg", 9);
    place(grid, sign_msg, 7, 0, {0, 2, 0, 0}, Qt::AlignLeft, 1, 3);

    // A container around the three buttons, so one show or hide of the row covers them all.
    signed_row = new QWidget(content);
    signed_row->setObjectName(QStringLiteral("signedRow"));
    auto* signed_layout = new QHBoxLayout(signed_row);
    signed_layout->setContentsMargins(0, 0, 0, 0);
    open_button =
        _secondary(signed_row, QStringLiteral("Open"), [this] { signer->_open_signed(); });
    open_button->setObjectName(QStringLiteral("openSignedButton"));
    auto* show_folder = _secondary(signed_row, QStringLiteral("Show in folder"),
                                   [this] { signer->_show_signed_in_folder(); });
    show_folder->setObjectName(QStringLiteral("showInFolderButton"));
    auto* check_signed = _secondary(signed_row, QStringLiteral("Check"),
                                    [this] { checker->_check_file(signer->signed_path()); });
    check_signed->setObjectName(QStringLiteral("checkSignedButton"));
    check_signed->setAccessibleName(QStringLiteral("Check the signed PDF"));
    signed_layout->addWidget(open_button);
    signed_layout->addWidget(show_folder);
    signed_layout->addWidget(check_signed);
    signed_layout->addStretch(1);
    // Hidden until there is a signed file for the buttons to act on; the path is asked of the
    // signing controller at the click, so Check uses the one it holds at that moment.
    signed_row->hide();
    place(grid, signed_row, 8, 0, {0, 4, 0, 0}, {}, 1, 3);

    batch_row = new QWidget(content);
    batch_row->setObjectName(QStringLiteral("batchRow"));
    auto* batch_layout = new QHBoxLayout(batch_row);
    batch_layout->setContentsMargins(0, 0, 0, 0);
    batch_bar = new QProgressBar(batch_row);
    batch_bar->setObjectName(QStringLiteral("batchBar"));
    // The maximum is 1 and not 0 because Qt draws a bar whose range is 0 to 0 as a moving busy
    // indicator. This gives an ordinary empty bar until a batch reports its counts.
    batch_bar->setRange(0, 1);
    batch_bar->setAccessibleName(QStringLiteral("Signing progress"));
    auto* cancel =
        _secondary(batch_row, QStringLiteral("Cancel"), [this] { signer->_cancel_batch(); });
    cancel->setObjectName(QStringLiteral("cancelBatchButton"));
    // The stretch factor gives the bar all the width that Cancel doesn't need.
    batch_layout->addWidget(batch_bar, 1);
    batch_layout->addWidget(cancel);
    batch_row->hide();
    place(grid, batch_row, 9, 0, {0, 4, 0, 0}, {}, 1, 3);
}

} // namespace dsc::app
