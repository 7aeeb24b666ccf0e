#pragma once
// What a URL on a CalDAV server is, and the task collections reachable from it.
//
// Contract:
//  - inspect() sends one PROPFIND Depth 0 and tells a task collection (a calendar collection
//    whose reported component set holds VTODO, or that reports none: RFC 4791 section 5.2.3
//    says it then takes every component) from anything else. Servers that report every
//    component while storing VTODO only are task collections.
//  - discover() follows the bootstrapping steps of RFC 6764 (the well-known URI for a bare
//    server), RFC 5397 (DAV:current-user-principal) and RFC 4791 section 6.2.1
//    (calendar-home-set), and lists the calendars in each calendar home.
//  - Only URLs on the origin of the starting URL are followed: the client sends its credentials
//    with every request, and a server must not be able to send them elsewhere.
//  - Failures are caldav::Error (HttpError for an unexpected status); URLs in results and
//    messages never hold user info.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellory_bridge/caldav/client.hpp"

namespace pellory_bridge::caldav {

enum class ResourceKind {
    TASK_COLLECTION,
    CALENDAR_WITHOUT_TASKS,  // a calendar collection whose component set lacks VTODO
    CALENDAR_HOME,
    PRINCIPAL,
    SERVER_ROOT,
    ADDRESS_BOOK,
    COLLECTION,      // some other WebDAV collection
    NOT_COLLECTION,  // a plain resource
    UNKNOWN,         // the server did not report a resource type
};

struct ResourceInfo {
    std::string url;  // the URL that answered (redirects followed), without user info
    ResourceKind kind = ResourceKind::UNKNOWN;
    std::optional<std::string> display_name;
    std::vector<std::string> components;  // as reported; empty when no set was reported
    // check_task_collection() only: the collection's DAV:sync-token (RFC 6578 section 4) as
    // its one PROPFIND reported it; absent when the server reports none.
    std::optional<std::string> sync_token;
};

struct TaskCollection {
    std::string url;
    std::string display_name;  // the last path segment when the server gives no name
    std::vector<std::string> components;  // as reported; empty when no set was reported
};

// A collection that reports taking VTODO and nothing else: a task list, not a calendar of
// events that also takes tasks.
bool takes_only_tasks(const TaskCollection& collection);

struct Discovery {
    std::string requested;                    // the URL given, without user info
    ResourceInfo start;                       // what it is
    std::vector<TaskCollection> collections;  // by URL; the start itself when it is one
    // The calendar homes the server names for the user, on the origin of the URL given (a
    // plain collection outside any home stands in for one); empty from a task collection.
    std::vector<std::string> homes;
};

// The body of inspect()'s request, for whatever must send exactly the same.
extern const std::string PROPFIND_RESOURCE_KIND;
// The same with DAV:sync-token: check_task_collection()'s request.
extern const std::string PROPFIND_COLLECTION_CHECK;

// "a calendar home", "a calendar without tasks (it takes VEVENT)", ...
std::string describe(const ResourceInfo& info);

// One PROPFIND Depth 0 for the resource type, display name and component set. The kind is
// never CALENDAR_HOME or SERVER_ROOT here: those take the principal's answer (discover()).
ResourceInfo inspect(Client& client, const std::string& url);

// The task collections reachable from `url`: the collection itself, the calendars of a
// principal's or the current user's calendar homes, or those below a plain collection.
Discovery discover(Client& client, const std::string& url);

// The URL refused by check_task_collection(), what it is, and the task collections found from
// it (possibly none). The message names the URL (without user info) and the kind on its first
// line, and lists the collections on the following lines.
class NotTaskCollection : public Error {
  public:
    explicit NotTaskCollection(const Discovery& found);
    const Discovery& found() const noexcept { return found_; }

  private:
    Discovery found_;
};

// The task collection at `url` (its `url` the one that answered, redirects followed); one
// PROPFIND when it is one, which also asks for the collection's sync token, so that a client
// keeping one needs no request of its own for it. Anything else is looked at more closely and
// refused with NotTaskCollection. A server that reports no resource type is given the benefit
// of the doubt.
ResourceInfo check_task_collection(Client& client, const std::string& url);

// The last path segment of a new collection named `name`, percent-encoded: its letters and
// digits of any script (lower case), every other run of characters one "-", at most 48 of
// them; "tasks" when nothing is left (a name of dots never makes a "." or ".." segment).
std::string collection_segment(std::string_view name);

// Makes a collection for tasks alone in the calendar home `home` (MKCALENDAR, RFC 4791 section
// 5.3.1, with the display name `name` and the component set VTODO) and returns its URL. Its
// segment is collection_segment(name), or with "-2", "-3", ... appended where `taken` (URLs of
// collections already there) holds it or the server answers that something is there (405,
// 409); a server that refuses a segment with encoded letters gets a short one derived from the
// name ("tasks-" and 8 hex digits) instead. Some servers keep every component whatever is
// asked; they still take tasks. HttpError when the server refuses.
std::string create_task_collection(Client& client, const std::string& home,
                                   const std::string& name,
                                   const std::vector<std::string>& taken = {});

// The collections as lines "  NAME  URL", names padded to one column; "" for none.
std::string format_collections(const std::vector<TaskCollection>& collections);

}  // namespace pellory_bridge::caldav
