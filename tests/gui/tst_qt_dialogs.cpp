// The real message boxes behind the dialog seam: parented to the window they were made for, and
// a replace question whose default answer is No; and the file dialogs, which leave Qt's settings
// as they found them.
#include "dialogs_qt.h"

#include <QApplication>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <functional>

namespace {

// What a test saw of the modal box that `open` brought up.
struct SeenBox {
    bool found = false;
    QWidget* parent = nullptr;
    bool default_is_no = false;
};

// Opens a box with `open`; once it is up, notes what it is and closes it with `close`.
SeenBox watch_box(const std::function<void()>& open,
                  const std::function<void(QMessageBox*)>& close) {
    SeenBox seen;
    QTimer::singleShot(0, [&] {
        QMessageBox* box = nullptr;
        const bool up = QTest::qWaitFor([&] {
            box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            return box != nullptr;
        });
        if (!up) {
            return; // the test then fails on seen.found; the box waits for the function timeout
        }
        seen.found = true;
        seen.parent = box->parentWidget();
        seen.default_is_no =
            box->defaultButton() != nullptr && box->defaultButton() == box->button(QMessageBox::No);
        close(box);
    });
    open();
    return seen;
}

} // namespace

class QtDialogsTest : public QObject {
    Q_OBJECT

private slots:
    void question_data() {
        QTest::addColumn<int>("press"); // 0: Enter, 1: Yes, 2: No, 3: Escape
        QTest::addColumn<bool>("answer");
        QTest::newRow("Enter takes the default") << 0 << false;
        QTest::newRow("Yes") << 1 << true;
        QTest::newRow("No") << 2 << false;
        QTest::newRow("Escape") << 3 << false;
    }

    void question() {
        QFETCH(int, press);
        QFETCH(bool, answer);
        QWidget window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto dialogs = dsc::app::make_qt_dialogs(&window);
        bool replied = !answer;
        const SeenBox seen = watch_box(
            [&] {
                replied = dialogs->question(QStringLiteral("Replace the file?"),
                                            QStringLiteral("x.pdf already exists."));
            },
            [press](QMessageBox* box) {
                if (press == 0) {
                    QTest::keyClick(box, Qt::Key_Return);
                } else if (press == 3) {
                    QTest::keyClick(box, Qt::Key_Escape);
                } else {
                    box->button(press == 1 ? QMessageBox::Yes : QMessageBox::No)->click();
                }
            });
        QVERIFY(seen.found);
        QCOMPARE(seen.parent, &window);
        QVERIFY(seen.default_is_no);
        QCOMPARE(replied, answer);
    }

    // The several-way box: Enter takes the given default, Escape and the title bar's close the
    // last (harmless) button.
    void choice_data() {
        QTest::addColumn<int>("press"); // 0: Enter, 1: the second button, 2: Escape, 3: close
        QTest::addColumn<int>("answer");
        QTest::newRow("Enter takes the default") << 0 << 1;
        QTest::newRow("a button") << 1 << 1;
        QTest::newRow("Escape") << 2 << 2;
        QTest::newRow("closed") << 3 << 2;
    }

    void choice() {
        QFETCH(int, press);
        QFETCH(int, answer);
        QWidget window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto dialogs = dsc::app::make_qt_dialogs(&window);
        int replied = -1;
        QStringList texts;
        const SeenBox seen = watch_box(
            [&] {
                replied = dialogs->choice(
                    QStringLiteral("Replace the files?"), QStringLiteral("t"),
                    {QStringLiteral("Replace"), QStringLiteral("Skip"), QStringLiteral("Cancel")},
                    1);
            },
            [&](QMessageBox* box) {
                for (QAbstractButton* button : box->buttons()) {
                    texts << button->text();
                }
                if (press == 0) {
                    QTest::keyClick(box, Qt::Key_Return);
                } else if (press == 1) {
                    box->buttons()[texts.indexOf(QStringLiteral("Skip"))]->click();
                } else if (press == 2) {
                    QTest::keyClick(box, Qt::Key_Escape);
                } else {
                    box->close();
                }
            });
        QVERIFY(seen.found);
        QCOMPARE(seen.parent, &window);
        texts.sort();
        QCOMPARE(texts, (QStringList{"Cancel", "Replace", "Skip"}));
        QCOMPARE(replied, answer);
    }

