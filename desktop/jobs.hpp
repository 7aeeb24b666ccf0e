#pragma once
// The desktop's jobs: a connection test, a preview or a sync of one profile, run on Qt's global
// thread pool one at a time, with the outcome handed back on the queue's own thread. A job
// asked for while another runs waits in line (one per profile; a connection test is refused
// instead). Each job carries a generation: an outcome that arrives after its job was given up
// (a connection test past its time limit) is dropped.

#include <QObject>
#include <QRunnable>
#include <QString>
#include <QVariant>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/profiles.hpp"
#include "desktop/service.hpp"
#include "pellory_bridge/platform/cancel.hpp"

class QThreadPool;

namespace pellory_bridge::desktop {

// A connection test gives up after this long.
inline constexpr std::chrono::milliseconds TEST_TIMEOUT{15000};

enum class JobKind { test, preview, sync };

// A preview or sync to run: the profile as it is to be used, with its password.
struct SyncRequest {
    Profile profile;
    std::string password;
    SyncCallOptions options;
    bool background = false;  // started by a watched edit, a retry or the start-up catch-up
};

struct Job {
    JobKind kind = JobKind::sync;
    std::string profile_id;
    std::shared_ptr<CancelToken> token;
    bool background = false;
    bool skip_conflicts = false;
    quint64 generation = 0;
};

// The failures the desktop words in its own way rather than with the engine's message.
enum class FailureKind {
    other,
    password_refused,  // the server answered 401: the user name or password is wrong
    unreachable,       // no answer: refused, unresolvable host, no route, stalled
};

struct JobFailure {
    QString message;  // the failure's message, then its cause line when there is one
    FailureKind kind = FailureKind::other;
    QString host;  // the server's host (and port) for `unreachable`
    bool cancelled = false;
};

// How far a sync has got: before the first action the collection is being listed and the plan
// made; after it, `written` of `writes` writes are done (unchanged tasks do not count).
struct JobProgress {
    bool planned = false;
    int written = 0;
    int writes = 0;
};

// Reads a failure's kind from its chain of causes. Call inside a catch block.
JobFailure classify_failure(const std::exception& failure);

// The outcomes of one job, emitted on the pool thread. Lives as long as its Worker.
class WorkerSignals : public QObject {
    Q_OBJECT
  Q_SIGNALS:
    void success(const QVariant& value);
    void failure(const QString& message, int kind, const QString& host, bool cancelled);
    void progress(int written, int writes);
};

// One job for the thread pool: runs its operation once and reports through its signals, with
// the message of whatever the operation throws. Deleted by the pool after it has run.
class Worker : public QRunnable {
  public:
    using Operation = std::function<QVariant(WorkerSignals&)>;

    explicit Worker(Operation operation);
    ~Worker() override;

    WorkerSignals* signals() const { return signals_.get(); }
    void run() override;

  private:
    Operation operation_;
    std::unique_ptr<WorkerSignals> signals_;
};

class JobQueue : public QObject {
    Q_OBJECT
  public:
    explicit JobQueue(QObject* parent = nullptr);
    // Cancels the running job and waits for the pool, so no outcome outlives the queue.
    ~JobQueue() override;

    bool busy() const { return running_.has_value(); }
    const std::optional<Job>& running() const { return running_; }
    // A preview or sync (not a test) of this profile is running.
    bool syncing(const std::string& profile_id) const;
    bool waiting(const std::string& profile_id) const;
    void set_test_timeout(std::chrono::milliseconds timeout) { test_timeout_ = timeout; }

    // Refused (false) while another job runs.
    bool start_test(const Profile& profile, const std::string& password);
    // Starts at once, or waits for the running job (a second request of the same profile is
    // dropped: the waiting one reads the task file when it starts). True when started now.
    bool start_sync(JobKind kind, SyncRequest request);
    // Raises the running job's cancel token; it ends as soon as the engine notices.
    void cancel();
    // Drops the waiting requests, or those of one profile.
    void clear_waiting();
    void clear_waiting(const std::string& profile_id);
    // Nothing starts any more: the waiting requests go, the running job is cancelled.
    void shut_down();

  Q_SIGNALS:
    void started(const Job& job);
    // A request waits for the running job.
    void queued(const SyncRequest& request);
    void progress(const Job& job, const JobProgress& progress);
    void succeeded(const Job& job, const QVariant& value);
    void failed(const Job& job, const JobFailure& failure);
    // After succeeded or failed; the next waiting request starts right after.
    void ended(const Job& job);

  private:
    Job begin(JobKind kind, const std::string& profile_id, bool background, bool skip_conflicts);
    void connect_outcome(const Worker& worker, quint64 generation);
    void finish(quint64 generation, const std::function<void(const Job&)>& report);

    QThreadPool* pool_;
    std::optional<Job> running_;
    std::vector<std::pair<JobKind, SyncRequest>> waiting_;
    quint64 generation_ = 0;
    std::chrono::milliseconds test_timeout_ = TEST_TIMEOUT;
    bool shut_down_ = false;
};

}  // namespace pellory_bridge::desktop
