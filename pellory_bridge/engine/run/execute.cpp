// The execution of one plan: the retry rule, the writes (one after another or side by side),
// the batched read-back, and the state entries each action leaves.
#include "pellory_bridge/engine/run/sync.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "pellory_bridge/caldav/client.hpp"
#include "pellory_bridge/engine/plan/planner.hpp"
#include "pellory_bridge/engine/run/checkbox_edit.hpp"
#include "pellory_bridge/engine/run/failure.hpp"
#include "pellory_bridge/engine/state/lost_state.hpp"
#include "pellory_bridge/engine/state/state.hpp"
#include "pellory_bridge/engine/state/state_journal.hpp"
#include "pellory_bridge/errors.hpp"
#include "pellory_bridge/ical/vtodo.hpp"
#include "pellory_bridge/platform/atomic_file.hpp"
#include "pellory_bridge/platform/file_lock.hpp"

namespace pellory_bridge {

namespace {

using Seconds = std::chrono::duration<double>;

const char* const CREATE_MISSING = "Server did not return created task ";
const char* const UPDATE_MISSING = "Server did not return updated task ";

// A delivered task starts over with no missing observations and is no longer cancelled; its
// canonical content is the base the next plan compares both sides with.
StateEntry delivered_entry(const SyncAction& action, const std::string& desired_hash) {
    StateEntry entry;
    entry.source_id = action.source_id;
    entry.uid = action.uid;
    entry.last_payload_hash = desired_hash;
    if (action.task)
        entry.delivered = canonical_task(*action.task);
    return entry;
}

// NaN and non-positive delays wait nothing; huge ones (infinity included) wait the maximum.
Seconds bounded_wait(double seconds) {
    if (!(seconds > 0.0)) {
        return Seconds(0.0);
    }
    return Seconds(std::fmin(seconds, MAX_RETRY_WAIT_SECONDS));
}

void sleep_with(const SyncHooks& hooks, Seconds wait) {
    if (hooks.sleep) {
        hooks.sleep(wait);
    } else {
        std::this_thread::sleep_for(wait);
    }
}

void stop_if_cancelled(const CancelToken* cancel) {
    if (cancel && cancel->cancelled())
        throw CancelledError("Sync cancelled");
}

// The hooks of a run with a cancel token: a retry wait is slept in short slices so that a
// raised token ends it within a fraction of a second, and then stops the run.
SyncHooks cancellable(const SyncHooks& hooks, const CancelToken* cancel) {
    if (!cancel)
        return hooks;
    SyncHooks out = hooks;
    out.sleep = [hooks, cancel](Seconds wait) {
        if (hooks.sleep) {
            stop_if_cancelled(cancel);
            hooks.sleep(wait);
        } else {
            constexpr Seconds SLICE(0.05);
            for (Seconds left = wait; left > Seconds(0) && !cancel->cancelled(); left -= SLICE)
                std::this_thread::sleep_for(std::min(left, SLICE));
        }
        stop_if_cancelled(cancel);
    };
    return out;
}

// Runs one server write: a RemoteError worth another attempt (retry_advice: a transport
// failure, 5xx, 408, 425, 429) is tried again after a doubling wait, or after the server's
// Retry-After when that is longer, up to retry_max_attempts attempts in all; a refusal such as
// 403 or 413, ConflictError and anything else pass on at once. The failure that ends the
// attempts passes on inside a RetriedError that counts them.
template <typename Operation>
auto with_retry(const AppConfig& config, const SyncHooks& hooks, Operation&& operation)
    -> decltype(operation()) {
    double delay = config.retry_initial_seconds;
    for (int attempt = 1; attempt <= config.retry_max_attempts; ++attempt) {
        double wait = delay;
        try {
            return operation();
        } catch (const ConflictError&) {
            throw;  // another client changed the object: trying again cannot help
        } catch (const RemoteError& error) {
            const RetryAdvice advice = retry_advice(error);
            if (!advice.retry || attempt == config.retry_max_attempts) {
                // The same failure, counting the attempts; its causes stay below it.
                try {
                    std::rethrow_if_nested(error);
                } catch (...) {
                    std::throw_with_nested(RetriedError(error.what(), attempt));
                }
                throw RetriedError(error.what(), attempt);
            }
            wait = std::fmax(wait, static_cast<double>(advice.at_least.count()));
        }
        sleep_with(hooks, bounded_wait(wait));
        delay *= 2.0;
    }
    throw std::logic_error("retry loop exited unexpectedly");
}

// Whether the failure's chain holds the server's 412 (If-None-Match or If-Match not met).
bool precondition_failed(const std::exception& failure) {
    return find_in_chain<caldav::PreconditionFailed>(failure) != nullptr;
}

// Whether the server holds exactly what an unanswered write sent, and it is ours.
std::optional<RemoteTask> taken_by_server(RemoteStore& store, const std::string& bridge_id,
                                          const StateEntry& sent) {
    std::optional<RemoteTask> found;
    try {
        found = store.read_back(sent.uid);
    } catch (const RemoteError&) {
        return std::nullopt;  // nothing learnt: the write's own failure is what the run met
    } catch (const CalendarDataError&) {
        return std::nullopt;  // nothing learnt: the write's own failure is what the run met
    }
    if (found && found->bridge_id == bridge_id && found->source_id == sent.source_id &&
        sent.last_payload_hash && found->canonical_hash == *sent.last_payload_hash) {
        return found;
    }
    return std::nullopt;
}

SentWrite settled_write(RemoteTask record) {
    SentWrite sent{record.uid, record.href, record.etag, {}, {}};
    sent.record = std::move(record);
    return sent;
}

// A write under the retry rule. When an attempt's answer was lost (the request went out, the
// connection ended), the server may have taken the write: the object is read before the write
// is sent again, and if it is ours with exactly the content sent, that is the write's outcome.
// After any other transport failure a later attempt may meet 412 (If-None-Match for a create,
// If-Match for an update) because the earlier one was taken after all: the object is read
// back the same way.
template <typename Operation>
SentWrite write_one(const AppConfig& config, const SyncHooks& hooks, RemoteStore& store,
                    const std::string& bridge_id, const StateEntry& sent, Operation&& operation) {
    int transport_failures = 0;
    auto attempt = [&]() -> SentWrite {
        try {
            return operation();
        } catch (const ConflictError&) {
            throw;
        } catch (const RemoteError& error) {
            if (precondition_failed(error))
                throw;
            ++transport_failures;
            if (answer_lost(error)) {
                if (std::optional<RemoteTask> taken = taken_by_server(store, bridge_id, sent))
                    return settled_write(std::move(*taken));
            }
            throw;
        }
    };
    try {
        return with_retry(config, hooks, attempt);
    } catch (const ConflictError&) {
        if (transport_failures == 0)
            throw;
        if (std::optional<RemoteTask> taken = taken_by_server(store, bridge_id, sent))
            return settled_write(std::move(*taken));
        throw;
    } catch (const RemoteError& error) {
        // A create's 412 arrives as a RemoteError with the precondition failure nested.
        if (transport_failures == 0 || !precondition_failed(error))
            throw;
        if (std::optional<RemoteTask> taken = taken_by_server(store, bridge_id, sent))
            return settled_write(std::move(*taken));
        throw;
    }
}

// Objects read back in one request at most: a calendar-multiget of 100 hrefs is a few hundred
// kilobytes of answer, and a run that dies loses the confirmation of no more than that.
constexpr std::size_t READ_BACK_BATCH = 100;

// The server's records of writes it took. Reading them back is a read, retried on its own
// under the same rule as a write; when they still cannot be read, nullopt: each write stands
// as sent (where it went, the ETag of its answer if any) and the next listing shows what the
// server holds. A write is never sent again for it.
std::optional<std::vector<std::optional<RemoteTask>>> read_written_back(
    const AppConfig& config, const SyncHooks& hooks, RemoteStore& store,
    const std::vector<SentWrite>& sent) {
    double delay = config.retry_initial_seconds;
    for (int attempt = 1;; ++attempt) {
        double wait = delay;
        try {
            return store.read_written_all(sent);
        } catch (const RemoteError& error) {
            const RetryAdvice advice = retry_advice(error);
            if (!advice.retry || attempt >= config.retry_max_attempts)
                return std::nullopt;
            wait = std::fmax(wait, static_cast<double>(advice.at_least.count()));
        }
        sleep_with(hooks, bounded_wait(wait));
        delay *= 2.0;
    }
}

std::optional<TimePoint> now_of(const SyncHooks& hooks) {
    return hooks.now ? hooks.now() : std::chrono::system_clock::now();
}

[[noreturn]] void fail_malformed(const SyncAction& action, const char* missing) {
    throw std::logic_error(std::string(to_string(action.kind)) + " action for source ID " +
                           action.source_id + " lacks " + missing);
}

StateEntry& existing_entry(BridgeState& state, const SyncAction& action) {
    const auto it = state.entries.find(action.source_id);
    if (it == state.entries.end()) {
        fail_malformed(action, "a state entry");
    }
    return it->second;
}

// The server's copy edited to hold the task, so that what other clients added to it (alarms,
// locations, their own properties) stays. A copy that cannot be edited into exactly the task's
// content is replaced by a new object.
std::string updated_ics(const SyncAction& action, const std::string& bridge_id,
                        std::optional<TimePoint> now) {
    if (!action.remote->raw_data.empty()) {
        try {
            std::string edited = update_ics(action.remote->raw_data, *action.task, bridge_id, now);
            if (canonical_hash_from_ics(edited) == *action.desired_hash)
                return edited;
        } catch (const PelloryError&) {
            // falls through to a new object
        }
    }
    return build_ics(*action.task, action.uid, bridge_id, now);
}

// One server write, ready to go: the text it sends and the entry it makes once taken.
struct WriteJob {
    const SyncAction* action = nullptr;
    StateEntry entry;
    std::string ics;      // built once, so every attempt sends the same text with the same stamps
    bool create = false;  // else an update of action->remote
    const char* missing_message = nullptr;
};

// Carries out one write under the retry rule on `store`, journalled before (what will be sent)
// and after (where the server put it and the ETag of its answer). `attempt_failed`, when set,
// sees the failure of every attempt. Returns what was sent.
SentWrite send_write(const WriteJob& job, RemoteStore& store, const AppConfig& config,
                     const SyncHooks& hooks, const std::string& bridge_id, StateJournal* journal,
                     std::mutex& journal_mutex,
                     const std::function<void(const RemoteError&)>& attempt_failed = {}) {
    if (journal) {
        const std::lock_guard lock(journal_mutex);
        journal->sent(bridge_id, job.entry);
    }
    const TaskWrite write{job.entry.uid, job.entry.source_id, job.ics,
                          job.entry.last_payload_hash.value_or(std::string())};
    SentWrite sent = write_one(config, hooks, store, bridge_id, job.entry, [&] {
        try {
            return job.create ? store.send_create(write)
                              : store.send_update(*job.action->remote, write);
        } catch (const RemoteError& error) {
            if (attempt_failed)
                attempt_failed(error);
            throw;
        }
    });
    if (journal) {
        StateEntry entry = job.entry;
        entry.href = sent.record ? sent.record->href : sent.href;
        entry.etag = sent.record ? sent.record->etag : sent.etag;
        const std::lock_guard lock(journal_mutex);
        journal->done(bridge_id, entry);
    }
    return sent;
}

struct ExecutionContext {
    const BridgeState& given;
    BridgeState& next;
    const SyncHooks& hooks;
};

// Carries out an action that writes nothing; for one that writes, returns its write.
std::optional<WriteJob> prepare_action(const SyncAction& action, ExecutionContext& run) {
    switch (action.kind) {
        case ActionKind::CREATE: {
            if (!action.task || !action.desired_hash) {
                fail_malformed(action, "its task or desired hash");
            }
            return WriteJob{
                &action, delivered_entry(action, *action.desired_hash),
                build_ics(*action.task, action.uid, run.given.bridge_id, now_of(run.hooks)), true,
                CREATE_MISSING};
        }
        case ActionKind::UPDATE:
        case ActionKind::COMPLETE_LOCAL:
        case ActionKind::REOPEN_LOCAL:
        case ActionKind::TAKE_REMOTE: {
            if (!action.task || !action.remote || !action.desired_hash) {
                fail_malformed(action, "its task, remote or desired hash");
            }
            return WriteJob{&action, delivered_entry(action, *action.desired_hash),
                            updated_ics(action, run.given.bridge_id, now_of(run.hooks)), false,
                            UPDATE_MISSING};
        }
        case ActionKind::ADOPT:
        case ActionKind::NOOP: {
            if (!action.remote || !action.desired_hash) {
                fail_malformed(action, "its remote or desired hash");
            }
            StateEntry entry = delivered_entry(action, *action.desired_hash);
            entry.href = action.remote->href;
            entry.etag = action.remote->etag;
            run.next.entries.insert_or_assign(action.source_id, std::move(entry));
            return std::nullopt;
        }
        case ActionKind::MARK_MISSING:
            existing_entry(run.next, action).missing_observations += 1;
            return std::nullopt;
        case ActionKind::KEEP_MISSING:
            return std::nullopt;
        case ActionKind::CANCEL: {
            if (!action.remote) {
                fail_malformed(action, "its remote");
            }
            StateEntry entry = existing_entry(run.next, action);
            // Outside the retries: a codec failure is not a server failure.
            std::string ics = cancel_ics(action.remote->raw_data, now_of(run.hooks));
            entry.last_payload_hash = canonical_hash_from_ics(ics);
            entry.delivered.reset();  // the cancelled copy is no delivery of the file's task
            entry.missing_observations += 1;
            entry.cancelled = true;
            return WriteJob{&action, std::move(entry), std::move(ics), false, UPDATE_MISSING};
        }
        case ActionKind::CONFLICT:
            throw ConflictError("Conflict for source ID " + action.source_id + ": " +
                                action.reason);
    }
    throw std::logic_error("unknown action kind");
}

// Whether the failure's chain holds the server's 429 or 503: it is overloaded.
bool is_overloaded(const std::exception& failure) {
    const auto* http = find_in_chain<caldav::HttpError>(failure);
    return http != nullptr && (http->status() == 429 || http->status() == 503);
}

// The execution of one plan: actions that write nothing are carried out at once, in plan
// order; writes go out one after another on the store, or side by side on the store's
// parallel writers, each journalled as the server takes it. What the server stored is read
// back in batches, on the store itself, while further writes go out.
class PlanRun {
  public:
    PlanRun(const std::vector<SyncAction>& plan, const BridgeState& given, BridgeState& next,
            RemoteStore& store, const AppConfig& config, const SyncHooks& hooks,
            const CancelToken* cancel, StateJournal* journal)
        : plan_(plan),
          given_(given),
          next_(next),
          store_(store),
          config_(config),
          hooks_(hooks),
          cancel_(cancel),
          journal_(journal),
          writes_(count_plan(plan).writes()) {}

