#include "pellory_bridge/engine/plan/explain.hpp"

#include <optional>
#include <utility>

#include "pellory_bridge/ical/vtodo.hpp"
#include "pellory_bridge/taskfile/task.hpp"

namespace pellory_bridge {

namespace {

nlohmann::ordered_json optional_json(const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json optional_json(const std::optional<std::int64_t>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::vector<FieldDifference> field_differences(const SyncAction& action) {
    std::vector<FieldDifference> out;
    if (!action.task || !action.remote)
        return out;
    CanonicalTask server;
    try {
        server = canonical_from_ics(action.remote->raw_data);
    } catch (const std::exception&) {
        // A copy that does not decode has no fields to compare; the reason still stands.
        return out;
    }
    const CanonicalTask file = canonical_task(*action.task);
    for (const TaskField field : differing_client_fields(server, file)) {
        switch (field) {
            case TaskField::TITLE:
                out.push_back({"title", server.title, file.title});
                break;
            case TaskField::DUE:
                out.push_back({"due", optional_json(server.due), optional_json(file.due)});
                break;
            case TaskField::PRIORITY:
                out.push_back(
                    {"priority", optional_json(server.priority), optional_json(file.priority)});
                break;
            case TaskField::TAGS:
                out.push_back({"tags", server.tags, file.tags});
                break;
            case TaskField::STATUS:
                out.push_back({"status", server.status, file.status});
                break;
            case TaskField::DESCRIPTION:
            case TaskField::SOURCE_ID:
                break;  // Pellory's own: the file's line and ID, never another client's edit
        }
    }
    return out;
}

std::vector<WayOut> ways_out(const SyncAction& action, bool conflicts_skipped) {
    if (action.kind != ActionKind::CONFLICT)
        return {};
    std::vector<WayOut> ways;
    switch (action.conflict) {
        case ConflictKind::EDITED:
        case ConflictKind::UNRECORDED:
        case ConflictKind::REBUILT:
            ways = {WayOut::TAKE_SERVER_CHANGE, WayOut::RESOLVE_LOCAL};
            break;
        case ConflictKind::DELETED:
            ways = {WayOut::ACCEPT_DELETION, WayOut::CREATE_AGAIN};
            break;
        case ConflictKind::FOREIGN:
            ways = {WayOut::RENAME_ID};
            break;
        case ConflictKind::EDITED_BEFORE_CANCEL:
            ways = {WayOut::RESTORE_LINE, WayOut::CANCEL_ANYWAY};
            break;
        case ConflictKind::DELETED_BEFORE_CANCEL:
        case ConflictKind::FOREIGN_BEFORE_CANCEL:
            ways = {WayOut::KEEP_MISSING};
            break;
        case ConflictKind::UNWRITABLE_FILE:
            // The other tasks went on already: leaving this one aside is no way out.
            return {WayOut::EDIT_FILE_YOURSELF, WayOut::STOP_TAKING_CHANGES};
        case ConflictKind::NONE:
            break;
    }
    if (!conflicts_skipped)
        ways.push_back(WayOut::SKIP_CONFLICTS);
    return ways;
}

}  // namespace pellory_bridge
