/*
 * Shows a combo box of stored PBX profiles with a button that opens a manager dialog for adding,
 * renaming, removing and editing them. ProfileBar keeps the store's current profile in step with
 * its combo. It emits profileChosen with the whole profile when the user picks one, and again
 * after the manager closes. ProfileManagerDialog shows one profile at a time in a form and a
 * variables table, with m_shown holding it as loaded, and EditedProfile builds the edited profile
 * back from the controls. On Save it checks the pin and the variable names, hands each non-empty
 * secret value to the SecretStore, whose answer may come later, and stores the profile; keys the
 * keyring refused are remembered in m_notKept so the table can say so.
 */
#include "ui/profile_bar.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace morvane {
namespace {

// The columns of the variables table; Value holds a QLineEdit cell widget rather than an item, so
// its text is read from the widget.
enum Column { kName = 0, kValue = 1, kSecret = 2 };

// "AB:cd ..." -> "abcd..."; none unless 64 hex digits remain (or nothing at all).
std::optional<QString> NormalPin(const QString& text) {
    QString pin = text;
    // Colons and whitespace go before lowercasing, so "AB:cd" becomes "abcd"; that is only 4
    // digits, so it gives none.
    pin.remove(QRegularExpression(QStringLiteral("[:\\s]")));
    pin = pin.toLower();
    static const QRegularExpression kHex(QStringLiteral("^[0-9a-f]{64}$"));
    // An empty result passes: an empty field means no pin, and SaveEdited accepts it.
    if (!pin.isEmpty() && !kHex.match(pin).hasMatch())
        return std::nullopt;
    return pin;
}

}  // namespace

ProfileBar::ProfileBar(ProfileStore& store, SecretStore& secrets, QWidget* parent)
    : QWidget(parent), m_store(store), m_secrets(secrets) {
    m_choice = new QComboBox(this);
    m_choice->setObjectName(QStringLiteral("profileChoice"));
    // Whole names, never "Second" for "Second PBX".
    m_choice->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    m_manage = new QToolButton(this);
    m_manage->setObjectName(QStringLiteral("manageProfiles"));
    Retranslate();
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_choice, 1);
    layout->addWidget(m_manage);

    // Reload fills the combo with its signals blocked, so the first fill neither sets the store's
    // current profile nor emits profileChosen.
    Reload();
    connect(m_choice, &QComboBox::currentTextChanged, this, [this](const QString& name) {
        // The text is empty when the combo has no items; that chooses nothing.
        if (name.isEmpty())
            return;
        // The store's current profile follows the combo before listeners are given the whole
        // profile.
        m_store.SetCurrent(name);
        emit profileChosen(CurrentProfile());
    });
    connect(m_manage, &QToolButton::clicked, this, &ProfileBar::OpenManager);
}

void ProfileBar::Retranslate() {
    m_choice->setToolTip(tr("The PBX profile: destination, TLS trust and variables"));
    m_manage->setText(tr("Profiles…"));
}

void ProfileBar::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange)
        Retranslate();
    QWidget::changeEvent(event);
}

Profile ProfileBar::CurrentProfile() const {
    // A name the store does not find, an empty combo's included, gives DefaultProfile() instead of
    // nothing.
    return m_store.Find(m_choice->currentText()).value_or(DefaultProfile());
}

bool ProfileBar::Choose(const QString& name) {
    // An unknown name leaves the selection and returns false; a new index fires
    // currentTextChanged, so the store and profileChosen follow through the constructor's lambda.
    const int index = m_choice->findText(name);
    if (index < 0)
        return false;
    m_choice->setCurrentIndex(index);
    return true;
}

void ProfileBar::Reload() {
    // Blocked so that clearing and refilling does not pass every name through the lambda into the
    // store; the store's current is not touched here.
    const QSignalBlocker quiet(m_choice);
    m_choice->clear();
    m_choice->addItems(m_store.Names());
    // A current name that is not listed makes findText give -1, so the first item is shown.
    m_choice->setCurrentIndex(std::max(0, m_choice->findText(m_store.Current())));
}

