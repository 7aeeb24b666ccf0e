#include "pellory_bridge/watcher.hpp"
