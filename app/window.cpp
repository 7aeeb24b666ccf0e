#include "window.hpp"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QThreadPool>
#include <QVBoxLayout>
#include <QWidget>

#include <exception>
#include <stdexcept>

#include "pellory_bridge/text/whitespace.hpp"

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

}  // namespace

Worker::Worker(Operation operation)
    : operation_(std::move(operation)), signals_(std::make_unique<Signals>()) {}

Worker::~Worker() = default;

void Worker::run() {
    // Nothing may escape into the pool thread: every failure becomes the failure signal.
    try {
        const QVariant result = operation_();
        Q_EMIT signals_->success(result);
    } catch (const std::exception& e) {
        Q_EMIT signals_->failure(QString::fromUtf8(e.what()));
    } catch (...) {
        Q_EMIT signals_->failure(QStringLiteral("Unexpected failure"));
    }
}

Window::Window(QWidget* parent) : QMainWindow(parent), thread_pool_(QThreadPool::globalInstance()) {
    setWindowTitle(QStringLiteral("Pellory"));
    resize(720, 700);
    build_widgets();
    load_first_profile();
}

Window::~Window() {
    watcher_.stop();
}

void Window::build_widgets() {
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);

    auto* title = new QLabel(QStringLiteral("Pellory"), central);
    title->setStyleSheet(QStringLiteral("font-size: 28px; font-weight: 700"));
    auto* subtitle =
        new QLabel(QStringLiteral("Plain-text tasks, safely delivered to CalDAV"), central);
    subtitle->setStyleSheet(QStringLiteral("color: #64706a; margin-bottom: 12px"));
    layout->addWidget(title);
    layout->addWidget(subtitle);

    auto* form = new QFormLayout();
    name_ = _line_edit("name", central);
    name_->setText(QString::fromUtf8(DEFAULT_PROFILE_NAME));
    source_ = _line_edit("source", central);
    auto* choose = _button("Choose\u2026", "choose_button", central);
    auto* source_row = new QHBoxLayout();
    source_row->addWidget(source_);
    source_row->addWidget(choose);
    url_ = _line_edit("url", central);
    url_->setPlaceholderText(QStringLiteral("https://dav.example.com/dav/tasks/"));
    username_ = _line_edit("username", central);
    password_ = _line_edit("password", central);
    password_->setEchoMode(QLineEdit::Password);
    verify_tls_ = new QCheckBox(QStringLiteral("Verify TLS certificates"), central);
    verify_tls_->setObjectName("verify_tls");
    verify_tls_->setChecked(true);
    form->addRow(QStringLiteral("Profile name"), name_);
    form->addRow(QStringLiteral("Task file"), source_row);
    form->addRow(QStringLiteral("CalDAV collection"), url_);
    form->addRow(QStringLiteral("Username"), username_);
    form->addRow(QStringLiteral("Password / app token"), password_);
    form->addRow(QString(), verify_tls_);
    layout->addLayout(form);

    auto* buttons = new QHBoxLayout();
    auto* save_button = _button("Save securely", "save_button", central);
    auto* test_button = _button("Test connection", "test_button", central);
    auto* preview_button = _button("Preview", "preview_button", central);
    auto* sync_button = _button("Sync now", "sync_button", central);
    for (auto* b : {save_button, test_button, preview_button, sync_button})
        buttons->addWidget(b);
    layout->addLayout(buttons);

    auto* second_row = new QHBoxLayout();
    auto_button_ = _button("Start background sync", "auto_button", central);
    second_row->addWidget(auto_button_);
    layout->addLayout(second_row);

    log_ = new QPlainTextEdit(central);
    log_->setObjectName("log");
    log_->setReadOnly(true);
    // Plans are laid out in columns.
    log_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    log_->setPlaceholderText(QStringLiteral("Connection and sync results appear here."));
    layout->addWidget(log_, 1);

    auto* privacy = new QLabel(
        QStringLiteral("Credentials are stored in your system keychain. Pellory never writes "
                       "passwords to any log."),
        central);
    privacy->setWordWrap(true);
    privacy->setStyleSheet(QStringLiteral("color: #64706a; font-size: 11px"));
    layout->addWidget(privacy);

    setCentralWidget(central);

    connect(choose, &QPushButton::clicked, this, &Window::choose_file);
    connect(save_button, &QPushButton::clicked, this, &Window::save);
    connect(test_button, &QPushButton::clicked, this, &Window::test_connection);
    connect(preview_button, &QPushButton::clicked, this, &Window::preview);
    connect(sync_button, &QPushButton::clicked, this, &Window::sync_now);
    connect(auto_button_, &QPushButton::clicked, this, &Window::toggle_background_sync);
}

