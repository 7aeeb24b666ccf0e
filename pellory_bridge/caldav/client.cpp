// Placeholder until the CalDAV client lands.
namespace pellory_bridge::caldav {}