    void run() {
        // A connection of the pool costs a round trip or two to open (more over TLS) while the
        // store's own is open already: a few writes go faster one after another on that one.
        // From two writes per connection on, the pool is never slower.
        const std::size_t wanted =
            std::min(static_cast<std::size_t>(std::max(config_.max_connections, 1)), writes_ / 2);
        std::vector<std::unique_ptr<RemoteStore>> writers;
        if (wanted > 1)
            writers = store_.parallel_writers(wanted);
        if (writers.size() > 1)
            _run_side_by_side(writers);
        else
            _run_in_order();
        _confirm();
    }

  private:
    // A write the server took, its record not yet read back.
    struct Unconfirmed {
        const SyncAction* action;
        StateEntry entry;  // as journalled when the write was taken
        SentWrite sent;
    };

    void _run_in_order() {
        const SyncHooks hooks = cancellable(hooks_, cancel_);
        ExecutionContext context{given_, next_, hooks};
        for (const SyncAction& action : plan_) {
            stop_if_cancelled(cancel_);
            try {
                std::optional<WriteJob> job = prepare_action(action, context);
                if (job) {
                    SentWrite sent = send_write(*job, store_, config_, hooks, next_.bridge_id,
                                                journal_, journal_mutex_);
                    _taken(std::move(*job), std::move(sent));
                } else {
                    _report(action);
                }
            } catch (...) {
                if (hooks_.failed)
                    hooks_.failed(action);
                _confirm_after_failure(std::current_exception());
                throw;
            }
            if (unconfirmed_.size() >= READ_BACK_BATCH)
                _confirm();
        }
    }

