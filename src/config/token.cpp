// Stub: filled in next.
#include "config/token.hpp"
