// The credential vault against a real Secret Service (gnome-keyring in a private D-Bus session,
// see tests/support/with-keyring.sh), and without any credential store at all.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "desktop/credentials.hpp"
#include "support/dav_server.hpp"

using namespace pellory_bridge::desktop;
namespace fs = std::filesystem;

namespace {

const char* const PROFILE_A = "0b6f7c1e-5d2a-4c3b-9a8e-1f2d3c4b5a69";
const char* const PROFILE_B = "7e1d2c3b-4a59-4687-b6c5-d4e3f2a1b0c9";
const char* const PROBE_FLAG = "--probe-without-store";

std::string secret_tool_lookup(const std::string& service, const std::string& key) {
    QProcess p;
    p.start("secret-tool", {"lookup", "server", QString::fromStdString(service), "user",
                            QString::fromStdString(key)});
    EXPECT_TRUE(p.waitForFinished(30000));
    return p.readAllStandardOutput().toStdString();
}

// Runs in a child process without a usable keyring (a dead bus socket, or a bus with no Secret
// Service): every operation must fail with the plain-words message, and nothing may be written
// in place of the keyring.
int probe_without_store() {
    const KeyringSecureStore store;
    const CredentialVault vault(store);
    int failures = 0;
    const auto expect_refused = [&](const char* what, auto&& call) {
        try {
            call();
            std::cout << what << ": no error\n";
        } catch (const std::runtime_error& e) {
            if (std::string(e.what()) == NO_SECURE_STORAGE_MESSAGE)
                return;
            std::cout << what << ": " << e.what() << "\n";
        }
        ++failures;
    };
    expect_refused("get", [&] { (void)store.get("k"); });
    expect_refused("set", [&] { store.set("k", "secret"); });
    expect_refused("remove", [&] { store.remove("k"); });
    expect_refused("password", [&] { (void)vault.password(PROFILE_A); });
    expect_refused("set_password", [&] { vault.set_password(PROFILE_A, "secret"); });
    expect_refused("delete_password", [&] { vault.delete_password(PROFILE_A); });
    return failures == 0 ? 0 : 1;
}

}  // namespace

TEST(Vault, StoresReplacesReadsAndDeletesPerProfile) {
    const CredentialVault vault;
    EXPECT_EQ(vault.store().service_name(), SERVICE_NAME);
    EXPECT_EQ(CredentialVault::key_for(PROFILE_A), std::string("caldav-password:") + PROFILE_A);
    EXPECT_EQ(CredentialVault::key_for(PROFILE_A).size(), 52u);

    EXPECT_EQ(vault.password(PROFILE_A), std::nullopt);  // absent, not ""

    vault.set_password(PROFILE_A, "first");
    vault.set_password(PROFILE_A, "  second\tone  ");  // replaced, kept untrimmed
    vault.set_password(PROFILE_B, "other");
    EXPECT_EQ(vault.password(PROFILE_A), "  second\tone  ");
    EXPECT_EQ(vault.password(PROFILE_B), "other");

    // The platform's own tools find the entry under the service and the entry key.
    EXPECT_EQ(secret_tool_lookup(SERVICE_NAME, CredentialVault::key_for(PROFILE_A)),
              "  second\tone  ");

    vault.delete_password(PROFILE_A);
    EXPECT_EQ(vault.password(PROFILE_A), std::nullopt);
    EXPECT_EQ(vault.password(PROFILE_B), "other");  // the other profile's entry is untouched
    EXPECT_EQ(secret_tool_lookup(SERVICE_NAME, CredentialVault::key_for(PROFILE_A)), "");
    vault.delete_password(PROFILE_A);  // nothing there any more: no error
}

TEST(Vault, ServiceNamesKeepEntriesApart) {
    const KeyringSecureStore mine("org.pellory.test-one");
    const KeyringSecureStore theirs("org.pellory.test-two");
    mine.set("shared-key", "mine");
    EXPECT_EQ(theirs.get("shared-key"), std::nullopt);
    theirs.remove("shared-key");
    EXPECT_EQ(mine.get("shared-key"), "mine");
    EXPECT_EQ(secret_tool_lookup("org.pellory.test-one", "shared-key"), "mine");
}

TEST(Vault, ReconnectsAfterTheKeyringDaemonRestarts) {
    const CredentialVault vault;
    vault.set_password(PROFILE_A, "before");
    EXPECT_EQ(vault.password(PROFILE_A), "before");

    // A new daemon takes over the bus name; the old one's secret session is gone with it.
    QProcess restart;
    restart.start("gnome-keyring-daemon", {"--replace", "--unlock", "--components=secrets"});
    ASSERT_TRUE(restart.waitForStarted(30000));
    restart.write("pw");
    restart.closeWriteChannel();
    ASSERT_TRUE(restart.waitForFinished(30000));
    ASSERT_EQ(restart.exitCode(), 0) << restart.readAllStandardError().toStdString();

    vault.set_password(PROFILE_A, "after");
    EXPECT_EQ(vault.password(PROFILE_A), "after");
    vault.delete_password(PROFILE_A);
}

// A session bus that knows no Secret Service at all (nothing runs it, nothing can start it).
const char* const BUS_WITHOUT_SERVICES = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

TEST(Vault, WithoutCredentialStoreEveryCallFailsAndNothingIsWritten) {
    // No bus at all, and a bus without a keyring service: both are told in the same words.
    for (const bool with_bus : {false, true}) {
        SCOPED_TRACE(with_bus ? "bus without a keyring" : "no bus");
        pellory_test::TempDir tmp;
        const fs::path root = tmp.path();
        for (const char* d : {"home", "config", "data", "cache", "runtime"}) {
            fs::create_directories(root / d);
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DBUS_SESSION_BUS_ADDRESS",
                   QString::fromStdString("unix:path=" + (root / "no-bus-here").string()));
        QString program = QCoreApplication::applicationFilePath();
        QStringList arguments{PROBE_FLAG};
        if (with_bus) {
            const fs::path config = root / "bus.conf";
            std::ofstream(config) << BUS_WITHOUT_SERVICES;
            arguments = QStringList{QString::fromStdString("--config-file=" + config.string()),
                                    "--", program, PROBE_FLAG};
            program = "dbus-run-session";
        }
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        env.insert("HOME", QString::fromStdString((root / "home").string()));
        env.insert("XDG_CONFIG_HOME", QString::fromStdString((root / "config").string()));
        env.insert("XDG_DATA_HOME", QString::fromStdString((root / "data").string()));
        env.insert("XDG_CACHE_HOME", QString::fromStdString((root / "cache").string()));
        env.insert("XDG_RUNTIME_DIR", QString::fromStdString((root / "runtime").string()));

        QProcess child;
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(program, arguments);
        ASSERT_TRUE(child.waitForFinished(60000));
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(child.exitCode(), 0) << child.readAll().toStdString();

        // No plain-text fallback anywhere under the child's home or XDG directories.
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            EXPECT_TRUE(entry.is_directory() || entry.path().filename() == "bus.conf")
                << "written: " << entry.path();
        }
    }
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc > 1 && std::string(argv[1]) == PROBE_FLAG)
        return probe_without_store();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
