#include "pellory_bridge/engine/plan/explain.hpp"

#include <algorithm>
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

nlohmann::ordered_json value_of(const CanonicalTask& task, TaskField field) {
    switch (field) {
        case TaskField::TITLE:
            return task.title;
        case TaskField::DUE:
            return optional_json(task.due);
        case TaskField::PRIORITY:
            return optional_json(task.priority);
        case TaskField::TAGS:
            return task.tags;
        case TaskField::START:
            return optional_json(task.start);
        case TaskField::REPEAT:
            return optional_json(task.repeat);
        case TaskField::REMINDERS:
            return task.reminders;
        case TaskField::PARENT:
            return optional_json(task.parent);
        case TaskField::STATUS:
            return task.status;
        case TaskField::DESCRIPTION:
            return task.description;
        case TaskField::SOURCE_ID:
            return task.source_id;
    }
    return nullptr;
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
    const CanonicalTask* delivered = action.delivered.get();
    for (const TaskField field : differing_client_fields(server, file)) {
        if (delivered) {
            // A field the server did not change is the file's own edit, not a difference.
            const std::vector<TaskField> on_server = differing_client_fields(*delivered, server);
            if (std::find(on_server.begin(), on_server.end(), field) == on_server.end())
                continue;
        }
        FieldDifference difference;
        difference.field = std::string(to_string(field));
        difference.server_value = value_of(server, field);
        difference.file_value = value_of(file, field);
        if (delivered)
            difference.delivered_value = value_of(*delivered, field);
        out.push_back(std::move(difference));
    }
    return out;
}

std::vector<WayOut> ways_out(const SyncAction& action, bool conflicts_skipped) {
    if (action.kind != ActionKind::CONFLICT)
        return {};
    std::vector<WayOut> ways;
    switch (action.conflict) {
        case ConflictKind::EDITED:
        case ConflictKind::UNWRITABLE:
            if (!action.delivered) {
                ways = {WayOut::TAKE_SERVER_CHANGE, WayOut::RESOLVE_LOCAL};
                break;
            }
            // Taking the server's copy as a whole would undo what the file changed since the
            // delivery; it is offered only where the file changed nothing another client sees.
            if (action.task &&
                differing_client_fields(*action.delivered, canonical_task(*action.task)).empty())
                ways.push_back(WayOut::TAKE_SERVER_CHANGE);
            if (action.conflict == ConflictKind::EDITED)
                ways.push_back(WayOut::TAKE_REMOTE_CHANGES);
            ways.push_back(WayOut::RESOLVE_LOCAL);
            break;
        case ConflictKind::COLLIDED:
            // Both ways keep the file's edit: choose the value in the file, or keep the file's.
            ways = {WayOut::CHOOSE_IN_FILE, WayOut::RESOLVE_LOCAL};
            break;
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
