// Renders the desktop window with a filled-in form into a PNG for the documentation:
//   pellory-screenshot OUTPUT.png
// The log shows a real first-sync preview of a small task list, planned offline (a fresh state
// and an empty collection), so no server is needed. Nothing is saved: no profile, no keychain.

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPixmap>

#include <cstdio>
#include <map>

#include "pellory_bridge/engine/planner.hpp"
#include "pellory_bridge/engine/state.hpp"
#include "pellory_bridge/taskfile/parser.hpp"
#include "window.hpp"

namespace {

constexpr const char* SAMPLE_TASKS =
    "# Week 12\n"
    "- [ ] Renew passport @due(2025-03-14) #admin\n"
    "- [ ] Call the plumber @priority(1) #home\n"
    "- [x] Send the quarterly report @id(q1-report) #work\n";

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Pellory"));
    if (argc != 2) {
        std::fprintf(stderr, "usage: pellory-screenshot OUTPUT.png\n");
        return 2;
    }
    using namespace pellory_bridge;
    desktop::Window window;
    window.findChild<QLineEdit*>("name")->setText(QStringLiteral("Work"));
    window.findChild<QLineEdit*>("source")->setText(QStringLiteral("/home/alex/notes/week.todo"));
    window.findChild<QLineEdit*>("url")->setText(
        QStringLiteral("https://dav.example.com/dav/tasks/"));
    window.findChild<QLineEdit*>("username")->setText(QStringLiteral("alex"));
    window.findChild<QLineEdit*>("password")->setText(QStringLiteral("app-token-0000"));

    const auto tasks = parse_text(SAMPLE_TASKS);
    const BridgeState state = new_state("/home/alex/notes/week.todo");
    const auto plan = build_plan(tasks, state, {}, PlanOptions{});
    window.append(QStringLiteral("Profile saved. Secret stored in the system keychain."));
    window.append(QString::fromStdString("Preview: " + std::to_string(plan.size()) +
                                         " planned actions\n" + format_plan(plan)));

    window.show();
    QApplication::processEvents();
    if (!window.grab().save(QString::fromLocal8Bit(argv[1]))) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
