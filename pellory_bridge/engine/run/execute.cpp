// The execution of one plan: the retry rule, the writes (one after another or side by side,
// all driven by the run's own thread), the batched read-back, and the state entries each
// action leaves.
#include "pellory_bridge/engine/run/sync.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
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

// The retry rule, for writes and reads alike: a RemoteError worth another attempt
// (retry_advice: a transport failure, 5xx, 408, 425, 429) is tried again after a doubling
// wait, or after the server's Retry-After when that is longer, up to retry_max_attempts
// attempts in all; a refusal such as 403 or 413, ConflictError and anything else pass on at
// once. The wait before the next attempt after `error` ended attempt number `attempt` (the
// doubling delay being `delay`), or nullopt when the attempts end with it.
std::optional<Seconds> retry_wait(const AppConfig& config, const RemoteError& error, int attempt,
                                  double delay) {
    const RetryAdvice advice = retry_advice(error);
    if (!advice.retry || attempt >= config.retry_max_attempts)
        return std::nullopt;
    return bounded_wait(std::fmax(delay, static_cast<double>(advice.at_least.count())));
}

// The failure that ended the attempts, inside a RetriedError that counts them; its causes
// stay below it.
std::exception_ptr counted(const RemoteError& error, int attempts) {
    try {
        try {
            std::rethrow_if_nested(error);
        } catch (...) {
            std::throw_with_nested(RetriedError(error.what(), attempts));
        }
        throw RetriedError(error.what(), attempts);
    } catch (...) {
        return std::current_exception();
    }
}

// Not even one attempt is a caller's bug: the settings allow 1 to 10.
void check_attempts(const AppConfig& config) {
    if (config.retry_max_attempts < 1)
        throw std::logic_error("retry loop exited unexpectedly");
}

