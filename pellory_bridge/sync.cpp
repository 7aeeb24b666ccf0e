#include "pellory_bridge/sync.hpp"
