#include "window.hpp"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QSystemTrayIcon>
#include <QTableWidget>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "desktop/autostart.hpp"
#include "pellory_bridge/engine/failure.hpp"
#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/text/whitespace.hpp"
#include "plan_view.hpp"

namespace pellory_bridge::desktop {

namespace {

QString _q(const std::string& text) {
    return QString::fromStdString(text);
}

QPushButton* _button(const char* text, const char* object_name, QWidget* parent) {
    auto* button = new QPushButton(QString::fromUtf8(text), parent);
    button->setObjectName(object_name);
    return button;
}

QLineEdit* _line_edit(const char* object_name, QWidget* parent) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(object_name);
    return edit;
}

QTableWidget* _table(const char* object_name, const QStringList& headers, QWidget* parent) {
    auto* table = new QTableWidget(0, static_cast<int>(headers.size()), parent);
    table->setObjectName(object_name);
    table->setHorizontalHeaderLabels(headers);
    table->verticalHeader()->setVisible(false);
    table->horizontalHeader()->setStretchLastSection(true);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setWordWrap(true);
    return table;
}

QString _time(const QDateTime& at) {
    return at.toString(QStringLiteral("HH:mm:ss"));
}

QString _conflict_ids(const std::vector<SyncAction>& plan) {
    QStringList ids;
    for (const std::string& id : conflict_ids(plan))
        ids << _q(id);
    return ids.join(QStringLiteral(", "));
}

// "3 written" for a run: everything but the unchanged, kept-missing and conflicting tasks.
QString _written(const std::vector<SyncAction>& plan) {
    return QString::number(count_plan(plan).writes()) + QStringLiteral(" written");
}

// "1 task", "3 tasks"
QString _tasks(std::size_t n) {
    return n == 1 ? QStringLiteral("1 task") : QStringLiteral("%1 tasks").arg(n);
}

// The failure's message with the cause line the command line prints below it. Its hints name
// the command line's settings and environment, which mean nothing in this window.
QString _with_cause(const std::exception& e) {
    QString text = QString::fromUtf8(e.what());
    for (const std::string& line : failure_details(std::current_exception())) {
        if (line.rfind("Cause: ", 0) == 0)
            text += QLatin1Char('\n') + _q(line);
    }
    return text;
}

}  // namespace

Worker::Worker(Operation operation)
    : operation_(std::move(operation)), signals_(std::make_unique<Signals>()) {}

Worker::~Worker() = default;

void Worker::run() {
    // Nothing may escape into the pool thread: every failure becomes the failure signal.
    try {
        const QVariant result = operation_(*signals_);
        Q_EMIT signals_->success(result);
    } catch (const CancelledError& e) {
        Q_EMIT signals_->failure(QString::fromUtf8(e.what()), true);
    } catch (const std::exception& e) {
        Q_EMIT signals_->failure(_with_cause(e), false);
    } catch (...) {
        Q_EMIT signals_->failure(QStringLiteral("Unexpected failure"), false);
    }
}

Window::Window(QWidget* parent) : QMainWindow(parent), thread_pool_(QThreadPool::globalInstance()) {
    setWindowTitle(QStringLiteral("Pellory"));
    setWindowIcon(app_icon());
    resize(760, 820);
    build_widgets();
    load_profiles();
    start_saved_background_syncs();
    update_status();
}

Window::~Window() {
    if (running_)
        running_->token->cancel();
    watchers_.clear();
    // A job may still be ending on the pool (a given-up connection test, a cancelled sync): its
    // signals must not outlive the window they report to.
    thread_pool_->waitForDone();
}

// ---------------------------------------------------------------------------------------------
// Widgets

void Window::build_widgets() {
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    build_header(*layout);
    build_form(*layout);
    build_actions(*layout);
    build_collections(*layout);
    build_other_state(*layout);
    build_conflicts(*layout);
    build_plan(*layout);
    build_log(*layout);
    setCentralWidget(central);
    build_keyboard();
}

void Window::build_header(QVBoxLayout& layout) {
    QWidget* parent = layout.parentWidget();
    auto* title = new QLabel(QStringLiteral("Pellory"), parent);
    title->setStyleSheet(QStringLiteral("font-size: 28px; font-weight: 700"));
    auto* subtitle =
        new QLabel(QStringLiteral("Plain-text tasks, safely delivered to CalDAV"), parent);
    subtitle->setStyleSheet(QStringLiteral("color: #64706a; margin-bottom: 8px"));
    layout.addWidget(title);
    layout.addWidget(subtitle);

    auto* row = new QHBoxLayout();
    picker_ = new QComboBox(parent);
    picker_->setObjectName("profile_picker");
    auto* label = new QLabel(QStringLiteral("&Profile"), parent);
    label->setBuddy(picker_);
    auto* add = _button("&New", "add_profile_button", parent);
    remove_button_ = _button("&Remove", "remove_profile_button", parent);
    row->addWidget(label);
    row->addWidget(picker_, 1);
    row->addWidget(add);
    row->addWidget(remove_button_);
    layout.addLayout(row);

    connect(picker_, &QComboBox::activated, this, &Window::select_profile);
    connect(add, &QPushButton::clicked, this, &Window::add_profile);
    connect(remove_button_, &QPushButton::clicked, this, &Window::remove_profile);
}