void ProfileBar::OpenManager() {
    // Modal; the store may gain, lose or rename profiles while it is open, hence the Reload after
    // it.
    ProfileManagerDialog dialog(m_store, m_secrets, m_choice->currentText(), this);
    dialog.exec();
    // Empty when the dialog's list had no current item; then the combo keeps what Reload selected.
    const QString chosen = dialog.SelectedName();
    Reload();
    if (!chosen.isEmpty())
        Choose(chosen);
    // Reload's selection was silent, and Choose emits only on a changed index, so the store is
    // told outright here.
    m_store.SetCurrent(m_choice->currentText());
    // The chosen profile may have been edited: its fields apply again.
    emit profileChosen(CurrentProfile());
}

// `selected` is the name whose profile the form shows first; an unknown one shows the first in the
// list.
ProfileManagerDialog::ProfileManagerDialog(ProfileStore& store, SecretStore& secrets,
                                           const QString& selected, QWidget* parent)
    : QDialog(parent), m_store(store), m_secrets(secrets) {
    setWindowTitle(tr("PBX Profiles"));

    m_list = new QListWidget(this);
    m_list->setObjectName(QStringLiteral("profileList"));
    auto* add = new QPushButton(tr("Add…"), this);
    auto* rename = new QPushButton(tr("Rename…"), this);
    auto* remove = new QPushButton(tr("Remove"), this);
    add->setObjectName(QStringLiteral("addProfile"));
    rename->setObjectName(QStringLiteral("renameProfile"));
    remove->setObjectName(QStringLiteral("removeProfile"));
    auto* listButtons = new QHBoxLayout;
    listButtons->addWidget(add);
    listButtons->addWidget(rename);
    listButtons->addWidget(remove);
    auto* left = new QVBoxLayout;
    left->addWidget(m_list, 1);
    left->addLayout(listButtons);

    m_host = new QLineEdit(this);
    m_port = new QSpinBox(this);
    // QSpinBox clamps a stored port outside 1..65535 when ShowProfile sets it.
    m_port->setRange(1, 65535);
    m_https = new QCheckBox(tr("HTTPS"), this);
    m_version = new QLineEdit(this);
    m_caFile = new QLineEdit(this);
    m_caFile->setPlaceholderText(tr("the system's trusted authorities only"));
    m_pin = new QLineEdit(this);
    m_pin->setPlaceholderText(tr("SHA-256 fingerprint, 64 hex digits"));
    m_clientCert = new QLineEdit(this);
    m_clientKey = new QLineEdit(this);
    m_tlsMax = new QComboBox(this);
    // Index 0 is "1.2" and 1 is "1.3"; ShowProfile maps the profile's tlsMax onto these indexes.
    m_tlsMax->addItems({QStringLiteral("1.2"), QStringLiteral("1.3")});
    m_host->setObjectName(QStringLiteral("profileHost"));
    m_port->setObjectName(QStringLiteral("profilePort"));
    m_https->setObjectName(QStringLiteral("profileHttps"));
    m_version->setObjectName(QStringLiteral("profileVersion"));
    m_caFile->setObjectName(QStringLiteral("profileCaFile"));
    m_pin->setObjectName(QStringLiteral("profilePin"));
    m_clientCert->setObjectName(QStringLiteral("profileClientCert"));
    m_clientKey->setObjectName(QStringLiteral("profileClientKey"));
    m_tlsMax->setObjectName(QStringLiteral("profileTlsMax"));

    auto* form = new QFormLayout;
    form->addRow(tr("Destination address:"), m_host);
    form->addRow(tr("Port:"), m_port);
    form->addRow(QString(), m_https);
    form->addRow(tr("API version:"), m_version);
    form->addRow(tr("CA file:"), m_caFile);
    form->addRow(tr("Pinned certificate:"), m_pin);
    form->addRow(tr("Client certificate:"), m_clientCert);
    form->addRow(tr("Client key:"), m_clientKey);
    form->addRow(tr("Highest TLS version:"), m_tlsMax);

    // Three columns, in the order of Column.
    m_variables = new QTableWidget(0, 3, this);
    m_variables->setObjectName(QStringLiteral("profileVariables"));
    m_variables->setHorizontalHeaderLabels({tr("Variable"), tr("Value"), tr("Secret")});
    m_variables->horizontalHeader()->setSectionResizeMode(kValue, QHeaderView::Stretch);
    m_variables->verticalHeader()->hide();
    auto* addVariable = new QPushButton(tr("Add Variable"), this);
    auto* removeVariable = new QPushButton(tr("Remove Variable"), this);
    addVariable->setObjectName(QStringLiteral("addVariable"));
    removeVariable->setObjectName(QStringLiteral("removeVariable"));
    auto* variableButtons = new QHBoxLayout;
    variableButtons->addWidget(addVariable);
    variableButtons->addWidget(removeVariable);
    variableButtons->addStretch(1);
    auto* variablesHint = new QLabel(
        tr("{{name}} in a request body is replaced by the value when it is sent. Secret values "
           "are kept in the keyring; a name with password, secret or token in it is always "
           "secret. Leave a secret's value empty to keep the one the keyring has."),
        this);
    variablesHint->setWordWrap(true);

    m_problem = new QLabel(this);
    m_problem->setObjectName(QStringLiteral("profileProblem"));
    m_problem->setStyleSheet(QStringLiteral("color: #c62828;"));
    m_problem->setWordWrap(true);
    m_problem->hide();

    // Save does not close the dialog: it runs SaveEdited and stays open; only Close (rejected)
    // ends it.
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Close, this);
    connect(buttons->button(QDialogButtonBox::Save), &QPushButton::clicked, this,
            &ProfileManagerDialog::SaveEdited);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* right = new QVBoxLayout;
    right->addLayout(form);
    right->addWidget(m_variables, 1);
    right->addLayout(variableButtons);
    right->addWidget(variablesHint);
    auto* top = new QHBoxLayout;
    top->addLayout(left);
    top->addLayout(right, 2);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top, 1);
    layout->addWidget(m_problem);
    layout->addWidget(buttons);

    // Choosing another row loads that profile from the store, and the form's unsaved edits are
    // replaced.
    connect(m_list, &QListWidget::currentTextChanged, this, &ProfileManagerDialog::ShowProfile);
    connect(add, &QPushButton::clicked, this, &ProfileManagerDialog::AddProfile);
    connect(rename, &QPushButton::clicked, this, &ProfileManagerDialog::RenameProfile);
    connect(remove, &QPushButton::clicked, this, &ProfileManagerDialog::RemoveProfile);
    connect(addVariable, &QPushButton::clicked, this,
            [this] { AddVariableRow(ProfileVariable{}); });
    connect(removeVariable, &QPushButton::clicked, this, [this] {
        if (m_variables->currentRow() >= 0)
            m_variables->removeRow(m_variables->currentRow());
    });
    // A name that makes a variable secret keeps its Secret ticked: unticking it would not
    // make it plain.
    connect(m_variables, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
        // itemChanged comes from the Name and Secret items only; typing in a value's QLineEdit
        // does not reach it.
        TickSecretByName(item->row());
        UpdateSecretEcho(item->row());
    });

    // Made after the connections, so selecting the row here runs ShowProfile and fills the form.
    FillList(selected);
}

