/*
 * Runs libcurl easy transfers side by side in one multi handle and reports how each ended to the
 * callback given with it. start() enters a handle in both the multi handle and the running map.
 * drive() has take_ended() move the data and collect what finished or was cancelled, drops those
 * entries from the map, and only then runs the callbacks. abandon() and the destructor take
 * transfers out without a callback. The easy handles still belong to whoever started them; nothing
 * here frees one.
 */
#include "pellory_bridge/caldav/shared_connections.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "pellory_bridge/caldav/client.hpp"

namespace pellory_bridge::caldav {

void init_http_library() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SharedConnections::Impl {
    struct Transfer {
        std::function<bool()> cancelled;
        std::function<void(int)> done;
    };

    CURLM* multi = nullptr;
    std::map<CURL*, Transfer> running;  // in the multi handle

    // The transfers that ended, and those whose owners cancelled them, out of the multi handle.
    std::vector<std::pair<CURL*, CURLcode>> take_ended() {
        std::vector<std::pair<CURL*, CURLcode>> ended;
        int still_running = 0;
        if (curl_multi_perform(multi, &still_running) != CURLM_OK) {
            // The multi handle itself failed: every transfer in it ends.
            for (const auto& [easy, transfer] : running)
                ended.emplace_back(easy, CURLE_FAILED_INIT);
        } else {
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                if (message->msg == CURLMSG_DONE)
                    ended.emplace_back(message->easy_handle, message->data.result);
            }
            // Entries before this index came from libcurl. Cancelled transfers are appended behind
            // them, so the search for finished handles stops here.
            const std::size_t finished = ended.size();
            for (const auto& entry : running) {
                CURL* const easy = entry.first;
                const auto& transfer = entry.second;
                // Taken anew on each pass, since emplace_back below may reallocate the vector and
                // leave older iterators dangling.
                const auto first = ended.begin();
                const auto last = first + static_cast<std::ptrdiff_t>(finished);
                const bool over = std::any_of(first, last, [easy](const auto& e) {
                    return e.first == easy;
                });
                // A transfer that finished in this same round keeps its real result; its cancel
                // function is not asked.
                if (!over && transfer.cancelled && transfer.cancelled())
                    ended.emplace_back(easy, CURLE_ABORTED_BY_CALLBACK);
            }
        }
        // An unfinished transfer taken out here has its connection closed, never reused.
        for (const auto& [easy, result] : ended)
            curl_multi_remove_handle(multi, easy);
        return ended;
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
    for (const auto& [easy, transfer] : impl_->running)
        curl_multi_remove_handle(impl_->multi, easy);
    curl_multi_cleanup(impl_->multi);
}

void SharedConnections::start(void* easy, std::function<bool()> cancelled,
                              std::function<void(int)> done) {
    auto* handle = static_cast<CURL*>(easy);
    // Added first, recorded second: if libcurl refuses the handle, the throw leaves no entry in
    // running.
    if (curl_multi_add_handle(impl_->multi, handle) != CURLM_OK)
        throw Error("Cannot start a transfer of the HTTP library");
    impl_->running[handle] = Impl::Transfer{std::move(cancelled), std::move(done)};
}

void SharedConnections::drive(std::chrono::milliseconds at_most) {
    Impl& d = *impl_;
    if (d.running.empty())
        return;
    std::vector<std::pair<CURL*, CURLcode>> ended = d.take_ended();
    if (ended.empty()) {
        // The wait for the network, short enough for a cancel token to be seen in time.
        curl_multi_poll(d.multi, nullptr, 0, static_cast<int>(at_most.count()), nullptr);
        // The poll only waits for activity; data moves and results appear in this second pass,
        // which also asks the cancel functions again.
        ended = d.take_ended();
    }
    // Callbacks are moved out and their entries erased before the first one runs, so a callback
    // can start() the same easy handle again without its new entry being erased here.
    std::vector<std::pair<std::function<void(int)>, CURLcode>> callbacks;
    for (const auto& [easy, result] : ended) {
        const auto found = d.running.find(easy);
        if (found == d.running.end())
            continue;
        callbacks.emplace_back(std::move(found->second.done), result);
        d.running.erase(found);
    }
    // Every owner hears of its transfer, even when an earlier callback throws.
    std::exception_ptr failure;
    for (auto& [done, result] : callbacks) {
        try {
            done(result);
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    }
    if (failure)
        std::rethrow_exception(failure);
}

void SharedConnections::abandon(void* easy) noexcept {
    auto* handle = static_cast<CURL*>(easy);
    // The map decides whether the handle is still in the multi handle, so a transfer that has
    // already ended, or a second call, changes nothing.
    if (impl_->running.erase(handle) > 0)
        curl_multi_remove_handle(impl_->multi, handle);
}

std::size_t SharedConnections::running() const noexcept {
    return impl_->running.size();
}

}  // namespace pellory_bridge::caldav