    // The plan's writes go to a queue that the writers' threads take from; the completed ones
    // come back here, where they are entered in the new state and reported. The first failure
    // stops the queue; the writes already under way complete (or fail) and are recorded before
    // it passes on.
    void _run_side_by_side(std::vector<std::unique_ptr<RemoteStore>>& writers) {
        // A test's sleep seam need not be safe to call from several threads at once.
        SyncHooks serial = hooks_;
        if (hooks_.sleep) {
            serial.sleep = [this](Seconds wait) {
                const std::lock_guard lock(sleep_mutex_);
                hooks_.sleep(wait);
            };
        }
        const SyncHooks hooks = cancellable(serial, cancel_);
        limit_ = writers.size();
        if (hooks_.write_connections)
            hooks_.write_connections(limit_);
        std::vector<std::thread> threads;
        try {
            for (std::size_t slot = 0; slot < writers.size(); ++slot) {
                {
                    const std::lock_guard lock(mutex_);
                    ++live_;
                }
                try {
                    threads.emplace_back(
                        [this, slot, &writers, &hooks] { _writer(slot, *writers[slot], hooks); });
                } catch (...) {
                    const std::lock_guard lock(mutex_);
                    --live_;
                    throw;
                }
            }
        } catch (...) {
            // No thread for another writer: the ones started end before the failure passes on.
            {
                const std::lock_guard lock(mutex_);
                stop_ = queued_all_ = true;
                wake_.notify_all();
            }
            for (std::thread& thread : threads)
                thread.join();
            throw;
        }
        Failure failure;
        try {
            ExecutionContext context{given_, next_, hooks};
            for (const SyncAction& action : plan_) {
                stop_if_cancelled(cancel_);
                {
                    const std::lock_guard lock(mutex_);
                    if (stop_)
                        break;
                }
                std::optional<WriteJob> job;
                try {
                    job = prepare_action(action, context);
                } catch (...) {
                    failure.take(std::current_exception(), &action);
                    break;
                }
                if (job) {
                    const std::lock_guard lock(mutex_);
                    queue_.push_back(std::move(*job));
                    wake_.notify_one();
                } else {
                    _report(action);
                }
                _catch_up(failure);
            }
        } catch (...) {
            failure.take(std::current_exception(), nullptr);
        }
        {
            const std::lock_guard lock(mutex_);
            queued_all_ = true;
            if (failure.error)
                stop_ = true;
            wake_.notify_all();
        }
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                done_.wait(lock, [this] { return !completed_.empty() || live_ == 0; });
                if (completed_.empty() && live_ == 0)
                    break;
            }
            try {
                _catch_up(failure);
            } catch (...) {
                failure.take(std::current_exception(), nullptr);
                const std::lock_guard lock(mutex_);
                stop_ = true;
                wake_.notify_all();
            }
        }
        for (std::thread& thread : threads)
            thread.join();
        if (!failure.error && cancel_ && cancel_->cancelled())
            failure.take(std::make_exception_ptr(CancelledError("Sync cancelled")), nullptr);
        if (failure.error) {
            if (failure.action && hooks_.failed)
                hooks_.failed(*failure.action);
            _confirm_after_failure(failure.error);
            std::rethrow_exception(failure.error);
        }
    }

