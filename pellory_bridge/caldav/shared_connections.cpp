#include "pellory_bridge/caldav/shared_connections.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "pellory_bridge/caldav/client.hpp"

namespace pellory_bridge::caldav {

namespace {

// The longest wait for the network between two looks at the owners' cancel tokens.
constexpr int POLL_MS = 100;

}  // namespace

void init_http_library() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SharedConnections::Impl {
    CURLM* multi = nullptr;

    std::mutex mutex;
    std::condition_variable stepped;  // a drive step ended: transfers may have finished
    bool driving = false;
    std::vector<CURL*> arriving;      // to be added to the multi handle by the next step
    std::vector<CURL*> leaving;       // cancelled by their owners, to be taken out
    std::set<CURL*> running;          // in the multi handle
    std::map<CURL*, CURLcode> ended;  // out of the multi handle, result not yet collected

    // One step: the handles that arrived go in, the cancelled ones out, then the transfers
    // move until something finishes or POLL_MS pass. Called with `lock` held, by one thread at
    // a time (`driving`); the lock is let go while the transfers move, and held again when the
    // step returns or throws.
    void step(std::unique_lock<std::mutex>& lock) {
        for (CURL* easy : arriving) {
            if (curl_multi_add_handle(multi, easy) == CURLM_OK)
                running.insert(easy);
            else
                ended[easy] = CURLE_FAILED_INIT;
        }
        arriving.clear();
        for (CURL* easy : leaving) {
            // An unfinished transfer's connection is closed here, never reused.
            if (running.erase(easy) > 0) {
                curl_multi_remove_handle(multi, easy);
                ended[easy] = CURLE_ABORTED_BY_CALLBACK;
            }
        }
        leaving.clear();
        if (running.empty())
            return;

        std::vector<std::pair<CURL*, CURLcode>> finished;
        finished.reserve(running.size());
        bool failed = false;
        {
            // The lock is taken again however this ends, so that the caller's guard finds it
            // held.
            lock.unlock();
            struct Relock {
                std::unique_lock<std::mutex>& lock;
                ~Relock() { lock.lock(); }
            } relock{lock};
            int still_running = 0;
            failed = curl_multi_perform(multi, &still_running) != CURLM_OK;
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                if (message->msg == CURLMSG_DONE)
                    finished.emplace_back(message->easy_handle, message->data.result);
            }
            for (const auto& [easy, result] : finished)
                curl_multi_remove_handle(multi, easy);
            if (finished.empty() && !failed)
                curl_multi_poll(multi, nullptr, 0, POLL_MS, nullptr);
        }

        for (const auto& [easy, result] : finished) {
            running.erase(easy);
            ended[easy] = result;
        }
        if (failed) {
            // The multi handle itself failed: every transfer in it ends.
            for (CURL* easy : running) {
                curl_multi_remove_handle(multi, easy);
                ended[easy] = CURLE_FAILED_INIT;
            }
            running.clear();
        }
    }

    // Waits, driving when nobody else does, until the transfer of `easy` has ended.
    CURLcode wait_for(CURL* easy, std::unique_lock<std::mutex>& lock,
                      const std::function<bool()>& cancelled) {
        bool asked_out = false;
        for (;;) {
            if (const auto found = ended.find(easy); found != ended.end()) {
                const CURLcode result = found->second;
                ended.erase(found);
                leaving.erase(std::remove(leaving.begin(), leaving.end(), easy), leaving.end());
                return result;
            }
            if (!asked_out && cancelled()) {
                asked_out = true;
                leaving.push_back(easy);
                curl_multi_wakeup(multi);
            }
            if (!driving) {
                // Whatever the step does (a failed allocation throws), the next waiting client
                // finds nobody driving and drives itself: a flag left set would hang them all.
                driving = true;
                struct Handover {
                    Impl& d;
                    ~Handover() {
                        d.driving = false;
                        d.stepped.notify_all();
                    }
                } handover{*this};
                step(lock);
            } else {
                stepped.wait_for(lock, std::chrono::milliseconds(POLL_MS));
            }
        }
    }

    // Takes `easy` out of every list after its owner's wait failed, so that the owner may free
    // it. The multi handle is touched only while nobody drives (the driver lets the lock go
    // while the transfers move).
    void forget(CURL* easy, std::unique_lock<std::mutex>& lock) noexcept {
        stepped.wait(lock, [this] { return !driving; });
        arriving.erase(std::remove(arriving.begin(), arriving.end(), easy), arriving.end());
        leaving.erase(std::remove(leaving.begin(), leaving.end(), easy), leaving.end());
        if (running.erase(easy) > 0)
            curl_multi_remove_handle(multi, easy);
        ended.erase(easy);
    }
};

SharedConnections::SharedConnections() : impl_(std::make_unique<Impl>()) {
    init_http_library();
    impl_->multi = curl_multi_init();
    if (impl_->multi == nullptr)
        throw Error("Cannot initialise the HTTP library");
    curl_multi_setopt(impl_->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
}

SharedConnections::~SharedConnections() {
    // Every client has collected its transfer before it can be destroyed, so none is left in.
    curl_multi_cleanup(impl_->multi);
}

int SharedConnections::run(void* easy, const std::function<bool()>& cancelled) {
    Impl& d = *impl_;
    std::unique_lock lock(d.mutex);
    d.arriving.push_back(easy);
    curl_multi_wakeup(d.multi);
    try {
        return d.wait_for(easy, lock, cancelled);
    } catch (...) {
        d.forget(easy, lock);
        throw;
    }
}

}  // namespace pellory_bridge::caldav
