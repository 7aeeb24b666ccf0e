#include "pellory_bridge/config.hpp"
