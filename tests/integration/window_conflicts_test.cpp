// The conflict box of the desktop window with real widgets (offscreen platform), a real Secret
// Service (run inside tests/support/with-keyring.sh) and a real Radicale: what each row offers
// and where its ways out lead.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopServices>
#include <QGroupBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTableWidget>
#include <QUrl>

#include <string>

#include "integration/window_fixture.hpp"
#include "pellory_bridge/engine/store/caldav_store.hpp"
#include "support/dav_server.hpp"
#include "tray.hpp"
#include "window.hpp"

namespace {

// Records what the window asks the desktop to open instead of starting an application.
class OpenedUrls : public QObject {
    Q_OBJECT
  public:
    QList<QUrl> urls;
  public Q_SLOTS:
    void open(const QUrl& url) { urls << url; }
};

// Someone else deletes the object of `uid` on the server.
void delete_on_server(pellory_test::DavServer& server, const AppConfig& config,
                      const std::string& uid) {
    const std::string href = connected_store(config, [&](CalDAVStore& store) {
        return store.list_tasks().at(uid).href;
    });
    const std::string url = href.rfind("http", 0) == 0 ? href : server.base_url() + href;
    const auto reply = server.request("DELETE", url);
    ASSERT_LT(reply.status, 300) << url;
}

}  // namespace

TEST_F(WindowTest, ConflictIsShownWithItsWaysOutAndTheFileVersionCanBeKept) {
    start_server();
    write_tasks("- [ ] Renew passport @id(passport)\n");
    OpenedUrls opened;
    QDesktopServices::setUrlHandler("file", &opened, "open");
    TrayWindow w;
    QSystemTrayIcon* tray = install_tray(*qApp, w);
    w.show();
    fill_form(w, collection_, PASSWORD);
    click(w, "sync_button");
    ASSERT_TRUE(idle(w));
    edit_on_server(SyncService().config_for(*w.profile(), PASSWORD), "Edited on the phone");

    click(w, "sync_button");
    ASSERT_TRUE(idle(w));
    EXPECT_TRUE(log_of(w).endsWith(
        "Error: Sync stopped before changes because of conflicts: \u201cRenew passport\u201d"));
    ASSERT_TRUE(child<QGroupBox>(w, "conflicts")->isVisible());
    const std::string conflicts = rows_of(child<QTableWidget>(w, "conflict_table"));
    // Task | last delivered | file | server: the three sides of the one field that differs.
    EXPECT_EQ(conflicts,
              "Renew passport | \u201cRenew passport\u201d | \u201cRenew passport\u201d | "
              "\u201cEdited on the phone\u201d")
        << conflicts;
    EXPECT_FALSE(child<QTableWidget>(w, "conflict_table")->isColumnHidden(1));
    // The reason is the box's title and the row's tooltip, not a column saying it every time.
    EXPECT_TRUE(child<QTableWidget>(w, "conflict_table")
                    ->item(0, 0)
                    ->toolTip()
                    .contains("changed on the server since the last sync"));
    EXPECT_EQ(child<QPushButton>(w, "conflict_open_button")->text(),
              "Open the task fi&le at line 1");
    EXPECT_EQ(tray->property("state").toString(), "attention");
    EXPECT_TRUE(
        status_of(w).contains("stopped on conflicts: \u201cRenew passport\u201d \u00b7 Next: "
                              "choose what to keep for the conflicts"))
        << status_of(w).toStdString();

    click(w, "conflict_open_button");
    ASSERT_EQ(opened.urls.size(), 1);
    EXPECT_EQ(opened.urls[0], QUrl::fromLocalFile(QString::fromStdString(task_file_.string())));

    // Nothing is ticked until chosen: keeping the file's version overwrites the phone's edit.
    QTableWidgetItem* row = child<QTableWidget>(w, "conflict_table")->item(0, 0);
    EXPECT_EQ(row->checkState(), Qt::Unchecked);
    click(w, "keep_file_button");
    EXPECT_TRUE(log_of(w).endsWith("Error: Tick the tasks whose file version should be kept"));
    EXPECT_FALSE(w.busy());
    row->setCheckState(Qt::Checked);
    click(w, "keep_file_button");
    ASSERT_TRUE(idle(w));
    EXPECT_TRUE(log_of(w).contains("Sync complete: 1 planned: 1 update"))
        << log_of(w).toStdString();
    EXPECT_TRUE(child<QGroupBox>(w, "conflicts")->isHidden());
    EXPECT_EQ(tray->property("state").toString(), "idle");
    click(w, "preview_button");
    ASSERT_TRUE(idle(w));
    EXPECT_TRUE(log_of(w).endsWith("Preview: 1 planned: 1 unchanged")) << log_of(w).toStdString();
    QDesktopServices::unsetUrlHandler("file");
}

// A row whose conflict keeping the file's version does not settle (the object was deleted on
// the server) has no box to tick, and the button to keep the file's version is only offered
// while some row can take it.
TEST_F(WindowTest, OnlyConflictsThatKeepingTheFileSettlesCanBeTicked) {
    start_server();
    write_tasks("- [ ] Renew passport @id(passport)\n- [ ] Call Sam @id(sam)\n");
    Window w;
    w.show();
    fill_form(w, collection_, PASSWORD);
    click(w, "sync_button");
    ASSERT_TRUE(idle(w));
    const AppConfig config = SyncService().config_for(*w.profile(), PASSWORD);
    const std::string passport_uid = [&] {
        for (const auto& [uid, remote] :
             connected_store(config, [](CalDAVStore& store) { return store.list_tasks(); })) {
            if (remote.source_id == "passport")
                return uid;
        }
        return std::string();
    }();
    ASSERT_FALSE(passport_uid.empty());
    delete_on_server(*server_, config, passport_uid);

    click(w, "sync_button");
    ASSERT_TRUE(idle(w));
    auto* table = child<QTableWidget>(w, "conflict_table");
    ASSERT_EQ(table->rowCount(), 1) << rows_of(table);
    EXPECT_FALSE(table->item(0, 0)->flags() & Qt::ItemIsUserCheckable);
    EXPECT_FALSE(table->item(0, 0)->data(Qt::CheckStateRole).isValid());  // no box drawn
    EXPECT_TRUE(table->item(0, 0)->toolTip().contains("does not settle this one"));
    EXPECT_FALSE(child<QPushButton>(w, "keep_file_button")->isEnabled());
    EXPECT_TRUE(child<QPushButton>(w, "skip_conflicts_button")->isEnabled());

    edit_on_server(config, "Edited on the phone");  // Sam's object, the one left
    click(w, "sync_button");
    ASSERT_TRUE(idle(w));
    ASSERT_EQ(table->rowCount(), 2) << rows_of(table);
    for (int row = 0; row < 2; ++row) {
        const bool sam = table->item(row, 0)->data(Qt::UserRole).toString() == "sam";
        EXPECT_EQ(bool(table->item(row, 0)->flags() & Qt::ItemIsUserCheckable), sam) << row;
        if (sam)
            table->item(row, 0)->setCheckState(Qt::Checked);
    }
    EXPECT_TRUE(child<QPushButton>(w, "keep_file_button")->isEnabled());
    click(w, "keep_file_button");
    ASSERT_TRUE(idle(w));
    EXPECT_TRUE(log_of(w).contains("1 update")) << log_of(w).toStdString();
    ASSERT_EQ(table->rowCount(), 1) << rows_of(table);  // the deleted one, still to decide
    EXPECT_FALSE(child<QPushButton>(w, "keep_file_button")->isEnabled());
}

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Pellory");
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "window_conflicts_test.moc"
