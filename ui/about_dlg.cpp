/*
 * Builds the fixed-size About box: an icon, one plain-text line with the program name and short
 * version, and a default OK button that accepts the dialog. Each child is placed absolutely, in
 * dialog units converted to pixels with the base units of a 9-point font, so sizes follow that
 * font instead of a Qt layout.
 */
#include "ui/about_dlg.h"

#include <QLabel>
#include <QPushButton>

#include "core/version.h"
#include "ui/dialog_layer.h"

namespace morvane {

QString CAboutDlg::AboutText() {
    // The comma is the full-width comma U+FF0C; the version is major.minor ("1.0").
    return QStringLiteral("MorvaneAPIDemo，%1 版").arg(QString::fromLatin1(kShortVersion));
}

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
    EnsureUiResources();
    setWindowTitle(QStringLiteral("关于 MorvaneAPIDemo"));
    QFont f = font();
    f.setPointSize(9);
    setFont(f);
    // The base units come from the 9-point font set just above, so the font must be set first or
    // every rectangle below would use another scale.
    const DialogBaseUnits units = BaseUnitsForFont(f);
    auto place = [units](QWidget* w, int x, int y, int width, int height) {
        w->setGeometry(DialogUnitsToPixels(QRect(x, y, width, height), units));
    };

    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("AboutIcon"));
    const QRect iconRect = DialogUnitsToPixels(QRect(14, 14, 21, 20), units);
    // The pixmap is at most 32x32 and shrinks further if the icon's converted rectangle is
    // smaller.
    icon->setPixmap(QIcon(QStringLiteral(":/icons/morvaneapidemo.png"))
                        .pixmap(QSize(32, 32).boundedTo(iconRect.size())));
    place(icon, 14, 14, 21, 20);

    auto* text = new QLabel(AboutText(), this);
    text->setObjectName(QStringLiteral("AboutText"));
    text->setTextFormat(Qt::PlainText);
    place(text, 42, 14, 114, 8);

    auto* ok = new QPushButton(QStringLiteral("确定"), this);
    ok->setObjectName(QStringLiteral("IDOK"));
    ok->setDefault(true);
    place(ok, 113, 41, 50, 14);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    // The client area is 170x62 dialog units and fixed, since the children are placed by hand and
    // would not follow a resize.
    const QRect client = DialogUnitsToPixels(QRect(0, 0, 170, 62), units);
    setFixedSize(client.size());
}

}  // namespace morvane
