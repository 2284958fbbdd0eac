// What the window remembers between runs, read and written without a window: under the
// keys settings files from earlier runs already hold, each value only when it is there,
// and what the window has no value for left as it was.

#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "ui/language.h"
#include "ui/window_settings.h"

using namespace morvane;

// Tests the functions that read, write and fit the window's remembered state, with INI files in a
// temporary directory instead of a window. Read tests write raw keys with one QSettings object,
// sync it, and open a second object on the same file. This models a later run reading what an
// earlier one left. Write tests go through WriteWindowSettings and read back through
// ReadWindowSettings. Each data row gets its own file, so no row sees another's keys. The
// FitOntoScreen tests are pure geometry against a fixed frame and available area.
class WindowSettingsTest : public QObject {
    Q_OBJECT
  private:
    // Lives as long as the test object, so every INI file the tests create sits in one directory
    // that is removed when the run ends.
    QTemporaryDir m_dir;
    // Each call opens a new QSettings object on the named INI file. A second call on the same name
    // sees only what an earlier object wrote and synced.
    std::unique_ptr<QSettings> Fresh(const QString& name) {
        return std::make_unique<QSettings>(m_dir.filePath(name), QSettings::IniFormat);
    }

  private slots:
    // Each key as a settings file of an earlier run has it, read into its value.
    void ReadsTheKeysEarlierRunsWrote_data() {
        // A raw settings key, the value written under it, the WindowSettings field to look at, and
        // what that field should hold once read.
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QVariant>("expected");
        // The language key sits at the top level, outside any group.
        QTest::newRow("language") << "language" << QVariant(QStringLiteral("English")) << "language"
                                  << QVariant(QStringLiteral("English"));
        QTest::newRow("https off")
            << "request/https" << QVariant(false) << "https" << QVariant(false);
        QTest::newRow("https on") << "request/https" << QVariant(true) << "https" << QVariant(true);
        QTest::newRow("host") << "request/host" << QVariant(QStringLiteral("10.0.0.9")) << "host"
                              << QVariant(QStringLiteral("10.0.0.9"));
        QTest::newRow("port") << "request/port" << QVariant(QStringLiteral("8443")) << "port"
                              << QVariant(QStringLiteral("8443"));
        // A port that is not a number is read back as the same text, with no numeric check on
        // reading.
        QTest::newRow("port, not a number") << "request/port" << QVariant(QStringLiteral("x1"))
                                            << "port" << QVariant(QStringLiteral("x1"));
        QTest::newRow("version") << "request/version" << QVariant(QStringLiteral("v2.0.0"))
                                 << "version" << QVariant(QStringLiteral("v2.0.0"));
        QTest::newRow("listen port") << "server/listenPort" << QVariant(QStringLiteral("8260"))
                                     << "listenPort" << QVariant(QStringLiteral("8260"));
        QTest::newRow("save folder")
            << "records/saveFolder" << QVariant(QStringLiteral("/home/u/records")) << "saveFolder"
            << QVariant(QStringLiteral("/home/u/records"));
        // The byte arrays are given explicit lengths so that zero and 0xff bytes stay in them and
        // must survive the INI file's encoding.
        QTest::newRow("geometry") << "window/geometry" << QVariant(QByteArray("\x01\x02g", 3))
                                  << "geometry" << QVariant(QByteArray("\x01\x02g", 3));
        QTest::newRow("request splitter")
            << "window/requestSplitter" << QVariant(QByteArray("\x00\xffr", 3))
            << "requestSplitter" << QVariant(QByteArray("\x00\xffr", 3));
        QTest::newRow("history splitter")
            << "window/historySplitter" << QVariant(QByteArray("h\x00", 2)) << "historySplitter"
            << QVariant(QByteArray("h\x00", 2));
        QTest::newRow("chart splitter")
            << "window/chartSplitter" << QVariant(QByteArray("d", 1)) << "chartSplitter"
            << QVariant(QByteArray("d", 1));
        QTest::newRow("request area hidden") << "window/requestAreaHidden" << QVariant(true)
                                             << "requestAreaHidden" << QVariant(true);
        // A stored false must read as a present false, not as an absent value.
        QTest::newRow("request area shown") << "window/requestAreaHidden" << QVariant(false)
                                            << "requestAreaHidden" << QVariant(false);
    }
    void ReadsTheKeysEarlierRunsWrote() {
        QFETCH(QString, key);
        QFETCH(QVariant, stored);
        QFETCH(QString, field);
        QFETCH(QVariant, expected);
        // The data tag goes into the file name, so the row "https on" writes to "read-https
        // on.ini" and starts from an empty file.
        const auto settings = Fresh(QStringLiteral("read-%1.ini").arg(QTest::currentDataTag()));
        settings->setValue(key, stored);
        // Without the flush, the second object opened on the same file may not see the key.
        settings->sync();
        const auto reread = Fresh(QStringLiteral("read-%1.ini").arg(QTest::currentDataTag()));
        const WindowSettings values = ReadWindowSettings(*reread);
        // An absent optional becomes an invalid QVariant, which equals no expected value, so a key
        // that failed to load fails the comparison below.
        const auto text = [](const std::optional<QString>& v) {
            return v ? QVariant(*v) : QVariant();
        };
        // The optional fields are unwrapped, while the folder and byte-array fields are compared
        // as they stand, because for them an absent value is just empty.
        QVariant got;
        if (field == QStringLiteral("language"))
            got = text(values.language);
        else if (field == QStringLiteral("https"))
            got = values.https ? QVariant(*values.https) : QVariant();
        else if (field == QStringLiteral("host"))
            got = text(values.host);
        else if (field == QStringLiteral("port"))
            got = text(values.port);
        else if (field == QStringLiteral("version"))
            got = text(values.version);
        else if (field == QStringLiteral("listenPort"))
            got = text(values.listenPort);
        else if (field == QStringLiteral("saveFolder"))
            got = values.saveFolder;
        else if (field == QStringLiteral("geometry"))
            got = values.geometry;
        else if (field == QStringLiteral("requestSplitter"))
            got = values.requestSplitter;
        else if (field == QStringLiteral("historySplitter"))
            got = values.historySplitter;
        else if (field == QStringLiteral("chartSplitter"))
            got = values.chartSplitter;
        else if (field == QStringLiteral("requestAreaHidden"))
            got = values.requestAreaHidden ? QVariant(*values.requestAreaHidden) : QVariant();
        QCOMPARE(got, expected);
        // The other values stay absent.
        const int present = int(values.language.has_value()) + int(values.https.has_value()) +
                            int(values.host.has_value()) + int(values.port.has_value()) +
                            int(values.version.has_value()) + int(values.listenPort.has_value()) +
                            int(!values.saveFolder.isEmpty()) + int(!values.geometry.isEmpty()) +
                            int(!values.requestSplitter.isEmpty()) +
                            int(!values.historySplitter.isEmpty()) +
                            int(!values.chartSplitter.isEmpty()) +
                            int(values.requestAreaHidden.has_value());
        // Optional fields count when set, and the folder and byte-array fields count when
        // non-empty. A total of one means the row's own key filled its field and nothing else.
        QCOMPARE(present, 1);
    }

