#include "app/morvaneapidemo.h"

#include <QApplication>
#include <QSettings>
#include <csignal>
#include <memory>

#include "core/version.h"
#include "history/history_store.h"
#include "ui/dialog_layer.h"
#include "ui/inspector.h"
#include "ui/morvaneapidemodlg.h"
#include "profiles/secret_store.h"

namespace morvane {

int CMorvaneAPIDemoApp::Run(int argc, char** argv) {
    // A peer that goes away mid-write must not end the program.
    std::signal(SIGPIPE, SIG_IGN);

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("MorvaneAPIDemo"));
    QApplication::setApplicationVersion(QString::fromLatin1(kShortVersion));
    QApplication::setDesktopFileName(QStringLiteral("io.github.morvane.MorvaneAPIDemo"));

    // Secrets go to the desktop's keyring.
    CMorvaneAPIDemoDlg dlg(nullptr, std::make_unique<KeychainSecretStore>());
    // The History lives in the user's database, shared with send --history and
    // listen --history; when it cannot be opened, the window keeps it in memory and says so.
    if (auto* history = dlg.findChild<InspectorPanel*>(QStringLiteral("history"))) {
        const std::filesystem::path path = history::DefaultPath();
        // Said once the window shows, and the user's choice of how long it keeps items,
        // remembered, once the History is in the database.
        QObject::connect(history, &InspectorPanel::DatabaseOpened, &dlg,
                         [&dlg, history](bool ok, const QString& error) {
                             if (!ok) {
                                 MessageBoxHook::Show(
                                     &dlg, QMessageBox::Warning,
                                     QCoreApplication::translate(
                                         "InspectorPanel",
                                         "%1 The History is kept in memory until the window "
                                         "closes.")
                                         .arg(error));
                                 return;
                             }
                             history->SetKeepDays(
                                 QSettings().value(QStringLiteral("History/KeepDays"), 0).toInt());
                             QObject::connect(history, &InspectorPanel::KeepDaysChanged,
                                              [](int days) {
                                                  QSettings().setValue(
                                                      QStringLiteral("History/KeepDays"), days);
                                              });
                         });
        if (path.empty()) {
            MessageBoxHook::Show(
                &dlg, QMessageBox::Warning,
                QCoreApplication::translate(
                    "InspectorPanel",
                    "The History has no folder (neither XDG_DATA_HOME nor HOME is set): it is "
                    "kept in memory until the window closes."));
        } else {
            // Opened on a thread of its own: the window shows at once, even while another
            // program holds the database or it is being upgraded.
            history->OpenDatabase(path);
        }
    }
    dlg.show();
    return app.exec();
}

}  // namespace morvane