    // The failure a run passes on: the first, unless that was only the cancellation that
    // stopped writes already under way.
    struct Failure {
        std::exception_ptr error;
        const SyncAction* action = nullptr;  // for SyncHooks::failed; none when reported

        void take(std::exception_ptr next, const SyncAction* of) {
            if (!error || (_is_cancel(error) && !_is_cancel(next))) {
                error = std::move(next);
                action = of;
            }
        }
    };

    struct Completed {
        WriteJob job;
        SentWrite sent;
        std::exception_ptr failure;
    };

    // One writer's thread: takes writes from the queue until it is empty and no more will
    // come, the run stops, or the pool has shrunk below this writer.
    void _writer(std::size_t slot, RemoteStore& writer, const SyncHooks& hooks) {
        for (;;) {
            WriteJob job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] {
                    return stop_ || slot >= limit_ || !queue_.empty() || queued_all_ ||
                           (cancel_ && cancel_->cancelled());
                });
                if (stop_ || slot >= limit_ || queue_.empty() || (cancel_ && cancel_->cancelled()))
                    break;
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            Completed completed{std::move(job), {}, nullptr};
            try {
                completed.sent =
                    send_write(completed.job, writer, config_, hooks, next_.bridge_id, journal_,
                               journal_mutex_, [this](const RemoteError& error) {
                                   if (is_overloaded(error))
                                       _halve();
                               });
            } catch (...) {
                completed.failure = std::current_exception();
            }
            const std::lock_guard lock(mutex_);
            if (completed.failure)
                stop_ = true;
            completed_.push_back(std::move(completed));
            done_.notify_all();
            wake_.notify_all();
        }
        const std::lock_guard lock(mutex_);
        --live_;
        done_.notify_all();
    }

    // A server that says it is overloaded gets half the connections for the rest of the run,
    // at every attempt that meets the answer (the retry rule passes on only the last one).
    void _halve() {
        const std::lock_guard lock(mutex_);
        if (limit_ <= 1)
            return;
        limit_ = std::max<std::size_t>(1, limit_ / 2);
        if (hooks_.write_connections)
            hooks_.write_connections(limit_);
        wake_.notify_all();
    }

    // Enters the completed writes; the first failure is kept to pass on once the others are in.
    void _take_completed(Failure& failure) {
        std::deque<Completed> completed;
        {
            const std::lock_guard lock(mutex_);
            completed.swap(completed_);
        }
        for (Completed& item : completed) {
            if (item.failure)
                failure.take(item.failure, item.job.action);
            else
                _taken(std::move(item.job), std::move(item.sent));
        }
    }

    // Enters the writes completed so far, and reads back a full batch of them.
    void _catch_up(Failure& failure) {
        _take_completed(failure);
        if (!failure.error && unconfirmed_.size() >= READ_BACK_BATCH)
            _confirm(true);
    }

    static bool _is_cancel(const std::exception_ptr& failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const CancelledError&) {
            return true;
        } catch (...) {
            return false;
        }
    }

    // A write the server took: entered in the new state as the journal has it, and reported.
    void _taken(WriteJob job, SentWrite sent) {
        StateEntry entry = std::move(job.entry);
        entry.href = sent.record ? sent.record->href : sent.href;
        entry.etag = sent.record ? sent.record->etag : sent.etag;
        next_.entries.insert_or_assign(entry.source_id, entry);
        if (!sent.record) {
            unconfirmed_.push_back(Unconfirmed{job.action, std::move(entry), std::move(sent)});
            missing_messages_.push_back(job.missing_message);
        }
        ++written_;
        _report(*job.action);
    }

    void _report(const SyncAction& action) {
        ++reported_;
        if (hooks_.progress) {
            hooks_.progress(SyncProgress{reported_, plan_.size(), action.kind, action.source_id,
                                         written_, writes_});
        }
    }

    // Reads back what the unconfirmed writes left, in batches: the server's href and ETag go
    // into the new state (and the journal, where they differ from the write's answer). An
    // object that is not there after all fails its action once the others are entered.
    void _confirm(bool report_missing = true) {
        const SyncHooks hooks = cancellable(hooks_, cancel_);
        std::vector<Unconfirmed> pending = std::exchange(unconfirmed_, {});
        std::vector<const char*> messages = std::exchange(missing_messages_, {});
        std::optional<std::size_t> missing;
        for (std::size_t begin = 0; begin < pending.size(); begin += READ_BACK_BATCH) {
            const std::size_t end = std::min(pending.size(), begin + READ_BACK_BATCH);
            std::vector<SentWrite> sent;
            for (std::size_t i = begin; i < end; ++i)
                sent.push_back(pending[i].sent);
            const auto records = read_written_back(config_, hooks, store_, sent);
            if (!records)
                continue;  // the writes stand as sent
            for (std::size_t i = begin; i < end; ++i) {
                const std::optional<RemoteTask>& record = (*records)[i - begin];
                if (!record) {
                    missing = missing.value_or(i);
                    continue;
                }
                StateEntry& entry = pending[i].entry;
                if (entry.href == record->href && entry.etag == record->etag)
                    continue;
                entry.href = record->href;
                entry.etag = record->etag;
                if (journal_) {
                    const std::lock_guard lock(journal_mutex_);
                    journal_->done(next_.bridge_id, entry);
                }
                next_.entries.insert_or_assign(entry.source_id, entry);
            }
        }
        if (missing) {
            const Unconfirmed& lost = pending[*missing];
            if (report_missing && hooks_.failed)
                hooks_.failed(*lost.action);
            throw RemoteError(messages[*missing] + lost.sent.uid);
        }
    }

    // After a failure, what the server took is read back when it can be, for the rewrite
    // warnings and the server's ETags; a cancelled run ends at once instead.
    void _confirm_after_failure(const std::exception_ptr& failure) noexcept {
        if (unconfirmed_.empty() || _is_cancel(failure) || (cancel_ && cancel_->cancelled()))
            return;
        try {
            _confirm(false);
        } catch (...) {
            // the writes stand as sent; the run's own failure is what it met
        }
    }

    const std::vector<SyncAction>& plan_;
    const BridgeState& given_;
    BridgeState& next_;
    RemoteStore& store_;
    const AppConfig& config_;
    const SyncHooks& hooks_;
    const CancelToken* cancel_;
    StateJournal* journal_;
    const std::size_t writes_;
    std::size_t written_ = 0;
    std::size_t reported_ = 0;
    std::vector<Unconfirmed> unconfirmed_;
    std::vector<const char*> missing_messages_;
    std::mutex journal_mutex_;
    std::mutex sleep_mutex_;

    // Shared with the writers' threads.
    std::mutex mutex_;
    std::condition_variable wake_;  // for the writers: a write queued, the end, a smaller pool
    std::condition_variable done_;  // for the run: a write completed, a writer ended
    std::deque<WriteJob> queue_;
    std::deque<Completed> completed_;
    std::size_t limit_ = 1;
    std::size_t live_ = 0;
    bool queued_all_ = false;
    bool stop_ = false;
};

}  // namespace