    // What is written reads back the same from a new settings object.
    void WrittenValuesReadBack() {
        WindowSettings values;
        // The Chinese item's text, so the final EnglishRemembered check must see false.
        values.language = QString::fromUtf8(kLanguageChinese);
        // False rather than true, so that a present false has to survive the round trip and not be
        // taken for an absent value.
        values.https = false;
        values.host = QStringLiteral("pbx.example");
        values.port = QStringLiteral("80");
        values.version = QStringLiteral("v1.0.0");
        values.listenPort = QStringLiteral("9000");
        values.geometry = QByteArray("geometry");
        values.saveFolder = QStringLiteral("/tmp/saved");
        // The explicit length of 13 keeps the zero byte in the middle of the array.
        values.requestSplitter = QByteArray("request\0split", 13);
        values.historySplitter = QByteArray("history");
        values.chartSplitter = QByteArray("chart");
        values.requestAreaHidden = true;
        {
            // Scoped so this object is destroyed before the second one opens the file, as at the
            // end of a run.
            const auto settings = Fresh(QStringLiteral("roundtrip.ini"));
            WriteWindowSettings(*settings, values);
            settings->sync();
            // NoError after the sync means the write reached the file.
            QCOMPARE(settings->status(), QSettings::NoError);
        }
        // A new object on the same file stands for the next start of the program.
        const auto settings = Fresh(QStringLiteral("roundtrip.ini"));
        const WindowSettings read = ReadWindowSettings(*settings);
        QCOMPARE(read.language, values.language);
        QCOMPARE(read.https, values.https);
        QCOMPARE(read.host, values.host);
        QCOMPARE(read.port, values.port);
        QCOMPARE(read.version, values.version);
        QCOMPARE(read.listenPort, values.listenPort);
        QCOMPARE(read.geometry, values.geometry);
        QCOMPARE(read.saveFolder, values.saveFolder);
        QCOMPARE(read.requestSplitter, values.requestSplitter);
        QCOMPARE(read.historySplitter, values.historySplitter);
        QCOMPARE(read.chartSplitter, values.chartSplitter);
        QCOMPARE(read.requestAreaHidden, values.requestAreaHidden);
        // The stored language is the Chinese text, which is not the English item's text.
        QVERIFY(!EnglishRemembered(*settings));
    }

