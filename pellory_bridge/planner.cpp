#include "pellory_bridge/planner.hpp"