void Window::build_form(QVBoxLayout& layout) {
    QWidget* parent = layout.parentWidget();
    auto* form = new QFormLayout();
    name_ = _line_edit("name", parent);
    name_->setText(QString::fromUtf8(DEFAULT_PROFILE_NAME));
    source_ = _line_edit("source", parent);
    source_->setPlaceholderText(QStringLiteral("Choose a task file"));
    auto* choose = _button("C&hoose\u2026", "choose_button", parent);
    auto* open = _button("&Open", "open_file_button", parent);
    auto* source_row = new QHBoxLayout();
    source_row->addWidget(source_);
    source_row->addWidget(choose);
    source_row->addWidget(open);
    url_ = _line_edit("url", parent);
    url_->setPlaceholderText(QStringLiteral("https://dav.example.com/dav/tasks/"));
    username_ = _line_edit("username", parent);
    password_ = _line_edit("password", parent);
    password_->setEchoMode(QLineEdit::Password);
    auto* show_password = new QCheckBox(QStringLiteral("Show passwor&d"), parent);
    show_password->setObjectName("show_password");
    auto* password_row = new QHBoxLayout();
    password_row->addWidget(password_);
    password_row->addWidget(show_password);
    verify_tls_ = new QCheckBox(QStringLiteral("Verify TLS certif&icates"), parent);
    verify_tls_->setObjectName("verify_tls");
    verify_tls_->setChecked(true);
    // A row holding a layout gets no buddy for its label on its own.
    const auto label_for = [parent](const char* text, QWidget* buddy) {
        auto* label = new QLabel(QString::fromUtf8(text), parent);
        label->setBuddy(buddy);
        return label;
    };
    form->addRow(QStringLiteral("Profile na&me"), name_);
    form->addRow(label_for("Task &file", source_), source_row);
    form->addRow(QStringLiteral("&CalDAV collection"), url_);
    form->addRow(QStringLiteral("&Username"), username_);
    form->addRow(label_for("Pass&word / app token", password_), password_row);
    form->addRow(QString(), verify_tls_);
    layout.addLayout(form);

    connect(choose, &QPushButton::clicked, this, &Window::choose_file);
    connect(open, &QPushButton::clicked, this, &Window::open_task_file);
    connect(show_password, &QCheckBox::toggled, this, [this](bool shown) {
        password_->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
    });
}

void Window::build_actions(QVBoxLayout& layout) {
    QWidget* parent = layout.parentWidget();
    auto* buttons = new QHBoxLayout();
    auto* save_button = _button("&Save securely", "save_button", parent);
    test_button_ = _button("&Test connection", "test_button", parent);
    preview_button_ = _button("Pre&view", "preview_button", parent);
    sync_button_ = _button("S&ync now", "sync_button", parent);
    cancel_button_ = _button("Canc&el", "cancel_button", parent);
    cancel_button_->setEnabled(false);
    for (auto* b : {save_button, test_button_, preview_button_, sync_button_, cancel_button_})
        buttons->addWidget(b);
    layout.addLayout(buttons);

    auto* second_row = new QHBoxLayout();
    auto_button_ = _button("Start &background sync", "auto_button", parent);
    login_ = new QCheckBox(QStringLiteral("Start at lo&gin"), parent);
    login_->setObjectName("start_at_login");
    login_->setChecked(autostart_enabled());
    second_row->addWidget(auto_button_);
    second_row->addWidget(login_);
    second_row->addStretch(1);
    layout.addLayout(second_row);

    progress_ = new QProgressBar(parent);
    progress_->setObjectName("progress");
    progress_->setVisible(false);
    progress_->setTextVisible(true);
    layout.addWidget(progress_);

    status_line_ = new QLabel(parent);
    status_line_->setObjectName("status_line");
    status_line_->setWordWrap(true);
    status_line_->setStyleSheet(QStringLiteral("color: #3c4641; padding: 4px 0"));
    layout.addWidget(status_line_);

    connect(save_button, &QPushButton::clicked, this, &Window::save);
    connect(test_button_, &QPushButton::clicked, this, &Window::test_connection);
    connect(preview_button_, &QPushButton::clicked, this, &Window::preview);
    connect(sync_button_, &QPushButton::clicked, this, &Window::sync_now);
    connect(cancel_button_, &QPushButton::clicked, this, &Window::cancel);
    connect(auto_button_, &QPushButton::clicked, this, &Window::toggle_background_sync);
    connect(login_, &QCheckBox::toggled, this, &Window::set_start_at_login);
}

void Window::build_collections(QVBoxLayout& layout) {
    QWidget* parent = layout.parentWidget();
    collections_ = new QGroupBox(QStringLiteral("Task collections on this server"), parent);
    collections_->setObjectName("collections");
    auto* box = new QVBoxLayout(collections_);
    auto* help = new QLabel(QStringLiteral("The URL you tested is not a task collection. Choose "
                                           "one of these, then save the profile."),
                            collections_);
    help->setWordWrap(true);
    box->addWidget(help);
    collection_list_ = new QListWidget(collections_);
    collection_list_->setObjectName("collection_list");
    collection_list_->setMaximumHeight(110);
    box->addWidget(collection_list_);
    auto* row = new QHBoxLayout();
    // Shares its letter with the collection field's label: Alt+C moves between the two.
    use_collection_button_ = _button("Use this colle&ction", "use_collection_button", collections_);
    row->addWidget(use_collection_button_);
    row->addStretch(1);
    box->addLayout(row);
    collections_->setVisible(false);
    layout.addWidget(collections_);

    connect(use_collection_button_, &QPushButton::clicked, this, &Window::use_collection);
    connect(collection_list_, &QListWidget::itemActivated, this, &Window::use_collection);
    connect(collection_list_, &QListWidget::currentRowChanged, this,
            [this](int current) { use_collection_button_->setEnabled(current >= 0); });
}

void Window::build_other_state(QVBoxLayout& layout) {
    QWidget* parent = layout.parentWidget();
    other_state_ = new QGroupBox(QStringLiteral("These tasks are already on the server"), parent);
    other_state_->setObjectName("other_state");
    other_state_->setStyleSheet(QStringLiteral("QGroupBox { font-weight: 600; color: #a33a1e }"));
    auto* box = new QVBoxLayout(other_state_);
    other_state_text_ = new QLabel(other_state_);
    other_state_text_->setObjectName("other_state_text");
    other_state_text_->setWordWrap(true);
    other_state_text_->setStyleSheet(QStringLiteral("font-weight: normal; color: #3c4641"));
    box->addWidget(other_state_text_);
    auto* row = new QHBoxLayout();
    // Never shown beside the conflicts, whose letters these reuse.
    take_over_button_ = _button("Ta&ke them over", "take_over_button", other_state_);
    auto* leave = _button("&Leave them for now", "leave_other_state_button", other_state_);
    row->addWidget(take_over_button_);
    row->addWidget(leave);
    row->addStretch(1);
    box->addLayout(row);
    other_state_->setVisible(false);
    layout.addWidget(other_state_);

    connect(take_over_button_, &QPushButton::clicked, this, &Window::take_over);
    connect(leave, &QPushButton::clicked, this, &Window::leave_other_state);
}

