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

class WindowSettingsTest : public QObject {
    Q_OBJECT
  private:
    QTemporaryDir m_dir;
    std::unique_ptr<QSettings> Fresh(const QString& name) {
        return std::make_unique<QSettings>(m_dir.filePath(name), QSettings::IniFormat);
    }

  private slots:
    // Each key as a settings file of an earlier run has it, read into its value.
    void ReadsTheKeysEarlierRunsWrote_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QVariant>("expected");
        QTest::newRow("language") << "language" << QVariant(QStringLiteral("English")) << "language"
                                  << QVariant(QStringLiteral("English"));
        QTest::newRow("https off")
            << "request/https" << QVariant(false) << "https" << QVariant(false);
        QTest::newRow("https on") << "request/https" << QVariant(true) << "https" << QVariant(true);
        QTest::newRow("host") << "request/host" << QVariant(QStringLiteral("10.0.0.9")) << "host"
                              << QVariant(QStringLiteral("10.0.0.9"));
        QTest::newRow("port") << "request/port" << QVariant(QStringLiteral("8443")) << "port"
                              << QVariant(QStringLiteral("8443"));
        QTest::newRow("port, not a number") << "request/port" << QVariant(QStringLiteral("x1"))
                                            << "port" << QVariant(QStringLiteral("x1"));
        QTest::newRow("version") << "request/version" << QVariant(QStringLiteral("v2.0.0"))
                                 << "version" << QVariant(QStringLiteral("v2.0.0"));
        QTest::newRow("listen port") << "server/listenPort" << QVariant(QStringLiteral("8260"))
                                     << "listenPort" << QVariant(QStringLiteral("8260"));
        QTest::newRow("save folder")
            << "records/saveFolder" << QVariant(QStringLiteral("/home/u/records")) << "saveFolder"
            << QVariant(QStringLiteral("/home/u/records"));
        QTest::newRow("geometry") << "window/geometry" << QVariant(QByteArray("\x01\x02g", 3))
                                  << "geometry" << QVariant(QByteArray("\x01\x02g", 3));
    }
    void ReadsTheKeysEarlierRunsWrote() {
        QFETCH(QString, key);
        QFETCH(QVariant, stored);
        QFETCH(QString, field);
        QFETCH(QVariant, expected);
        const auto settings = Fresh(QStringLiteral("read-%1.ini").arg(QTest::currentDataTag()));
        settings->setValue(key, stored);
        settings->sync();
        const auto reread = Fresh(QStringLiteral("read-%1.ini").arg(QTest::currentDataTag()));
        const WindowSettings values = ReadWindowSettings(*reread);
        const auto text = [](const std::optional<QString>& v) {
            return v ? QVariant(*v) : QVariant();
        };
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
        QCOMPARE(got, expected);
        // The other values stay absent.
        const int present = int(values.language.has_value()) + int(values.https.has_value()) +
                            int(values.host.has_value()) + int(values.port.has_value()) +
                            int(values.version.has_value()) + int(values.listenPort.has_value()) +
                            int(!values.saveFolder.isEmpty()) + int(!values.geometry.isEmpty());
        QCOMPARE(present, 1);
    }

    // What is written reads back the same from a new settings object.
    void WrittenValuesReadBack() {
        WindowSettings values;
        values.language = QString::fromUtf8(kLanguageChinese);
        values.https = false;
        values.host = QStringLiteral("pbx.example");
        values.port = QStringLiteral("80");
        values.version = QStringLiteral("v1.0.0");
        values.listenPort = QStringLiteral("9000");
        values.geometry = QByteArray("geometry");
        values.saveFolder = QStringLiteral("/tmp/saved");
        {
            const auto settings = Fresh(QStringLiteral("roundtrip.ini"));
            WriteWindowSettings(*settings, values);
            settings->sync();
            QCOMPARE(settings->status(), QSettings::NoError);
        }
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
        QVERIFY(!EnglishRemembered(*settings));
    }

    // A value the window has none for (no language chosen, no folder saved to this
    // session) leaves the remembered one in place; an empty text is a value.
    void MissingValuesKeepWhatWasRemembered() {
        const auto settings = Fresh(QStringLiteral("keep.ini"));
        settings->setValue(QStringLiteral("language"), QStringLiteral("English"));
        settings->setValue(QStringLiteral("records/saveFolder"), QStringLiteral("/kept"));
        settings->setValue(QStringLiteral("request/host"), QStringLiteral("old"));
        WindowSettings values;
        values.host = QString();
        WriteWindowSettings(*settings, values);
        const WindowSettings read = ReadWindowSettings(*settings);
        QCOMPARE(read.language, std::optional<QString>(QStringLiteral("English")));
        QCOMPARE(read.saveFolder, QStringLiteral("/kept"));
        QCOMPARE(read.host, std::optional<QString>(QString()));
        QVERIFY(!read.https);
        QVERIFY(!settings->contains(QStringLiteral("request/https")));
    }

    // Only the English item's text, as the list shows it, starts the window in English.
    void EnglishOnlyWhenEnglishWasChosen_data() {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<bool>("english");
        QTest::newRow("none") << QVariant() << false;
        QTest::newRow("English") << QVariant(QStringLiteral("English")) << true;
        QTest::newRow("Chinese") << QVariant(QString::fromUtf8(kLanguageChinese)) << false;
        QTest::newRow("other case") << QVariant(QStringLiteral("english")) << false;
        QTest::newRow("unknown") << QVariant(QStringLiteral("Deutsch")) << false;
    }
    void EnglishOnlyWhenEnglishWasChosen() {
        QFETCH(QVariant, stored);
        QFETCH(bool, english);
        const auto settings = Fresh(QStringLiteral("lang-%1.ini").arg(QTest::currentDataTag()));
        if (stored.isValid())
            settings->setValue(QStringLiteral("language"), stored);
        QCOMPARE(EnglishRemembered(*settings), english);
    }
};

QTEST_GUILESS_MAIN(WindowSettingsTest)
#include "window_settings_test.moc"
