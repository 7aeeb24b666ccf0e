// The window's widgets, page by page and top to bottom, and its keyboard handling.

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QFrame>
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
#include <QStackedWidget>
#include <QTableWidget>
#include <QVBoxLayout>
#include <QWidget>

#include "desktop/autostart.hpp"
#include "window.hpp"

namespace pellory_bridge::desktop {

namespace {

// The quiet colour of secondary text, and the colour of what needs the user.
constexpr const char* MUTED = "color: #5b6661";
// The selector keeps the bold red to the group box itself; the texts and the table inside are set
// back with PLAIN.
constexpr const char* BOX_NEEDS_YOU = "QGroupBox { font-weight: 600; color: #a33a1e }";
// Declarations without a selector, which Qt applies to the widget they are set on and to its
// children.
constexpr const char* PLAIN = "font-weight: normal; color: #2f3833";

// The recent activity shows this many lines before it scrolls.
constexpr int ACTIVITY_LINES = 4;

// The text is decoded as UTF-8 because some labels hold an ellipsis or an arrow. An ampersand in
// it marks the Alt letter, so a new button needs a letter that is free on its page.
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

// The column count follows the headers, and the table starts without rows. Wrapped cells do not
// raise their rows by themselves: each table made here also connects its header's sectionResized
// to something that sets the row heights again.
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

QLabel* make_label(const QString& text, const char* object_name, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(object_name);
    label->setWordWrap(true);
    return label;
}

// A page of its own layout, in the pages' stack.
QVBoxLayout* add_page(QStackedWidget& pages, const char* object_name, QWidget** page) {
    *page = new QWidget(&pages);
    (*page)->setObjectName(object_name);
    // Handing the page to the constructor installs the layout on it. The build functions rely on
    // this, as they get their parent widget from layout.parentWidget().
    auto* layout = new QVBoxLayout(*page);
    pages.addWidget(*page);
    return layout;
}

}  // namespace

// Each dimension is capped on its own, after 40 pixels are taken off the available height:
// 1366x768 gives 960x720, while 1024x600 gives 960x560.
QSize Window::preferred_size(const QSize& available) {
    // Wide enough for the conflicts' three values side by side; short enough for a panel.
    return QSize(960, 720).boundedTo(available - QSize(0, 40));
}

void Window::build_widgets() {
    // A screen too small for the whole window scrolls it rather than cutting off the log.
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName("scroll");
    // Lets the pages grow with the window; the scroll bars come in once the pages need more than
    // the view has.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    pages_ = new QStackedWidget(scroll);
    pages_->setObjectName("pages");
    // Added first, so the stack opens on this page.
    build_overview(*add_page(*pages_, "overview_page", &overview_page_));
    build_settings(*add_page(*pages_, "settings_page", &settings_page_));
    // Only the page in view counts for the window's size.
    connect(pages_, &QStackedWidget::currentChanged, this, [this](int index) {
        // A stacked widget's size hint covers all its pages. Ignoring the height of the hidden
        // ones keeps the overview from becoming as tall as the settings form, and the reverse.
        for (int i = 0; i < pages_->count(); ++i) {
            pages_->widget(i)->setSizePolicy(
                QSizePolicy::Preferred, i == index ? QSizePolicy::Preferred : QSizePolicy::Ignored);
        }
        pages_->adjustSize();
    });
    // The stack chose its first page before the connection above existed, so the hidden page gets
    // its starting policy by hand.
    settings_page_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
    scroll->setWidget(pages_);
    setCentralWidget(scroll);
    // Has to come after both pages are built, because it puts the key filter on the buttons that
    // exist at that moment.
    build_keyboard();
}

// ---------------------------------------------------------------------------------------------
// The overview

void Window::build_overview(QVBoxLayout& layout) {
    // New widgets become children of the widget that holds the layout, which then owns them. The
    // layout passed in must therefore already be installed on a widget; this goes for the other
    // build functions as well.
    QWidget* parent = layout.parentWidget();
    auto* heading = new QHBoxLayout();
    auto* title = new QLabel(QStringLiteral("Pellory"), parent);
    title->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: 700"));
    auto* add = make_button("&Add profile\u2026", "overview_add_button", parent);
    heading->addWidget(title);
    heading->addStretch(1);
    heading->addWidget(add);
    layout.addLayout(heading);

    // A row per saved profile (refresh_rows).
    auto* list = new QWidget(parent);
    list->setObjectName("profile_rows");
    rows_layout_ = new QVBoxLayout(list);
    rows_layout_->setContentsMargins(0, 0, 0, 0);
    rows_layout_->setSpacing(4);
    // Lives in the same layout as the rows, above them; refresh_rows() shows it when there are no
    // profiles and hides it otherwise.
    no_profiles_ = make_label(
        QStringLiteral("No profile yet. Add one: a task file and the CalDAV task collection it "
                       "goes to."),
        "no_profiles", list);
    no_profiles_->setStyleSheet(QString::fromUtf8(MUTED));
    rows_layout_->addWidget(no_profiles_);
    layout.addWidget(list);

    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    layout.addWidget(line);
    // The order of these calls is the order of the sections down the page.
    build_run(layout);
    build_other_state(layout);
    build_conflicts(layout);
    build_plan(layout);
    build_activity(layout);

    // The settings page has its own "New" button, which calls add_profile() alone because that
    // page is already in view.
    connect(add, &QPushButton::clicked, this, [this] {
        add_profile();
        show_settings();
    });
}

void Window::build_run(QVBoxLayout& layout) {
    QWidget* parent = layout.parentWidget();
    auto* row = new QHBoxLayout();
    // Left empty here; update_status() fills it with the profile's name, or with the form's name
    // marked as not saved.
    selected_name_ = new QLabel(parent);
    selected_name_->setObjectName("selected_name");
    selected_name_->setStyleSheet(QStringLiteral("font-size: 15px; font-weight: 600"));
    sync_button_ = make_button("S&ync now", "sync_button", parent);
    preview_button_ = make_button("Pre&view", "preview_button", parent);
    cancel_button_ = make_button("Canc&el", "cancel_button", parent);
    cancel_button_->setEnabled(false);
    auto* settings = make_button("&Settings\u2026", "settings_button", parent);
    // The stretch gives the name all the spare width and pushes the buttons to the right edge.
    row->addWidget(selected_name_, 1);
    for (QPushButton* b : {sync_button_, preview_button_, cancel_button_, settings})
        row->addWidget(b);
    layout.addLayout(row);

    status_line_ = make_label(QString(), "status_line", parent);
    status_line_->setStyleSheet(QString::fromUtf8(MUTED));
    layout.addWidget(status_line_);

    // More than decoration: activity_of() takes a running sync's phase from this bar, so its
    // maximum and text have to keep describing that sync.
    progress_ = new QProgressBar(parent);
    progress_->setObjectName("progress");
    progress_->setVisible(false);
    progress_->setTextVisible(true);
    layout.addWidget(progress_);

    connect(preview_button_, &QPushButton::clicked, this, &Window::preview);
    connect(sync_button_, &QPushButton::clicked, this, &Window::sync_now);
    connect(cancel_button_, &QPushButton::clicked, this, &Window::cancel);
    connect(settings, &QPushButton::clicked, this, &Window::show_settings);
}

void Window::build_other_state(QVBoxLayout& layout) {
    QWidget* parent = layout.parentWidget();
    other_state_ = new QGroupBox(QStringLiteral("These tasks are already on the server"), parent);
    other_state_->setObjectName("other_state");
    other_state_->setStyleSheet(QString::fromUtf8(BOX_NEEDS_YOU));
    auto* box = new QVBoxLayout(other_state_);
    other_state_text_ = make_label(QString(), "other_state_text", other_state_);
    other_state_text_->setStyleSheet(QString::fromUtf8(PLAIN));
    box->addWidget(other_state_text_);
    auto* row = new QHBoxLayout();
    // Never shown beside the conflicts, whose letters these reuse.
    take_over_button_ = make_button("Ta&ke them over", "take_over_button", other_state_);
    auto* leave = make_button("&Leave them for now", "leave_other_state_button", other_state_);
    row->addWidget(take_over_button_);
    row->addWidget(leave);
    row->addStretch(1);
    box->addLayout(row);
    // A hidden widget takes no room in a layout, so the sections below move up until the box is
    // shown.
    other_state_->setVisible(false);
    layout.addWidget(other_state_);

    connect(take_over_button_, &QPushButton::clicked, this, &Window::take_over);
    connect(leave, &QPushButton::clicked, this, &Window::leave_other_state);
}

void Window::build_conflicts(QVBoxLayout& layout) {
    QWidget* parent = layout.parentWidget();
    conflicts_ = new QGroupBox(QStringLiteral("Changed in two places: your choice"), parent);
    conflicts_->setObjectName("conflicts");
    // This colours the title; the help text and the table are styled separately with PLAIN below.
    conflicts_->setStyleSheet(QString::fromUtf8(BOX_NEEDS_YOU));
    auto* box = new QVBoxLayout(conflicts_);
    auto* help = make_label(
        QStringLiteral("Pellory left these tasks alone. Tick the ones whose file version should "
                       "replace the server's, edit the task file, or sync the rest and decide "
                       "later."),
        "conflicts_help", conflicts_);
    help->setStyleSheet(QString::fromUtf8(PLAIN));
    box->addWidget(help);
    // Every value whole: the rows grow with their wrapped text (fit_conflict_table).
    conflict_table_ = make_table("conflict_table",
                                 {QStringLiteral("Task"), QStringLiteral("Last delivered"),
                                  QStringLiteral("In the task file"), QStringLiteral("On the server")},
                                 conflicts_);
    conflict_table_->setStyleSheet(QString::fromUtf8(PLAIN));
    // Values are wrapped, not shortened to an ellipsis, since the user has to compare them in full
    // to choose.
    conflict_table_->setTextElideMode(Qt::ElideNone);
    conflict_table_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The height is left to fit_conflict_table(), which sets a fixed one from the rows.
    conflict_table_->setSizeAdjustPolicy(QAbstractScrollArea::AdjustIgnored);
    QHeaderView* header = conflict_table_->horizontalHeader();
    // Equal widths for all columns. The 4 has to match the number of headers given to make_table()
    // above.
    for (int column = 0; column < 4; ++column)
        header->setSectionResizeMode(column, QHeaderView::Stretch);
    // The usual mode for the rows; fit_conflict_table() switches single rows to a fixed height
    // where this one comes out too low.
    conflict_table_->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // Wrapped text needs new heights whenever the columns get another width (once the header
    // has given out the widths).
    connect(conflict_table_->horizontalHeader(), &QHeaderView::sectionResized, this,
            &Window::fit_conflict_table, Qt::QueuedConnection);
    box->addWidget(conflict_table_);
    auto* ways = new QHBoxLayout();
    keep_button_ = make_button("&Keep the file's version", "keep_file_button", conflicts_);
    open_button_ = make_button("Open the task fi&le", "conflict_open_button", conflicts_);
    skip_button_ = make_button("Sync the &rest", "skip_conflicts_button", conflicts_);
    skip_button_->setToolTip(
        QStringLiteral("Deliver every other task now; these wait for your choice."));
    ways->addWidget(keep_button_);
    ways->addWidget(open_button_);
    ways->addWidget(skip_button_);
    ways->addStretch(1);
    box->addLayout(ways);
    // As tall as its rows, never more: the room left goes below the activity.
    conflicts_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    conflicts_->setVisible(false);
    layout.addWidget(conflicts_);

    // All three ways out of a conflict go through Window's own slots; the box does not hide
    // itself.
    connect(keep_button_, &QPushButton::clicked, this, &Window::keep_file_version);
    connect(open_button_, &QPushButton::clicked, this, &Window::open_task_file);
    connect(skip_button_, &QPushButton::clicked, this, &Window::sync_skipping_conflicts);
    // The way to the file names the line of the task in view.
    connect(conflict_table_, &QTableWidget::currentCellChanged, this,
            [this] { fit_conflict_table(); });
}

void Window::build_plan(QVBoxLayout& layout) {
    QWidget* parent = layout.parentWidget();
    // A plain container, so that the summary and the table can be shown and hidden together.
    plan_box_ = new QWidget(parent);
    plan_box_->setObjectName("plan_box");
    auto* box = new QVBoxLayout(plan_box_);
    box->setContentsMargins(0, 0, 0, 0);
    plan_summary_ = make_label(QStringLiteral("No preview or sync yet."), "plan_summary", plan_box_);
    plan_summary_->setStyleSheet(QStringLiteral("font-weight: 600; margin-top: 4px"));
    box->addWidget(plan_summary_);
    plan_table_ = make_table("plan_table",
                             {QStringLiteral("Kind"), QStringLiteral("Title"),
                              QStringLiteral("Due"), QStringLiteral("Reason")},
                             plan_box_);
    QHeaderView* header = plan_table_->horizontalHeader();
    // Kind and due date are as wide as their content, and title and reason share what is left.
    header->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(1, QHeaderView::Stretch);
    header->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(3, QHeaderView::Stretch);
    plan_table_->setMinimumHeight(110);
    // Queued, because one change of width resizes several columns in turn; the row heights are
    // then worked out from the final widths.
    connect(header, &QHeaderView::sectionResized, plan_table_,
            &QTableWidget::resizeRowsToContents, Qt::QueuedConnection);
    box->addWidget(plan_table_, 1);
    // Shown for a preview only (show_plan): a sync's outcome is in the activity.
    plan_box_->setVisible(false);
    // With the plan and the details both open, spare height is shared 2:1:1 between the plan, the
    // log and the empty stretch at the end, as far as their minimum heights allow.
    layout.addWidget(plan_box_, 2);
}

void Window::build_activity(QVBoxLayout& layout) {
    QWidget* parent = layout.parentWidget();
    auto* row = new QHBoxLayout();
    auto* label = new QLabel(QStringLiteral("Recent activity"), parent);
    label->setStyleSheet(QStringLiteral("font-weight: 600; margin-top: 4px"));
    log_button_ = make_button("Show &details", "log_button", parent);
    // Being checkable makes the button hold the open or closed state itself; its toggled signal
    // below drives the log.
    log_button_->setCheckable(true);
    auto* clear = make_button("&Clear", "clear_log_button", parent);
    row->addWidget(label);
    row->addStretch(1);
    row->addWidget(log_button_);
    row->addWidget(clear);
    layout.addLayout(row);

    activity_ = new QListWidget(parent);
    activity_->setObjectName("activity");
    activity_->setWordWrap(true);
    // The list is for reading: nothing in it can be selected, and the Tab key passes it by.
    activity_->setSelectionMode(QAbstractItemView::NoSelection);
    activity_->setFocusPolicy(Qt::NoFocus);
    // With a font height of 16 a line counts 20 pixels and the list is 4 * 20 + 6 = 86 high. An
    // entry that wraps uses more than one of those lines, so fewer entries are in view then.
    const int line = activity_->fontMetrics().height() + 4;
    activity_->setMinimumHeight(ACTIVITY_LINES * line + 6);
    // Equal to the minimum, which fixes the height; longer content scrolls inside the list.
    activity_->setMaximumHeight(ACTIVITY_LINES * line + 6);
    layout.addWidget(activity_);
    // Creates log_, which the toggle handler below uses.
    build_log(layout);
    // Takes up the spare height while the plan and the log are hidden, so the sections stay
    // together at the top.
    layout.addStretch(1);

    connect(log_button_, &QPushButton::toggled, this, [this](bool shown) {
        log_->setVisible(shown);
        // Both texts keep the letter D, so the same key opens and closes the details.
        log_button_->setText(shown ? QStringLiteral("Hide &details")
                                   : QStringLiteral("Show &details"));
    });
    connect(clear, &QPushButton::clicked, this, &Window::clear_log);
}

void Window::build_log(QVBoxLayout& layout) {
    QWidget* parent = layout.parentWidget();
    log_ = new QPlainTextEdit(parent);
    log_->setObjectName("log");
    log_->setReadOnly(true);
    // Once the limit is reached, the oldest lines are dropped as new ones arrive, which bounds the
    // memory of a long session.
    log_->setMaximumBlockCount(LOG_LIMIT);
    log_->setPlaceholderText(QStringLiteral("Connection and sync results appear here."));
    log_->setMinimumHeight(90);
    // The log can take text while hidden, so opening the details also shows what was written
    // before.
    log_->setVisible(false);
    layout.addWidget(log_, 1);
}

// ---------------------------------------------------------------------------------------------
// The settings page

void Window::build_settings(QVBoxLayout& layout) {
    QWidget* parent = layout.parentWidget();
    auto* heading = new QHBoxLayout();
    auto* back = make_button("\u2190 Bac&k", "back_button", parent);
    auto* title = new QLabel(QStringLiteral("Settings"), parent);
    title->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: 700"));
    heading->addWidget(back);
    heading->addWidget(title, 1);
    layout.addLayout(heading);

    auto* profile = new QGroupBox(QStringLiteral("Profile"), parent);
    profile->setObjectName("profile_settings");
    // Installed on the group box, which makes that box the parent for the three builders called
    // with this layout below.
    auto* inner = new QVBoxLayout(profile);
    auto* row = new QHBoxLayout();
    picker_ = new QComboBox(profile);
    picker_->setObjectName("profile_picker");
    auto* label = new QLabel(QStringLiteral("&Profile"), profile);
    // The buddy is what gives the label's Alt letter an effect: it moves the focus to the picker.
    label->setBuddy(picker_);
    auto* add = make_button("&New", "add_profile_button", profile);
    remove_button_ = make_button("&Remove", "remove_profile_button", profile);
    row->addWidget(label);
    row->addWidget(picker_, 1);
    row->addWidget(add);
    row->addWidget(remove_button_);
    inner->addLayout(row);
    build_form(*inner);
    build_actions(*inner);
    build_collections(*inner);
    layout.addWidget(profile);

    // What applies to the application, whichever profile is chosen.
    auto* app = new QGroupBox(QStringLiteral("Pellory"), parent);
    app->setObjectName("app_settings");
    auto* app_box = new QVBoxLayout(app);
    login_ = new QCheckBox(QStringLiteral("Start at lo&gin, hidden in the tray"), app);
    login_->setObjectName("start_at_login");
    // Set before the toggled signal is connected at the end of this function; the other way round,
    // merely showing the current state would call set_start_at_login().
    login_->setChecked(autostart_enabled());
    app_box->addWidget(login_);
    auto* privacy = make_label(
        QStringLiteral("Passwords are kept in your system keyring. Pellory never writes them to "
                       "any log."),
        "privacy", app);
    privacy->setStyleSheet(QString::fromUtf8(MUTED));
    app_box->addWidget(privacy);
    layout.addWidget(app);
    layout.addStretch(1);

    connect(back, &QPushButton::clicked, this, &Window::show_overview);
    // The activated signal comes from a choice by the user, not from code that changes the current
    // entry, so refilling the picker does not select a profile by accident.
    connect(picker_, &QComboBox::activated, this, &Window::select_profile);
    connect(add, &QPushButton::clicked, this, &Window::add_profile);
    connect(remove_button_, &QPushButton::clicked, this, &Window::remove_profile);
    connect(login_, &QCheckBox::toggled, this, &Window::set_start_at_login);
}

void Window::build_form(QVBoxLayout& layout) {
    QWidget* parent = layout.parentWidget();
    auto* form = new QFormLayout();
    name_ = make_line_edit("name", parent);
    // A starting value, so that the name is not empty before the user types one.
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
    // Checking certificates is the default and has to be switched off on purpose. The two options
    // below start unticked, so changes made elsewhere are not written into the task file unless
    // the user asks for it.
    verify_tls_->setChecked(true);
    // Its own letter: "Choose…" has the H.
    take_completion_ = new QCheckBox(
        QStringLiteral("T&ake completions from other devices (Pellory then ticks them in the "
                       "task file)"),
        parent);
    take_completion_->setObjectName("take_remote_completion");
    take_completion_->setToolTip(
        QStringLiteral("A task ticked on the phone is ticked in the task file as well, instead of "
                       "waiting as a conflict: Pellory edits the task file."));
    take_changes_ = new QCheckBox(
        QStringLiteral("Take other changes from other de&vices (Pellory then writes them into "
                       "the task file)"),
        parent);
    take_changes_->setObjectName("take_remote_changes");
    take_changes_->setToolTip(
        QStringLiteral("A title, due date, priority, tag or completion changed on the phone is "
                       "written into the task's line, unless the file changed it too."));
    auto* checks = new QVBoxLayout();
    checks->addWidget(verify_tls_);
    checks->addWidget(take_completion_);
    checks->addWidget(take_changes_);
    // A row holding a layout gets no buddy for its label on its own.
    const auto label_for = [parent](const char* text, QWidget* buddy) {
        auto* label = new QLabel(QString::fromUtf8(text), parent);
        label->setBuddy(buddy);
        return label;
    };
    // For a plain widget the form layout makes the buddy itself; the file and password rows hold
    // layouts and need label_for().
    form->addRow(QStringLiteral("Profile na&me"), name_);
    form->addRow(label_for("Task &file", source_), source_row);
    form->addRow(QStringLiteral("&CalDAV collection"), url_);
    form->addRow(QStringLiteral("&Username"), username_);
    form->addRow(label_for("Pass&word / app token", password_), password_row);
    // The empty label keeps the checkboxes in line with the fields above.
    form->addRow(QString(), checks);
    layout.addLayout(form);

    connect(choose, &QPushButton::clicked, this, &Window::choose_file);
    connect(open, &QPushButton::clicked, this, &Window::open_task_file);
    // Changes the display only; the text in the field stays the same.
    connect(show_password, &QCheckBox::toggled, this, [this](bool shown) {
        password_->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
    });
}

void Window::build_actions(QVBoxLayout& layout) {
    QWidget* parent = layout.parentWidget();
    auto* buttons = new QHBoxLayout();
    auto* save_button = make_button("&Save securely", "save_button", parent);
    test_button_ = make_button("&Test connection", "test_button", parent);
    // A starting text: update_status() replaces it with "Stop" or "Start" according to the
    // profile's activity.
    auto_button_ = make_button("Start &background sync", "auto_button", parent);
    for (auto* b : {save_button, test_button_, auto_button_})
        buttons->addWidget(b);
    buttons->addStretch(1);
    layout.addLayout(buttons);

    connect(save_button, &QPushButton::clicked, this, &Window::save);
    connect(test_button_, &QPushButton::clicked, this, &Window::test_connection);
    connect(auto_button_, &QPushButton::clicked, this, &Window::toggle_background_sync);
}

void Window::build_collections(QVBoxLayout& layout) {
    QWidget* parent = layout.parentWidget();
    collections_ = new QGroupBox(QStringLiteral("Task collections on this server"), parent);
    collections_->setObjectName("collections");
    auto* box = new QVBoxLayout(collections_);
    auto* help = make_label(QStringLiteral("The URL is not a task collection. Choose one of "
                                           "these, then save the profile."),
                            "collections_help", collections_);
    box->addWidget(help);
    collection_list_ = new QListWidget(collections_);
    collection_list_->setObjectName("collection_list");
    // A cap, so that a server with many collections scrolls inside the list and does not stretch
    // the form.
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
    // Activating an entry, by double-click or Enter depending on the platform, does the same as
    // the button.
    connect(collection_list_, &QListWidget::itemActivated, this, &Window::use_collection);
    // The row is -1 when nothing is current, for instance after the list was cleared, and there is
    // nothing to use then.
    connect(collection_list_, &QListWidget::currentRowChanged, this,
            [this](int current) { use_collection_button_->setEnabled(current >= 0); });
}

// ---------------------------------------------------------------------------------------------
// The overview's rows

void Window::refresh_rows() {
    // Id and name of each profile in turn, so two profiles give four entries. These are the parts
    // fixed when a row is built: a rename or a new order rebuilds the rows, while a change of
    // state only updates them.
    std::vector<std::string> keys;
    for (const Profile& p : profiles_) {
        keys.push_back(p.id());
        keys.push_back(p.name());
    }
    // The second test matters for an empty list: with no profiles the keys match from the start,
    // and returning here would skip the update of the "No profile yet" text.
    if (keys == row_keys_ && !rows_.empty()) {
        update_rows();
        return;
    }
    row_keys_ = std::move(keys);
    for (auto& [id, row] : rows_) {
        // Later: a row's own button may be the one being clicked.
        row.frame->hide();
        // Deletion waits for the event loop, so the frame has to be hidden first or it would stand
        // beside its replacement until then.
        row.frame->deleteLater();
    }
    // Forgets the pointers to the old frames before anything can update them.
    rows_.clear();
    QWidget* list = rows_layout_->parentWidget();
    for (const Profile& p : profiles_) {
        Row row;
        auto* frame = new QFrame(list);
        // The name is more than a label: eventFilter() recognises a row by it, and the highlight's
        // style selector in update_rows() matches it.
        frame->setObjectName("profile_row");
        // Read back in eventFilter() to learn which profile was clicked.
        frame->setProperty("profile_id", QString::fromStdString(p.id()));
        frame->setFrameShape(QFrame::StyledPanel);
        frame->setCursor(Qt::PointingHandCursor);
        auto* grid = new QHBoxLayout(frame);
        grid->setContentsMargins(8, 4, 8, 4);
        auto* words = new QVBoxLayout();
        words->setSpacing(0);
        auto* top = new QHBoxLayout();
        top->setSpacing(12);
        auto* name = new QLabel(QString::fromStdString(p.name()), frame);
        name->setObjectName("row_name");
        name->setStyleSheet(QStringLiteral("font-weight: 600"));
        // Stays empty until update_rows() runs at the end, as do the detail text and the row's
        // background.
        row.state = new QLabel(frame);
        row.state->setObjectName("row_state");
        top->addWidget(name);
        top->addWidget(row.state, 1);
        words->addLayout(top);
        row.detail = make_label(QString(), "row_detail", frame);
        row.detail->setStyleSheet(QString::fromUtf8(MUTED));
        words->addWidget(row.detail);
        grid->addLayout(words, 1);
        auto* sync = make_button("Sync no&w", "row_sync_button", frame);
        row.pause = make_button("&Pause", "row_pause_button", frame);
        grid->addWidget(sync);
        grid->addWidget(row.pause);
        row.frame = frame;
        // The frame is watched for mouse clicks, the buttons for the Enter key. They need it here
        // because build_keyboard() covers only the buttons that existed when it ran.
        frame->installEventFilter(this);
        for (QPushButton* b : {sync, row.pause})
            b->installEventFilter(this);
        rows_layout_->addWidget(frame);
        // The handlers keep their own copy of the id: p refers to an element of profiles_, which
        // may have changed by the time of a click.
        const std::string id = p.id();
        connect(sync, &QPushButton::clicked, this, [this, id] { sync_profile(id); });
        // The pause state is read at the moment of the click, so the button inverts the current
        // state and not the one from when the row was built.
        connect(row.pause, &QPushButton::clicked, this,
                [this, id] { set_profile_paused(id, !background_.paused_alone(id)); });
        rows_.emplace(id, row);
    }
    no_profiles_->setVisible(profiles_.empty());
    // Gives the new rows their texts, colours and highlight.
    update_rows();
}

void Window::update_rows() {
    // Empty without a chosen profile, and then no row with an id is highlighted.
    const std::string chosen = profile_ ? profile_->id() : std::string();
    for (auto& [id, row] : rows_) {
        const ProfileActivity activity = activity_of(id);
        const Glance g = statuses_.glance(id, activity);
        // Error, attention and syncing have a colour each; any other tone falls through to green.
        const char* colour = g.tone == TrayState::error       ? "#b02a2a"
                             : g.tone == TrayState::attention ? "#a8581a"
                             : g.tone == TrayState::syncing   ? "#2a62b0"
                                                              : "#2f7a46";
        row.state->setText(g.state);
        row.state->setStyleSheet(QStringLiteral("font-weight: 600; color: ") +
                                 QString::fromUtf8(colour));
        // The separator appears only when there is a second part: "A" and "B" give "A · B", while
        // "A" with nothing next stays "A".
        row.detail->setText(g.next.isEmpty() ? g.delivered
                                             : g.delivered + QStringLiteral(" \u00b7 ") + g.next);
        const bool own_pause = background_.paused_alone(id);
        // Shown while background sync is on for the profile, which includes waiting for the
        // keyring.
        row.pause->setVisible(activity.background);
        // The label follows the profile's own pause. Under the general pause alone it still reads
        // "Pause", because that is what a click would do.
        row.pause->setText(own_pause ? QStringLiteral("Res&ume") : QStringLiteral("&Pause"));
        // The object name in the selector keeps the background off the labels inside, since a
        // QLabel is a QFrame too. The empty style clears the highlight of a row chosen earlier.
        row.frame->setStyleSheet(id == chosen ? QStringLiteral("QFrame#profile_row { background: "
                                                               "#e8efe9; }")
                                              : QString());
    }
}

// Runs when the columns change width and when the current cell changes. It first updates the
// button's text, then raises rows that are too low for their text, and last fixes the table's
// height to the sum of its parts.
void Window::fit_conflict_table() {
    // The button names the line of the task in view (the chosen row, else the first).
    int row = conflict_table_->currentRow();
    if (row < 0 && conflict_table_->rowCount() > 0)
        row = 0;
    const QTableWidgetItem* item = row >= 0 ? conflict_table_->item(row, 0) : nullptr;
    const int line = item != nullptr ? item->data(Qt::UserRole + 1).toInt() : 0;
    open_button_->setText(line > 0 ? QStringLiteral("Open the task fi&le at line %1").arg(line)
                                   : QStringLiteral("Open the task fi&le"));
    // Starts from the style's own heights, so that rows raised earlier can shrink again when the
    // columns get wider.
    conflict_table_->resizeRowsToContents();
    // The style's own size hint can fall a line short for a narrow wrapped column: each row is
    // at least as tall as its longest wrapped value needs.
    const QFontMetrics metrics = conflict_table_->fontMetrics();
    for (int r = 0; r < conflict_table_->rowCount(); ++r) {
        int needed = conflict_table_->rowHeight(r);
        for (int c = 0; c < conflict_table_->columnCount(); ++c) {
            const QTableWidgetItem* cell = conflict_table_->item(r, c);
            if (cell == nullptr || conflict_table_->isColumnHidden(c))
                continue;
            // The 8 pixels allow for the cell's margins. A column narrower than that would give a
            // negative width, so the rectangle below uses at least 1.
            const int width = conflict_table_->columnWidth(c) - 8;
            // The great height leaves the text free to wrap downwards; only the width limits it.
            const QRect text = metrics.boundingRect(QRect(0, 0, std::max(width, 1), 100000),
                                                    Qt::TextWordWrap, cell->text());
            // The tallest cell decides. In a row of 40 pixels, a text measured at 48 needs 54, and
            // the row is raised to 54.
            needed = std::max(needed, text.height() + 6);
        }
        if (needed > conflict_table_->rowHeight(r)) {
            // A section that resizes to its contents does not keep a height set by code, so this
            // row becomes fixed first.
            conflict_table_->verticalHeader()->setSectionResizeMode(r, QHeaderView::Fixed);
            conflict_table_->setRowHeight(r, needed);
        }
    }
    // The frame counts at top and bottom. A header of 24, a frame of 1 and rows of 54 and 30 give
    // 24 + 2 + 84 = 110.
    int height = conflict_table_->horizontalHeader()->height() + 2 * conflict_table_->frameWidth();
    for (int r = 0; r < conflict_table_->rowCount(); ++r)
        height += conflict_table_->rowHeight(r);
    // With all rows in view the table needs no scrolling of its own; a long list scrolls with the
    // page.
    conflict_table_->setFixedHeight(height);
}

void Window::build_keyboard() {
    // A main window has no default button: Enter on a focused button would do nothing.
    for (QPushButton* button : findChildren<QPushButton*>())
        button->installEventFilter(this);
    // The platform's usual key for saving, Ctrl+S on most desktops. It belongs to the window, so
    // it works from either page.
    auto* save_key = new QShortcut(QKeySequence::Save, this);
    connect(save_key, &QShortcut::activated, this, &Window::save);
    auto* sync_key = new QShortcut(QKeySequence(Qt::Key_F5), this);
    // A shortcut does not look at the button by itself; the test keeps F5 from starting a sync
    // while the button is disabled.
    connect(sync_key, &QShortcut::activated, this, [this] {
        if (sync_button_->isEnabled())
            sync_now();
    });
}

// Watches two kinds of widget: buttons for Enter without a modifier, and the rows' frames for a
// mouse click. The row's own buttons carry other object names, so clicking one does not also
// choose the row.
bool Window::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        auto* button = qobject_cast<QPushButton*>(watched);
        if (button != nullptr && key->modifiers() == Qt::NoModifier &&
            (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
            // The event ends here whether or not the button was clicked, so nothing else reacts to
            // the same key press.
            if (button->isEnabled())
                button->click();
            return true;
        }
    }
    if (event->type() == QEvent::MouseButtonRelease && watched->objectName() == "profile_row") {
        // A click on a row shows that profile's run below the rows.
        const std::string id = watched->property("profile_id").toString().toStdString();
        show_profile_status(id);
        return true;
    }
    // Everything else goes on to the base class and gets its normal handling; returning true here
    // would swallow the events of every watched widget.
    return QMainWindow::eventFilter(watched, event);
}

}  // namespace pellory_bridge::desktop