    // A value the window has none for (no language chosen, no folder saved to this
    // session) leaves the remembered one in place; an empty text is a value.
    void MissingValuesKeepWhatWasRemembered() {
        // Four values from an earlier run that the write below must either keep or overwrite.
        const auto settings = Fresh(QStringLiteral("keep.ini"));
        settings->setValue(QStringLiteral("language"), QStringLiteral("English"));
        settings->setValue(QStringLiteral("records/saveFolder"), QStringLiteral("/kept"));
        settings->setValue(QStringLiteral("request/host"), QStringLiteral("old"));
        settings->setValue(QStringLiteral("window/requestSplitter"), QByteArray("split"));
        WindowSettings values;
        // Every other field is left absent or empty, but host is set to an empty string. That is a
        // present value, so it replaces "old".
        values.host = QString();
        WriteWindowSettings(*settings, values);
        // Read through the same object, without a sync, so this checks what the object holds after
        // the write.
        const WindowSettings read = ReadWindowSettings(*settings);
        QCOMPARE(read.language, std::optional<QString>(QStringLiteral("English")));
        QCOMPARE(read.saveFolder, QStringLiteral("/kept"));
        QCOMPARE(read.requestSplitter, QByteArray("split"));
        QCOMPARE(read.host, std::optional<QString>(QString()));
        // The https value was never set and none was stored before, so the writer created no key
        // for it.
        QVERIFY(!read.https);
        QVERIFY(!settings->contains(QStringLiteral("request/https")));
    }

    // Only the English item's text, as the list shows it, starts the window in English.
    void EnglishOnlyWhenEnglishWasChosen_data() {
        // The value to store under the language key, and whether EnglishRemembered should report
        // English for it.
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<bool>("english");
        // An invalid QVariant means the key is never written at all.
        QTest::newRow("none") << QVariant() << false;
        QTest::newRow("English") << QVariant(QStringLiteral("English")) << true;
        QTest::newRow("Chinese") << QVariant(QString::fromUtf8(kLanguageChinese)) << false;
        // The lowercase text does not count, so the match depends on letter case.
        QTest::newRow("other case") << QVariant(QStringLiteral("english")) << false;
        QTest::newRow("unknown") << QVariant(QStringLiteral("Deutsch")) << false;
    }
    void EnglishOnlyWhenEnglishWasChosen() {
        QFETCH(QVariant, stored);
        QFETCH(bool, english);
        // One file per row, so a language stored by one row is not seen by the next.
        const auto settings = Fresh(QStringLiteral("lang-%1.ini").arg(QTest::currentDataTag()));
        if (stored.isValid())
            settings->setValue(QStringLiteral("language"), stored);
        QCOMPARE(EnglishRemembered(*settings), english);
    }

