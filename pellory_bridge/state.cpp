#include "pellory_bridge/state.hpp"
