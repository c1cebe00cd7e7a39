#include "hilfen.hpp"
