// Choosing a PBX profile in the window: a list of the profiles and a button that opens the
// dialog where they are added, renamed, removed and edited (variables included).
#pragma once

#include <QDialog>
#include <QWidget>
#include <set>
#include <vector>

#include "profiles/profile_store.h"
#include "profiles/secret_store.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QSpinBox;
class QTableWidget;
class QToolButton;

namespace morvane {

class ProfileBar : public QWidget {
    Q_OBJECT

  public:
    // `store` and `secrets` must outlive the bar. Starts on the profile chosen last.
    ProfileBar(ProfileStore& store, SecretStore& secrets, QWidget* parent = nullptr);

    // The profile chosen, as stored now.
    Profile CurrentProfile() const;
    // Chooses the profile named `name`; false when there is none.
    bool Choose(const QString& name);
    // Reads the list again (after the profiles changed elsewhere).
    void Reload();

    QComboBox* Chooser() const { return m_choice; }
    QToolButton* ManageButton() const { return m_manage; }

  protected:
    // The chooser's texts follow the interface language.
    void changeEvent(QEvent* event) override;

  signals:
    // Another profile was chosen, or the chosen one was edited: its destination, TLS
    // options and variables are to be used from now on.
    void profileChosen(const morvane::Profile& profile);

  private:
    void OpenManager();
    void Retranslate();

    ProfileStore& m_store;
    SecretStore& m_secrets;
    QComboBox* m_choice = nullptr;
    QToolButton* m_manage = nullptr;
};

// Adding, renaming, removing and editing profiles. Every change is stored at once; a
// secret variable's value goes to the keyring.
class ProfileManagerDialog : public QDialog {
    Q_OBJECT

  public:
    ProfileManagerDialog(ProfileStore& store, SecretStore& secrets, const QString& selected,
                         QWidget* parent = nullptr);

    // The profile named in the list, as the editor shows it (secret values not included).
    Profile EditedProfile() const;
    // Stores the editor's profile and its secret values; false (with the reason shown) when
    // it cannot be stored.
    bool SaveEdited();
    QString SelectedName() const;

  private:
    void FillList(const QString& select);
    void ShowProfile(const QString& name);
    void AddProfile();
    void RenameProfile();
    void RemoveProfile();
    void AddVariableRow(const ProfileVariable& variable);
    void UpdateSecretEcho(int row);
    void UpdateSecretEchoes();
    // A name with password, secret or token in it ticks the row's Secret (and keeps it
    // ticked).
    void TickSecretByName(int row);
    void ShowProblem(const QString& text);

    ProfileStore& m_store;
    SecretStore& m_secrets;
    Profile m_shown;
    QListWidget* m_list = nullptr;
    QLineEdit* m_host = nullptr;
    QSpinBox* m_port = nullptr;
    QCheckBox* m_https = nullptr;
    QLineEdit* m_version = nullptr;
    QLineEdit* m_caFile = nullptr;
    QLineEdit* m_pin = nullptr;
    QLineEdit* m_clientCert = nullptr;
    QLineEdit* m_clientKey = nullptr;
    QComboBox* m_tlsMax = nullptr;
    QTableWidget* m_variables = nullptr;
    QLabel* m_problem = nullptr;
    // The keyring keys of secret values the keyring did not take in this dialog.
    std::set<QString> m_notKept;
};

}  // namespace morvane
