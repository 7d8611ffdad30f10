#include "log/quote.hpp"
