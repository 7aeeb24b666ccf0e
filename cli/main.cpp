#include <iostream>

#include "pellory_bridge/models.hpp"

int main() {
    std::cout << pellory_bridge::VERSION << "\n";
    return 0;
}
