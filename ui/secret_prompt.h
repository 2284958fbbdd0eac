// Asking the user for a secret the keyring cannot give.
#pragma once

#include <QString>
#include <optional>

class QWidget;

namespace morvane {

// A small modal prompt with a password field for the secret variable `name`; `why` (may be
// empty) says why the keyring could not give it. None when the user cancels.
std::optional<QString> AskForSecret(QWidget* parent, const QString& name, const QString& why);

}  // namespace morvane