void Window::build_conflicts(QVBoxLayout& layout) {
    QWidget* parent = layout.parentWidget();
    conflicts_ = new QGroupBox(QStringLiteral("Changed on the server since the last sync"), parent);
    conflicts_->setObjectName("conflicts");
    conflicts_->setStyleSheet(QStringLiteral("QGroupBox { font-weight: 600; color: #a33a1e }"));
    auto* box = new QVBoxLayout(conflicts_);
    auto* help = new QLabel(
        QStringLiteral("These tasks were edited elsewhere, so Pellory left them alone. Keep the "
                       "file's version for the ticked tasks, take the change into the task file, "
                       "or sync everything else and decide later."),
        conflicts_);
    help->setWordWrap(true);
    help->setStyleSheet(QStringLiteral("font-weight: normal; color: #3c4641"));
    box->addWidget(help);
    conflict_table_ =
        _table("conflict_table",
               {QStringLiteral("Task"), QStringLiteral("What differs"), QStringLiteral("Why")},
               conflicts_);
    conflict_table_->setMinimumHeight(90);
    conflict_table_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    conflict_table_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    box->addWidget(conflict_table_);
    auto* ways = new QHBoxLayout();
    keep_button_ = _button("&Keep the file's version", "keep_file_button", conflicts_);
    auto* open = _button("Open task fi&le", "conflict_open_button", conflicts_);
    skip_button_ = _button("Sync &just the others", "skip_conflicts_button", conflicts_);
    ways->addWidget(keep_button_);
    ways->addWidget(open);
    ways->addWidget(skip_button_);
    ways->addStretch(1);
    box->addLayout(ways);
    conflicts_->setVisible(false);
    layout.addWidget(conflicts_);

    connect(keep_button_, &QPushButton::clicked, this, &Window::keep_file_version);
    connect(open, &QPushButton::clicked, this, &Window::open_task_file);
    connect(skip_button_, &QPushButton::clicked, this, &Window::sync_skipping_conflicts);
}

void Window::build_plan(QVBoxLayout& layout) {
    QWidget* parent = layout.parentWidget();
    plan_summary_ = new QLabel(QStringLiteral("No preview or sync yet."), parent);
    plan_summary_->setObjectName("plan_summary");
    plan_summary_->setStyleSheet(QStringLiteral("font-weight: 600; margin-top: 6px"));
    layout.addWidget(plan_summary_);
    plan_table_ = _table("plan_table",
                         {QStringLiteral("Kind"), QStringLiteral("Title"), QStringLiteral("Due"),
                          QStringLiteral("Reason")},
                         parent);
    QHeaderView* header = plan_table_->horizontalHeader();
    header->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(1, QHeaderView::Stretch);
    header->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(3, QHeaderView::Stretch);
    layout.addWidget(plan_table_, 2);
}

void Window::build_log(QVBoxLayout& layout) {
    QWidget* parent = layout.parentWidget();
    auto* row = new QHBoxLayout();
    auto* label = new QLabel(QStringLiteral("Log"), parent);
    auto* clear = _button("Cle&ar log", "clear_log_button", parent);
    row->addWidget(label);
    row->addStretch(1);
    row->addWidget(clear);
    layout.addLayout(row);
    log_ = new QPlainTextEdit(parent);
    log_->setObjectName("log");
    log_->setReadOnly(true);
    log_->setMaximumBlockCount(LOG_LIMIT);
    log_->setPlaceholderText(QStringLiteral("Connection and sync results appear here."));
    layout.addWidget(log_, 1);

    auto* privacy = new QLabel(
        QStringLiteral("Credentials are stored in your system keychain. Pellory never writes "
                       "passwords to any log."),
        parent);
    privacy->setWordWrap(true);
    privacy->setStyleSheet(QStringLiteral("color: #64706a; font-size: 11px"));
    layout.addWidget(privacy);

    connect(clear, &QPushButton::clicked, this, &Window::clear_log);
}

void Window::build_keyboard() {
    // A main window has no default button: Enter on a focused button would do nothing.
    for (QPushButton* button : findChildren<QPushButton*>())
        button->installEventFilter(this);
    auto* save_key = new QShortcut(QKeySequence::Save, this);
    connect(save_key, &QShortcut::activated, this, &Window::save);
    auto* sync_key = new QShortcut(QKeySequence(Qt::Key_F5), this);
    connect(sync_key, &QShortcut::activated, this, [this] {
        if (sync_button_->isEnabled())
            sync_now();
    });
}

