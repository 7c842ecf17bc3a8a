// Forwarding header for files not yet moved to platform/json/; remove it
// once nothing includes it.
#pragma once

#include "platform/json/value.h"
#include "platform/json/writer.h"
