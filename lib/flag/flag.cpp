#include "flag/flag.hpp"
