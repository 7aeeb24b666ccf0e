#include "desktop/credentials.hpp"

#include <qt6keychain/keychain.h>
#include <QCoreApplication>
#include <QEventLoop>
#include <QString>

#include <memory>

#include "desktop/credentials_backend.hpp"
#include "pellory_bridge/engine/settings/config.hpp"

namespace pellory_bridge::desktop {

namespace {

QString to_qstring(const std::string& text) {
    return QString::fromStdString(text);
}

// Starts the job and waits for its end in a local event loop. QtKeychain schedules jobs through
// the event loop, so `finished` may come before or after exec() would start: the flag covers
// both.
void run_job(QKeychain::Job& job) {
    if (QCoreApplication::instance() == nullptr) {
        throw std::logic_error("the credential store needs a QCoreApplication");
    }
    job.setAutoDelete(false);
    // Never let QtKeychain fall back to writing the secret into a plain settings file.
    job.setInsecureFallback(false);
    bool done = false;
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, [&done, &loop] {
        done = true;
        loop.quit();
    });
    job.start();
    while (!done)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
}

// The failures that mean no credential store is there to use, rather than one that said no.
// A session bus without a Secret Service comes back as a generic error whose text is D-Bus's
// ("The name org.freedesktop.secrets was not provided by any .service files").
bool store_unusable(const QKeychain::Job& job) {
    switch (job.error()) {
        case QKeychain::NoBackendAvailable:
        case QKeychain::NotImplemented:
            return true;
        case QKeychain::OtherError:
            return !credential_backend_reachable() ||
                   job.errorString().contains(QStringLiteral("org.freedesktop.secrets"));
        default:
            return false;
    }
}

[[noreturn]] void fail_job(const QKeychain::Job& job) {
    if (store_unusable(job))
        throw std::runtime_error(NO_SECURE_STORAGE_MESSAGE);
    if (job.error() == QKeychain::AccessDeniedByUser)
        throw KeychainError(static_cast<int>(job.error()), KEYRING_LOCKED_MESSAGE);
    throw KeychainError(static_cast<int>(job.error()), job.errorString().toStdString());
}

// A failure worth one more try on a fresh connection: the store is reachable but the job
// failed for a reason other than an answer about the entry or the user.
bool may_be_stale(const QKeychain::Job& job) {
    return job.error() == QKeychain::OtherError && !store_unusable(job);
}

// Runs a job made by `make`; after a failure that a dead cached connection explains (the
// keyring daemon restarted since the last job), reconnects and runs a fresh job once more.
template <typename Make>
auto run_fresh(Make make) {
    auto job = make();
    run_job(*job);
    if (may_be_stale(*job)) {
        reset_credential_backend();
        job = make();
        run_job(*job);
    }
    return job;
}

}  // namespace

KeyringSecureStore::KeyringSecureStore(std::string service_name)
    : service_name_(std::move(service_name)) {}

std::optional<std::string> KeyringSecureStore::get(const std::string& key) const {
    const auto job = run_fresh([&] {
        auto j = std::make_unique<QKeychain::ReadPasswordJob>(to_qstring(service_name_));
        j->setKey(to_qstring(key));
        return j;
    });
    if (job->error() == QKeychain::EntryNotFound)
        return std::nullopt;
    if (job->error() != QKeychain::NoError)
        fail_job(*job);
    return job->textData().toStdString();
}

void KeyringSecureStore::set(const std::string& key, const std::string& value) const {
    const auto job = run_fresh([&] {
        auto j = std::make_unique<QKeychain::WritePasswordJob>(to_qstring(service_name_));
        j->setKey(to_qstring(key));
        j->setTextData(to_qstring(value));
        return j;
    });
    if (job->error() != QKeychain::NoError)
        fail_job(*job);
}

void KeyringSecureStore::remove(const std::string& key) const {
    const auto job = run_fresh([&] {
        auto j = std::make_unique<QKeychain::DeletePasswordJob>(to_qstring(service_name_));
        j->setKey(to_qstring(key));
        return j;
    });
    // A missing entry comes back as "could not delete" (or "not found" from some backends).
    switch (job->error()) {
        case QKeychain::NoError:
        case QKeychain::CouldNotDeleteEntry:
        case QKeychain::EntryNotFound:
            return;
        default:
            fail_job(*job);
    }
}

std::string CredentialVault::key_for(const std::string& profile_id) {
    return keyring_password_key(profile_id);
}

std::optional<std::string> CredentialVault::password(const std::string& profile_id) const {
    return store_.get(key_for(profile_id));
}

void CredentialVault::set_password(const std::string& profile_id,
                                   const std::string& password) const {
    store_.set(key_for(profile_id), password);
}

bool CredentialVault::locked() {
    return credential_store_locked();
}

void CredentialVault::delete_password(const std::string& profile_id) const {
    store_.remove(key_for(profile_id));
}

}  // namespace pellory_bridge::desktop
