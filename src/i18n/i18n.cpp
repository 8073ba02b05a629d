// Stub: filled in next.
#include "i18n/i18n.hpp"