std::optional<RemoteTask> RemoteStore::read_back(const std::string& uid) {
    std::map<std::string, RemoteTask> listing = list_tasks();
    const auto it = listing.find(uid);
    if (it == listing.end())
        return std::nullopt;
    return std::move(it->second);
}

SentWrite RemoteStore::send_create(const TaskWrite& write) {
    return settled_write(create(write.text));
}

SentWrite RemoteStore::send_update(const RemoteTask& remote, const TaskWrite& write) {
    return settled_write(update(remote, write.text));
}

std::optional<RemoteTask> RemoteStore::read_written(const SentWrite& sent) {
    if (sent.record)
        return sent.record;
    return read_back(sent.uid);
}

std::vector<std::optional<RemoteTask>> RemoteStore::read_written_all(
    const std::vector<SentWrite>& sent) {
    std::vector<std::optional<RemoteTask>> records;
    records.reserve(sent.size());
    for (const SentWrite& one : sent)
        records.push_back(read_written(one));
    return records;
}

BridgeState execute_plan(const std::vector<SyncAction>& plan, const BridgeState& state,
                         RemoteStore& store, const AppConfig& config, const SyncHooks& hooks,
                         const CancelToken* cancel, StateJournal* journal) {
    BridgeState next = state;  // entries are values: this copy shares nothing with `state`
    PlanRun(plan, state, next, store, config, hooks, cancel, journal).run();
    next.successful_syncs += 1;
    return next;
}

}  // namespace pellory_bridge
