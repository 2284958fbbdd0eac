#include "app/morvaneapidemo.h"

#include <QApplication>
#include <csignal>

#include "core/version.h"
#include "ui/morvaneapidemodlg.h"

namespace morvane {

int CMorvaneAPIDemoApp::Run(int argc, char** argv) {
    // A peer that goes away mid-write must not end the program.
    std::signal(SIGPIPE, SIG_IGN);

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("MorvaneAPIDemo"));
    QApplication::setApplicationVersion(QString::fromLatin1(kShortVersion));
    QApplication::setDesktopFileName(QStringLiteral("io.github.morvane.MorvaneAPIDemo"));

    CMorvaneAPIDemoDlg dlg;
    dlg.show();
    return app.exec();
}

}  // namespace morvane
