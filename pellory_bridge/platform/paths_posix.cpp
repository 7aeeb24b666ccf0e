// Placeholder until the platform layers land.
namespace pellory_bridge {}