QString ProfileManagerDialog::SelectedName() const {
    // No current item, as in an empty list, gives an empty name.
    return m_list->currentItem() ? m_list->currentItem()->text() : QString();
}

void ProfileManagerDialog::FillList(const QString& select) {
    m_list->clear();
    m_list->addItems(m_store.Names());
    const auto found = m_list->findItems(select, Qt::MatchExactly);
    // A name not in the list selects the first row.
    m_list->setCurrentRow(found.isEmpty() ? 0 : m_list->row(found.front()));
}

void ProfileManagerDialog::ShowProfile(const QString& name) {
    m_problem->hide();
    // m_shown keeps the profile as loaded; EditedProfile starts from it, so its id and anything
    // the form does not show survive an edit.
    m_shown = m_store.Find(name).value_or(DefaultProfile());
    m_host->setText(m_shown.host);
    m_port->setValue(m_shown.port);
    m_https->setChecked(m_shown.https);
    m_version->setText(m_shown.apiVersion);
    m_caFile->setText(m_shown.caFile);
    m_pin->setText(m_shown.pinnedSha256);
    m_clientCert->setText(m_shown.clientCert);
    m_clientKey->setText(m_shown.clientKey);
    // Any tlsMax other than "1.3" shows as 1.2.
    m_tlsMax->setCurrentIndex(m_shown.tlsMax == QLatin1String("1.3") ? 1 : 0);
    m_variables->setRowCount(0);
    for (const ProfileVariable& v : m_shown.variables)
        AddVariableRow(v);
}

