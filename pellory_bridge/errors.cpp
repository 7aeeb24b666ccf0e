#include "pellory_bridge/errors.hpp"

// The error kinds are header-only; this file anchors the module.
