// Without its image files, or with damaged ones, the window still opens: no mark, Qt's
// default icon, a text-only Sign button. A process of its own, since the window icon is
// application-wide and another test's window would set it.
#include "app.h"
#include "scripted_dialogs.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

using dsc::app::App;
using dsc::app::test::ScriptedDialogs;

class MissingAssetsTest : public QObject {
    Q_OBJECT

private slots:
    void window_opens_without_images_data() {
        QTest::addColumn<bool>("damaged");
        QTest::newRow("files missing") << false;
        QTest::newRow("files unreadable") << true;
    }

    void window_opens_without_images() {
        QFETCH(bool, damaged);
        QTemporaryDir assets;
        QVERIFY(assets.isValid());
        if (damaged) {
            for (const char* name :
                 {"tallowmere_icon.ico", "tallowmere_mark.png", "sign_icon.png"}) {
                QFile file(assets.filePath(QLatin1String(name)));
                QVERIFY(file.open(QIODevice::WriteOnly));
                file.write("not an image");
            }
        }

        App app(std::make_unique<ScriptedDialogs>(), assets.path(),
                [] { return std::vector<dsc::DriverEntry>{}; });
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));

        QCOMPARE(app.findChild<QLabel*>(QStringLiteral("markLabel")), nullptr);
        QVERIFY(app.findChild<QLabel*>(QStringLiteral("brandLabel"))->isVisible());
        auto* sign = app.findChild<QPushButton*>(QStringLiteral("signButton"));
        QVERIFY(sign->icon().isNull());
        QCOMPARE(sign->text(), QStringLiteral("   Sign && Save   "));
        QVERIFY(QApplication::windowIcon().isNull());
        QVERIFY(app.windowIcon().isNull());
    }
};

QTEST_MAIN(MissingAssetsTest)
#include "tst_missing_assets.moc"