void ProfileManagerDialog::AddVariableRow(const ProfileVariable& variable) {
    // With signals blocked, setItem does not fire itemChanged, so the row's echo is set by the
    // explicit UpdateSecretEcho at the end.
    const QSignalBlocker quiet(m_variables);
    const int row = m_variables->rowCount();
    m_variables->insertRow(row);
    m_variables->setItem(row, kName, new QTableWidgetItem(variable.name));
    auto* value = new QLineEdit(variable.value, m_variables);
    value->setFrame(false);
    m_variables->setCellWidget(row, kValue, value);
    auto* secret = new QTableWidgetItem;
    secret->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    // A name that makes it secret shows ticked, as it is treated.
    secret->setCheckState(IsSecret(variable) ? Qt::Checked : Qt::Unchecked);
    m_variables->setItem(row, kSecret, secret);
    UpdateSecretEcho(row);
}

void ProfileManagerDialog::UpdateSecretEcho(int row) {
    auto* value = qobject_cast<QLineEdit*>(m_variables->cellWidget(row, kValue));
    const QTableWidgetItem* name = m_variables->item(row, kName);
    const QTableWidgetItem* secret = m_variables->item(row, kSecret);
    if (!value || !name || !secret)
        return;
    // Secrecy is judged from the name and the tick together; the value plays no part, so it is
    // left empty.
    const bool isSecret =
        IsSecret(ProfileVariable{name->text(), {}, secret->checkState() == Qt::Checked});
    value->setEchoMode(isSecret ? QLineEdit::Password : QLineEdit::Normal);
    // A value the keyring did not take is not said to be kept there.
    const bool notKept = isSecret && value->text().isEmpty() &&
                         m_notKept.count(ProfileVariableKey(m_shown.id, name->text().trimmed()));
    value->setPlaceholderText(!isSecret ? QString()
                              : notKept ? tr("not kept")
                                        : tr("kept in the keyring"));
    value->setToolTip(notKept ? tr("Not kept in the keyring: it is asked for when it is needed.")
                              : QString());
}

// It only ever ticks, never unticks; blocking signals keeps setCheckState from calling the
// itemChanged lambda again.
void ProfileManagerDialog::TickSecretByName(int row) {
    const QTableWidgetItem* name = m_variables->item(row, kName);
    QTableWidgetItem* secret = m_variables->item(row, kSecret);
    if (!name || !secret || !IsSecretName(name->text().trimmed().toStdString()))
        return;
    const QSignalBlocker quiet(m_variables);
    secret->setCheckState(Qt::Checked);
}

void ProfileManagerDialog::UpdateSecretEchoes() {
    for (int row = 0; row < m_variables->rowCount(); ++row)
        UpdateSecretEcho(row);
}

Profile ProfileManagerDialog::EditedProfile() const {
    Profile p = m_shown;
    p.host = m_host->text().trimmed();
    p.port = m_port->value();
    p.https = m_https->isChecked();
    p.apiVersion = m_version->text().trimmed();
    p.caFile = m_caFile->text().trimmed();
    // A pin that does not normalise is kept as typed; SaveEdited checks the field itself and
    // refuses it, while AddProfile copies it unchecked.
    p.pinnedSha256 = NormalPin(m_pin->text()).value_or(m_pin->text());
    p.clientCert = m_clientCert->text().trimmed();
    p.clientKey = m_clientKey->text().trimmed();
    p.tlsMax = m_tlsMax->currentText();
    p.variables.clear();
    for (int row = 0; row < m_variables->rowCount(); ++row) {
        ProfileVariable v;
        // A row without a name item gives an empty name, which IsVariableName then judges in
        // SaveEdited.
        v.name = m_variables->item(row, kName) ? m_variables->item(row, kName)->text().trimmed()
                                               : QString();
        if (auto* value = qobject_cast<QLineEdit*>(m_variables->cellWidget(row, kValue)))
            v.value = value->text();
        v.secret = m_variables->item(row, kSecret) &&
                   m_variables->item(row, kSecret)->checkState() == Qt::Checked;
        p.variables.push_back(std::move(v));
    }
    return p;
}

void ProfileManagerDialog::ShowProblem(const QString& text) {
    m_problem->setText(text);
    // An empty text hides the label.
    m_problem->setVisible(!text.isEmpty());
}

