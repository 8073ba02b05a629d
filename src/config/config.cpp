// Stub: filled in next.
#include "config/config.hpp"
