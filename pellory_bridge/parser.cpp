#include "pellory_bridge/parser.hpp"
