// The window's status line without a window: the server's counts while it listens, counted
// from when it began, the notice after them (or alone), the settings problem said once,
// and the whole text in the tip.

#include <QLabel>
#include <QSettings>
#include <QTest>

#include "ui/window_status_line.h"

using namespace morvane;

// Tests WindowStatusLine against a bare QLabel, along with the free functions that build the PBX's
// report URL and choose the LAN address. The line gets its counts from a callback that the tests
// change between calls to Update. ServerListening and ServerStopped switch it between showing
// counts and not showing them. SetNotice, SetServerUrl and SaySettingsProblem add texts that are
// placed around the counts. The URL and address tests are pure functions fed by data rows. The
// settings-problem test checks which of two successive problems stays on the label.
class WindowStatusLineTest : public QObject {
    Q_OBJECT
  private slots:
    // The port, open connections, reports received and reports per second, and the exact text
    // expected for them.
    void CountsText_data() {
        QTest::addColumn<int>("port");
        QTest::addColumn<qulonglong>("open");
        QTest::addColumn<qulonglong>("reports");
        QTest::addColumn<double>("perSecond");
        QTest::addColumn<QString>("expected");
        // At zero, the rate still shows one decimal: "0.0".
        QTest::newRow("none yet") << 8260 << 0ULL << 0ULL << 0.0
                                  << "Listening on port 8260 · 0 open connections · 0 reports "
                                     "received · 0.0 reports/s";
        // Counts get comma thousands separators, and the slow rate 2.54 is shown to one decimal as
        // "2.5".
        QTest::newRow("thousands, slow rate")
            << 80 << 1234ULL << 1234567ULL << 2.54
            << "Listening on port 80 · 1,234 open connections · 1,234,567 reports received · "
               "2.5 reports/s";
        // The faster rate of 12.6 is shown as the whole number 13, with no decimal.
        QTest::newRow("fast rate, whole numbers")
            << 65535 << 2ULL << 12345ULL << 12.6
            << "Listening on port 65535 · 2 open connections · 12,345 reports received · 13 "
               "reports/s";
    }
    void CountsText() {
        QFETCH(int, port);
        QFETCH(qulonglong, open);
        QFETCH(qulonglong, reports);
        QFETCH(double, perSecond);
        QFETCH(QString, expected);
        // The port column is an int and is narrowed to the 16-bit type the function takes.
        QCOMPARE(WindowStatusLine::ServerStatusText(static_cast<std::uint16_t>(port), open, reports,
                                                    perSecond),
                 expected);
    }

    // The counts show while the server listens, the reports counted from when it began;
    // the notice follows them, and is all that is left once it stops.
    void ListeningShowsCountsThenNoticeAlone() {
        QLabel label;
        // Three open connections and a running total of 100 reports. The total is the value the
        // report count is measured from once listening begins.
        ServerCounts counts{3, 100};
        // The callback captures counts by reference, so a new value assigned below shows at the
        // next Update or state change.
        WindowStatusLine line(&label, [&] { return counts; });
        // Not listening and with no notice, the label stays empty.
        line.Update();
        QCOMPARE(label.text(), QString());
        line.SetNotice(QStringLiteral("keyring missing"));
        QCOMPARE(label.text(), QStringLiteral("keyring missing"));
        QCOMPARE(label.toolTip(), label.text());

        // On starting to listen, the line takes the current total of 100 as its starting point, so
        // 0 reports show. The notice follows after " — ".
        line.ServerListening(8260);
        QCOMPARE(label.text(), WindowStatusLine::ServerStatusText(8260, 3, 0, 0) +
                                   QStringLiteral(" — keyring missing"));
        // The total goes from 100 to 104, so the line shows 4 reports received.
        counts = ServerCounts{1, 104};
        line.Update();
        // Only the start is compared, because the rate depends on how much time has passed since
        // listening began.
        QVERIFY2(label.text().startsWith(QStringLiteral(
                     "Listening on port 8260 · 1 open connections · 4 reports received · ")),
                 qPrintable(label.text()));
        QVERIFY(label.text().endsWith(QStringLiteral(" — keyring missing")));
        QCOMPARE(label.toolTip(), label.text());
        // With the notice cleared, the separator goes too, and the text ends with the rate.
        line.SetNotice(QString());
        QVERIFY(label.text().endsWith(QStringLiteral(" reports/s")));

        // Stopped, with no notice, the counts disappear and the label is empty.
        line.ServerStopped();
        QCOMPARE(label.text(), QString());
        line.SetNotice(QStringLiteral("later"));
        QCOMPARE(label.text(), QStringLiteral("later"));
        // Listening again counts from that moment.
        counts = ServerCounts{0, 110};
        line.ServerListening(9000);
        QVERIFY(label.text().startsWith(WindowStatusLine::ServerStatusText(9000, 0, 0, 0)));
    }