// A read under the retry rule, its waits slept on this thread.
template <typename Operation>
auto with_retry(const AppConfig& config, const SyncHooks& hooks, Operation&& operation)
    -> decltype(operation()) {
    check_attempts(config);
    double delay = config.retry_initial_seconds;
    for (int attempt = 1;; ++attempt) {
        std::optional<Seconds> wait;
        try {
            return operation();
        } catch (const RemoteError& error) {
            wait = retry_wait(config, error, attempt, delay);
            if (!wait)
                std::rethrow_exception(counted(error, attempt));
        }
        sleep_with(hooks, *wait);
        delay *= 2.0;
    }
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
    try {
        return with_retry(config, hooks, [&] { return store.read_written_all(sent); });
    } catch (const RemoteError&) {
        return std::nullopt;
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
    // An earlier run sent this very write (same object, same content) and never learnt its
    // outcome: the journal it left says so.
    bool sent_before = false;
};

// Writes an earlier run sent and never learnt the outcome of: (UID, canonical hash sent).
using EarlierSends = std::set<std::pair<std::string, std::string>>;

struct ExecutionContext {
    const BridgeState& given;
    BridgeState& next;
    const SyncHooks& hooks;
    const EarlierSends& earlier;
};

// The job with what the journal says of an earlier run's attempt at the same write.
std::optional<WriteJob> noting_earlier(std::optional<WriteJob> job, const EarlierSends& earlier) {
    if (job && job->entry.last_payload_hash)
        job->sent_before = earlier.contains({job->entry.uid, *job->entry.last_payload_hash});
    return job;
}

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
        case ActionKind::ADVANCE:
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

bool is_cancel(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const CancelledError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// The failure a run passes on: the first, unless that was only the cancellation that stopped
// writes already under way.
struct Failure {
    std::exception_ptr error;
    const SyncAction* action = nullptr;  // for SyncHooks::failed; none when reported

    void take(std::exception_ptr next, const SyncAction* of) {
        if (!error || (is_cancel(error) && !is_cancel(next))) {
            error = std::move(next);
            action = of;
        }
    }
};

// The longest the run waits for the network before it looks at the cancel token and the retry
// waits again.
constexpr std::chrono::milliseconds POLL{100};

// The execution of one plan, on the calling thread and no other. Actions are taken in plan
// order: one that writes nothing is carried out at once; a write becomes a flight, begun on the
// store and advanced each time one of its attempts ends (store.drive_writes runs the store's
// callbacks, which only note the outcome; the loop takes it from there): done, read back after
// a lost answer, retried after its wait, or failed. Up to `limit_` flights are under way at
// once. Each write is journalled as it is sent and as it is taken; what the server stored is
// read back in batches between flights. Everything here belongs to this one thread: nothing
// locks.
class PlanRun {
  public:
    PlanRun(const std::vector<SyncAction>& plan, const BridgeState& given, BridgeState& next,
            RemoteStore& store, const AppConfig& config, const SyncHooks& hooks,
            const CancelToken* cancel, StateJournal* journal,
            const std::vector<JournalRecord>& unanswered)
        : plan_(plan),
          given_(given),
          next_(next),
          store_(store),
          config_(config),
          hooks_(hooks),
          cancel_(cancel),
          journal_(journal),
          writes_(count_plan(plan).writes()) {
        for (const JournalRecord& record : unanswered) {
            if (record.kind == JournalRecord::Kind::SENT && record.bridge_id == given.bridge_id &&
                record.entry.last_payload_hash)
                earlier_.emplace(record.entry.uid, *record.entry.last_payload_hash);
        }
    }

    void run() {
        // A connection of its own costs a round trip or two to open (more over TLS) while the
        // store's is open already: a few writes go faster one after another on that one. From
        // two writes per connection on, side by side is never slower.
        const std::size_t wanted =
            std::min(static_cast<std::size_t>(std::max(config_.max_connections, 1)), writes_ / 2);
        if (wanted > 1)
            limit_ = std::clamp<std::size_t>(store_.write_slots(wanted), 1, wanted);
        side_by_side_ = limit_ > 1;
        if (side_by_side_ && hooks_.write_connections)
            hooks_.write_connections(limit_);
        drive_plan();
        confirm();
    }

  private:
    // A write the server took, its record not yet read back.
    struct Unconfirmed {
        const SyncAction* action;
        StateEntry entry;  // as journalled when the write was taken
        SentWrite sent;
    };

    // One write under way: what it sends, its attempts so far, and where it stands.
    struct Flight {
        WriteJob job;
        TaskWrite write;
        int attempt = 1;
        double delay = 0;  // the doubling wait before the next attempt
        int transport_failures = 0;
        bool sending = false;  // an attempt is on the network; else it waits until `due`
        std::chrono::steady_clock::time_point due;
        bool ended = false;  // the attempt on the network ended, with `sent` or `failure`
        SentWrite sent;
        std::exception_ptr failure;
        bool over = false;  // taken or failed: leaves the flights
    };

    void drive_plan() {
        ExecutionContext context{given_, next_, hooks_, earlier_};
        auto next_action = plan_.begin();
        Failure failure;
        for (;;) {
            advance_ended(failure);
            if (!failure.error && unconfirmed_.size() >= READ_BACK_BATCH) {
                try {
                    confirm();
                } catch (...) {
                    failure.take(std::current_exception(), nullptr);
                }
            }
            while (!failure.error && next_action != plan_.end() && flights_.size() < limit_ &&
                   unconfirmed_.size() < READ_BACK_BATCH) {
                if (cancel_ && cancel_->cancelled()) {
                    failure.take(std::make_exception_ptr(CancelledError("Sync cancelled")),
                                 nullptr);
                    break;
                }
                const SyncAction& action = *next_action++;
                std::optional<WriteJob> job;
                try {
                    job = noting_earlier(prepare_action(action, context), earlier_);
                } catch (...) {
                    failure.take(std::current_exception(), &action);
                    break;
                }
                try {
                    if (job)
                        begin(std::move(*job), failure);
                    else
                        report(action);
                } catch (...) {
                    failure.take(std::current_exception(), &action);
                }
            }
            if (flights_.empty() &&
                (failure.error || (next_action == plan_.end() && unconfirmed_.size() <
                                                                      READ_BACK_BATCH)))
                break;
            // A full batch waits to be read back at the top of the loop (unless a failure
            // ends the run: then only the flights under way are seen to their end).
            if (!flights_.empty() && (failure.error || unconfirmed_.size() < READ_BACK_BATCH))
                wait();
        }
        if (!failure.error && cancel_ && cancel_->cancelled())
            failure.take(std::make_exception_ptr(CancelledError("Sync cancelled")), nullptr);
        if (failure.error) {
            if (failure.action && hooks_.failed)
                hooks_.failed(*failure.action);
            confirm_after_failure(failure.error);
            std::rethrow_exception(failure.error);
        }
    }

    // Journals the write as sent and sends its first attempt.
    void begin(WriteJob job, Failure& failure) {
        check_attempts(config_);
        if (journal_) {
            try {
                journal_->sent(next_.bridge_id, job.entry);
            } catch (...) {
                failure.take(std::current_exception(), job.action);
                return;
            }
        }
        Flight& flight = flights_.emplace_back();
        flight.write = TaskWrite{job.entry.uid, job.entry.source_id, job.ics,
                                 job.entry.last_payload_hash.value_or(std::string())};
        flight.job = std::move(job);
        flight.delay = config_.retry_initial_seconds;
        send(flight);
    }

    // One attempt of the flight on the store; its end is noted by the callback, for the loop.
    void send(Flight& flight) {
        flight.sending = true;
        flight.ended = false;
        auto done = [&flight](SentWrite sent, std::exception_ptr failure) {
            flight.sending = false;
            flight.ended = true;
            flight.sent = std::move(sent);
            flight.failure = std::move(failure);
        };
        try {
            if (flight.job.create)
                store_.start_create(flight.write, std::move(done));
            else
                store_.start_update(*flight.job.action->remote, flight.write, std::move(done));
        } catch (...) {
            flight.sending = false;
            flight.ended = true;
            flight.failure = std::current_exception();
        }
    }

    // Waits for the network, or for the first retry wait to pass, and sends again the flights
    // whose wait has passed. A raised token ends the waits at once; the transfers under way
    // are the store's to abort.
    void wait() {
        const auto now = std::chrono::steady_clock::now();
        const bool cancelled = cancel_ && cancel_->cancelled();
        bool sending = false;
        std::optional<std::chrono::steady_clock::time_point> earliest;
        for (Flight& flight : flights_) {
            if (flight.ended)
                return;  // to be advanced first
            if (flight.sending) {
                sending = true;
            } else if (cancelled) {
                flight.ended = true;
                flight.failure = std::make_exception_ptr(CancelledError("Sync cancelled"));
                return;
            } else if (flight.due <= now) {
                send(flight);
                sending = sending || flight.sending;
            } else if (!earliest || flight.due < *earliest) {
                earliest = flight.due;
            }
        }
        auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(POLL);
        if (earliest) {
            slice = std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(*earliest - now));
        }
        if (sending)
            store_.drive_writes(slice);
        else if (earliest)
            std::this_thread::sleep_for(std::min(slice, std::chrono::milliseconds(50)));
    }

    // The flights whose attempt ended, advanced; those taken or failed leave.
    void advance_ended(Failure& failure) {
        for (Flight& flight : flights_) {
            if (!flight.ended)
                continue;
            flight.ended = false;
            try {
                if (flight.failure)
                    after_failure(flight, failure);
                else
                    complete(flight, std::move(flight.sent), failure);
            } catch (...) {
                // A read-back that met one of our objects unreadable, a progress hook that
                // threw: the write fails, and the others are seen to their end.
                fail(flight, std::current_exception(), failure);
            }
        }
        flights_.remove_if([](const Flight& flight) { return flight.over; });
    }

    // Whether the server may hold the write already: an attempt met a transport failure, or
    // an earlier run sent this very write and never learnt its outcome.
    static bool outcome_unknown(const Flight& flight) {
        return flight.transport_failures > 0 || flight.job.sent_before;
    }

    // The server holds exactly what the flight sends, and it is ours: the write is done.
    bool taken(Flight& flight, Failure& failure) {
        std::optional<RemoteTask> record = taken_by_server(store_, next_.bridge_id, flight.job.entry);
        if (!record)
            return false;
        complete(flight, settled_write(std::move(*record)), failure);
        return true;
    }

    // After a failed attempt. When its answer was lost (the request went out, the connection
    // ended), the server may have taken the write: the object is read before the write is sent
    // again, and if it is ours with exactly the content sent, that is the write's outcome. A
    // 412 (If-None-Match for a create, If-Match for an update) after a transport failure, or
    // on a write an interrupted earlier run left unanswered, may be the server holding that
    // write after all: the object is read back the same way. An earlier run cut short over a
    // slow server leaves such writes behind: the server carries them out after the next run
    // listed the collection, and that run's create meets its own earlier object.
    void after_failure(Flight& flight, Failure& failure) {
        const std::exception_ptr error = std::exchange(flight.failure, nullptr);
        try {
            std::rethrow_exception(error);
        } catch (const ConflictError&) {
            if (!(outcome_unknown(flight) && taken(flight, failure)))
                fail(flight, error, failure);
        } catch (const RemoteError& remote) {
            // A server that says it is overloaded gets half the connections for the rest of
            // the run, at every attempt that meets the answer.
            if (side_by_side_ && is_overloaded(remote))
                halve();
            const bool precondition = precondition_failed(remote);
            if (!precondition) {
                ++flight.transport_failures;
                if (answer_lost(remote) && taken(flight, failure))
                    return;
            }
            if (const std::optional<Seconds> wait =
                    retry_wait(config_, remote, flight.attempt, flight.delay)) {
                ++flight.attempt;
                flight.delay *= 2.0;
                retry_after(flight, *wait, failure);
                return;
            }
            if (precondition && outcome_unknown(flight) && taken(flight, failure))
                return;
            fail(flight, counted(remote, flight.attempt), failure);
        } catch (...) {
            fail(flight, error, failure);
        }
    }

    // The next attempt after `wait`. A test's sleep seam stands for the wait itself, on this
    // thread; otherwise the flight waits among the others.
    void retry_after(Flight& flight, Seconds wait, Failure& failure) {
        if (hooks_.sleep) {
            if (!(cancel_ && cancel_->cancelled()))
                hooks_.sleep(wait);
            if (cancel_ && cancel_->cancelled()) {
                fail(flight, std::make_exception_ptr(CancelledError("Sync cancelled")), failure);
                return;
            }
            send(flight);
            return;
        }
        flight.sending = false;
        flight.due = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait);
    }

    void halve() {
        if (limit_ <= 1)
            return;
        limit_ = std::max<std::size_t>(1, limit_ / 2);
        if (hooks_.write_connections)
            hooks_.write_connections(limit_);
    }

    void fail(Flight& flight, std::exception_ptr error, Failure& failure) {
        failure.take(std::move(error), flight.job.action);
        flight.over = true;
    }

    // The server took the write: journalled with where it went and the ETag of its answer,
    // entered in the new state, and reported.
    void complete(Flight& flight, SentWrite sent, Failure& failure) {
        flight.over = true;
        StateEntry entry = flight.job.entry;
        entry.href = sent.record ? sent.record->href : sent.href;
        entry.etag = sent.record ? sent.record->etag : sent.etag;
        if (journal_) {
            try {
                journal_->done(next_.bridge_id, entry);
            } catch (...) {
                failure.take(std::current_exception(), flight.job.action);
                return;
            }
        }
        next_.entries.insert_or_assign(entry.source_id, entry);
        const SyncAction& action = *flight.job.action;
        if (!sent.record) {
            unconfirmed_.push_back(Unconfirmed{&action, std::move(entry), std::move(sent)});
            missing_messages_.push_back(flight.job.missing_message);
        }
        ++written_;
        report(action);
    }

    void report(const SyncAction& action) {
        ++reported_;
        if (hooks_.progress) {
            hooks_.progress(SyncProgress{reported_, plan_.size(), action.kind, action.source_id,
                                         written_, writes_});
        }
    }

    // Reads back what the unconfirmed writes left, in batches: the server's href and ETag go
    // into the new state (and the journal, where they differ from the write's answer). An
    // object that is not there after all fails its action once the others are entered.
    void confirm(bool report_missing = true) {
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
                if (journal_)
                    journal_->done(next_.bridge_id, entry);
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
    void confirm_after_failure(const std::exception_ptr& failure) noexcept {
        if (unconfirmed_.empty() || is_cancel(failure) || (cancel_ && cancel_->cancelled()))
            return;
        try {
            confirm(false);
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
    EarlierSends earlier_;
    std::size_t limit_ = 1;  // flights at once; halved by a server that says it is overloaded
    bool side_by_side_ = false;
    std::list<Flight> flights_;  // a list: the store's callbacks hold their flight's address
    std::size_t written_ = 0;
    std::size_t reported_ = 0;
    std::vector<Unconfirmed> unconfirmed_;
    std::vector<const char*> missing_messages_;
};

}  // namespace

BridgeState execute_plan(const std::vector<SyncAction>& plan, const BridgeState& state,
                         RemoteStore& store, const AppConfig& config, const SyncHooks& hooks,
                         const CancelToken* cancel, StateJournal* journal,
                         const std::vector<JournalRecord>& unanswered) {
    BridgeState next = state;  // entries are values: this copy shares nothing with `state`
    PlanRun(plan, state, next, store, config, hooks, cancel, journal, unanswered).run();
    next.successful_syncs += 1;
    return next;
}

}  // namespace pellory_bridge
