#include "pellory_bridge/remote.hpp"