    void error_box_has_the_window_as_parent() {
        QWidget window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto dialogs = dsc::app::make_qt_dialogs(&window);
        const SeenBox seen = watch_box(
            [&] { dialogs->error(QStringLiteral("Driver error"), QStringLiteral("text")); },
            [](QMessageBox* box) { box->accept(); });
        QVERIFY(seen.found);
        QCOMPARE(seen.parent, &window);
    }

    // A file dialog writes its history into Qt's settings when it goes. Here those settings are
    // pointed at a folder the test reads, as they cannot be pointed away on Windows (the
    // registry): after each kind of file dialog they are as before, another program's group
    // kept and none added.
    void file_dialogs_leave_qt_settings_as_they_were_data() {
        QTest::addColumn<int>("kind");    // 0: open, 1: save, 2: several, 3: folder
        QTest::addColumn<bool>("before"); // another Qt program's dialog history was there
        for (int kind = 0; kind < 4; ++kind) {
            QTest::addRow("dialog %d, none before", kind) << kind << false;
            QTest::addRow("dialog %d, another program's before", kind) << kind << true;
        }
    }

    void file_dialogs_leave_qt_settings_as_they_were() {
        QFETCH(int, kind);
        QFETCH(bool, before);
        QWidget window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto dialogs = dsc::app::make_qt_dialogs(&window);
        QTemporaryDir folder;
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder.path());
        const QString elsewhere = QStringLiteral("file:///elsewhere");
        if (before) {
            QSettings other(QSettings::UserScope, QStringLiteral("QtProject"));
            other.setValue(QStringLiteral("FileDialog/lastVisited"), elsewhere);
            other.setValue(QStringLiteral("Other/kept"), 1);
        }
        bool seen = false;
        QTimer::singleShot(0, [&seen] {
            QFileDialog* dialog = nullptr;
            seen = QTest::qWaitFor([&] {
                dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
                return dialog != nullptr;
            });
            if (dialog != nullptr) {
                dialog->reject();
            }
        });
        const QList<dsc::app::FileFilter> pdf = {{QStringLiteral("PDF files"), {"*.pdf"}}};
        switch (kind) {
        case 0:
            QVERIFY(!dialogs->open_file(QStringLiteral("Select an invoice PDF"), pdf));
            break;
        case 1:
            QVERIFY(!dialogs->save_file(QStringLiteral("Save the signed PDF as"), ".pdf", pdf));
            break;
        case 2:
            QVERIFY(dialogs->open_files(QStringLiteral("Invoices"), pdf).isEmpty());
            break;
        default:
            QVERIFY(!dialogs->choose_folder(QStringLiteral("Folder")));
        }
        QVERIFY(seen);
        QSettings after(QSettings::UserScope, QStringLiteral("QtProject"));
        if (before) {
            QCOMPARE(after.value(QStringLiteral("Other/kept")).toInt(), 1);
            after.beginGroup(QStringLiteral("FileDialog"));
            QCOMPARE(after.allKeys(), QStringList{QStringLiteral("lastVisited")});
            QCOMPARE(after.value(QStringLiteral("lastVisited")).toString(), elsewhere);
        } else {
            QCOMPARE(after.allKeys(), QStringList());
        }
    }

    // The signature PIN's question: masked, parented to the window, titled as asked; Enter
    // answers what was typed, Escape none.
    void pin_question() {
        QWidget window;
        auto dialogs = dsc::app::make_qt_dialogs(&window);
        for (const bool accept : {true, false}) {
            bool masked = false;
            QWidget* parent = nullptr;
            QString title;
            QTimer::singleShot(0, [&] {
                QInputDialog* box = nullptr;
                if (!QTest::qWaitFor([&] {
                        box = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
                        return box != nullptr;
                    })) {
                    return;
                }
                parent = box->parentWidget();
                title = box->windowTitle();
                auto* field = box->findChild<QLineEdit*>();
                masked = field != nullptr && field->echoMode() == QLineEdit::Password;
                QTest::keyClicks(field, QStringLiteral("4321"));
                QTest::keyClick(field, accept ? Qt::Key_Return : Qt::Key_Escape);
            });
            const std::optional<QString> answer =
                dialogs->pin(QStringLiteral("Signature PIN"), QStringLiteral("Enter the PIN"));
            QVERIFY(masked);
            QCOMPARE(parent, &window);
            QCOMPARE(title, QStringLiteral("Signature PIN"));
            QCOMPARE(answer,
                     accept ? std::optional<QString>(QStringLiteral("4321")) : std::nullopt);
        }
    }
};

QTEST_MAIN(QtDialogsTest)
#include "tst_qt_dialogs.moc"