    // The URL to give the PBX: the scheme, the address (IPv6 in brackets), the port, the
    // path, and the secret as `token`: masked for the screen, percent-encoded for the PBX.
    void ReportUrl_data() {
        // The parts of the URL, then the expected text with the secret masked and with the secret
        // whole.
        QTest::addColumn<bool>("https");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("secret");
        QTest::addColumn<QString>("masked");
        QTest::addColumn<QString>("whole");
        // With no secret there is no query, and an empty path becomes a single slash.
        QTest::newRow("no secret") << false << "192.168.1.20" << 8260 << QString() << QString()
                                   << "http://192.168.1.20:8260/"
                                   << "http://192.168.1.20:8260/";
        // The masked form shows four bullets for this six-character secret. The next row shows the
        // same four bullets for a nine-character one.
        QTest::newRow("secret") << false << "192.168.1.20" << 8260 << QString() << "s3cret"
                                << "http://192.168.1.20:8260/?token=••••"
                                << "http://192.168.1.20:8260/?token=s3cret";
        // The path gets a leading slash. The space becomes %20, & becomes %26, = becomes %3D and /
        // becomes %2F, and é becomes its UTF-8 bytes %C3%A9.
        QTest::newRow("https, a path, a secret to encode")
            << true << "10.0.0.5" << 443 << "events/pbx"
            << "a b&c=d/é"
            << "https://10.0.0.5:443/events/pbx?token=••••"
            << "https://10.0.0.5:443/events/pbx?token=a%20b%26c%3Dd%2F%C3%A9";
        // When the path already has a query, the token is joined to it with & instead of ?.
        QTest::newRow("a path with a query already") << false << "10.0.0.5" << 8260 << "/in?site=2"
                                                     << "t"
                                                     << "http://10.0.0.5:8260/in?site=2&token=••••"
                                                     << "http://10.0.0.5:8260/in?site=2&token=t";
        // The IPv6 address is put in brackets so that its colons are not read as the port
        // separator.
        QTest::newRow("IPv6") << false << "fd00::5" << 8260 << QString() << QString()
                              << "http://[fd00::5]:8260/"
                              << "http://[fd00::5]:8260/";
    }
    void ReportUrl() {
        QFETCH(bool, https);
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(QString, path);
        QFETCH(QString, secret);
        QFETCH(QString, masked);
        QFETCH(QString, whole);
        // The fields in order: https, host, port, path, secret.
        const ReportUrlParts parts{https, host, static_cast<std::uint16_t>(port), path, secret};
        QCOMPARE(ReportServerUrl(parts, SecretInUrl::Masked), masked);
        QCOMPARE(ReportServerUrl(parts, SecretInUrl::Whole), whole);
    }

