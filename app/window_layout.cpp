// The window's widgets, top to bottom, and its keyboard handling.

#include <QCheckBox>
#include <QComboBox>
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
#include <QScrollArea>
#include <QShortcut>
#include <QTableWidget>
#include <QVBoxLayout>
#include <QWidget>

#include "desktop/autostart.hpp"
#include "window.hpp"

namespace pellory_bridge::desktop {

namespace {

QPushButton* make_button(const char* text, const char* object_name, QWidget* parent) {
    auto* button = new QPushButton(QString::fromUtf8(text), parent);
    button->setObjectName(object_name);
    return button;
}

QLineEdit* make_line_edit(const char* object_name, QWidget* parent) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(object_name);
    return edit;
}

QTableWidget* make_table(const char* object_name, const QStringList& headers, QWidget* parent) {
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

}  // namespace

void Window::build_widgets() {
    // A screen too small for the whole window scrolls it rather than cutting off the log.
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName("scroll");
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* central = new QWidget(scroll);
    auto* layout = new QVBoxLayout(central);
    build_header(*layout);
    build_form(*layout);
    build_actions(*layout);
    build_collections(*layout);
    build_other_state(*layout);
    build_conflicts(*layout);
    build_plan(*layout);
    build_log(*layout);
    scroll->setWidget(central);
    setCentralWidget(scroll);
    build_keyboard();
}

void Window::build_header(QVBoxLayout& layout) {
    QWidget* parent = layout.parentWidget();
    auto* title = new QLabel(QStringLiteral("Pellory"), parent);
    title->setStyleSheet(QStringLiteral("font-size: 22px; font-weight: 700"));
    auto* subtitle =
        new QLabel(QStringLiteral("Plain-text tasks, safely delivered to CalDAV"), parent);
    subtitle->setStyleSheet(QStringLiteral("color: #64706a"));
    // One line for both: the height goes to the conflicts and the plan.
    auto* heading = new QHBoxLayout();
    heading->addWidget(title);
    heading->addWidget(subtitle, 1, Qt::AlignBottom);
    layout.addLayout(heading);

    auto* row = new QHBoxLayout();
    picker_ = new QComboBox(parent);
    picker_->setObjectName("profile_picker");
    auto* label = new QLabel(QStringLiteral("&Profile"), parent);
    label->setBuddy(picker_);
    auto* add = make_button("&New", "add_profile_button", parent);
    remove_button_ = make_button("&Remove", "remove_profile_button", parent);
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
    name_ = make_line_edit("name", parent);
    name_->setText(QString::fromUtf8(DEFAULT_PROFILE_NAME));
    source_ = make_line_edit("source", parent);
    source_->setPlaceholderText(QStringLiteral("Choose a task file"));
    auto* choose = make_button("C&hoose\u2026", "choose_button", parent);
    auto* open = make_button("&Open", "open_file_button", parent);
    auto* source_row = new QHBoxLayout();
    source_row->addWidget(source_);
    source_row->addWidget(choose);
    source_row->addWidget(open);
    url_ = make_line_edit("url", parent);
    url_->setPlaceholderText(QStringLiteral("https://dav.example.com/dav/tasks/"));
    username_ = make_line_edit("username", parent);
    password_ = make_line_edit("password", parent);
    password_->setEchoMode(QLineEdit::Password);
    auto* show_password = new QCheckBox(QStringLiteral("Show passwor&d"), parent);
    show_password->setObjectName("show_password");
    auto* password_row = new QHBoxLayout();
    password_row->addWidget(password_);
    password_row->addWidget(show_password);
    verify_tls_ = new QCheckBox(QStringLiteral("Verify TLS certif&icates"), parent);
    verify_tls_->setObjectName("verify_tls");
    verify_tls_->setChecked(true);
    take_completion_ =
        new QCheckBox(QStringLiteral("Take completions from ot&her devices"), parent);
    take_completion_->setObjectName("take_remote_completion");
    take_completion_->setToolTip(
        QStringLiteral("A task ticked on the phone is ticked in the task file as well, instead of "
                       "waiting as a conflict."));
    take_changes_ = new QCheckBox(QStringLiteral("Take other changes from other devices"), parent);
    take_changes_->setObjectName("take_remote_changes");
    take_changes_->setToolTip(
        QStringLiteral("A title, due date, priority, tag or completion changed on the phone is "
                       "written into the task's line, unless the file changed it too."));
    auto* checks = new QHBoxLayout();
    checks->addWidget(verify_tls_);
    checks->addWidget(take_completion_);
    checks->addWidget(take_changes_);
    checks->addStretch(1);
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
    form->addRow(QString(), checks);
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
    auto* save_button = make_button("&Save securely", "save_button", parent);
    test_button_ = make_button("&Test connection", "test_button", parent);
    preview_button_ = make_button("Pre&view", "preview_button", parent);
    sync_button_ = make_button("S&ync now", "sync_button", parent);
    cancel_button_ = make_button("Canc&el", "cancel_button", parent);
    cancel_button_->setEnabled(false);
    for (auto* b : {save_button, test_button_, preview_button_, sync_button_, cancel_button_})
        buttons->addWidget(b);
    layout.addLayout(buttons);

    auto* second_row = new QHBoxLayout();
    auto_button_ = make_button("Start &background sync", "auto_button", parent);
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
    use_collection_button_ =
        make_button("Use this colle&ction", "use_collection_button", collections_);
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
    take_over_button_ = make_button("Ta&ke them over", "take_over_button", other_state_);
    auto* leave = make_button("&Leave them for now", "leave_other_state_button", other_state_);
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
        QStringLiteral("These tasks were edited elsewhere, so Pellory left them alone. Tick the "
                       "tasks whose file version should overwrite the server's, take the change "
                       "into the task file, or sync everything else and decide later."),
        conflicts_);
    help->setWordWrap(true);
    help->setStyleSheet(QStringLiteral("font-weight: normal; color: #3c4641"));
    box->addWidget(help);
    conflict_table_ =
        make_table("conflict_table",
                   {QStringLiteral("Task"), QStringLiteral("What differs"), QStringLiteral("Why")},
                   conflicts_);
    // One line per conflict (the full text in its tooltip), so that a day's conflicts are all
    // in view at once.
    conflict_table_->setWordWrap(false);
    conflict_table_->setTextElideMode(Qt::ElideRight);
    conflict_table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    conflict_table_->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 8);
    conflict_table_->setMinimumHeight(conflict_table_->horizontalHeader()->sizeHint().height() +
                                      5 * conflict_table_->verticalHeader()->defaultSectionSize() +
                                      4);
    conflict_table_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Interactive);
    conflict_table_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    conflict_table_->setColumnWidth(0, 200);
    box->addWidget(conflict_table_);
    auto* ways = new QHBoxLayout();
    keep_button_ = make_button("&Keep the file's version", "keep_file_button", conflicts_);
    auto* open = make_button("Open task fi&le", "conflict_open_button", conflicts_);
    skip_button_ = make_button("Sync &just the others", "skip_conflicts_button", conflicts_);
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
    plan_table_ = make_table("plan_table",
                             {QStringLiteral("Kind"), QStringLiteral("Title"),
                              QStringLiteral("Due"), QStringLiteral("Reason")},
                             parent);
    QHeaderView* header = plan_table_->horizontalHeader();
    header->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(1, QHeaderView::Stretch);
    header->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(3, QHeaderView::Stretch);
    plan_table_->setMinimumHeight(120);
    layout.addWidget(plan_table_, 2);
}

void Window::build_log(QVBoxLayout& layout) {
    QWidget* parent = layout.parentWidget();
    auto* row = new QHBoxLayout();
    auto* label = new QLabel(QStringLiteral("Log"), parent);
    auto* clear = make_button("Cle&ar log", "clear_log_button", parent);
    row->addWidget(label);
    row->addStretch(1);
    row->addWidget(clear);
    layout.addLayout(row);
    log_ = new QPlainTextEdit(parent);
    log_->setObjectName("log");
    log_->setReadOnly(true);
    log_->setMaximumBlockCount(LOG_LIMIT);
    log_->setPlaceholderText(QStringLiteral("Connection and sync results appear here."));
    log_->setMinimumHeight(90);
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

}  // namespace pellory_bridge::desktop
