#include "tray.hpp"

#include <QAction>
#include <QApplication>
#include <QColor>
#include <QDateTime>
#include <QFont>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPixmap>
#include <QSvgRenderer>
#include <QSystemTrayIcon>

#include <memory>
#include <vector>

#include "window.hpp"

namespace pellory_bridge::desktop {

namespace {

constexpr int ICON_SIZES[] = {16, 22, 24, 32, 48, 64, 128};

QPixmap render_icon(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QSvgRenderer renderer(QStringLiteral(":/pellory/pellory.svg"));
    QPainter painter(&pixmap);
    renderer.render(&painter);
    return pixmap;
}

// A round badge in the lower right quarter, with a sign that still reads at 16 pixels.
void draw_badge(QPixmap& pixmap, TrayState state) {
    const int size = pixmap.width();
    const qreal d = size * 0.5;
    const QRectF circle(size - d, size - d, d, d);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill;
    switch (state) {
        case TrayState::syncing:
            fill = QColor(0x2a, 0x62, 0xb0);
            break;
        case TrayState::attention:
            fill = QColor(0xe0, 0x87, 0x3a);
            break;
        case TrayState::error:
            fill = QColor(0xc0, 0x2b, 0x2b);
            break;
        case TrayState::idle:
            return;
    }
    p.setPen(QPen(Qt::white, qMax(1.0, size / 32.0)));
    p.setBrush(fill);
    p.drawEllipse(circle);
    QPen sign(Qt::white, qMax(1.5, d / 7.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(sign);
    p.setBrush(Qt::NoBrush);
    const QPointF c = circle.center();
    const qreal r = d * 0.26;
    switch (state) {
        case TrayState::syncing: {
            // Two arcs chasing each other: work under way.
            const QRectF arc(c.x() - r, c.y() - r, 2 * r, 2 * r);
            p.drawArc(arc, 30 * 16, 120 * 16);
            p.drawArc(arc, 210 * 16, 120 * 16);
            break;
        }
        case TrayState::attention:
            p.drawLine(QPointF(c.x(), c.y() - r), QPointF(c.x(), c.y() + r * 0.2));
            p.drawPoint(QPointF(c.x(), c.y() + r * 0.9));
            break;
        case TrayState::error:
            p.drawLine(QPointF(c.x() - r, c.y() - r), QPointF(c.x() + r, c.y() + r));
            p.drawLine(QPointF(c.x() + r, c.y() - r), QPointF(c.x() - r, c.y() + r));
            break;
        case TrayState::idle:
            break;
    }
}

}  // namespace

QString tray_state_name(TrayState state) {
    switch (state) {
        case TrayState::idle:
            return QStringLiteral("idle");
        case TrayState::syncing:
            return QStringLiteral("syncing");
        case TrayState::attention:
            return QStringLiteral("attention");
        case TrayState::error:
            return QStringLiteral("error");
    }
    return {};
}

QIcon app_icon() {
    return tray_icon(TrayState::idle);
}

QIcon tray_icon(TrayState state) {
    QIcon icon;
    for (const int size : ICON_SIZES) {
        QPixmap pixmap = render_icon(size);
        draw_badge(pixmap, state);
        icon.addPixmap(pixmap);
    }
    return icon;
}

namespace {

// The menu as it stands now: the window, each saved profile's state (which opens the window on
// it) with its own Sync now and, while its task file is watched, its own Pause or Resume (one
// profile: just "Sync now"; none: the form's profile), pause or resume of all background sync,
// and quit.
void fill_menu(QMenu& menu, Window& window) {
    menu.clear();
    QObject::connect(menu.addAction(QStringLiteral("Show Pellory")), &QAction::triggered, &window,
                     &Window::show_window);
    const std::vector<TrayEntry> entries = window.tray_entries();
    if (entries.empty()) {
        QObject::connect(menu.addAction(QStringLiteral("Sync now")), &QAction::triggered, &window,
                         &Window::sync_now);
    } else {
        menu.addSeparator();
        for (const TrayEntry& entry : entries) {
            // Enabled, so it reads as plainly as the rest: a state line greyed out looks like
            // an action that cannot be taken.
            QAction* state = menu.addAction(entry.text);
            QFont bold = state->font();
            bold.setBold(true);
            state->setFont(bold);
            QObject::connect(state, &QAction::triggered, &window,
                             [&window, id = entry.profile_id] {
                                 window.show_profile_status(id);
                                 window.show_window();
                             });
            const bool one = entries.size() == 1;
            const QString text = one ? QStringLiteral("Sync now")
                                     : QStringLiteral("Sync %1 now").arg(entry.name);
            QObject::connect(menu.addAction(text), &QAction::triggered, &window,
                             [&window, id = entry.profile_id] { window.sync_profile(id); });
            if (entry.background && !one) {
                const bool paused = entry.paused;
                QObject::connect(
                    menu.addAction(paused ? QStringLiteral("Resume %1").arg(entry.name)
                                          : QStringLiteral("Pause %1").arg(entry.name)),
                    &QAction::triggered, &window, [&window, id = entry.profile_id, paused] {
                        window.set_profile_paused(id, !paused);
                    });
            }
        }
    }
    if (window.any_background_sync()) {
        menu.addSeparator();
        const bool paused = window.background_paused();
        QObject::connect(menu.addAction(paused ? QStringLiteral("Resume background sync")
                                               : QStringLiteral("Pause background sync")),
                         &QAction::triggered, &window,
                         [&window, paused] { window.set_background_paused(!paused); });
    }
    menu.addSeparator();
    QObject::connect(menu.addAction(QStringLiteral("Quit")), &QAction::triggered, &window,
                     &Window::quit_application);
}

}  // namespace

Notification MessageStack::push(const Notification& note, const QDateTime& now) {
    // The last message is still on screen: a new one would replace it unread.
    if (shown_.isValid() && shown_.msecsTo(now) < MESSAGE_SHOWN_MS && !lines_.isEmpty()) {
        lines_ << note.text;
        failed_ = failed_ || note.failed;
    } else {
        lines_ = QStringList{note.text};
        failed_ = note.failed;
    }
    shown_ = now;
    if (lines_.size() == 1)
        return note;
    return Notification{QStringLiteral("Pellory: %1 messages").arg(lines_.size()),
                        lines_.join(QLatin1Char('\n')), failed_};
}

QSystemTrayIcon* install_tray(QApplication& app, Window& window) {
    auto* tray = new QSystemTrayIcon(&window);
    tray->setObjectName(QStringLiteral("tray"));
    tray->setIcon(tray_icon(TrayState::idle));
    tray->setProperty("state", tray_state_name(TrayState::idle));
    tray->setToolTip(QStringLiteral("Pellory"));
    auto* menu = new QMenu(&window);
    menu->setObjectName(QStringLiteral("tray_menu"));
    fill_menu(*menu, window);
    tray->setContextMenu(menu);
    // The context reason is the platform opening the menu itself; showing the window then would
    // hide the menu behind it.
    QObject::connect(
        tray, &QSystemTrayIcon::activated, &window,
        [&window](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
                window.show_window();
            }
        });
    QObject::connect(tray, &QSystemTrayIcon::messageClicked, &window, &Window::show_window);
    const auto show_status = [tray](TrayState state, const QString& tooltip) {
        if (tray->property("state").toString() != tray_state_name(state)) {
            tray->setIcon(tray_icon(state));
            tray->setProperty("state", tray_state_name(state));
        }
        tray->setToolTip(tooltip);
    };
    QObject::connect(&window, &Window::status_changed, tray, show_status);
    // Rebuilt after the action that changed things has returned: an action must not be
    // deleted while it is being triggered.
    QObject::connect(
        &window, &Window::status_changed, menu, [menu, &window] { fill_menu(*menu, window); },
        Qt::QueuedConnection);
    auto stack = std::make_shared<MessageStack>();
    QObject::connect(
        &window, &Window::notification, tray,
        [tray, stack](const QString& title, const QString& text, bool failed) {
            const Notification shown =
                stack->push(Notification{title, text, failed}, QDateTime::currentDateTime());
            // What is on screen, for whoever needs to read it back.
            tray->setProperty("message", shown.title + QLatin1Char('\n') + shown.text);
            tray->showMessage(shown.title, shown.text,
                              shown.failed ? QSystemTrayIcon::Critical : QSystemTrayIcon::Warning,
                              MESSAGE_SHOWN_MS);
        });
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &window, &Window::stop_watching);
    window.set_tray_icon(tray);
    // What the window said before the icon existed.
    show_status(window.overall_state(), window.tooltip());
    tray->show();
    return tray;
}

}  // namespace pellory_bridge::desktop
