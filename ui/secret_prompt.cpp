/*
 * Gets a secret variable's value: first an answer queued through MessageBoxHook, otherwise a modal
 * password prompt. Cancel gives none.
 */
#include "ui/secret_prompt.h"

#include <QCoreApplication>
#include <QInputDialog>
#include <QLineEdit>

#include "ui/dialog_layer.h"

namespace morvane {

std::optional<QString> AskForSecret(QWidget* parent, const QString& name, const QString& why) {
    // The outer optional says an answer was queued. The inner one may itself be none, which means
    // a cancel.
    if (std::optional<std::optional<QString>> answer = MessageBoxHook::TakeSecret())
        return *answer;
    QString label =
        QCoreApplication::translate("SecretPrompt", "The value of the secret variable %1:")
            .arg(name);
    if (!why.isEmpty())
        label = why + QStringLiteral("\n\n") + label;
    bool ok = false;
    const QString value =
        QInputDialog::getText(parent, QCoreApplication::translate("SecretPrompt", "Secret needed"),
                              label, QLineEdit::Password, QString(), &ok);
    if (!ok)
        return std::nullopt;
    return value;
}

}  // namespace morvane