bool Window::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        auto* button = qobject_cast<QPushButton*>(watched);
        if (button != nullptr && key->modifiers() == Qt::NoModifier &&
            (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
            if (button->isEnabled())
                button->click();
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

// ---------------------------------------------------------------------------------------------
// Profiles

void Window::load_profiles() {
    const ProfileStore::Loaded loaded = profile_store_.inspect();
    if (loaded.unreadable) {
        error(_q("Saved profiles in " + profile_store_.path().string() +
                 " could not be read; saving will keep that file aside and start a new one"));
    }
    profiles_ = loaded.profiles;
    if (!profiles_.empty())
        show_profile(profiles_.front());
    refresh_picker();
}

void Window::refresh_picker() {
    picker_->clear();
    int current = -1;
    for (const Profile& p : profiles_) {
        if (profile_ && p.id() == profile_->id())
            current = picker_->count();
        picker_->addItem(_q(p.name()), _q(p.id()));
    }
    if (current < 0) {
        // The form holds a profile that is not saved yet.
        current = picker_->count();
        const QString name = name_->text().trimmed();
        picker_->addItem((name.isEmpty() ? QString::fromUtf8(DEFAULT_PROFILE_NAME) : name) +
                             QStringLiteral(" (not saved)"),
                         QString());
    }
    picker_->setCurrentIndex(current);
    remove_button_->setEnabled(!profiles_.empty());
}

void Window::show_profile(const Profile& profile) {
    profile_ = profile;
    name_->setText(_q(profile.name()));
    source_->setText(_q(profile.source_path()));
    url_->setText(_q(profile.collection_url()));
    username_->setText(_q(profile.username()));
    verify_tls_->setChecked(profile.verify_tls());
    password_->clear();
    if (!conflict_plan_.empty() && conflict_profile_id_ == profile.id())
        show_conflicts(conflict_plan_);
    else
        conflicts_->setVisible(false);
    collections_->setVisible(false);
    show_other_state(profile.id());
    // The form is usable without the password: a keychain that fails is reported, not fatal.
    guarded([&] {
        if (const auto stored = vault_.password(profile.id()))
            password_->setText(_q(*stored));
    });
    update_status();
}

void Window::select_profile(int index) {
    const QString id = picker_->itemData(index).toString();
    for (const Profile& p : profiles_) {
        if (_q(p.id()) == id) {
            show_profile(p);
            // An unsaved profile left behind is dropped from the list, as a discarded draft.
            refresh_picker();
            return;
        }
    }
}

void Window::add_profile() {
    profile_.reset();
    name_->setText(QString::fromUtf8(DEFAULT_PROFILE_NAME));
    for (QLineEdit* field : {source_, url_, username_, password_})
        field->clear();
    verify_tls_->setChecked(true);
    conflicts_->setVisible(false);
    collections_->setVisible(false);
    other_state_->setVisible(false);
    refresh_picker();
    update_status();
    name_->setFocus();
    name_->selectAll();
}

void Window::remove_profile() {
    guarded([&] {
        const bool saved =
            profile_ && std::any_of(profiles_.begin(), profiles_.end(),
                                    [&](const Profile& p) { return p.id() == profile_->id(); });
        if (!saved) {
            profile_.reset();  // nothing stored yet: the draft is simply dropped
            return;
        }
        const std::string id = profile_->id();
        if (running_ && running_->profile_id == id)
            throw std::runtime_error("Wait for the running sync of this profile to end");
        watchers_.erase(id);
        background_.erase(id);
        statuses_.erase(id);
        other_states_.erase(id);
        if (const auto aside = profile_store_.delete_profile(id))
            append(_q("The unreadable profiles file was kept as " + aside->string()));
        std::erase_if(profiles_, [&](const Profile& p) { return p.id() == id; });
        const QString name = _q(profile_->name());
        profile_.reset();
        append(QStringLiteral("Profile \u201c") + name + QStringLiteral("\u201d removed."));
        // The password goes too; a keychain that fails leaves it behind, which is said.
        vault_.delete_password(id);
    });
    if (!profiles_.empty()) {
        show_profile(profiles_.front());
        refresh_picker();
    } else {
        add_profile();
    }
}

Profile Window::profile_from_form() {
    const std::string name = name_->text().toStdString();
    const std::string source = source_->text().toStdString();
    const std::string url = url_->text().toStdString();
    const std::string username = username_->text().toStdString();
    if (!profile_) {
        profile_ = Profile::create({.name = name,
                                    .source_path = source,
                                    .collection_url = url,
                                    .username = username,
                                    .verify_tls = verify_tls_->isChecked()});
    } else {
        Profile::Fields f = profile_->fields();
        f.name = normalise_profile_name(name);
        f.source_path = normalise_source_path(source);
        f.collection_url = trim(url);
        f.username = trim(username);
        f.verify_tls = verify_tls_->isChecked();
        profile_ = Profile(std::move(f));
    }
    return *profile_;
}

std::pair<Profile, std::string> Window::credentials() {
    Profile profile = profile_from_form();
    if (profile.source_path().empty())
        throw std::invalid_argument(CHOOSE_TASK_FILE_MESSAGE);
    std::string password = password_->text().toStdString();
    if (password.empty()) {
        if (const auto stored = vault_.password(profile.id()))
            password = *stored;
    }
    if (password.empty())
        throw std::invalid_argument(NEED_PASSWORD_MESSAGE);
    return {std::move(profile), std::move(password)};
}

void Window::keep_profile(const Profile& profile) {
    for (Profile& p : profiles_) {
        if (p.id() == profile.id()) {
            if (p == profile)
                return;
            break;
        }
    }
    const bool known = std::any_of(profiles_.begin(), profiles_.end(),
                                   [&](const Profile& p) { return p.id() == profile.id(); });
    if (const auto aside = profile_store_.upsert(profile))
        append(_q("The unreadable profiles file was kept as " + aside->string()));
    profiles_ = profile_store_.load();
    refresh_picker();
    if (!known)
        append(QStringLiteral("Profile saved before its first sync."));
}

void Window::choose_file() {
    guarded([&] {
        const QString chosen = QFileDialog::getOpenFileName(
            this, QStringLiteral("Choose task file"), QDir::homePath(),
            QStringLiteral("Task files (*.TODO *.todo *.md);;All files (*)"));
        if (!chosen.isEmpty())
            source_->setText(chosen);
    });
}

void Window::open_task_file() {
    guarded([&] {
        const std::string path = normalise_source_path(source_->text().toStdString());
        if (path.empty())
            throw std::invalid_argument(CHOOSE_TASK_FILE_MESSAGE);
        if (!QDesktopServices::openUrl(QUrl::fromLocalFile(_q(path))))
            throw std::runtime_error("No application opens " + path);
    });
}

void Window::save() {
    guarded([&] {
        const Profile profile = profile_from_form();
        const std::string password = password_->text().toStdString();
        if (password.empty())
            throw std::invalid_argument(NEED_PASSWORD_MESSAGE);
        // Both or neither: the secret first (the step that fails most), then the file; should
        // the file fail, the secret goes back to what it was.
        const std::optional<std::string> before = vault_.password(profile.id());
        vault_.set_password(profile.id(), password);
        std::optional<std::filesystem::path> aside;
        try {
            aside = profile_store_.upsert(profile);
        } catch (...) {
            try {
                if (before)
                    vault_.set_password(profile.id(), *before);
                else
                    vault_.delete_password(profile.id());
            } catch (const std::exception&) {
                // The failure of the save is what the user needs to see.
            }
            throw;
        }
        if (aside)
            append(_q("The unreadable profiles file was kept as " + aside->string()));
        profiles_ = profile_store_.load();
        refresh_picker();
        append(QStringLiteral("Profile saved. Secret stored in the system keychain."));
    });
}

void Window::set_start_at_login(bool enabled) {
    guarded([&] {
        set_autostart(enabled, QCoreApplication::applicationFilePath().toStdString());
        append(enabled ? QStringLiteral("Pellory will start hidden in the tray at login.")
                       : QStringLiteral("Pellory will no longer start at login."));
    });
}

// ---------------------------------------------------------------------------------------------
// Jobs

void Window::test_connection() {
    guarded([&] {
        auto [profile, password] = credentials();
        start_test(profile, password);
    });
}

void Window::start_test(const Profile& profile, const std::string& password) {
    if (running_) {
        error(QStringLiteral("Wait for the running job to end"));
        return;
    }
    const quint64 generation = ++generation_;
    running_ = Running{JobKind::test, profile.id(), std::make_shared<CancelToken>(),
                       false,         false,        generation};
    set_busy(true);
    auto* worker =
        new Worker([service = sync_service_, profile, password, token = running_->token](Signals&) {
            return QVariant::fromValue(
                service.check_connection(profile, password, {.remote = true, .cancel = token}));
        });
    connect_outcome(*worker, generation);
    QTimer::singleShot(test_timeout_, this, [this, generation] {
        if (!running_ || running_->generation != generation)
            return;
        // The raised token aborts the worker's transfer; its outcome is ignored.
        running_->token->cancel();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(test_timeout_);
        job_failed(generation,
                   QStringLiteral("Test connection gave up after %1 seconds: the server did not "
                                  "answer in time")
                       .arg(seconds.count()),
                   false);
    });
    thread_pool_->start(worker);
}

void Window::connect_outcome(const Worker& worker, quint64 generation) {
    // Queued: the worker emits on a pool thread; the outcome is handled on this one.
    connect(
        worker.signals(), &Signals::success, this,
        [this, generation](const QVariant& v) { job_succeeded(generation, v); },
        Qt::QueuedConnection);
    connect(
        worker.signals(), &Signals::failure, this,
        [this, generation](const QString& m, bool c) { job_failed(generation, m, c); },
        Qt::QueuedConnection);
}

void Window::sync(bool preview) {
    guarded([&] {
        auto [profile, password] = credentials();
        if (!preview)
            keep_profile(profile);
        start_job(preview ? JobKind::preview : JobKind::sync,
                  Request{profile, password, {.dry_run = preview}, false});
    });
}

void Window::keep_file_version() {
    guarded([&] {
        std::set<std::string> chosen;
        for (int row = 0; row < conflict_table_->rowCount(); ++row) {
            const QTableWidgetItem* item = conflict_table_->item(row, 0);
            if (item != nullptr && item->checkState() == Qt::Checked)
                chosen.insert(item->data(Qt::UserRole).toString().toStdString());
        }
        if (chosen.empty())
            throw std::invalid_argument("Tick the tasks whose file version should be kept");
        auto [profile, password] = credentials();
        keep_profile(profile);
        // The other conflicts, if any, stay as they are; everything else is written.
        start_job(
            JobKind::sync,
            Request{
                profile, password, {.resolve_local_ids = chosen, .skip_conflicts = true}, false});
    });
}

void Window::sync_skipping_conflicts() {
    guarded([&] {
        auto [profile, password] = credentials();
        keep_profile(profile);
        start_job(JobKind::sync, Request{profile, password, {.skip_conflicts = true}, false});
    });
}

void Window::cancel() {
    if (!running_)
        return;
    running_->token->cancel();
    cancel_button_->setEnabled(false);
    append(QStringLiteral("Cancelling\u2026"));
}

void Window::start_job(JobKind kind, Request request) {
    if (running_) {
        // One run at a time: a second one would only meet the first one's state lock.
        const bool same = std::any_of(queued_.begin(), queued_.end(), [&](const Request& r) {
            return r.profile.id() == request.profile.id();
        });
        if (!same) {
            queued_.push_back(std::move(request));
            if (!queued_.back().background)
                append(QStringLiteral("A sync is running; this one starts when it ends."));
        }
        return;
    }
    const quint64 generation = ++generation_;
    auto token = std::make_shared<CancelToken>();
    running_ = Running{
        kind,      request.profile.id(), token, request.background, request.options.skip_conflicts,
        generation};
    set_busy(true);
    update_status();
    request.options.cancel = token;
    auto* worker = new Worker([service = sync_service_, request](Signals& out) {
        SyncCallOptions options = request.options;
        options.progress = [&out](const SyncProgress& p) {
            Q_EMIT out.progress(static_cast<int>(p.index), static_cast<int>(p.total));
        };
        return QVariant::fromValue(service.sync(request.profile, request.password, options));
    });
    connect_outcome(*worker, generation);
    connect(
        worker->signals(), &Signals::progress, this,
        [this, generation](int done, int total) {
            if (!running_ || running_->generation != generation)
                return;
            progress_->setRange(0, total);
            progress_->setValue(done);
            progress_->setFormat(QStringLiteral("%v of %m written"));
        },
        Qt::QueuedConnection);
    thread_pool_->start(worker);
}

void Window::job_succeeded(quint64 generation, const QVariant& value) {
    if (!running_ || running_->generation != generation)
        return;
    const Running job = *running_;
    const QDateTime now = QDateTime::currentDateTime();
    if (job.kind == JobKind::test) {
        const auto report = value.value<ConnectionReport>();
        if (report.connected) {
            append(QStringLiteral("[") + _time(now) + QStringLiteral("] ") + _q(report.message));
            collections_->setVisible(false);
        } else {
            error(_q(report.message));
            show_collections(report.collections);
        }
        job_ended();
        return;
    }
    const auto result = value.value<SyncResult>();
    if (result.other_state) {
        stopped_on_other_state(job, result);
        job_ended();
        return;
    }
    // A run that got as far as a plan no longer meets another state's objects (taken over, or
    // the form now names another collection): the offer is over.
    if (other_states_.erase(job.profile_id) > 0 && (!profile_ || profile_->id() == job.profile_id))
        other_state_->setVisible(false);
    if (result.taken_over > 0) {
        append(QStringLiteral("Took over %1 of this file already on the server.")
                   .arg(_tasks(result.taken_over)));
    }
    const QString name = profile_name(job.profile_id);
    if (!job.background || (profile_ && profile_->id() == job.profile_id))
        show_plan(result, job.kind, now);
    const QString conflicts = _conflict_ids(result.actions);
    if (result.stopped_on_conflicts) {
        conflict_plan_ = result.actions;
        conflict_profile_id_ = job.profile_id;
        if (!profile_ || profile_->id() == job.profile_id)
            show_conflicts(result.actions);
        error(QStringLiteral("Sync stopped before changes because of conflicts: ") + conflicts);
        record(job.profile_id, TrayState::attention,
               QStringLiteral("stopped on conflicts: ") + conflicts);
        if (job.background && !isVisible()) {
            Q_EMIT notification(QStringLiteral("Pellory: sync stopped on conflicts"),
                                name + QStringLiteral(": tasks changed on the server (") +
                                    conflicts + QStringLiteral("). Open Pellory to choose."),
                                false);
        }
    } else if (job.kind == JobKind::preview) {
        append(QStringLiteral("[") + _time(now) + QStringLiteral("] Preview: ") +
               plan_summary(result.actions));
        if (!conflicts.isEmpty())
            show_conflicts(result.actions);
    } else {
        QString line = QStringLiteral("[") + _time(now) + QStringLiteral("] Sync complete: ") +
                       plan_summary(result.actions);
        if (job.skip_conflicts && !conflicts.isEmpty()) {
            line += QStringLiteral("; left untouched because of conflicts: ") + conflicts;
            conflict_plan_ = result.actions;
            conflict_profile_id_ = job.profile_id;
            show_conflicts(result.actions);
            record(job.profile_id, TrayState::attention,
                   _written(result.actions) + QStringLiteral(", conflicts left: ") + conflicts);
        } else {
            if (conflict_profile_id_ == job.profile_id) {
                conflict_plan_.clear();
                conflicts_->setVisible(false);
            }
            record(job.profile_id, TrayState::idle, _written(result.actions));
        }
        append(line);
    }
    job_ended();
}

void Window::job_failed(quint64 generation, const QString& message, bool cancelled) {
    if (!running_ || running_->generation != generation)
        return;
    const Running job = *running_;
    if (cancelled) {
        append(QStringLiteral("Sync cancelled. What was written before is recorded."));
        if (job.kind == JobKind::sync)
            record(job.profile_id, TrayState::idle, QStringLiteral("cancelled"));
    } else {
        error(message);
        if (job.kind == JobKind::sync) {
            // The status line, tooltip and notification take the message's first line; its
            // cause is in the log.
            const QString headline = message.section(QLatin1Char('\n'), 0, 0);
            record(job.profile_id, TrayState::error, QStringLiteral("failed: ") + headline);
            if (job.background && !isVisible()) {
                Q_EMIT notification(QStringLiteral("Pellory: background sync failed"),
                                    profile_name(job.profile_id) + QStringLiteral(": ") + headline,
                                    true);
            }
        }
    }
    job_ended();
}

void Window::job_ended() {
    running_.reset();
    set_busy(false);
    update_status();
    if (!queued_.empty() && !quitting_) {
        Request next = std::move(queued_.front());
        queued_.erase(queued_.begin());
        start_job(next.options.dry_run ? JobKind::preview : JobKind::sync, std::move(next));
    }
}

void Window::set_busy(bool busy) {
    for (QPushButton* b : {test_button_, preview_button_, sync_button_, keep_button_, skip_button_,
                           take_over_button_})
        b->setEnabled(!busy);
    cancel_button_->setEnabled(busy);
    progress_->setVisible(busy);
    if (busy) {
        // Busy indicator until the first action reports.
        progress_->setRange(0, 0);
        progress_->setValue(0);
    }
}

void Window::present(const SyncResult& result) {
    show_plan(result, result.dry_run ? JobKind::preview : JobKind::sync,
              QDateTime::currentDateTime());
    show_conflicts(result.actions);
}

void Window::show_plan(const SyncResult& result, JobKind kind, const QDateTime& at) {
    fill_plan_table(*plan_table_, result.actions);
    const QString label = result.stopped_on_conflicts ? QStringLiteral("Stopped on conflicts")
                          : kind == JobKind::preview  ? QStringLiteral("Preview")
                                                      : QStringLiteral("Sync");
    plan_summary_->setText(label + QStringLiteral(" at ") + _time(at) + QStringLiteral(" \u2014 ") +
                           plan_summary(result.actions));
}

void Window::show_conflicts(const std::vector<SyncAction>& plan) {
    conflict_table_->setRowCount(0);
    for (const SyncAction& action : plan) {
        if (action.kind != ActionKind::CONFLICT)
            continue;
        const ConflictView view = describe_conflict(action);
        const int row = conflict_table_->rowCount();
        conflict_table_->insertRow(row);
        auto* task = new QTableWidgetItem(view.title);
        task->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsSelectable);
        task->setCheckState(Qt::Checked);
        task->setData(Qt::UserRole, view.source_id);
        task->setToolTip(view.source_id);
        conflict_table_->setItem(row, 0, task);
        conflict_table_->setItem(row, 1,
                                 new QTableWidgetItem(view.differences.join(QLatin1Char('\n'))));
        conflict_table_->setItem(row, 2, new QTableWidgetItem(view.explanation));
    }
    conflict_table_->resizeRowsToContents();
    conflicts_->setVisible(conflict_table_->rowCount() > 0);
}

void Window::show_collections(const std::vector<FoundCollection>& collections) {
    collection_list_->clear();
    for (const FoundCollection& c : collections) {
        auto* item = new QListWidgetItem(
            _q(c.display_name) + QStringLiteral("  \u2014  ") + _q(c.url), collection_list_);
        item->setData(Qt::UserRole, _q(c.url));
        item->setToolTip(_q(c.url));
    }
    if (collection_list_->count() > 0)
        collection_list_->setCurrentRow(0);
    use_collection_button_->setEnabled(collection_list_->count() > 0);
    collections_->setVisible(collection_list_->count() > 0);
}

void Window::use_collection() {
    const QListWidgetItem* item = collection_list_->currentItem();
    if (item == nullptr)
        return;
    const QString url = item->data(Qt::UserRole).toString();
    url_->setText(url);
    collections_->setVisible(false);
    append(QStringLiteral("Collection URL set to ") + url +
           QStringLiteral(". Save the profile to keep it."));
    url_->setFocus();
}

void Window::show_other_state(const std::string& profile_id) {
    const auto it = other_states_.find(profile_id);
    if (it == other_states_.end()) {
        other_state_->setVisible(false);
        return;
    }
    const OtherState& found = it->second.found;
    QString text = QStringLiteral(
                       "The collection already holds %1 of this task file, written by Pellory "
                       "for an earlier profile with these settings (one made again, or lost "
                       "with an unreadable profiles file). Syncing this profile as a new one "
                       "would put every task there a second time, so nothing was written. Take "
                       "them over to sync those tasks from now on, or leave them for now.")
                       .arg(_tasks(found.task_count));
    if (found.other_count > 0) {
        text += QStringLiteral(
                    " %1 more earlier profile(s) left copies of some tasks as well; "
                    "those stay as they are.")
                    .arg(found.other_count);
    }
    other_state_text_->setText(text);
    // Nothing was planned, so no conflict of an earlier run applies any more.
    conflicts_->setVisible(false);
    other_state_->setVisible(true);
}

void Window::stopped_on_other_state(const Running& job, const SyncResult& result) {
    const OtherState& found = *result.other_state;
    other_states_.insert_or_assign(job.profile_id, OtherStateStop{found, result.dry_run});
    if (conflict_profile_id_ == job.profile_id)
        conflict_plan_.clear();
    if (!profile_ || profile_->id() == job.profile_id)
        show_other_state(job.profile_id);
    error(QStringLiteral("Nothing was written: the collection already holds %1 of this task file "
                         "from an earlier profile. Take them over to go on syncing.")
              .arg(_tasks(found.task_count)));
    record(job.profile_id, TrayState::attention,
           QStringLiteral("stopped: its tasks are already on the server"));
    if (job.background && !isVisible()) {
        Q_EMIT notification(QStringLiteral("Pellory: tasks already on the server"),
                            profile_name(job.profile_id) +
                                QStringLiteral(": the collection already holds this file's tasks "
                                               "from an earlier profile. Open Pellory to take "
                                               "them over."),
                            false);
    }
}

void Window::take_over() {
    guarded([&] {
        auto [profile, password] = credentials();
        const auto it = other_states_.find(profile.id());
        if (it == other_states_.end())
            throw std::invalid_argument("Nothing to take over: sync the profile first");
        // The rebuilt state belongs to this profile's ID: it must be the saved one.
        keep_profile(profile);
        SyncCallOptions options;
        options.dry_run = it->second.dry_run;
        options.take_over_bridge_id = it->second.found.bridge_id;
        start_job(options.dry_run ? JobKind::preview : JobKind::sync,
                  Request{profile, password, options, false});
    });
}

void Window::leave_other_state() {
    other_state_->setVisible(false);
    append(
        QStringLiteral("Nothing was taken over. Each sync of this profile stops at the same "
                       "point until you take the tasks over."));
}

// ---------------------------------------------------------------------------------------------
// Background sync and status

bool Window::background_sync_running() const {
    return profile_ && background_sync_running(profile_->id());
}

bool Window::background_sync_running(const std::string& profile_id) const {
    const auto it = watchers_.find(profile_id);
    return it != watchers_.end() && it->second->running();
}

void Window::toggle_background_sync() {
    guarded([&] {
        if (background_sync_running()) {
            const std::string id = profile_->id();
            watchers_.erase(id);
            background_.erase(id);
            persist_background(id, false);
            append(QStringLiteral("Background sync stopped."));
            update_status();
            return;
        }
        auto [profile, password] = credentials();
        keep_profile(profile);
        start_watching(profile, password);
        persist_background(profile.id(), true);
        append(QStringLiteral("Background sync is watching the task file."));
        update_status();
    });
}

void Window::start_watching(const Profile& profile, const std::string& password) {
    auto watcher = std::make_unique<WatchController>();
    const std::string id = profile.id();
    // Runs on the watcher's timer thread: hand over to this window's thread. A window that is
    // gone by then drops the call (its watchers stop before it goes).
    watcher->start(profile.source_path(), profile.debounce_seconds(), [this, id] {
        QMetaObject::invokeMethod(
            this,
            [this, id] {
                const auto it = background_.find(id);
                if (it != background_.end() && !quitting_)
                    start_job(JobKind::sync, it->second);
            },
            Qt::QueuedConnection);
    });
    watchers_[id] = std::move(watcher);
    background_.insert_or_assign(id, Request{profile, password, {}, true});
}

void Window::persist_background(const std::string& profile_id, bool on) {
    for (Profile& p : profiles_) {
        if (p.id() != profile_id || p.background_sync() == on)
            continue;
        Profile::Fields f = p.fields();
        f.background_sync = on;
        p = Profile(f);
        profile_store_.upsert(p);
        if (profile_ && profile_->id() == profile_id)
            profile_ = Profile([&] {
                Profile::Fields g = profile_->fields();
                g.background_sync = on;
                return g;
            }());
    }
}

void Window::start_saved_background_syncs() {
    for (const Profile& p : profiles_) {
        if (!p.background_sync())
            continue;
        guarded([&] {
            const auto password = vault_.password(p.id());
            if (!password || password->empty()) {
                record(p.id(), TrayState::error,
                       QStringLiteral("background sync needs the password saved"));
                throw std::runtime_error("Background sync of \u201c" + p.name() +
                                         "\u201d needs its password: enter it and save");
            }
            start_watching(p, *password);
        });
    }
}

void Window::stop_watching() {
    watchers_.clear();
}

void Window::record(const std::string& profile_id, TrayState state, const QString& outcome) {
    ProfileStatus& s = statuses_[profile_id];
    s.last_sync = QDateTime::currentDateTime();
    s.outcome = outcome;
    s.state = state;
    update_status();
}

const ProfileStatus& Window::status_of(const std::string& profile_id) const {
    static const ProfileStatus none;
    const auto it = statuses_.find(profile_id);
    return it == statuses_.end() ? none : it->second;
}

TrayState Window::overall_state() const {
    if (running_ && running_->kind != JobKind::test)
        return TrayState::syncing;
    TrayState worst = TrayState::idle;
    for (const auto& [id, s] : statuses_) {
        if (s.state == TrayState::error)
            return TrayState::error;
        if (s.state == TrayState::attention)
            worst = TrayState::attention;
    }
    return worst;
}

QString Window::profile_name(const std::string& profile_id) const {
    for (const Profile& p : profiles_) {
        if (p.id() == profile_id)
            return _q(p.name());
    }
    if (profile_ && profile_->id() == profile_id)
        return _q(profile_->name());
    return QString::fromUtf8(DEFAULT_PROFILE_NAME);
}

void Window::update_status() {
    // The status line: the profile in the form.
    QStringList parts;
    const std::string id = profile_ ? profile_->id() : std::string();
    const ProfileStatus& s = status_of(id);
    if (s.last_sync.isValid()) {
        parts << QStringLiteral("Last sync ") + _time(s.last_sync) + QStringLiteral(": ") +
                     s.outcome;
    } else {
        parts << QStringLiteral("Not synced yet");
    }
    const bool background = !id.empty() && background_sync_running(id);
    if (running_ && running_->profile_id == id && running_->kind != JobKind::test) {
        parts << QStringLiteral("Syncing now");
    } else if (other_states_.count(id) > 0) {
        parts << QStringLiteral("Next: take over the tasks already on the server");
    } else if (s.state == TrayState::attention) {
        parts << QStringLiteral("Next: choose what to keep for the conflicts");
    } else if (background) {
        parts << QStringLiteral("Next sync: after the next edit of the task file");
    } else {
        parts << QStringLiteral("Next sync: when you choose Sync now");
    }
    parts << (background ? QStringLiteral("Background sync on")
                         : QStringLiteral("Background sync off"));
    status_line_->setText(parts.join(QStringLiteral(" \u00b7 ")));
    auto_button_->setText(background ? QStringLiteral("Stop &background sync")
                                     : QStringLiteral("Start &background sync"));

    // The tooltip: every profile with something to say.
    QStringList lines{QStringLiteral("Pellory")};
    for (const Profile& p : profiles_) {
        const ProfileStatus& ps = status_of(p.id());
        QString line = _q(p.name()) + QStringLiteral(": ");
        if (running_ && running_->profile_id == p.id() && running_->kind != JobKind::test)
            line += QStringLiteral("syncing");
        else if (ps.last_sync.isValid())
            line += QStringLiteral("last sync ") + _time(ps.last_sync) + QStringLiteral(", ") +
                    ps.outcome;
        else
            line += QStringLiteral("not synced yet");
        lines << line;
    }
    Q_EMIT status_changed(overall_state(), lines.join(QLatin1Char('\n')));
}

// ---------------------------------------------------------------------------------------------
// Log and window

void Window::append(const QString& text) {
    log_->appendPlainText(text);
}

void Window::error(const QString& message) {
    append(QStringLiteral("Error: ") + message);
}

void Window::clear_log() {
    log_->clear();
}

void Window::guarded(const std::function<void()>& action) {
    // Qt must never see an exception leave a slot; every failure ends up in the log.
    try {
        action();
    } catch (const std::exception& e) {
        error(QString::fromUtf8(e.what()));
    } catch (...) {
        error(QStringLiteral("Unexpected failure"));
    }
}

void Window::show_window() {
    show();
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    raise();
    activateWindow();
}

void Window::quit_application() {
    // Should the platform ask the windows to close on the way out, this one must not refuse.
    quitting_ = true;
    queued_.clear();
    stop_watching();
    if (running_)
        running_->token->cancel();
    QCoreApplication::quit();
}

bool Window::tray_available() const {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void Window::closeEvent(QCloseEvent* event) {
    if (!quitting_ && tray_ != nullptr && tray_->isVisible() && tray_available()) {
        // Keep running in the tray; background sync goes on.
        hide();
        event->ignore();
        return;
    }
    stop_watching();
    if (running_)
        running_->token->cancel();
    event->accept();
    Q_EMIT closed();
}

}  // namespace pellory_bridge::desktop
