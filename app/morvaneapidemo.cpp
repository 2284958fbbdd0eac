#include "app/morvaneapidemo.h"

#include <QApplication>
#include <csignal>
#include <memory>

#include "core/version.h"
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
    dlg.show();
    return app.exec();
}

}  // namespace morvane
