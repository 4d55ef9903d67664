#include "push_engine.h"