    // The LAN address: the first IPv4 address of an interface that is up and not the
    // loopback; the loopback address when there is none.
    void LanAddressChoice_data() {
        QTest::addColumn<QStringList>("interfaces");  // "up|down loop|lan ADDRESS"
        QTest::addColumn<QString>("chosen");
        QTest::newRow("nothing") << QStringList() << "127.0.0.1";
        QTest::newRow("loopback only")
            << QStringList{"up loop 127.0.0.1", "up loop ::1"} << "127.0.0.1";
        QTest::newRow("loopback first, then the LAN")
            << QStringList{"up loop 127.0.0.1", "up lan 192.168.1.20", "up lan 10.0.0.7"}
            << "192.168.1.20";
        QTest::newRow("an interface that is down is skipped")
            << QStringList{"down lan 192.168.1.20", "up lan 10.0.0.7"} << "10.0.0.7";
        // IPv6 addresses are passed over even on a LAN interface that is up, so the third
        // interface's IPv4 address wins.
        QTest::newRow("IPv6 is skipped")
            << QStringList{"up lan fe80::1", "up lan fd00::5", "up lan 172.16.0.9"} << "172.16.0.9";
        QTest::newRow("IPv6 only") << QStringList{"up lan fd00::5"} << "127.0.0.1";
    }
    void LanAddressChoice() {
        QFETCH(QStringList, interfaces);
        QFETCH(QString, chosen);
        std::vector<InterfaceAddress> addresses;
        for (const QString& line : interfaces) {
            // The three space-separated fields are up or down, loop or lan, and the address.
            const QStringList f = line.split(QLatin1Char(' '));
            addresses.push_back(
                {f[0] == QLatin1String("up"), f[1] == QLatin1String("loop"), QHostAddress(f[2])});
        }
        QCOMPARE(LanAddress(addresses), chosen);
    }

    // The URL follows the counts while the server listens, before the notice; stopped, it
    // is not shown.
    void UrlShownWhileListening() {
        QLabel label;
        WindowStatusLine line(&label, [] { return ServerCounts{}; });
        // A URL set while the server is stopped is kept but not shown.
        line.SetServerUrl(QStringLiteral("http://10.0.0.5:8260/?token=••••"));
        QCOMPARE(label.text(), QString());
        line.SetNotice(QStringLiteral("note"));
        line.ServerListening(8260);
        // While listening, the order is the counts, then " · for the PBX: " with the URL, then " —
        // " with the notice.
        QCOMPARE(label.text(),
                 WindowStatusLine::ServerStatusText(8260, 0, 0, 0) +
                     QStringLiteral(" · for the PBX: http://10.0.0.5:8260/?token=•••• "
                                    "— note"));
        QCOMPARE(label.toolTip(), label.text());
        line.ServerStopped();
        // Once stopped, the URL goes and the notice stays on its own.
        QCOMPARE(label.text(), QStringLiteral("note"));
    }

    // The settings file's trouble: which is said, and only the first.
    void SettingsProblemSaidOnce_data() {
        // The first problem is given as an int holding a QSettings::Status value, together with
        // the text the label should then show.
        QTest::addColumn<int>("first");
        QTest::addColumn<QString>("said");
        // NoError says nothing, so the label stays empty.
        QTest::newRow("no error") << int(QSettings::NoError) << QString();
        QTest::newRow("cannot read")
            << int(QSettings::FormatError)
            << "The settings file /s/x.conf could not be read; the program started with its "
               "defaults.";
        QTest::newRow("cannot write")
            << int(QSettings::AccessError)
            << "The settings cannot be written to /s/x.conf; what is changed in this session "
               "is lost when the program ends.";
    }
    void SettingsProblemSaidOnce() {
        QFETCH(int, first);
        QFETCH(QString, said);
        QLabel label;
        WindowStatusLine line(&label, [] { return ServerCounts{}; });
        // The path is put into the message as given.
        line.SaySettingsProblem(first, QStringLiteral("/s/x.conf"));
        QCOMPARE(label.text(), said);
        // A later problem is said only when none was before.
        line.SaySettingsProblem(QSettings::AccessError, QStringLiteral("/s/x.conf"));
        // After NoError, the AccessError is the first real problem, so it is the one said.
        // Otherwise the first message stays word for word.
        if (said.isEmpty())
            QVERIFY(label.text().startsWith(QStringLiteral("The settings cannot be written")));
        else
            QCOMPARE(label.text(), said);
    }
};

// Needs a full application, because the tests create QLabel widgets.
QTEST_MAIN(WindowStatusLineTest)
#include "window_status_line_test.moc"
