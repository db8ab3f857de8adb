#include "platform_fakes.h"
