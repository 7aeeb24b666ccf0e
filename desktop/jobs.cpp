/*
 * Runs one job at a time on Qt's global thread pool and hands its outcome back to the queue's
 * thread. begin() records the job under a new generation, a Worker carries the operation to a pool
 * thread, and connect_outcome() brings success or failure back as a queued call to finish().
 * finish() clears the running job, reports it and starts the next waiting request. The queue's
 * fields have no lock, so its methods must be called on the queue's own thread; the cancel token
 * is what reaches across to the worker.
 */
#include "desktop/jobs.hpp"

#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <exception>

#include "pellory_bridge/caldav/client.hpp"
#include "pellory_bridge/caldav/url.hpp"
#include "pellory_bridge/engine/run/failure.hpp"
#include "pellory_bridge/errors.hpp"

namespace pellory_bridge::desktop {

namespace {

// The failure's message with what happened below it. The ways out are the window's to offer
// (the password prompt, the profile form).
QString with_cause(const std::exception& e, const std::exception_ptr& failure) {
    QString text = QString::fromUtf8(e.what());
    if (const auto report = failure_report(failure))
        text += QStringLiteral("\nCause: ") + QString::fromStdString(report->cause);
    return text;
}

}  // namespace

// The cause line comes from std::current_exception(), which is null outside a catch block. The
// kind stays other unless the chain holds a caldav::Error.
JobFailure classify_failure(const std::exception& failure) {
    JobFailure out;
    out.message = with_cause(failure, std::current_exception());
    const auto* error = find_in_chain<caldav::Error>(failure);
    if (error == nullptr)
        return out;
    using caldav::ErrorKind;
    switch (error->context().kind) {
        // The cast relies on every error of this kind being an HttpError. A 401 gives
        // password_refused, while a 403 or 500 stays other.
        case ErrorKind::HTTP_STATUS:
            if (static_cast<const caldav::HttpError*>(error)->status() == 401)
                out.kind = FailureKind::password_refused;
            break;
        case ErrorKind::REFUSED:
        case ErrorKind::CONNECT_FAILED:
        case ErrorKind::HOST_NOT_FOUND:
        case ErrorKind::STALLED:
            out.kind = FailureKind::unreachable;
            out.host = QString::fromStdString(caldav::url_host_port(error->context().url));
            break;
        default:
            break;
    }
    return out;
}

Worker::Worker(Operation operation)
    : operation_(std::move(operation)), signals_(std::make_unique<WorkerSignals>()) {}

Worker::~Worker() = default;

void Worker::run() {
    // Nothing may escape into the pool thread: every failure becomes the failure signal.
    try {
        const QVariant result = operation_(*signals_);
        Q_EMIT signals_->success(result);
    } catch (const CancelledError& e) {
        // Caught ahead of std::exception so that a cancellation carries the cancelled flag instead
        // of being classified. Kind 0 is FailureKind::other.
        Q_EMIT signals_->failure(QString::fromUtf8(e.what()), 0, QString(), true);
    } catch (const std::exception& e) {
        const JobFailure failure = classify_failure(e);
        Q_EMIT signals_->failure(failure.message, static_cast<int>(failure.kind), failure.host,
                                 false);
    } catch (...) {
        Q_EMIT signals_->failure(QStringLiteral("Unexpected failure"), 0, QString(), false);
    }
}

JobQueue::JobQueue(QObject* parent) : QObject(parent), pool_(QThreadPool::globalInstance()) {}

JobQueue::~JobQueue() {
    // The cancel has to come before the wait: waitForDone() has no time limit here, so an
    // uncancelled sync would hold up the destructor until it finished.
    shut_down();
    // A job may still be ending on the pool (a given-up connection test, a cancelled sync): its
    // signals must not outlive the queue they report to.
    pool_->waitForDone();
}

bool JobQueue::syncing(const std::string& profile_id) const {
    return running_ && running_->kind != JobKind::test && running_->profile_id == profile_id;
}

bool JobQueue::waiting(const std::string& profile_id) const {
    return std::any_of(waiting_.begin(), waiting_.end(),
                       [&](const auto& w) { return w.second.profile.id() == profile_id; });
}

// Overwrites running_, so callers check first that it is empty. The counter is raised before use,
// which gives the first job generation 1. The returned copy shares its token with running_, and
// that is how cancel() reaches the worker.
Job JobQueue::begin(JobKind kind, const std::string& profile_id, bool background,
                    bool skip_conflicts) {
    running_ = Job{kind,       profile_id,     std::make_shared<CancelToken>(),
                   background, skip_conflicts, ++generation_};
    return *running_;
}

bool JobQueue::start_test(const Profile& profile, const std::string& password) {
    if (running_ || shut_down_)
        return false;
    const Job job = begin(JobKind::test, profile.id(), false, false);
    auto* worker =
        new Worker([service = SyncService(), profile, password, token = job.token](WorkerSignals&) {
            return QVariant::fromValue(
                service.check_connection(profile, password, {.remote = true, .cancel = token}));
        });
    // Connected before the pool gets the worker, which may run and be deleted any time after
    // start().
    connect_outcome(*worker, job.generation);
    // When the test has ended in time, the timer finds running_ empty or holding a later
    // generation and does nothing.
    QTimer::singleShot(test_timeout_, this, [this, generation = job.generation] {
        if (!running_ || running_->generation != generation)
            return;
        // The raised token aborts the worker's transfer; its outcome is ignored.
        running_->token->cancel();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(test_timeout_);
        // Ends the job without waiting for the worker, so the queue is free at once. The cancelled
        // flag stays false, which makes this a failure rather than a cancellation. The default
        // limit of 15000 ms reads as 15 seconds.
        finish(generation, [this, seconds](const Job& ended) {
            Q_EMIT failed(ended, JobFailure{QStringLiteral("Test connection gave up after %1 "
                                                           "seconds: the server did not answer "
                                                           "in time")
                                                .arg(seconds.count())});
        });
    });
    Q_EMIT started(job);
    pool_->start(worker);
    return true;
}

bool JobQueue::start_sync(JobKind kind, SyncRequest request) {
    if (shut_down_)
        return false;
    if (running_) {
        // One run at a time: a second one would only meet the first one's state lock.
        if (!waiting(request.profile.id())) {
            // Only waiting_ is searched, so a profile may wait behind its own running sync and get
            // another run afterwards. The request is copied because queued() still needs it.
            waiting_.emplace_back(kind, request);
            Q_EMIT queued(request);
        }
        return false;
    }
    const Job job =
        begin(kind, request.profile.id(), request.background, request.options.skip_conflicts);
    // Replaces any token the request came with; otherwise cancel() would not reach this run.
    request.options.cancel = job.token;
    auto* worker = new Worker([service = SyncService(), request](WorkerSignals& out) {
        SyncCallOptions options = request.options;
        // Called while the operation runs, so the reference to the signals holds: the worker owns
        // them and outlives its operation.
        options.progress = [&out](const SyncProgress& p) {
            Q_EMIT out.progress(static_cast<int>(p.written), static_cast<int>(p.writes));
        };
        return QVariant::fromValue(service.sync(request.profile, request.password, options));
    });
    connect_outcome(*worker, job.generation);
    connect(
        worker->signals(), &WorkerSignals::progress, this,
        [this, generation = job.generation](int written, int writes) {
            if (running_ && running_->generation == generation)
                Q_EMIT progress(*running_, JobProgress{true, written, writes});
        },
        Qt::QueuedConnection);
    Q_EMIT started(job);
    pool_->start(worker);
    return true;
}

// A queued call keeps its own copy of the arguments, so the outcome still arrives after the pool
// has deleted the worker.
void JobQueue::connect_outcome(const Worker& worker, quint64 generation) {
    // Queued: the worker emits on a pool thread; the outcome is handled on this one.
    connect(
        worker.signals(), &WorkerSignals::success, this,
        [this, generation](const QVariant& value) {
            finish(generation, [this, value](const Job& job) { Q_EMIT succeeded(job, value); });
        },
        Qt::QueuedConnection);
    connect(
        worker.signals(), &WorkerSignals::failure, this,
        [this, generation](const QString& message, int kind, const QString& host, bool cancelled) {
            finish(generation, [&](const Job& job) {
                Q_EMIT failed(job,
                              JobFailure{message, static_cast<FailureKind>(kind), host, cancelled});
            });
        },
        Qt::QueuedConnection);
}

// Ends a job once; later outcomes of the same generation are dropped. If test 4 times out and sync
// 5 starts, the late result of 4 does not match 5 and leaves the sync alone.
void JobQueue::finish(quint64 generation, const std::function<void(const Job&)>& report) {
    if (!running_ || running_->generation != generation)
        return;
    const Job job = *running_;
    // Cleared before the signals go out, so that a slot sees the queue as free and may start a job
    // itself. The copy above keeps the job for the reports.
    running_.reset();
    report(job);
    Q_EMIT ended(job);
    // Checked again because a slot may just have started a job or shut the queue down. The request
    // then stays in line or is already gone.
    if (!waiting_.empty() && !running_ && !shut_down_) {
        auto [kind, next] = std::move(waiting_.front());
        waiting_.erase(waiting_.begin());
        start_sync(kind, std::move(next));
    }
}

// running_ stays set: the queue is busy until the worker's outcome arrives and finish() clears it.
void JobQueue::cancel() {
    if (running_)
        running_->token->cancel();
}

void JobQueue::clear_waiting() {
    waiting_.clear();
}

void JobQueue::clear_waiting(const std::string& profile_id) {
    std::erase_if(waiting_, [&](const auto& w) { return w.second.profile.id() == profile_id; });
}

void JobQueue::shut_down() {
    // Set before the cancel so that the ending job cannot bring up another: finish() and both
    // start methods test this flag.
    shut_down_ = true;
    waiting_.clear();
    cancel();
}

}  // namespace pellory_bridge::desktop
