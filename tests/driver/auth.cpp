#include <iostream>

#include "driver.h"

int driverAuth(const std::vector<std::string_view>&) {
    std::cerr << "tolvo-driver auth: not built yet\n";
    return 2;
}