void Window::load_first_profile() {
    const ProfileStore::Loaded loaded = profile_store_.inspect();
    if (loaded.unreadable) {
        error(_q("Saved profiles in " + profile_store_.path().string() +
                 " could not be read; saving will keep that file aside and start a new one"));
    }
    if (loaded.profiles.empty())
        return;
    const Profile& first = loaded.profiles.front();
    profile_ = first;
    name_->setText(_q(first.name()));
    source_->setText(_q(first.source_path()));
    url_->setText(_q(first.collection_url()));
    username_->setText(_q(first.username()));
    verify_tls_->setChecked(first.verify_tls());
    // The form is usable without the password: a keychain that fails is reported, not fatal.
    guarded([&] {
        if (const auto stored = vault_.password(first.id()))
            password_->setText(_q(*stored));
    });
}

void Window::append(const QString& text) {
    log_->appendPlainText(text);
}

void Window::error(const QString& message) {
    append(QStringLiteral("Error: ") + message);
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
    std::string password = password_->text().toStdString();
    if (password.empty()) {
        if (const auto stored = vault_.password(profile.id()))
            password = *stored;
    }
    if (password.empty())
        throw std::invalid_argument(NEED_PASSWORD_MESSAGE);
    return {std::move(profile), std::move(password)};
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

void Window::save() {
    guarded([&] {
        const Profile profile = profile_from_form();
        const std::string password = password_->text().toStdString();
        if (password.empty())
            throw std::invalid_argument(NEED_PASSWORD_MESSAGE);
        if (const auto aside = profile_store_.upsert(profile)) {
            append(_q("The unreadable profiles file was kept as " + aside->string()));
        }
        vault_.set_password(profile.id(), password);
        append(QStringLiteral("Profile saved. Secret stored in the system keychain."));
    });
}

void Window::test_connection() {
    guarded([&] {
        auto [profile, password] = credentials();
        submit([service = sync_service_, profile, password] {
            return QVariant(_q(service.validate(profile, password, {.remote = true})));
        });
    });
}

Worker::Operation Window::sync_job(const Profile& profile, const std::string& password,
                                   bool preview) const {
    return [service = sync_service_, profile, password, preview] {
        const SyncResult result = service.sync(profile, password, {.dry_run = preview});
        const std::string label = preview ? "Preview" : "Sync complete";
        return QVariant(_q(label + ": " + std::to_string(result.action_count) +
                           " planned actions\n" + result.plan));
    };
}

void Window::sync(bool preview) {
    guarded([&] {
        auto [profile, password] = credentials();
        submit(sync_job(profile, password, preview));
    });
}

void Window::submit(Worker::Operation operation) {
    // May run on a watcher timer thread: only thread-safe calls here. The queued connections
    // bring the outcome to this window's thread whichever thread emits.
    auto* worker = new Worker(std::move(operation));
    connect(
        worker->signals(), &Signals::success, this,
        [this](const QVariant& value) { append(value.toString()); }, Qt::QueuedConnection);
    connect(worker->signals(), &Signals::failure, this, &Window::error, Qt::QueuedConnection);
    thread_pool_->start(worker);
}

void Window::toggle_background_sync() {
    guarded([&] {
        if (watcher_.running()) {
            watcher_.stop();
            auto_button_->setText(QStringLiteral("Start background sync"));
            append(QStringLiteral("Background sync stopped."));
            return;
        }
        auto [profile, password] = credentials();
        // Background sync keeps the profile and password of this moment until it is restarted.
        watcher_.start(profile.source_path(), profile.debounce_seconds(),
                       [this, job = sync_job(profile, password, false)] { submit(job); });
        auto_button_->setText(QStringLiteral("Stop background sync"));
        append(QStringLiteral("Background sync is watching the task file."));
    });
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
    watcher_.stop();
    event->accept();
    Q_EMIT closed();
}

QSystemTrayIcon* install_tray(QApplication& app, Window& window) {
    auto* tray = new QSystemTrayIcon(&window);
    tray->setIcon(window.style()->standardIcon(QStyle::SP_FileDialogDetailedView));
    tray->setToolTip(QStringLiteral("Pellory"));
    auto* menu = new QMenu(&window);
    QObject::connect(menu->addAction(QStringLiteral("Show Pellory")), &QAction::triggered, &window,
                     &Window::show_window);
    QObject::connect(menu->addAction(QStringLiteral("Sync now")), &QAction::triggered, &window,
                     &Window::sync_now);
    menu->addSeparator();
    QObject::connect(menu->addAction(QStringLiteral("Quit")), &QAction::triggered, &window,
                     &Window::quit_application);
    tray->setContextMenu(menu);
    QObject::connect(tray, &QSystemTrayIcon::activated, &window, &Window::show_window);
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &window, &Window::stop_watching);
    window.set_tray_icon(tray);
    tray->show();
    return tray;
}

}  // namespace pellory_bridge::desktop
