#include <iostream>

#include "driver.h"

int driverFiles(const std::vector<std::string_view>&) {
    std::cerr << "tolvo-driver files: not built yet\n";
    return 2;
}