    // A window, remembered or new, is put wholly on the screen's available area: its frame
    // no larger than the area, moved no more than needed, its title bar never above the
    // top. The area here starts below a top panel and right of a side dock.
    void WindowIsFittedOntoTheScreen_data() {
        // The window's client rectangle before fitting, and where FitOntoScreen should put it.
        QTest::addColumn<QRect>("client");
        QTest::addColumn<QRect>("expected");
        // Frame: 4 px borders and a 26 px title bar; available: (60,30) 1306x738.
        QTest::newRow("fits: unchanged") << QRect(200, 100, 800, 500) << QRect(200, 100, 800, 500);
        // The frame is 1298+4+4 = 1306 wide and 708+26+4 = 738 tall, placed at (60,30), which is
        // exactly the available area.
        QTest::newRow("exactly the area")
            << QRect(64, 56, 1298, 708) << QRect(64, 56, 1298, 708);
        // The size is cut to the largest client that fits, 1298x708. The client then moves to
        // (64,56), 4 px right and 26 px below the area's corner.
        QTest::newRow("too large") << QRect(0, 0, 1392, 1074) << QRect(64, 56, 1298, 708);
        // Only the x position changes, to 64. The bottom frame edge at 200+300+4 = 504 already
        // lies inside 768.
        QTest::newRow("too wide only, kept its top")
            << QRect(100, 200, 2000, 300) << QRect(64, 200, 1298, 300);
        // The client moves back just far enough to fit. That gives x = 1366−4−640 = 722 and y =
        // 768−4−480 = 284.
        QTest::newRow("wholly off, right and below")
            << QRect(3000, 2000, 640, 480) << QRect(722, 284, 640, 480);
        QTest::newRow("wholly off, left and above")
            << QRect(-900, -700, 640, 480) << QRect(64, 56, 640, 480);
        QTest::newRow("partly off the right edge")
            << QRect(1000, 100, 640, 480) << QRect(722, 100, 640, 480);
        QTest::newRow("partly off the bottom")
            << QRect(300, 500, 640, 480) << QRect(300, 284, 640, 480);
        // The frame's top would be at 40−26 = 14, above the area's top of 30. So the client is
        // moved down to 30+26 = 56.
        QTest::newRow("title bar above the top")
            << QRect(300, 40, 640, 480) << QRect(300, 56, 640, 480);
        QTest::newRow("client at the top, title bar off")
            << QRect(300, 30, 640, 480) << QRect(300, 56, 640, 480);
        // The frame's left edge must not be under the dock, so x becomes 60+4 = 64, and y is left
        // alone.
        QTest::newRow("under the side dock") << QRect(10, 300, 640, 400)
                                             << QRect(64, 300, 640, 400);
    }
    void WindowIsFittedOntoTheScreen() {
        QFETCH(QRect, client);
        QFETCH(QRect, expected);
        // Left 4, top 26, right 4, bottom 4. The larger top margin is the title bar.
        const QMargins frame(4, 26, 4, 4);
        const QRect available(60, 30, 1306, 738);
        const QRect fitted = FitOntoScreen(client, frame, available);
        QCOMPARE(fitted, expected);
        // This must hold for every row: the whole frame, not just the client, lies within the
        // available area.
        QVERIFY(available.contains(fitted.marginsAdded(frame)));
    }

    // No screen known (an empty area): the window stays where it is.
    void NoScreenLeavesTheWindowAlone() {
        const QRect client(-50, -50, 5000, 4000);
        // An empty available area makes FitOntoScreen return the client as given, even though it
        // is far larger than any screen.
        QCOMPARE(FitOntoScreen(client, QMargins(1, 2, 3, 4), QRect()), client);
    }
};

// Runs with a core application only, since nothing here needs a widget.
QTEST_GUILESS_MAIN(WindowSettingsTest)
#include "window_settings_test.moc"