bool ProfileManagerDialog::SaveEdited() {
    Profile p = EditedProfile();
    // The raw field is checked, not p.pinnedSha256, which holds the text as typed when it does not
    // normalise.
    if (!NormalPin(m_pin->text())) {
        ShowProblem(tr("The pinned certificate must be a SHA-256 fingerprint: 64 hex digits."));
        return false;
    }
    QStringList names;
    for (const ProfileVariable& v : p.variables) {
        if (!IsVariableName(v.name.toStdString())) {
            ShowProblem(tr("\"%1\" cannot be a variable name: use letters, digits, '_', '-' "
                           "and '.'.")
                            .arg(v.name));
            return false;
        }
        // Duplicates are compared after trimming and case-sensitively, so "Key" and "key" are both
        // allowed.
        if (names.contains(v.name)) {
            ShowProblem(tr("The variable %1 is there twice.").arg(v.name));
            return false;
        }
        names << v.name;
    }
    // Secret values typed here go to the keyring; an empty one keeps what it has.
    for (const ProfileVariable& v : p.variables) {
        if (!IsSecret(v) || v.value.isEmpty())
            continue;
        // The answer may come after the dialog is gone; the QPointer is null then and the callback
        // does nothing.
        QPointer<ProfileManagerDialog> self(this);
        const QString key = ProfileVariableKey(p.id, v.name);
        m_secrets.Set(key, v.value, [self, key, name = v.name](const SecretResult& result) {
            if (!self)
                return;
            if (result.status == SecretStatus::Ok) {
                self->m_notKept.erase(key);
            } else {
                self->m_notKept.insert(key);
                // Appended to the store's error, so several refused values each overwrite the
                // message with their own.
                self->m_problem->setText(JoinSentences(
                    result.error,
                    tr("The value of %1 was not kept; it will be asked for when it is needed.")
                        .arg(name)));
                self->m_problem->show();
            }
            // Every row is refreshed, since the callback does not know which row holds the key
            // now.
            self->UpdateSecretEchoes();
        });
    }
    // The profile is stored without waiting for the keyring's answers.
    if (!m_store.Save(p)) {
        ShowProblem(tr("The profile could not be stored."));
        return false;
    }
    ShowProblem(QString());
    // Reloaded from the store, so the form shows what was kept: trimmed fields and a normalised
    // pin.
    ShowProfile(p.name);
    return true;
}

void ProfileManagerDialog::AddProfile() {
    bool ok = false;
    const QString name =
        QInputDialog::getText(this, tr("Add Profile"), tr("Name of the new profile:"),
                              QLineEdit::Normal, QString(), &ok)
            .trimmed();
    // Cancelled, or a name that is blank after trimming.
    if (!ok || name.isEmpty())
        return;
    // The new profile starts as a copy of the one shown, without its secrets.
    Profile from = EditedProfile();
    for (ProfileVariable& v : from.variables) {
        if (IsSecret(v))
            v.value.clear();
    }
    // A false return is reported as a name already in use.
    if (!m_store.Add(name, from)) {
        ShowProblem(tr("There is a profile named %1 already.").arg(name));
        return;
    }
    // Selecting the new name shows it through ShowProfile.
    FillList(name);
}

void ProfileManagerDialog::RenameProfile() {
    const QString from = SelectedName();
    // m_shown's id is checked, the profile the list selection last loaded, so the default profile
    // cannot be renamed whatever its name.
    if (m_shown.id == QLatin1String(kDefaultProfileId)) {
        ShowProblem(tr("The default profile keeps its name."));
        return;
    }
    bool ok = false;
    const QString to = QInputDialog::getText(this, tr("Rename Profile"), tr("New name:"),
                                             QLineEdit::Normal, from, &ok)
                           .trimmed();
    // The same name again is nothing to do.
    if (!ok || to.isEmpty() || to == from)
        return;
    if (!m_store.Rename(from, to)) {
        ShowProblem(tr("There is a profile named %1 already.").arg(to));
        return;
    }
    FillList(to);
}

void ProfileManagerDialog::RemoveProfile() {
    if (m_shown.id == QLatin1String(kDefaultProfileId)) {
        ShowProblem(tr("The default profile cannot be removed."));
        return;
    }
    // A copy, because FillList below loads another profile into m_shown.
    const Profile gone = m_shown;
    if (QMessageBox::question(this, tr("Remove Profile"),
                              tr("Remove the profile %1 and its secrets?").arg(gone.name)) !=
        QMessageBox::Yes) {
        return;
    }
    m_store.Remove(gone.name);
    for (const ProfileVariable& v : gone.variables) {
        if (IsSecret(v))
            m_secrets.Remove(ProfileVariableKey(gone.id, v.name), nullptr);
    }
    // An empty name matches nothing, so the first profile is shown.
    FillList(QString());
}

}  // namespace morvane
