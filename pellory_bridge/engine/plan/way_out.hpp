#pragma once
// The ways out of a conflict or a failure, as data: each face words them its own way (the command
// line with its flags, variables and settings; the desktop with its buttons and form fields).

namespace pellory_bridge {

enum class WayOut {
    // Of a conflict; the action names the task (its source ID and line).
    TAKE_SERVER_CHANGE,   // edit the task file to match the server's copy, then sync again
    RESOLVE_LOCAL,        // keep the file's version and overwrite the server's copy
    TAKE_REMOTE_CHANGES,  // let another client's changes come home (sync.take_remote_changes)
    CHOOSE_IN_FILE,       // write the value wanted into the line, then keep the file's version
    ACCEPT_DELETION,      // remove the task's line from the task file
    CREATE_AGAIN,         // give the task a new ID, so that it is created again
    RENAME_ID,            // give the task an ID of its own, so that it gets a UID of its own
    RESTORE_LINE,         // put the task's line back into the task file
    CANCEL_ANYWAY,        // cancel the server's copy all the same
    KEEP_MISSING,         // leave tasks that left the file alone (the missing policy "keep")
    SKIP_CONFLICTS,       // write everything else and leave the conflicting tasks as they are
    EDIT_FILE_YOURSELF,   // make the other device's change in the task file by hand
    STOP_TAKING_CHANGES,  // turn off the setting that brings changes home into the task file
    // Of a failure.
    CHECK_CREDENTIALS,              // the user name and password
    CHECK_CREDENTIALS_OR_ANY_AUTH,  // those, or allow every scheme the server offers
    ALLOW_AUTH_SCHEME,              // allow the scheme the server offers (FailureReport)
    ASK_FOR_AUTH_SCHEME,            // the server offers no scheme Pellory answers
    CHECK_ACCOUNT_ACCESS,           // whether the account may use the collection
    CHECK_COLLECTION_URL,           // the collection URL
    CHECK_SERVER_ADDRESS,           // that the server runs, and the URL's host and port
    CHECK_HOST_NAME,                // the URL's host name
    TRUST_CERTIFICATE,              // name the server's certificate or authority
    CHECK_SCHEME_AND_PORT,          // the URL's scheme (http or https) and port
    WAIT_LONGER,                    // wait longer for a slow server
    FOLLOW_MOVED_COLLECTION,        // set the collection URL to where the collection moved
};

}  // namespace pellory_bridge
