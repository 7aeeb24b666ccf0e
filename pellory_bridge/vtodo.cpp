#include "pellory_bridge/vtodo.hpp"
