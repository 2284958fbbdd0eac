// The About box.
#pragma once

#include <QDialog>
#include <QString>

namespace morvane {

class CAboutDlg : public QDialog {
    Q_OBJECT
  public:
    explicit CAboutDlg(QWidget* parent = nullptr);

    // "MorvaneAPIDemo，1.0 版" for version 1.0.x.
    static QString AboutText();
};

}  // namespace morvane
