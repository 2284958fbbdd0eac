// The window tests' Qt helpers: a scratch working directory with settings of its own,
// reading a file back and the message boxes. Everything that needs no Qt is in the
// test-support library (tests/support).
#pragma once

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QWidget>
#include <vector>

#include "ui/dialog_layer.h"
#include "ui/language.h"

namespace morvane::test {

// The language a window starts in: Chinese (as on a first start) or English (remembered
// from an earlier run), for tests that read the program's English texts.
enum class StartLanguage { Chinese, English };

// Makes a fresh temporary directory the working directory for as long as it lives
// (the window reads request.txt and writes log.txt there), and the place of the
// settings, so no test sees what another (or the user) left there. Answers set in
// advance and not used are forgotten at the end.
class ScratchDir {
  public:
    explicit ScratchDir(StartLanguage language = StartLanguage::Chinese)
        : m_previous(QDir::currentPath()) {
        QDir::setCurrent(m_dir.path());
        const QString settings = m_dir.filePath(QStringLiteral("settings"));
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings);
        if (language == StartLanguage::English) {
            QSettings remembered(QSettings::IniFormat, QSettings::UserScope,
                                 QStringLiteral("MorvaneAPIDemo"),
                                 QStringLiteral("MorvaneAPIDemo"));
            remembered.setValue(QStringLiteral("language"), QString::fromUtf8(kLanguageEnglish));
        }
    }
    ~ScratchDir() {
        MessageBoxHook::clearAnswers();
        QDir::setCurrent(m_previous);
    }
    QString Path(const QString& name) const { return m_dir.filePath(name); }
    void Write(const QString& name, const QByteArray& bytes) const {
        QFile f(Path(name));
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
    }

  private:
    QTemporaryDir m_dir;
    QString m_previous;
};

// The whole file; empty when it cannot be read.
inline QByteArray ReadBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The texts of the message boxes open on `owner`, oldest first.
inline QStringList OpenMessages(QWidget* owner) {
    QStringList texts;
    for (QMessageBox* box : owner->findChildren<QMessageBox*>()) {
        if (box->isVisible())
            texts << box->text();
    }
    return texts;
}

// The message boxes open on `owner`, oldest first, each as its icon and its text:
// "warning: ..." for the application's box, "none: ..." for the dialog's own.
inline QStringList OpenBoxes(QWidget* owner) {
    QStringList boxes;
    for (QMessageBox* box : owner->findChildren<QMessageBox*>()) {
        if (!box->isVisible())
            continue;
        QString icon;
        switch (box->icon()) {
            case QMessageBox::NoIcon:
                icon = QStringLiteral("none");
                break;
            case QMessageBox::Warning:
                icon = QStringLiteral("warning");
                break;
            default:
                icon = QStringLiteral("other");
                break;
        }
        boxes << icon + QStringLiteral(": ") + box->text();
    }
    return boxes;
}

inline void CloseMessages(QWidget* owner) {
    QApplication::processEvents();
    for (QMessageBox* box : owner->findChildren<QMessageBox*>())
        box->close();
    QApplication::processEvents();
}

// The pane text after `threads` workers each posted `perThread` entries "thread T entry
// I" + CR LF + "second line T/I": empty when every entry is whole (a time line, both lines)
// and each worker's entries are in its order; otherwise what is wrong, and where.
inline QString ThreadEntriesProblem(const QString& pane, int threads, int perThread) {
    const QRegularExpression entry(
        QStringLiteral(R"(\d{4,}/\d\d/\d\d \d\d:\d\d:\d\d\r\n  thread (\d+) entry (\d+)\r\n)"
                       R"(second line (\d+)/(\d+)\r\n\r\n)"));
    std::vector<int> next(static_cast<std::size_t>(threads), 0);
    qsizetype pos = 0;
    int count = 0;
    while (pos < pane.size()) {
        const auto m = entry.match(pane, pos, QRegularExpression::NormalMatch,
                                   QRegularExpression::AnchorAtOffsetMatchOption);
        if (!m.hasMatch())
            return QStringLiteral("not an entry: ") + pane.mid(pos, 200);
        const int t = m.captured(1).toInt();
        const int i = m.captured(2).toInt();
        if (t < 0 || t >= threads || m.captured(3).toInt() != t || m.captured(4).toInt() != i)
            return QStringLiteral("mixed lines: ") + m.captured(0);
        if (i != next[static_cast<std::size_t>(t)])
            return QStringLiteral("thread %1: entry %2 where %3 was due")
                .arg(t)
                .arg(i)
                .arg(next[static_cast<std::size_t>(t)]);
        ++next[static_cast<std::size_t>(t)];
        ++count;
        pos = m.capturedEnd();
    }
    if (count != threads * perThread)
        return QStringLiteral("%1 entries where %2 were posted")
            .arg(count)
            .arg(threads * perThread);
    return {};
}

}  // namespace morvane::test
